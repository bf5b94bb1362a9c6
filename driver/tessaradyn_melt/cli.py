"""Command line: simulate a bead-spring polymer melt with the Tessaradyn kernel.

    tessaradyn-melt [run] [options]      one run into a folder (the default)
    tessaradyn-melt analyse TRAJ [...]   observables of a trajectory
    tessaradyn-melt sweep ...            a study of many runs
    tessaradyn-melt export TRAJ [...]    a frame as LAMMPS data, unwrapped positions
    tessaradyn-melt bridge SOURCE [...]  a run with double-bridging moves from a
                                         run folder's last frame or a configuration

A thin layer over the Python API: the options become `RunParameters`, the
run is `run_to_folder`.  Every failure is one line on stderr: exit status 2
for bad options or an unusable environment, 1 for a run that fails, 130 and
143 for a run stopped by SIGINT or SIGTERM (after saving a checkpoint).
"""

import argparse
import dataclasses
import importlib
import math
import os
import sys
import typing

from .params import ParameterError

PROGRAM = "tessaradyn-melt"
EXTRAS_HINT = ('install the melt driver\'s dependencies with: pip install '
               '"Tessaradyn[melt]" (from a source checkout: pip install ".[melt]")')
SUBCOMMANDS = ("run", "analyse", "sweep", "export", "bridge")
# Modules the driver needs beyond NumPy: the [melt] extras.
EXTRAS = ("scipy", "gsd", "matplotlib", "tqdm", "freud")


class UsageError(Exception):
    """Bad options (exit status 2)."""


class Parser(argparse.ArgumentParser):
    """An ArgumentParser whose errors are exceptions, not exits, so that
    main() can print them as one line and return the status."""

    def error(self, message):
        raise UsageError(message)

    def exit(self, status=0, message=None):
        if message:
            sys.stderr.write(message)
        raise _Exit(status)


class _Exit(Exception):
    def __init__(self, status):
        self.status = status


def _integer(text):
    """An integer, also written as 1e6 or 2000.0."""
    try:
        return int(text)
    except ValueError:
        pass
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("invalid integer: %r" % text)
    if not math.isfinite(value) or value != int(value):
        raise argparse.ArgumentTypeError("not an integer: %r" % text)
    return int(value)


def _number(text):
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("invalid number: %r" % text)


def _lengths(text):
    from .polydisperse import parse_lengths
    return parse_lengths(text)


def _run_defaults():
    from .params import RunParameters
    return RunParameters()


_CONVERTERS = {int: _integer, float: _number, str: str, tuple: _lengths}


def run_options():
    """(group, flags, field, converter, help) of every run parameter, read
    from its declaration; converter None for a switch.  An option not given
    leaves its field alone (which is what --restart needs to tell given
    options from defaults), so the defaults shown are the fields'."""
    from .params import NOTHING, RunParameters

    defaults = _run_defaults()
    hints = typing.get_type_hints(RunParameters)
    options = []
    for field, declared in RunParameters.declared():
        kind = hints[field]
        kind = next((a for a in typing.get_args(kind) if a is not type(None)), kind)
        text = declared.help
        if declared.unit:
            text += " (%s)" % declared.unit
        if declared.affects == NOTHING:
            text += "; never changes the results"
        flags = declared.flags or ("--" + field.replace("_", "-"),)
        convert = None if kind is bool else _CONVERTERS[kind]
        default = getattr(defaults, field)
        if convert is not None and default is not None:
            text += " (default: %s)" % default
        metavar = declared.metavar or ("N" if convert is _integer else "X")
        options.append((declared.group, flags, field, convert, text, metavar))
    return options


GROUPS = ("system", "dynamics", "output")


def add_run_arguments(parser):
    groups = {title: parser.add_argument_group(title) for title in GROUPS}
    options = sorted(run_options(), key=lambda option: GROUPS.index(option[0]))
    for title, flags, field, convert, text, metavar in options:
        group = groups[title]
        if convert is None:
            group.add_argument(*flags, dest=field, action="store_const",
                               const=True, default=None, help=text)
        else:
            group.add_argument(*flags, dest=field, type=convert, default=None,
                               metavar=metavar, help=text)
    parser.add_argument("runfile", nargs="?", metavar="RUN.toml",
                        help="a run described in a file: the run parameters as "
                             "key = value lines (a run folder's run.toml repeats "
                             "that run); options given here override it")
    output = groups["output"]
    output.add_argument("--output", "-o", default=None, metavar="FOLDER",
                        help="output folder (default: melt-output; with --restart, "
                             "the checkpoint's folder; another folder must be new or "
                             "empty, and starts as a copy of the checkpoint's run)")
    output.add_argument("--overwrite", action="store_true",
                        help="replace the outputs of an earlier run in the folder")
    output.add_argument("--restart", metavar="FILE",
                        help="continue the run whose checkpoint is FILE (or in the "
                             "folder FILE); --steps may extend it")
    output.add_argument("--no-progress", action="store_true", help="no progress bar")


