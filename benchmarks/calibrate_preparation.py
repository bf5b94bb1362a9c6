"""How much the preparation's push-off stretches the chains' <R^2(n)>/n.

    nice -n 10 python benchmarks/calibrate_preparation.py --seeds 8 [--write]

Prepares melts of 100 chains of 32 beads (3D at density 0.85, 2D at 0.75)
from walks aimed at the equilibrium curve itself, with no compensation, and
reports the ratio of the prepared <R^2(n)>/n to the aim, averaged over the
seeds, with its standard error.  With --write the ratio, smoothed by a
running mean over a window that widens with n, multiplies the "swelling" entry of
driver/tessaradyn_melt/data/equilibrium_r2n.json that the preparation
divides its aim by (start from none with --uncompensated, then iterate
without it until the ratios are 1 within their errors).
"""

import argparse
import json
import math
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "driver"))
from tessaradyn_melt import analysis, prepare  # noqa: E402

SYSTEMS = {3: (100, 32, 0.85), 2: (100, 32, 0.75)}


def running_mean(values):
    """Mean over a window that widens with n (half width max(2, n/3)): the
    ratios of long distances are the noisiest and change the slowest."""
    out = np.empty_like(values)
    for k in range(values.size):
        half_width = max(2, (k + 1) // 3)
        out[k] = values[max(0, k - half_width):k + half_width + 1].mean()
    out[0] = values[0]           # the bond itself is not smoothed
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--seeds", type=int, default=8)
    p.add_argument("--first-seed", type=int, default=1000)
    p.add_argument("--dims", type=int, nargs="+", default=[3, 2])
    p.add_argument("--uncompensated", action="store_true",
                   help="aim the walks at the curve itself (what --write needs)")
    p.add_argument("--write", action="store_true")
    p.add_argument("--damping", type=float, default=0.5,
                   help="power of the measured ratio applied per round (noise control)")
    a = p.parse_args()
    if a.uncompensated:
        prepare.push_off_swelling = lambda length, dim: np.ones(length - 1)

    result = {}
    for dim in a.dims:
        nchains, length, density = SYSTEMS[dim]
        ratios, worst, seconds = [], [], []
        for seed in range(a.first_seed, a.first_seed + a.seeds):
            started = time.perf_counter()
            melt = prepare.prepare_melt(nchains, length, density, dim, seed=seed)
            seconds.append(time.perf_counter() - started)
            c = analysis.r2n_criterion(melt.pos, nchains, length, dim)
            ratios.append(c["r2n"] / c["reference"])
            worst.append((c["max_relative_deviation"], c["worst_n"], c["within_band"]))
        ratios = np.array(ratios)
        mean = ratios.mean(axis=0)
        err = ratios.std(axis=0, ddof=1) / math.sqrt(len(ratios))
        n = np.arange(1, length)
        print("%dD, %d seeds, %.1f s per preparation (median, one core)"
              % (dim, a.seeds, float(np.median(seconds))))
        for k in range(n.size):
            print("  n=%2d  prepared/equilibrium %.4f +- %.4f" % (n[k], mean[k], err[k]))
        print("  per seed: largest deviation, at n, within band:",
              ", ".join("%.1f%% %d %s" % (100 * w, m, b) for w, m, b in worst))
        smoothed = running_mean(mean)
        previous = np.ones(n.size) if a.uncompensated else \
            prepare.push_off_swelling(length, dim)
        factor = previous * smoothed ** (1.0 if a.uncompensated else a.damping)
        result[str(dim)] = dict(
            n=n.tolist(), factor=factor.tolist(),
            calibrated_with="%d chains of %d beads, density %g, %d seeds per round"
                            % (nchains, length, density, a.seeds))
    if a.write:
        with open(analysis.DATA_FILE) as f:
            data = json.load(f)
        data.setdefault("swelling", {}).update(result)
        with open(analysis.DATA_FILE, "w") as f:
            json.dump(data, f, indent=1)
        print("wrote", analysis.DATA_FILE)


if __name__ == "__main__":
    main()
