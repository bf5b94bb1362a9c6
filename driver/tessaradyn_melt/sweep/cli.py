"""`tessaradyn-melt sweep`: its options, the study of the command line,
and the command itself."""

import signal
import sys
import threading

from ..params import ParameterError
from .dask_run import (EngineError, _one_line, available_cores, local_client,
                       remote_client, run_study)
from .study import (MAX_RUNS, Study, StudyError, _thousands, load_definition,
                    parse_assignment, parse_seeds, save_definition)

PROGRAM = "tessaradyn-melt"


def add_arguments(parser):
    """Options of `tessaradyn-melt sweep`."""
    parser.description = (
        "Run a study: every combination of --grid values (or each entry of the "
        "study file's runs), times the seeds, as Dask tasks on a local cluster "
        "(one single-threaded worker per core) or on an existing one.")
    parser.add_argument("study_file", nargs="?", metavar="STUDY",
                        help="study file (.toml or .json) with set, grid, runs and seeds")
    parser.add_argument("--grid", action="append", default=[], metavar="NAME=V1,V2,...",
                        help="sweep a run parameter over these values (repeat for a grid)")
    parser.add_argument("--set", action="append", default=[], metavar="NAME=VALUE",
                        dest="fixed", help="a run parameter the same for every run")
    parser.add_argument("--seeds", metavar="N|S1,S2,...",
                        help="seeds of each point: N for 1..N, or a list")
    parser.add_argument("--output", "-o", default="study-output",
                        help="study folder (on storage every worker sees)")
    parser.add_argument("--max-runs", type=int, default=MAX_RUNS, metavar="N",
                        help="refuse a study of more runs than this "
                             "(default: %s)" % _thousands(MAX_RUNS))
    engine = parser.add_argument_group("engine")
    engine.add_argument("--workers", type=int, default=None,
                        help="worker processes of the local cluster "
                             "(default: one per core available, %d here)" % available_cores())
    engine.add_argument("--host", default="127.0.0.1",
                        help="address the local scheduler and dashboard listen on")
    engine.add_argument("--dashboard-port", type=int, default=8787,
                        help="dashboard port of the local cluster (0: any free port)")
    engine.add_argument("--scheduler", metavar="ADDRESS",
                        help="use the existing Dask cluster at this address instead "
                             "(tcp://HOST:PORT or tls://HOST:PORT)")
    engine.add_argument("--retries", type=int, default=3,
                        help="times a run is started again after its worker died "
                             "or it raised an unexpected error")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")


def _error(message):
    print("%s: error: %s" % (PROGRAM, message), file=sys.stderr)


def study_from_args(args):
    """The study of the command line: the study file (or the one saved in
    the output folder when nothing else is given) with the options on top."""
    grid = dict(parse_assignment(text, "--grid", many=True) for text in args.grid)
    fixed = dict(parse_assignment(text, "--set", many=False) for text in args.fixed)
    seeds = None if args.seeds is None else parse_seeds(args.seeds, "--seeds")
    if args.study_file:
        base = Study.from_file(args.study_file)
    elif not (grid or fixed or seeds):
        base = load_definition(args.output)
        if base is None:
            raise StudyError("nothing to run: give a study file, --grid, --set or --seeds "
                             "(or an --output folder that holds a study)")
    else:
        base = Study()
    return base.merged(grid=grid, fixed=fixed, seeds=seeds)


class _ProgressBar:
    def __init__(self, enabled):
        self.bar = None
        self.enabled = enabled

    def __call__(self, done, failed, total):
        if self.bar is None:
            from tqdm import tqdm
            self.bar = tqdm(total=total, unit="run", dynamic_ncols=True, file=sys.stderr,
                            disable=None if self.enabled else True)
        self.bar.n = done
        self.bar.set_postfix_str("failed %d" % failed, refresh=False)
        self.bar.refresh()

    def close(self):
        if self.bar is not None:
            self.bar.close()


class _Stopped(BaseException):
    def __init__(self, signum):
        self.signum = signum
        self.name = signal.Signals(signum).name