def _given_fields(args):
    from .params import RunParameters
    return {field: getattr(args, field) for field, _ in RunParameters.declared()
            if getattr(args, field, None) is not None}


def require_extras():
    """Refuse to start, in one line, when [melt] extras are missing."""
    missing = []
    for name in EXTRAS:
        try:
            importlib.import_module(name)
        except ImportError:
            missing.append(name)
    if missing:
        raise UsageError("%s %s not installed: %s" % (
            ", ".join(missing), "is" if len(missing) == 1 else "are", EXTRAS_HINT))


def run_main(args):
    from .checkpoint import load
    from .params import RunParameters
    from .run import FILES, FolderInUse, RunInterrupted, run_to_folder
    from .simulation import SimulationError

    given = _given_fields(args)
    if "lengths" in given:
        for name in ("nchains", "length", "dispersity"):
            if name in given:
                raise ParameterError("--lengths gives every chain's length: --%s cannot "
                                     "be given with it" % name)
    if args.runfile is not None:
        from .runfile import merge, read_run_file
        if args.restart is not None:
            raise ParameterError("a run file starts a run, --restart continues one: "
                                 "give one of them")
        given = merge(read_run_file(args.runfile), given)
    # Threads never change the results: this machine's choice for the
    # melt's size, also when continuing a run made elsewhere.
    given.setdefault("threads", None)
    checkpoint = None
    if args.restart is not None:
        checkpoint = args.restart
        if os.path.isdir(checkpoint):
            checkpoint = os.path.join(checkpoint, FILES["checkpoint"])
        stored = load(checkpoint).parameters
        params = dataclasses.replace(stored, **given)
        folder = args.output if args.output is not None else \
            os.path.dirname(os.path.abspath(checkpoint))
    else:
        if "init" in given:
            from .initial import check_init_options
            check_init_options(given)
        if "heating" not in given and isinstance(given.get("steps"), int):
            # A short run asked for without a heating stage is all heating
            # at most, not an error.
            given["heating"] = min(RunParameters.heating, given["steps"])
        params = RunParameters(**given)
        folder = args.output if args.output is not None else "melt-output"
    params.validate()

    console = Console(params, show_progress=not args.no_progress)
    try:
        summary = run_to_folder(params, folder, resume=checkpoint is not None,
                                overwrite=args.overwrite, progress=console.progress,
                                checkpoint=checkpoint, progress_every=console.every,
                                preparation=PreparationDisplay(not args.no_progress))
    except FolderInUse as error:
        console.close()
        raise ParameterError("%s: continue it with --restart %s, or replace it "
                             "with --overwrite" % (error, os.path.join(
                                 folder, FILES["checkpoint"])))
    except RunInterrupted as stopped:
        console.close()
        if stopped.step is None:
            _fail(str(stopped))
        else:
            print("%s: %s; wrote %s; continue with: %s --restart %s" % (
                PROGRAM, stopped, ", ".join(stopped.files.values()), PROGRAM,
                stopped.checkpoint), file=sys.stderr)
        return 128 + stopped.signal
    except SimulationError as error:
        console.close()
        _fail(str(error))
        return 1
    console.close()
    print()
    for line in summary_lines(summary):
        print(line)
    return 0


class PreparationDisplay:
    """The preparation's stages as they run: a progress bar per stage on a
    terminal (stderr), and a line per stage when it is done (stdout)."""

    def __init__(self, show_progress):
        self.show_progress = show_progress
        self.bar = None

    def start(self, name, total):
        from tqdm import tqdm
        self.bar = tqdm(total=total, desc="preparing: %s" % name, unit="step" if total > 1
                        else "stage", dynamic_ncols=True, file=sys.stderr, leave=False,
                        disable=None if self.show_progress else True)

    def advance(self, done):
        if self.bar is not None:
            self.bar.update(done - self.bar.n)

    def finish(self, name, seconds):
        if self.bar is not None:
            self.bar.close()
            self.bar = None
        print("prepared: %s in %.2f s" % (name, seconds), flush=True)


