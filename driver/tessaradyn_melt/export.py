"""The `export` subcommand: a run's trajectory for other tools.

    tessaradyn-melt export TRAJ --lammps-data FILE [--frame K]
    tessaradyn-melt export TRAJ --unwrapped FILE.gsd|FILE.xyz [--frame K]

--lammps-data writes one frame (the last by default) as a LAMMPS data
file with the force field's input lines in its comments; the cutoff and
the treatment of bonded pairs are the run's when its summary.json lies
beside the trajectory.  --unwrapped writes every frame (or frame K) with
unwrapped positions, molecules whole, for readers that ignore image
flags: GSD (image flags zero) or extended XYZ.
"""

import json
import os
import sys

import numpy as np

from .configuration import ConfigurationError

PROGRAM = "tessaradyn-melt"


def add_arguments(parser):
    parser.add_argument("trajectory", metavar="TRAJ", help="GSD trajectory of a run")
    parser.add_argument("--frame", type=int, default=None, metavar="K",
                        help="the frame to export (negative: from the end; default: "
                             "the last for --lammps-data, every frame for --unwrapped)")
    parser.add_argument("--lammps-data", metavar="FILE",
                        help="write the frame as a LAMMPS data file (atom style bond)")
    parser.add_argument("--unwrapped", metavar="FILE",
                        help="write unwrapped positions: FILE.gsd or FILE.xyz")


def run_settings(trajectory):
    """rc and exclude_bonded of the run that wrote trajectory, from the
    summary.json beside it; the defaults when there is none."""
    path = os.path.join(os.path.dirname(os.path.abspath(trajectory)), "summary.json")
    try:
        with open(path) as file:
            parameters = json.load(file)["parameters"]
        return float(parameters["rc"]), bool(parameters["exclude_bonded"]), path
    except (OSError, ValueError, KeyError, TypeError):
        return 2.5, False, None


def export_lammps_data(trajectory, frame, path):
    from .gsd_frame import read_gsd_frame
    from .lammps_data import write_lammps_data

    config = read_gsd_frame(trajectory, frame)
    rc, exclude_bonded, settings = run_settings(trajectory)
    write_lammps_data(path, config, title="of %s (step %d)" % (config.source, config.step),
                      rc=rc, exclude_bonded=exclude_bonded)
    return config, settings


def export_unwrapped(trajectory, frame, path):
    from .analysis import TrajectoryError
    from .molecule_analysis import read_molecule_trajectory

    kind = os.path.splitext(path)[1].lower()
    if kind not in (".gsd", ".xyz"):
        raise ConfigurationError("--unwrapped writes .gsd or .xyz files, not %r" % path)
    try:
        if frame is None:
            data = read_molecule_trajectory(trajectory)
        else:
            data = read_molecule_trajectory(trajectory, frame, (frame + 1) or None)
    except TrajectoryError as error:
        raise ConfigurationError(str(error))
    frames = list(zip(data["steps"], data["pos"]))
    from .durable import temporary_beside
    temporary = temporary_beside(path)
    if kind == ".gsd":
        from .gsd_frame import write_unwrapped_gsd
        write_unwrapped_gsd(temporary, frames, data["l"], data["dim"],
                            data["topology"].bonds)
    else:
        write_xyz(temporary, frames, data["l"], data["dim"])
    os.replace(temporary, path)
    return len(frames), data["unwrapped_by"]


def write_xyz(path, frames, l, dim):
    """Extended XYZ: per frame the atom count, a line with the box
    (Lattice, and its Origin: the box is centred on the origin as in the
    GSD file) and the step, then `A x y z` per bead."""
    with open(path, "w") as file:
        for step, pos in frames:
            natom = pos.shape[0]
            lattice = np.diag([l, l, l if dim == 3 else 0.0]).ravel()
            origin = [-0.5 * l] * 2 + [-0.5 * l if dim == 3 else 0.0]
            file.write("%d\nLattice=\"%s\" Origin=\"%s\" Properties=species:S:1:pos:R:3 "
                       "step=%d pbc=\"T T %s\"\n" % (
                           natom, " ".join("%r" % float(v) for v in lattice),
                           " ".join("%r" % v for v in origin), step,
                           "T" if dim == 3 else "F"))
            xyz = np.zeros((natom, 3))
            xyz[:, :dim] = pos
            np.savetxt(file, xyz, fmt="A %.10g %.10g %.10g")


def main(args):
    if not args.lammps_data and not args.unwrapped:
        print("%s: error: export needs --lammps-data FILE or --unwrapped FILE" % PROGRAM,
              file=sys.stderr)
        return 2
    if not os.path.isfile(args.trajectory):
        print("%s: error: no trajectory file %r" % (PROGRAM, args.trajectory),
              file=sys.stderr)
        return 2
    try:
        if args.lammps_data:
            config, settings = export_lammps_data(args.trajectory, args.frame,
                                                  args.lammps_data)
            print("wrote %s: %s, %d atoms, %d bonds (force field of %s)" % (
                args.lammps_data, config.source, config.natom, len(config.bonds),
                settings or "the defaults: rc 2.5, bonded pairs with Lennard-Jones"))
        if args.unwrapped:
            count, by = export_unwrapped(args.trajectory, args.frame, args.unwrapped)
            print("wrote %s: %d frame%s of unwrapped positions (unwrapped by %s)"
                  % (args.unwrapped, count, "" if count == 1 else "s", by))
    except ConfigurationError as error:
        print("%s: error: %s" % (PROGRAM, error), file=sys.stderr)
        return 2
    except OSError as error:
        print("%s: error: cannot write: %s" % (PROGRAM, error.strerror or error),
              file=sys.stderr)
        return 1
    return 0
