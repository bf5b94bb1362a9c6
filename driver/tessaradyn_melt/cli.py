"""Command line: simulate a bead-spring polymer melt with the Tessaradyn kernel."""

import argparse
import math
import os
import sys

from .melt import LayoutError, box_edge, build_melt
from .simulation import MeltRun, SimulationError

PROGRAM = "tessaradyn-melt"


def _number(convert, accept, requirement):
    def parse(text):
        try:
            value = convert(text)
        except ValueError:
            raise argparse.ArgumentTypeError("invalid number: %r" % text)
        if not accept(value):
            raise argparse.ArgumentTypeError("must be %s, got %s" % (requirement, text))
        return value
    return parse


positive_int = _number(int, lambda v: v > 0, "a positive integer")
nonnegative_int = _number(int, lambda v: v >= 0, "zero or a positive integer")
positive_float = _number(float, lambda v: v > 0 and math.isfinite(v), "positive and finite")
nonnegative_float = _number(float, lambda v: v >= 0 and math.isfinite(v),
                            "zero or positive and finite")


def build_parser():
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Molecular dynamics of a melt of linear bead-spring chains "
                    "(harmonic bonds, truncated shifted Lennard-Jones) in a "
                    "periodic box: a short equilibration with velocity "
                    "rescaling, then constant energy.",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    system = parser.add_argument_group("system")
    system.add_argument("--nchains", type=positive_int, default=100, help="number of chains")
    system.add_argument("--length", type=positive_int, default=32, help="beads per chain")
    system.add_argument("--density", type=positive_float, default=0.85,
                        help="number density of beads")
    system.add_argument("--dim", type=int, choices=(2, 3), default=3, help="dimensions")
    system.add_argument("--temperature", "-T", type=nonnegative_float, default=1.0,
                        help="temperature of the initial velocities and the equilibration")
    system.add_argument("--seed", type=nonnegative_int, default=1,
                        help="seed of the random initial velocities")
    run = parser.add_argument_group("run")
    run.add_argument("--steps", type=positive_int, default=5000,
                     help="time steps in all, equilibration included")
    run.add_argument("--equilibration", type=nonnegative_int, default=1000,
                     help="first steps with velocities rescaled to the temperature")
    run.add_argument("--dt", type=positive_float, default=0.003, help="time step")
    run.add_argument("--rc", type=positive_float, default=2.5, help="Lennard-Jones cutoff")
    run.add_argument("--skin", type=nonnegative_float, default=0.6,
                     help="Verlet-list skin beyond the cutoff")
    run.add_argument("--exclude-bonded", action="store_true",
                     help="leave bonded pairs out of the Lennard-Jones interaction")
    output = parser.add_argument_group("output")
    output.add_argument("--output", "-o", default="melt-output", help="output folder")
    output.add_argument("--report-every", type=positive_int, default=500,
                        help="steps between lines of the energy table")
    output.add_argument("--frame-every", type=positive_int, default=100,
                        help="steps between trajectory frames")
    output.add_argument("--no-progress", action="store_true", help="no progress bar")
    return parser


def check_run_parameters(parser, args):
    """Refuse parameters that cannot give a sound run (exit status 2)."""
    if args.equilibration > args.steps:
        parser.error("--equilibration (%d) is more than --steps (%d)"
                     % (args.equilibration, args.steps))
    natom = args.nchains * args.length
    if natom < 2:
        parser.error("the melt needs at least two beads")
    l = box_edge(natom, args.density, args.dim)
    reach = args.rc + args.skin
    if l < 2.0 * reach:
        parser.error("the box edge %.4g is smaller than twice rc + skin (%.4g): "
                     "use more beads, a lower density or a shorter cutoff"
                     % (l, 2.0 * reach))


