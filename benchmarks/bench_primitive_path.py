"""The primitive-path minimiser on one frame: its cost and how much its
settings move the result.

    build/venv3/bin/python benchmarks/bench_primitive_path.py TRAJ
        [--frame -1] [--threads 1 4] [--repeats 3] [--cores 0-3] [--settings]

Each run is a fresh process (pinned with taskset to --cores when given),
repeats interleaved over the thread counts; medians and the range of the
seconds are printed with the steps, the time per step and atom, and the
load average before and after.  --settings also runs the frame once per
setting of the table in docs/primitive-paths.md (spring constant,
tolerance, FIRE's largest time step and longest move) and prints L_pp and
the modified N_e.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

ONE = r"""
import json, sys, time
import numpy as np
import tessaradyn_melt.primitive_path as pp
from tessaradyn_melt.analysis import read_trajectory
path, frame, threads, setting = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), json.loads(sys.argv[4])
for name in ("DT_MAX", "MAX_MOVE"):
    if name in setting:
        setattr(pp, name, setting.pop(name))
data = read_trajectory(path, frame, frame + 1 if frame != -1 else None)
n, length = data["nchains"], data["length"]
chains = data["pos"][0].reshape(n, length, 3)
started = time.perf_counter()
result = pp.primitive_paths(chains, data["l"], threads=threads, **setting)
seconds = time.perf_counter() - started
lpp = pp.contour_lengths(result.paths)
ree2 = np.sum((chains[:, -1] - chains[:, 0]) ** 2, axis=1)
e = pp.entanglement_estimates(ree2[None], lpp[None], length)
print(json.dumps({"seconds": seconds, "steps": result.steps, "atoms": n * length,
                  "converged": result.converged, "lpp": e["lpp"], "ne_modified": e["ne_modified"]}))
"""

SETTINGS = [("K = 30", {"bond_k": 30.0}), ("K = 100 (default)", {}),
            ("K = 300", {"bond_k": 300.0}), ("K = 1000", {"bond_k": 1000.0}),
            ("tolerance 1e-2", {"tolerance": 1e-2}), ("tolerance 1e-4", {"tolerance": 1e-4}),
            ("tolerance 1e-5", {"tolerance": 1e-5}), ("dt_max 0.01", {"DT_MAX": 0.01}),
            ("dt_max 0.04", {"DT_MAX": 0.04}),
            ("dt_max 0.04, max move 0.1", {"DT_MAX": 0.04, "MAX_MOVE": 0.1})]


def run(args, threads, setting):
    command = [sys.executable, "-c", ONE, args.trajectory, str(args.frame), str(threads),
               json.dumps(setting)]
    if args.cores:
        command = ["taskset", "-c", args.cores] + command
    return json.loads(subprocess.run(command, check=True, capture_output=True,
                                     text=True).stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("trajectory")
    parser.add_argument("--frame", type=int, default=-1)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--cores", default=None, help="taskset's CPU list")
    parser.add_argument("--settings", action="store_true")
    args = parser.parse_args()
    print("load average before: %.1f %.1f %.1f on %d cores" % (os.getloadavg() + (os.cpu_count(),)))
    times = {t: [] for t in args.threads}
    for _ in range(args.repeats):
        for t in args.threads:
            times[t].append(run(args, t, {}))
    for t, results in times.items():
        seconds = [r["seconds"] for r in results]
        steps, atoms = results[0]["steps"], results[0]["atoms"]
        median = statistics.median(seconds)
        print("%2d threads: %.2f s (%.2f-%.2f), %d steps, %.0f ns per step and atom"
              % (t, median, min(seconds), max(seconds), steps, 1e9 * median / (steps * atoms)))
    if args.settings:
        for name, setting in SETTINGS:
            r = run(args, args.threads[-1], setting)
            print("%-28s L_pp %.3f  N_e' %.1f  %d steps%s" % (
                name, r["lpp"], r["ne_modified"], r["steps"],
                "" if r["converged"] else " (not converged)"))
    print("load average after: %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
