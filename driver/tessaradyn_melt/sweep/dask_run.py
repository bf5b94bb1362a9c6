"""Running a study on Dask: one run as a task on a worker, the local and
remote clients, and the study's runs sent to them."""

import contextlib
import json
import os
import signal
import threading

from ..folder import folder_lock
from ..params import ParameterError, RunParameters
from ..run import run_to_folder
from ..simulation import SimulationError
from .results import StudyResults
from .study import MAX_RUNS, RUNS_FOLDER, _listing, save_definition

SUMMARY_FILE = "summary.json"


# --- one run on a worker -------------------------------------------------------

def _exclusive(folder):
    """Dask may start a task a second time while a first attempt it lost
    track of still runs; the run folder's lock keeps them apart (the
    second waits for the first, then finds its run finished)."""
    os.makedirs(folder, exist_ok=True)
    return folder_lock(folder, wait=True)


def finished_summary(folder, parameters=None):
    """The summary of a run that finished in `folder` (with these
    parameters when given, up to those that affect nothing: threads, skin,
    checkpoint interval), or None."""
    try:
        with open(os.path.join(folder, SUMMARY_FILE)) as handle:
            summary = json.load(handle)
        stored = RunParameters.from_stored(summary["parameters"])
    except (OSError, ValueError, KeyError, TypeError):
        return None
    if parameters is not None and not stored.same_results(RunParameters(**parameters)):
        return None
    return summary


def execute_run(parameters, folder):
    """The Dask task of one run: start it, or resume it from its checkpoint.

    A run that refuses its parameters or fails is an outcome (status
    'failed'); anything else raises, so that Dask retries it.
    """
    try:
        params = RunParameters.from_dict(parameters)
        with _exclusive(folder):
            summary = run_to_folder(params, folder, resume=True)
    except (ParameterError, SimulationError) as error:
        return {"status": "failed", "error": _one_line(error, named=False)}
    return {"status": "done", "error": "", "summary": summary}


def _one_line(error, named=True):
    """The first line of an error's message; unexpected errors keep their
    type's name in front."""
    text = str(error).strip().splitlines()
    text = text[0] if text else ""
    if not named and text:
        return text
    return "%s: %s" % (type(error).__name__, text) if text else type(error).__name__


# --- the engine ------------------------------------------------------------------

def available_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


class EngineError(RuntimeError):
    """The Dask cluster cannot be started or reached (one-line message)."""


# What starting or reaching a cluster raises when it cannot: ports taken or
# out of reach, addresses that do not parse, workers that do not come up.
_ENGINE_FAILURES = (OSError, RuntimeError, ValueError, TimeoutError)


def _worker_plugin_base():
    try:
        from distributed.diagnostics.plugin import WorkerPlugin
    except ImportError:
        return object
    return WorkerPlugin


class _LeaveInterruptsToTheStudy(_worker_plugin_base()):
    """Ctrl-C reaches the local workers too (one process group); they leave
    it to the sweep, which closes them, instead of each dying with a
    traceback of its own."""

    def setup(self, worker):
        if threading.current_thread() is threading.main_thread():
            signal.signal(signal.SIGINT, signal.SIG_IGN)