def _stop_on_sigterm():
    """SIGTERM stops the study like Ctrl-C: the local cluster is closed
    and the command says what is kept.  Returns the previous handler."""
    if threading.current_thread() is not threading.main_thread():
        return None

    def stop(signum, frame):
        raise _Stopped(signum)
    return signal.signal(signal.SIGTERM, stop)


def main(args):
    """`tessaradyn-melt sweep`: returns the exit status."""
    try:
        if args.max_runs < 1:
            raise StudyError("--max-runs must be at least 1, got %d" % args.max_runs)
        study = study_from_args(args)
        members = study.members(args.max_runs)
    except (StudyError, ParameterError) as error:
        _error(error)
        return 2
    for wrong, message in (
            (args.workers is not None and args.workers < 1,
             "--workers must be at least 1, got %s" % args.workers),
            (args.workers is not None and args.scheduler is not None,
             "--workers sets the local cluster's size; the cluster at --scheduler "
             "has workers of its own"),
            (args.retries < 0, "--retries must be 0 or more, got %d" % args.retries),
            (not 0 <= args.dashboard_port <= 65535,
             "--dashboard-port must be a port number, got %d" % args.dashboard_port)):
        if wrong:
            _error(message)
            return 2
    try:
        import distributed  # noqa: F401
    except ImportError:
        _error('studies need Dask: install it with: pip install "Tessaradyn[sweep]" '
               '(from a source checkout: pip install ".[sweep]")')
        return 2
    try:
        save_definition(study, args.output)
    except OSError as error:
        _error("cannot use %r as the study folder: %s" % (args.output, error.strerror or error))
        return 2

    print("study: %d runs (%s) into %s"
          % (len(members), ", ".join(study.swept) or "one point", args.output), flush=True)
    if not args.scheduler and args.host not in ("127.0.0.1", "localhost", "::1"):
        print("%s: warning: the local cluster listens on %s without authentication: "
              "whoever reaches it can run code as you" % (PROGRAM, args.host),
              file=sys.stderr)
    progress = _ProgressBar(not args.no_progress)
    previous = _stop_on_sigterm()
    try:
        if args.scheduler:
            engine = remote_client(args.scheduler)
        else:
            engine = local_client(workers=args.workers, host=args.host,
                                  dashboard_port=args.dashboard_port, retries=args.retries)
        with engine as client:
            _describe(client, args)
            results = run_study(study, args.output, client, retries=args.retries,
                                progress=progress, max_runs=args.max_runs)
    except _Stopped as stop:
        progress.close()
        _error("stopped by %s: finished runs are kept, and unfinished ones resume from "
               "their checkpoints when the same command runs again" % stop.name)
        return 128 + stop.signum
    except KeyboardInterrupt:
        progress.close()
        _error("interrupted: finished runs are kept, and unfinished ones resume from "
               "their checkpoints when the same command runs again")
        return 130
    except EngineError as error:    # before any run: an unusable cluster
        progress.close()
        _error(error)
        return 2
    except OSError as error:  # the study folder went away or filled up
        progress.close()
        _error(_one_line(error))
        return 1
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)
    progress.close()
    try:
        paths = results.write(args.output)
    except OSError as error:
        _error("cannot write the results into %s: %s" % (args.output, _one_line(error)))
        return 1
    done = len(members) - len(results.failed)
    print("%d of %d runs finished (%d of them before), %d failed"
          % (done, len(members), len(results.skipped), len(results.failed)))
    for name in results.failed:
        print("  failed: %s: %s" % (name, results.outcomes.get(name, {}).get("error", "")))
    for path in paths:
        print("  wrote %s" % path)
    return 1 if results.failed else 0


def _describe(client, args):
    nthreads = client.nthreads()
    where = args.scheduler or "local cluster"
    print("Dask: %s, %d workers, %d threads"
          % (where, len(nthreads), sum(nthreads.values())), flush=True)
    try:
        link = client.dashboard_link
    except (KeyError, AttributeError):  # a scheduler without a dashboard
        link = None
    if link:
        print("dashboard: %s" % link, flush=True)