class Console:
    """Energy table every so many thermo rows, progress bar on stderr."""

    MAX_ROWS = 20

    def __init__(self, params, show_progress):
        self.params = params
        rows = max(1, math.ceil(params.steps / (params.report_every * self.MAX_ROWS)))
        self.print_every = params.report_every * rows
        # The steps it acts on: every tenth (the bar) and every print_every-th
        # (the table); the engine runs the steps between in one call.
        self.every = math.gcd(10, self.print_every)
        self.show_progress = show_progress
        self.bar = None
        self.done = None

    def _start(self, simulation):
        from tqdm import tqdm

        from .integrators import integrator_class

        self.bar = tqdm(total=self.params.steps, initial=simulation.step, unit="step",
                        dynamic_ncols=True, file=sys.stderr,
                        disable=None if self.show_progress else True)
        p = self.params
        if p.uniform_chains:
            melt = "%d chains of %d beads, %dD, density %g" % (
                p.nchains, p.length, p.dim, p.density)
        else:
            from .initial import console_melt
            melt = console_melt(simulation)
        self.write("%s: box edge %.4f; %s at T %g%s"
                   % (melt, simulation.l, p.ensemble, p.temperature,
                      integrator_class(p.ensemble).describe(p)))
        if simulation.step > 0:
            self.write("continuing from step %d" % simulation.step)
        self.write("%8s %10s %12s %12s %12s %9s %10s" % (
            "step", "time", "potential", "kinetic", "total", "T", "P"))
        self.write("%8s %10s %12s %12s %12s %9s %10s" % (
            "", "", "per atom", "per atom", "per atom", "", "(virial)"))
        self.row(simulation)
        self.done = simulation.step

    def write(self, text=""):
        self.bar.write(text, file=sys.stdout)

    def row(self, simulation):
        per_atom = 1.0 / simulation.natom
        self.write("%8d %10.3f %12.6f %12.6f %12.6f %9.4f %10.4f" % (
            simulation.step, simulation.step * simulation.dt,
            simulation.penergy * per_atom, simulation.kenergy * per_atom,
            (simulation.penergy + simulation.kenergy) * per_atom,
            simulation.temperature, simulation.pressure()[0]))

    def progress(self, simulation):
        if self.bar is None:
            self._start(simulation)
            return
        step = simulation.step
        if step % self.print_every == 0 or step == self.params.steps:
            self.row(simulation)
        if step % 10 == 0 or step == self.params.steps:
            self.bar.update(step - self.done)
            self.done = step
            self.bar.set_postfix_str("E/N %.5f  T %.3f" % (
                (simulation.penergy + simulation.kenergy) / simulation.natom,
                simulation.temperature), refresh=False)

    def close(self):
        if self.bar is not None:
            self.bar.close()
            self.bar = None


def _preparation(seconds):
    if not seconds:
        return "n/a (not prepared in this session)"
    return "%.2f s (%s)" % (sum(seconds.values()), ", ".join(
        "%s %.2f s" % (name, value) for name, value in seconds.items()))


def _criterion(r2n):
    if not r2n:
        return "n/a"
    text = "largest deviation %.1f%% at n = %s; within the band (5%%, or three " \
        "standard errors): %s" % (100 * r2n["max_relative_deviation"], r2n["worst_n"],
                                 "yes" if r2n["within_band"] else "NO")
    from .analysis import deciding_n

    decided = deciding_n(r2n)
    if decided is None:
        return text
    # The largest deviation need not be the closest call: further along
    # the chain the band widens with the standard errors.
    return text + "; the verdict rests on n = %d, %s its band (%.1f%% off, band ±%.1f%%, " \
        "set by %s)" % (decided["n"], "nearest the edge of" if r2n["within_band"]
                        else "furthest outside", 100 * decided["deviation"],
                        100 * decided["band"], decided["set_by"])


