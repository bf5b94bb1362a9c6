"""The equilibrium <R^2(n)>/n measured again from runs of prepared melts.

    nice -n 10 python benchmarks/long_criterion_run.py --nchains 32 --seed 201 \\
        --time 11000 --out build/eq/check_s201.npz        # several seeds
    python benchmarks/curve_from_prepared_runs.py build/eq/check_*.npz --discard 2000

The stored curve was measured from melts started on the lattice, whose
chains begin compact and swell for thousands of time units.  Runs that
start from prepared melts (shrunk or swollen on purpose by the aim of their
walks) reach the same state from other sides, so their average after
`--discard` time units is an independent check: per n the mean over runs
and frames, its standard error from blocks of `--block` time units (each
block of each run one sample), and the difference from the stored curve in
standard errors of both.
"""

import argparse
import json
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "driver"))
from tessaradyn_melt.analysis import DATA_FILE  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("files", nargs="+")
    p.add_argument("--discard", type=float, default=2000.0)
    p.add_argument("--block", type=float, default=None,
                   help="block length (default: two Rouse times of the stored curve)")
    a = p.parse_args()
    runs = [np.load(name) for name in a.files]
    dim, length = int(runs[0]["dim"]), int(runs[0]["length"])
    curve = [c for c in json.load(open(DATA_FILE))["curves"]
             if c["dim"] == dim and c["length"] == length][0]
    block = a.block or 2.0 * curve["rouse_time"]
    n = np.arange(1, length)
    blocks, kept = [], 0.0
    for run in runs:
        assert int(run["dim"]) == dim and int(run["length"]) == length
        t = run["time"]
        per_frame = (run["r2n"] / n).mean(axis=1)          # frames x n
        start = a.discard
        while start + block <= t[-1] + 1e-9:
            keep = (t > start) & (t <= start + block)
            blocks.append(per_frame[keep].mean(axis=0))
            start += block
        kept += max(0.0, start - a.discard)
    blocks = np.array(blocks)
    mean = blocks.mean(axis=0)
    err = blocks.std(axis=0, ddof=1) / math.sqrt(len(blocks))
    ref, ref_err = np.array(curve["r2n"]), np.array(curve["stderr"])
    print("%dD, N = %d: %d runs, %.0f time units kept (%.1f Rouse times), %d blocks of %.0f"
          % (dim, length, len(runs), kept, kept / curve["rouse_time"], len(blocks), block))
    print("   n   prepared starts       stored curve          difference")
    for k in range(n.size):
        print("  %2d   %.4f +- %.4f     %.4f +- %.4f     %+5.2f%% (%+.1f sigma)"
              % (n[k], mean[k], err[k], ref[k], ref_err[k], 100 * (mean[k] / ref[k] - 1),
                 (mean[k] - ref[k]) / math.hypot(err[k], ref_err[k])))


if __name__ == "__main__":
    main()