@contextlib.contextmanager
def local_client(workers=None, host="127.0.0.1", dashboard_port=8787, retries=3,
                 silence_logs=None):
    """A Dask client of a new LocalCluster: `workers` single-threaded worker
    processes (default: one per core available), scheduler and dashboard on
    `host` only.  dashboard_port None: no dashboard; 0: any free port.
    A worker that dies running a task counts as one of its `retries`."""
    import logging

    import dask
    from distributed import Client, LocalCluster

    workers = workers or available_cores()
    # Dask's own default dashboard address listens on every interface.
    # Without a dashboard the scheduler still serves its health routes: on
    # host too, and on any free port.
    dashboard = "%s:%d" % (host, dashboard_port or 0)
    settings = {
        "distributed.scheduler.allowed-failures": retries,
        # Dask's nanny makes glibc trim the heap at 64 KiB: a run frees and
        # takes back small arrays every step, and pays ~17% of its time
        # loop for it.  glibc's own threshold then applies.
        "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None,
        # The workers' statistical profiler samples the run's Python stack
        # every 10 ms: ~5% of a run's time loop.
        "distributed.worker.profile.enabled": False,
    }
    try:
        with dask.config.set(settings):
            cluster = LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, host=host,
                dashboard_address=dashboard, worker_dashboard_address=None,
                scheduler_kwargs={"dashboard": dashboard_port is not None},
                silence_logs=logging.WARNING if silence_logs is None else silence_logs)
    except _ENGINE_FAILURES as error:
        raise EngineError("cannot start a local Dask cluster on %s: %s"
                          % (host, _one_line(error)))
    try:
        with Client(cluster) as client:
            client.register_plugin(_LeaveInterruptsToTheStudy(), name="tessaradyn-sigint")
            yield client
    finally:
        cluster.close()


@contextlib.contextmanager
def remote_client(address, timeout=None):
    """A Dask client of an existing cluster; its security (TLS) and the
    connect timeout come from Dask's configuration unless given."""
    from distributed import Client

    try:
        client = Client(address, timeout=timeout) if timeout else Client(address)
    except TypeError as error:  # what Dask raises for tls:// without TLS settings
        raise EngineError("cannot connect to the Dask scheduler at %s: %s needs "
                          "Dask's TLS settings (distributed.comm.tls.ca-file, "
                          "distributed.comm.tls.client.cert and .key): %s"
                          % (address, address.split("://")[0] + "://", _one_line(error)))
    except _ENGINE_FAILURES as error:
        raise EngineError("cannot connect to the Dask scheduler at %s: %s"
                          % (address, _one_line(error)))
    with client:
        yield client


# --- the study ---------------------------------------------------------------

def _cost(parameters):
    """Relative length of a run, so that long runs start first (a run from
    a configuration file counts as its chains' beads are not known here)."""
    try:
        natom = RunParameters(**parameters).natom or 1
    except (TypeError, ValueError):
        natom = 1
    return natom * parameters.get("steps", 1)


def run_study(study, folder, client, *, retries=3, progress=None, max_runs=MAX_RUNS):
    """Runs every member of `study` on `client` into `folder`/runs/NAME.

    Finished runs are not run again; unfinished ones resume.  progress is
    None (no display) or a callable progress(done, failed, total) called
    after each run.  Returns StudyResults in the study's run order.
    """
    from distributed import as_completed

    folder = str(folder)
    members = study.members(max_runs)
    save_definition(study, folder)
    outcomes = {}
    futures = {}
    existing = _listing(os.path.join(folder, RUNS_FOLDER))
    folders = {}
    for member in members:
        run_folder = folders[member.name] = member.folder(folder, existing)
        try:
            RunParameters.from_dict(member.parameters).validate()
        except ParameterError as error:
            outcomes[member.name] = {"status": "failed",
                                     "error": _one_line(error, named=False)}
            continue
        summary = finished_summary(run_folder, member.parameters)
        if summary is not None:
            outcomes[member.name] = {"status": "done", "error": "", "summary": summary,
                                     "skipped": True}
            continue
        future = client.submit(execute_run, member.parameters, run_folder,
                               key="tessaradyn-run-" + member.name, pure=False,
                               retries=retries, priority=_cost(member.parameters))
        futures[future] = member

    def report():
        if progress is not None:
            failed = sum(o["status"] != "done" for o in outcomes.values())
            progress(len(outcomes), failed, len(members))

    report()
    try:
        for future in as_completed(list(futures)):
            member = futures[future]
            if future.status == "finished":
                outcomes[member.name] = future.result()
            else:
                outcomes[member.name] = {"status": "failed",
                                         "error": _one_line(future.exception())}
            report()
    finally:
        for future in futures:
            future.release()
    return StudyResults(study, members, outcomes, folders)