class Console:
    """Energy table, progress bar and summary on the terminal."""

    def __init__(self, run, steps, show_progress):
        from tqdm import tqdm

        self.natom = run.natom
        self.bar = tqdm(total=steps, unit="step", dynamic_ncols=True,
                        disable=None if show_progress else True, file=sys.stderr)
        self.done = 0

    def write(self, text=""):
        self.bar.write(text, file=sys.stdout)

    def table_header(self):
        self.write("%8s %10s %12s %12s %12s %9s" % (
            "step", "time", "potential", "kinetic", "total", "T"))
        self.write("%8s %10s %12s %12s %12s %9s" % (
            "", "", "per atom", "per atom", "per atom", ""))

    def table_row(self, run):
        per_atom = 1.0 / self.natom
        self.write("%8d %10.3f %12.6f %12.6f %12.6f %9.4f" % (
            run.step, run.step * run.dt, run.penergy * per_atom,
            run.kenergy * per_atom, (run.penergy + run.kenergy) * per_atom,
            run.temperature))

    def progress(self, run):
        self.bar.update(run.step - self.done)
        self.done = run.step
        self.bar.set_postfix_str("E/N %.5f  T %.3f" % (
            (run.penergy + run.kenergy) / self.natom, run.temperature), refresh=False)

    def close(self):
        self.bar.close()


def summary_lines(args, melt, stats, files):
    wall = stats.wall_seconds
    neighbour = stats.neighbour_seconds / wall if wall > 0 else 0.0
    outside = stats.outside_kernel_share
    if stats.nve_steps:
        drift = "%.3e (%.2e per atom)" % (stats.relative_drift, stats.drift / stats.natom)
    else:
        drift = "n/a (no NVE steps)"
    rows = [
        ("atoms", "%d (%d chains of %d, %dD, density %g, box edge %.4g)"
         % (melt.natom, melt.nchains, melt.length, melt.dim, args.density, melt.l)),
        ("steps", "%d (%d equilibration + %d NVE), dt %g"
         % (stats.steps, stats.equilibration, stats.nve_steps, stats.dt)),
        ("wall time", "%.2f s" % wall),
        ("steps per second", "%.1f" % stats.steps_per_second),
        ("ns per atom-step", "%.1f" % stats.ns_per_atom_step),
        ("Verlet-list builds", "%d (skin %g)" % (stats.builds, args.skin)),
        ("time outside kernel", "%.1f%% (neighbour list %.1f%%, Python %.1f%%)"
         % (100 * outside, 100 * neighbour, 100 * (outside - neighbour))),
        ("relative energy drift (NVE)", drift),
    ]
    rows += files
    width = max(len(name) for name, _ in rows)
    return ["Summary"] + ["  %-*s  %s" % (width, name, value) for name, value in rows]


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    check_run_parameters(parser, args)
    try:
        melt = build_melt(args.nchains, args.length, args.density, args.dim,
                          args.temperature, args.seed)
    except LayoutError as error:
        parser.error(str(error))

    try:
        run = MeltRun(melt, dt=args.dt, rc=args.rc, skin=args.skin,
                      temperature=args.temperature, equilibration=args.equilibration,
                      exclude_bonded=args.exclude_bonded)
    except ImportError as error:
        print("%s: error: the Tessaradyn extension module is not available (%s)"
              % (PROGRAM, error), file=sys.stderr)
        return 1

    from .output import Trajectory, plot_energies

    try:
        os.makedirs(args.output, exist_ok=True)
    except OSError as error:
        parser.error("cannot use %r as the output folder: %s"
                     % (args.output, error.strerror or error))
    plot_path = os.path.join(args.output, "energy.png")
    trajectory_path = os.path.join(args.output, "trajectory.gsd")

    print("%d chains of %d beads, %dD, density %g: box edge %.4f, lattice spacing %.4f"
          % (melt.nchains, melt.length, melt.dim, args.density, melt.l, melt.spacing))
    console = Console(run, args.steps, not args.no_progress)
    with Trajectory(trajectory_path, melt.l, melt.dim, melt.bondpairs) as trajectory:
        hooks = [
            (args.report_every, console.table_row),
            (args.frame_every, lambda r: trajectory.append(r.step, r.pos)),
            (10, console.progress),
        ]
        console.table_header()
        try:
            stats = run.run(args.steps, hooks)
        except SimulationError as error:
            console.close()
            print("%s: error: %s" % (PROGRAM, error), file=sys.stderr)
            return 1
        console.progress(run)
        console.close()
        frames = trajectory.frames

    plot_energies(plot_path, stats, title="%d chains of %d beads, density %g, T %g"
                  % (melt.nchains, melt.length, args.density, args.temperature))
    files = [("energy plot", plot_path),
             ("trajectory", "%s (%d frames)" % (trajectory_path, frames))]
    print()
    for line in summary_lines(args, melt, stats, files):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
