"""Command line: simulate a bead-spring polymer melt with the Tessaradyn kernel.

    tessaradyn-melt [run] [options]      one run into a folder (the default)
    tessaradyn-melt analyse TRAJ [...]   observables of a trajectory
    tessaradyn-melt sweep ...            a study of many runs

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

from .params import ParameterError

PROGRAM = "tessaradyn-melt"
EXTRAS_HINT = ('install the melt driver\'s dependencies with: pip install '
               '"Tessaradyn[melt]" (from a source checkout: pip install ".[melt]")')
SUBCOMMANDS = ("run", "analyse", "sweep")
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


def _run_defaults():
    from .params import RunParameters
    return RunParameters()


# Run options: (flags, field, type, help).  Their defaults are the fields'
# defaults; an option not given leaves the field alone (which is what
# --restart needs to tell given options from defaults).
RUN_OPTIONS = [
    ("system", [
        (("--nchains",), "nchains", _integer, "number of chains"),
        (("--length",), "length", _integer, "beads per chain"),
        (("--density",), "density", _number, "number density of beads (σ⁻³, σ⁻² in 2D)"),
        (("--dim",), "dim", _integer, "dimensions (2 or 3)"),
        (("--temperature", "-T"), "temperature", _number, "temperature (ε/k)"),
        (("--seed",), "seed", _integer,
         "seed of the preparation and of the thermostat's random numbers"),
    ]),
    ("dynamics", [
        (("--steps",), "steps", _integer, "time steps in all, heating included"),
        (("--heating", "--equilibration"), "heating", _integer,
         "first steps with velocities rescaled to the temperature"),
        (("--ensemble",), "ensemble", str,
         "langevin (canonical, OBABO) or nve (constant energy) after the heating"),
        (("--friction",), "friction", _number, "Langevin friction (1/τ)"),
        (("--dt",), "dt", _number, "time step (τ)"),
        (("--rc",), "rc", _number, "Lennard-Jones cutoff (σ)"),
        (("--skin",), "skin", _number,
         "Verlet-list skin beyond the cutoff (σ); never changes the results"),
        (("--exclude-bonded",), "exclude_bonded", None,
         "leave bonded pairs out of the Lennard-Jones interaction"),
        (("--threads",), "threads", _integer,
         "threads (default, up to the CPUs this process may use: the engine "
         "one per 400 atoms; the module one below 16,384 atoms, else one per "
         "4,096 atoms); never changes the results"),
        (("--engine",), "engine", str,
         "engine (the compiled time loop, its own documented order) or module "
         "(the module's vvintegrate, its bits)"),
    ]),
    ("output", [
        (("--frame-every",), "frame_every", _integer, "steps between trajectory frames"),
        (("--report-every",), "report_every", _integer,
         "steps between rows of the thermo log"),
        (("--checkpoint-every",), "checkpoint_every", _integer, "steps between checkpoints"),
        (("--stress",), "stress", None,
         "the pressure tensor's components in the thermo log beside the pressure"),
    ]),
]


def add_run_arguments(parser):
    defaults = _run_defaults()
    groups = {}
    for title, options in RUN_OPTIONS:
        group = groups[title] = parser.add_argument_group(title)
        for flags, field, convert, text in options:
            default = getattr(defaults, field)
            if convert is None:
                group.add_argument(*flags, dest=field, action="store_const",
                                   const=True, default=None, help=text)
                continue
            shown = "" if default is None else " (default: %s)" % default
            metavar = {"ensemble": "langevin|nve", "temperature": "T",
                       "engine": "engine|module"}.get(
                field, "N" if convert is _integer else "X")
            group.add_argument(*flags, dest=field, type=convert, default=None,
                               metavar=metavar, help=text + shown)
    output = groups["output"]
    output.add_argument("--output", "-o", default=None, metavar="FOLDER",
                        help="output folder (default: melt-output; with --restart, "
                             "the checkpoint's folder)")
    output.add_argument("--overwrite", action="store_true",
                        help="replace the outputs of an earlier run in the folder")
    output.add_argument("--restart", metavar="FILE",
                        help="continue the run whose checkpoint is FILE (or in the "
                             "folder FILE); --steps may extend it")
    output.add_argument("--no-progress", action="store_true", help="no progress bar")


def _given_fields(args):
    return {field: getattr(args, field) for _, options in RUN_OPTIONS
            for _, field, _, _ in options if getattr(args, field) is not None}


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
    from .simulation import (FILES, FolderInUse, RunInterrupted, SimulationError,
                             run_to_folder)

    given = _given_fields(args)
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
        if "heating" not in given and "steps" in given:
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
                                checkpoint=checkpoint, progress_every=console.every)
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

        self.bar = tqdm(total=self.params.steps, initial=simulation.step, unit="step",
                        dynamic_ncols=True, file=sys.stderr,
                        disable=None if self.show_progress else True)
        p = self.params
        self.write("%d chains of %d beads, %dD, density %g: box edge %.4f; %s at T %g%s"
                   % (p.nchains, p.length, p.dim, p.density, simulation.l,
                      p.ensemble, p.temperature,
                      ", friction %g" % p.friction if p.ensemble == "langevin" else ""))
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


def _figure(value, form):
    return "n/a" if value is None else form % value


def _criterion(r2n):
    if not r2n:
        return "n/a"
    return "largest deviation %.1f%% at n = %s; within the band (5%%, or three " \
        "standard errors): %s" % (100 * r2n["max_relative_deviation"], r2n["worst_n"],
                                 "yes" if r2n["within_band"] else "NO")


def _bound(summary, name):
    """' (a lower bound)' for an error whose blocking found no plateau."""
    converged = summary.get("standard_errors_converged", {}).get(name, True)
    return "" if converged else " (a lower bound: the run is short for its correlations)"


def summary_lines(summary):
    p = summary["parameters"]
    natom = summary["natom"]
    if p["ensemble"] == "nve":
        temperature = "mean %s, variance %s" % (
            _figure(summary["temperature_mean"], "%.4f"),
            _figure(summary["temperature_variance"], "%.3g"))
    else:
        temperature = ("mean %s ± %s%s, variance %s ± %s%s (canonical %.3g for %d "
                       "degrees of freedom)" % (
                           _figure(summary["temperature_mean"], "%.4f"),
                           _figure(summary["temperature_standard_error"], "%.4f"),
                           _bound(summary, "temperature"),
                           _figure(summary["temperature_variance"], "%.3g"),
                           _figure(summary["temperature_variance_standard_error"], "%.2g"),
                           _bound(summary, "temperature_variance"),
                           summary["temperature_canonical_variance"],
                           summary["degrees_of_freedom"]))
    rows = [
        ("atoms", "%d (%d chains of %d, %dD, density %g, box edge %.4g)"
         % (natom, p["nchains"], p["length"], p["dim"], p["density"], summary["box_edge"])),
        ("steps", "%d (%d heating + %d %s), dt %g"
         % (p["steps"], p["heating"], summary["production_steps"], p["ensemble"], p["dt"])),
        ("this session", "%d steps in %.2f s: %s steps per second, %s ns per atom-step"
         % (summary["steps_this_session"], summary["wall_seconds"],
            _figure(summary["steps_per_second"], "%.1f"),
            _figure(summary["ns_per_atom_step"], "%.1f"))),
        ("kernel", "%s, %d thread%s" % (summary["kernel"], summary["threads"],
                                        "" if summary["threads"] == 1 else "s")),
        ("Verlet-list builds", "%d (skin %g)" % (summary["verlet_builds"], p["skin"])),
        ("time outside kernel", "%.1f%% (neighbour list %.1f%%)"
         % (100 * (1 - summary["kernel_share"]), 100 * summary["neighbour_share"])),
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
    if p["ensemble"] == "nve":
        rows += [
            ("relative energy drift (NVE)", _figure(summary["relative_energy_drift"], "%.3e")),
            ("energy drift per atom (NVE)", _figure(summary["energy_drift_per_atom"], "%.3e")),
        ]
    rows += [
        ("<Rg²>", "%s at the start, %s at the end" % (
            _figure(summary["rg2_start"], "%.3f"), _figure(summary["rg2_end"], "%.3f"))),
        ("<Ree²>", "%s at the start, %s at the end" % (
            _figure(summary["ree2_start"], "%.3f"), _figure(summary["ree2_end"], "%.3f"))),
        ("R²(n)/n at the start", _criterion(summary["r2n_start"])),
        ("R²(n)/n at the end", _criterion(summary["r2n_end"])),
    ]
    files = summary["files"]
    rows += [("trajectory", "%s (%d frames)" % (files["trajectory"], files["frames"])),
             ("thermo log", files["thermo_log"]),
             ("checkpoint", files["checkpoint"]),
             ("summary", files["summary"])]
    for name in ("energy_plot", "r2n_plot"):
        if name in files:
            rows.append((name.replace("_", " "), files[name]))
    for problem in summary.get("plot_errors", []):
        rows.append(("NOT WRITTEN", problem))
    width = max(len(name) for name, _ in rows)
    return ["Summary"] + ["  %-*s  %s" % (width, name, value) for name, value in rows]


def build_parser(command="run"):
    parser = Parser(
        prog=PROGRAM if command == "run" else "%s %s" % (PROGRAM, command),
        description="Molecular dynamics of a melt of linear bead-spring chains "
                    "(harmonic bonds, truncated shifted Lennard-Jones) in a "
                    "periodic box, in Lennard-Jones units: a prepared melt, a "
                    "short heating stage, then Langevin or constant-energy "
                    "dynamics.  Subcommands: run (the default), analyse, sweep.")
    if command == "run":
        add_run_arguments(parser)
    return parser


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
    if command == "run":
        args = build_parser("run").parse_args(argv)
        require_extras()
        return run_main(args)
    module_name = {"analyse": "analysis", "sweep": "sweep"}[command]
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