def summary_lines(summary):
    from .integrators import integrator_class
    from .text import bound as _bound
    from .text import figure as _figure

    p = summary["parameters"]
    natom = summary["natom"]
    ensemble = integrator_class(p["ensemble"])
    temperature = ensemble.temperature_line(summary)
    uniform = all(p.get(name) is None for name in ("init", "lengths", "dispersity"))
    if uniform:
        melt = "%d chains of %d, %dD, density %g" % (p["nchains"], p["length"], p["dim"],
                                                    p["density"])
    else:
        melt = "%s, %dD, density %.4g" % (summary["melt"], p["dim"], summary["density"])
    rows = [
        ("atoms", "%d (%s, box edge %.4g)" % (natom, melt, summary["box_edge"])),
        ("steps", "%d (%d heating + %d %s), dt %g"
         % (p["steps"], p["heating"], summary["production_steps"], p["ensemble"], p["dt"])),
        ("this session", "%d steps in %.2f s: %s steps per second, %s ns per atom-step"
         % (summary["steps_this_session"], summary["wall_seconds"],
            _figure(summary["steps_per_second"], "%.1f"),
            _figure(summary["ns_per_atom_step"], "%.1f"))),
        ("preparation", _preparation(summary.get("preparation_seconds"))),
        ("kernel", "%s, %d thread%s" % (summary["kernel"], summary["threads"],
                                        "" if summary["threads"] == 1 else "s")),
        ("Verlet-list builds", "%d (skin %g)" % (summary["verlet_builds"], p["skin"])),
        ("time outside kernel", "%.1f%% (neighbour list %.1f%%)"
         % (100 * (1 - summary["kernel_share"]), 100 * summary["neighbour_share"])),
    ]
    moves = summary.get("bridging")
    if moves:
        rows.append(("double bridging", "every %d steps: %d of %d moves accepted (%s), "
                     "%d attempts without a candidate; %.2f s this session" % (
                         moves["every"], moves["accepted"], moves["attempted"],
                         "%.2f%%" % (100 * moves["acceptance"])
                         if moves["acceptance"] is not None else "none",
                         moves["empty"], moves["seconds"])))
    rows += [
        ("temperature", temperature),
        ("potential energy", "%s ± %s per atom%s" % (
            _figure(summary["potential_energy_per_atom_mean"], "%.5f"),
            _figure(summary["potential_energy_per_atom_standard_error"], "%.5f"),
            _bound(summary, "potential_energy"))),
    ]
    if summary.get("pressure_samples"):
        rows.append(("pressure", "%s ± %s (virial, %d report steps)%s" % (
            _figure(summary["pressure_mean"], "%.4f"),
            _figure(summary["pressure_standard_error"], "%.4f"),
            summary["pressure_samples"], _bound(summary, "pressure"))))
    rows += ensemble.energy_lines(summary)
    rows += [
        ("<Rg²>", "%s at the start, %s at the end" % (
            _figure(summary["rg2_start"], "%.3f"), _figure(summary["rg2_end"], "%.3f"))),
        ("<Ree²>", "%s at the start, %s at the end" % (
            _figure(summary["ree2_start"], "%.3f"), _figure(summary["ree2_end"], "%.3f"))),
        ("R²(n)/n at the start", _criterion(summary["r2n_start"])),
        ("R²(n)/n at the end", _criterion(summary["r2n_end"])),
    ]
    if not uniform:
        from .initial import summary_rows
        rows += summary_rows(summary)
    files = summary["files"]
    if "run_file" in files:
        rows.append(("run file", files["run_file"]))
    rows += [("trajectory", "%s (%d frames)" % (files["trajectory"], files["frames"])),
             ("thermo log", files["thermo_log"]),
             ("checkpoint", files["checkpoint"]),
             ("summary", files["summary"])]
    if "stress_log" in files:
        rows.append(("stress log", files["stress_log"]))
    for name in ("energy_plot", "r2n_plot"):
        if name in files:
            rows.append((name.replace("_", " "), files[name]))
    for problem in summary.get("plot_errors", []):
        rows.append(("NOT WRITTEN", problem))
    width = max(len(name) for name, _ in rows)
    return (["Summary (x ± e: the mean and its standard error)"]
            + ["  %-*s  %s" % (width, name, value) for name, value in rows])


def build_parser(command="run"):
    parser = Parser(
        prog=PROGRAM if command == "run" else "%s %s" % (PROGRAM, command),
        description="Molecular dynamics of a melt of linear bead-spring chains "
                    "(harmonic bonds, truncated shifted Lennard-Jones) in a "
                    "periodic box, in Lennard-Jones units: a prepared melt, a "
                    "short heating stage, then Langevin or constant-energy "
                    "dynamics; or a configuration of one's own of any bonded "
                    "topology (--init).  Subcommands: run (the default), analyse, "
                    "sweep, export, bridge.")
    if command == "run":
        add_run_arguments(parser)
    return parser


