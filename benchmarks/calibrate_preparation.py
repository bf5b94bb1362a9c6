"""How far the preparation leaves the chains' <R^2(n)>/n from the curve.

    nice -n 10 python benchmarks/calibrate_preparation.py --dims 2 --seeds 8 \
        --jobs 4 --relax 60 [--length 16] [--uncompensated] [--write]

Prepares melts of 100 chains (3D at density 0.85, 2D at 0.75) and reports
the ratio of their <R^2(n)>/n to the equilibrium curve, averaged over the
seeds, with its standard error.  With --relax T every prepared melt is run
on for T time units (kernel, OBABO Langevin, friction 0.5, dt 0.003) and
the ratio is the mean over the frames of the last two thirds of that run:
the local excess a push-off leaves behind relaxes within some tens of time
units, so a compensation fitted to the first frame alone would overshoot.

With --write the ratio, smoothed by a running mean over a window that
widens with n, multiplies the "swelling" entry of
driver/tessaradyn_melt/data/equilibrium_r2n.json for this dimension and
length, the factor that the preparation divides its aim by (start from
none with --uncompensated, then iterate without it until the ratios are 1
within their errors).
"""

import argparse
import json
import math
import multiprocessing
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "driver"))
from tessaradyn_melt import analysis, prepare  # noqa: E402
from tessaradyn_melt.tables import VerletList  # noqa: E402

DENSITY = {3: 0.85, 2: 0.75}
NCHAINS = 100


def running_mean(values):
    """Mean over a window that widens with n (half width max(2, n/3)): the
    ratios of long distances are the noisiest and change the slowest."""
    out = np.empty_like(values)
    for k in range(values.size):
        half_width = max(2, (k + 1) // 3)
        out[k] = values[max(0, k - half_width):k + half_width + 1].mean()
    out[0] = values[0]           # the bond itself is not smoothed
    return out


def relaxed_r2n(melt, relax, seed, friction=0.5, dt=0.003, rc=2.5, skin=0.4):
    """<R^2(n)>/n averaged over the last two thirds of a Langevin run of
    `relax` time units from the prepared melt."""
    import Tessaradyn
    pos, vel = melt.pos.copy(order="F"), melt.vel.copy(order="F")
    accel = np.zeros_like(pos, order="F")
    verlet = VerletList(melt.l, rc, skin, melt.bondpairs)
    verlet.build(pos)
    _, accel = Tessaradyn.calcenergyforces(pos, melt.l, rc, accel, melt.bondpairs,
                                           verlet.ljpairs)
    rng = np.random.default_rng(seed + 7)
    decay = math.exp(-0.5 * friction * dt)
    noise = math.sqrt(1.0 - decay * decay)
    steps = int(round(relax / dt))
    every = max(1, int(round(1.0 / dt)))
    n = np.arange(1, melt.length)
    frames = []
    for step in range(1, steps + 1):
        vel *= decay
        vel += noise * rng.standard_normal(vel.shape)
        verlet.update(pos + dt * vel + (0.5 * dt * dt) * accel)
        pos, vel, accel, _, _ = Tessaradyn.vvintegrate(pos, vel, accel, melt.l, rc, dt,
                                                       melt.bondpairs, verlet.ljpairs)
        vel *= decay
        vel += noise * rng.standard_normal(vel.shape)
        if step % every == 0 and step * 3 >= steps:
            chains = analysis.as_chains(pos, melt.nchains, melt.length)
            frames.append(analysis.internal_distances(chains).mean(axis=0) / n)
    return np.mean(frames, axis=0)


def prepare_one(job):
    """One preparation: its seconds, <R^2(n)>/n over the curve, the first
    frame's largest deviation, its n and whether it lies within the band."""
    dim, length, seed, uncompensated, relax = job
    if uncompensated:
        prepare.push_off_swelling = lambda length, dim: np.ones(length - 1)
    started = time.perf_counter()
    melt = prepare.prepare_melt(NCHAINS, length, DENSITY[dim], dim, seed=seed)
    seconds = time.perf_counter() - started
    c = analysis.r2n_criterion(melt.pos, NCHAINS, length, dim)
    r2n = relaxed_r2n(melt, relax, seed) if relax > 0 else c["r2n"]
    return (seconds, r2n / c["reference"],
            (c["max_relative_deviation"], c["worst_n"], c["within_band"]))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--seeds", type=int, default=8)
    p.add_argument("--first-seed", type=int, default=1000)
    p.add_argument("--dims", type=int, nargs="+", default=[3, 2])
    p.add_argument("--length", type=int, default=32)
    p.add_argument("--relax", type=float, default=0.0,
                   help="time units run after the preparation before measuring")
    p.add_argument("--uncompensated", action="store_true",
                   help="aim the walks at the curve itself (what --write needs)")
    p.add_argument("--write", action="store_true")
    p.add_argument("--damping", type=float, default=0.5,
                   help="power of the measured ratio applied per round (noise control)")
    p.add_argument("--jobs", type=int, default=1,
                   help="preparations run side by side, one core each")
    a = p.parse_args()
    if a.uncompensated:
        prepare.push_off_swelling = lambda length, dim: np.ones(length - 1)

    result = {}
    for dim in a.dims:
        length = a.length
        jobs = [(dim, length, seed, a.uncompensated, a.relax)
                for seed in range(a.first_seed, a.first_seed + a.seeds)]
        if a.jobs > 1:
            with multiprocessing.Pool(a.jobs) as pool:
                done = pool.map(prepare_one, jobs)
        else:
            done = [prepare_one(job) for job in jobs]
        seconds = [d[0] for d in done]
        ratios = np.array([d[1] for d in done])
        worst = [d[2] for d in done]
        mean = ratios.mean(axis=0)
        err = ratios.std(axis=0, ddof=1) / math.sqrt(len(ratios))
        n = np.arange(1, length)
        print("%dD, N = %d, %d seeds, %.1f s per preparation (median, one core each, "
              "%d side by side)%s" % (dim, length, a.seeds, float(np.median(seconds)), a.jobs,
                                      ", measured over %g time units after it" % a.relax
                                      if a.relax > 0 else ""))
        for k in range(n.size):
            print("  n=%2d  prepared/equilibrium %.4f +- %.4f" % (n[k], mean[k], err[k]))
        print("  per seed, as prepared: largest deviation, at n, within band:",
              ", ".join("%.1f%% %d %s" % (100 * w, m, b) for w, m, b in worst))
        smoothed = running_mean(mean)
        previous = np.ones(n.size) if a.uncompensated else \
            prepare.push_off_swelling(length, dim)
        factor = previous * smoothed ** (1.0 if a.uncompensated else a.damping)
        result[prepare.swelling_key(length, dim)] = dict(
            n=n.tolist(), factor=factor.tolist(),
            calibrated_with="%d chains of %d beads, density %g, %d seeds per round%s"
                            % (NCHAINS, length, DENSITY[dim], a.seeds,
                               ", measured over %g time units after the preparation"
                               % a.relax if a.relax > 0 else ""))
    if a.write:
        with open(analysis.DATA_FILE) as f:
            data = json.load(f)
        data.setdefault("swelling", {}).update(result)
        with open(analysis.DATA_FILE, "w") as f:
            json.dump(data, f, indent=1)
        print("wrote", analysis.DATA_FILE)


if __name__ == "__main__":
    main()