# The moves' default interval of `bridge` (docs/double-bridging.md).
BRIDGE_EVERY = 10
# What a run folder passes on to `bridge`: the dynamics of its run.
BRIDGE_KEEPS = ("temperature", "dt", "rc", "friction", "ensemble", "seed", "exclude_bonded")


def bridge_argv(argv):
    """`bridge SOURCE [options]` as the run it is: --init from SOURCE (a
    configuration file, or a run folder's last trajectory frame with its
    run's dynamics), double bridging every BRIDGE_EVERY steps and the
    output SOURCE-bridged (a file's name without its extension) unless
    the options say otherwise."""
    from .checkpoint import load
    from .run import FILES

    if not argv or argv[0].startswith("-"):
        if argv and argv[0] in ("-h", "--help"):
            print("usage: %s bridge SOURCE [run options]: a run with double-bridging "
                  "moves (every %d steps unless --double-bridging says) from SOURCE, "
                  "a run folder (its last frame, its dynamics) or a configuration "
                  "file (GSD or LAMMPS data); output SOURCE-bridged unless -o; "
                  "%s --help lists the run options" % (PROGRAM, BRIDGE_EVERY, PROGRAM))
            raise _Exit(0)
        raise UsageError("bridge needs a run folder or a configuration file first")
    source, rest = argv[0], list(argv[1:])
    base = source.rstrip(os.sep) if os.path.isdir(source) else os.path.splitext(source)[0]
    start = ["--init", source, "--double-bridging", str(BRIDGE_EVERY),
             "--output", base + "-bridged"]
    if os.path.isdir(source):
        checkpoint = os.path.join(source, FILES["checkpoint"])
        trajectory = os.path.join(source, FILES["trajectory"])
        if not (os.path.isfile(checkpoint) and os.path.isfile(trajectory)):
            raise ParameterError("%s holds no run (a checkpoint and a trajectory)" % source)
        stored = load(checkpoint).parameters
        start[1] = trajectory
        for name in BRIDGE_KEEPS:
            value = getattr(stored, name)
            flag = "--" + name.replace("_", "-")
            if isinstance(value, bool):
                start += [flag] if value else []
            else:
                start += [flag, repr(value) if isinstance(value, float) else str(value)]
    return start + rest


def _fail(message):
    print("%s: error: %s" % (PROGRAM, message), file=sys.stderr)


def _missing_module(error):
    """A one-line reason for an ImportError of the run's dependencies."""
    name = getattr(error, "name", None) or ""
    root = name.split(".")[0]
    if root in EXTRAS:
        return "the module %r is not installed: %s" % (root, EXTRAS_HINT)
    if root.startswith("Tessaradyn"):
        return ("the Tessaradyn extension module is not available (%s): install "
                "the package with pip install ." % error)
    return "cannot import %s (%s)" % (name or "a module", error)


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    command = "run"
    if argv and argv[0] in SUBCOMMANDS:
        command = argv.pop(0)
    try:
        return _dispatch(command, argv)
    except _Exit as done:
        return done.status
    except UsageError as error:
        _fail(str(error))
        return 2
    except KeyboardInterrupt:
        _fail("interrupted")
        return 130
    except ImportError as error:
        _fail(_missing_module(error))
        return 2
    except ParameterError as error:
        _fail(str(error))
        return 2
    except MemoryError:
        _fail("out of memory")
        return 1
    except OSError as error:
        where = " %s" % error.filename if getattr(error, "filename", None) else ""
        _fail("cannot write%s: %s" % (where, error.strerror or error))
        return 1


def _dispatch(command, argv):
    if command == "bridge":
        argv, command = bridge_argv(argv), "run"
    if command == "run":
        args = build_parser("run").parse_args(argv)
        require_extras()
        return run_main(args)
    module_name = {"analyse": "analysis", "sweep": "sweep", "export": "export"}[command]
    require_extras()
    try:
        module = importlib.import_module("." + module_name, __package__)
    except ImportError as error:
        if getattr(error, "name", None) == "%s.%s" % (__package__, module_name):
            raise UsageError("%s is not available in this installation" % command)
        raise
    parser = build_parser(command)
    module.add_arguments(parser)
    args = parser.parse_args(argv)
    return module.main(args)


if __name__ == "__main__":
    sys.exit(main())
