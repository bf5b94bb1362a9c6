"""The criterion figures of prepared melts over several seeds.

    build/venv3/bin/python benchmarks/preparation_quality.py --dim 3 \
        --seeds 8 --first-seed 7000 --relax 60 --jobs 8 [--length 32]

Prepares melts of 100 chains (3D at density 0.85, 2D at 0.75), one core
each, then runs each on for `relax` time units of OBABO Langevin on the
compiled engine (friction 0.5, dt 0.003, the full potential) and averages
<R^2(n)>/n over the frames (one per time unit) of the last two thirds of
that run.  Prints the ratio to the equilibrium curve per n, the mean over
the seeds with its standard error, and each seed's verdict as prepared
(largest deviation, its n, within the band).  The same measurement as
calibrate_preparation.py --relax, on the engine instead of the module's
loop (other noise, the same physics), so that 8 seeds take a minute.

Beside it are the walks as drawn (before the pre-packing and push-off)
and each melt's relaxed value over its own walks: what the push-off and
hand-over change, free of the scatter of the walks drawn (--write-swelling
keeps it, smoothed, as a swelling factor that --swelling aims the walks
with).  A melt's relaxed <R^2(8)>/8 scatters by 2-3% from seed to seed, so
16 seeds measure it to about +-0.6%: --save keeps each seed's ratios, and

    build/venv3/bin/python benchmarks/preparation_quality.py --pool A.npz B.npz

prints the summaries of such runs and of all their seeds together.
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

DENSITY = {3: 0.85, 2: 0.75}
NCHAINS = 100
RELAX_STREAM = 0x52454C4158  # "RELAX"


def relaxed_r2n(melt, relax, seed, friction=0.5, dt=0.003, rc=2.5, skin=0.4):
    """<R^2(n)>/n averaged over the frames of the last two thirds of a
    Langevin run of `relax` time units from the prepared melt."""
    from tessaradyn_melt import _engine
    pos, vel = melt.pos.copy(order="F"), melt.vel.copy(order="F")
    accel = np.zeros_like(pos, order="F")
    decay = math.exp(-0.5 * friction * dt)
    run = _engine.Engine(pos, vel, accel, melt.bondpairs, melt.l, rc, skin, dt,
                         ensemble="langevin", damping=decay,
                         noise=math.sqrt(1.0 - decay * decay), seed=seed,
                         stream=RELAX_STREAM, step=0, threads=1)
    every = max(1, int(round(1.0 / dt)))
    steps = int(round(relax / dt))
    n = np.arange(1, melt.length)
    frames = []
    for step in range(every, steps + 1, every):
        run.run(every)
        if step * 3 >= steps:
            chains = analysis.as_chains(pos, melt.nchains, melt.length)
            frames.append(analysis.internal_distances(chains).mean(axis=0) / n)
    return np.mean(frames, axis=0)


def aim_walks_with(swelling):
    """Let the preparation aim its walks with this swelling factor (n, factor)
    in place of the stored one (None: at the curve itself)."""
    if swelling is None:
        prepare.push_off_swelling = lambda length, dim: np.ones(length - 1)
    else:
        n, factor = np.asarray(swelling["n"]), np.asarray(swelling["factor"])
        prepare.push_off_swelling = lambda length, dim: np.interp(np.arange(1, length),
                                                                 n, factor)


def recording_walks(record):
    """equilibrium_walks that leaves the walks' <R^2(n)>/n in record: the
    push-off's own change of a melt is the relaxed value over that, free of
    the scatter of the walks drawn."""
    original = prepare.equilibrium_walks

    def walks(nchains, length, dim, rng, swelling=None, **options):
        chains = original(nchains, length, dim, rng, swelling, **options)
        record.append(analysis.internal_distances(chains).mean(axis=0) / np.arange(1, length))
        return chains
    return walks


def one(job):
    dim, length, seed, relax, push_off, hand_over, constants, swelling = job
    if swelling != "stored":
        aim_walks_with(swelling)
    walks = []
    prepare.equilibrium_walks = recording_walks(walks)
    for name, value in constants:
        if isinstance(getattr(prepare, name), dict):
            getattr(prepare, name)[dim] = float(value)     # the value of this dimension
        else:
            setattr(prepare, name, float(value))
    if push_off:
        prepare.PUSH_OFF[dim] = (int(push_off[0]), float(push_off[1]))
    started = time.perf_counter()
    melt = prepare.prepare_melt(NCHAINS, length, DENSITY[dim], dim, seed=seed, threads=1,
                                hand_over=hand_over)
    seconds = time.perf_counter() - started
    c = analysis.r2n_criterion(melt.pos, NCHAINS, length, dim)
    r2n = relaxed_r2n(melt, relax, seed) if relax > 0 else c["r2n"]
    return seconds, r2n / c["reference"], (c["max_relative_deviation"], c["worst_n"],
                                            c["within_band"]), c["r2n"] / c["reference"], \
        walks[0] / c["reference"]


def mean_and_error(ratios):
    """Mean over the seeds (rows) and its standard error."""
    ratios = np.asarray(ratios)
    err = ratios.std(axis=0, ddof=1) / math.sqrt(len(ratios)) if len(ratios) > 1 \
        else 0 * ratios[0]
    return ratios.mean(axis=0), err


def summary(ratios):
    """The deviations at n = 2, 5, 8, 10, 16 and their range over n = 20-31,
    each with its standard error over the seeds, in percent."""
    mean, err = mean_and_error(ratios)
    cells = ["n=%d %+.2f +- %.2f" % (n, 100 * (mean[n - 1] - 1), 100 * err[n - 1])
             for n in (2, 5, 8, 10, 16) if n < mean.size + 1]
    if mean.size >= 31:
        far = slice(19, 31)
        cells.append("n=20-31 %+.2f..%+.2f (+- %.2f-%.2f)" % (
            100 * (mean[far].min() - 1), 100 * (mean[far].max() - 1),
            100 * err[far].min(), 100 * err[far].max()))
    return ", ".join(cells)


def pool_runs(files):
    """The summaries of runs kept with --save, one by one and pooled."""
    relaxed = []
    for name in files:
        data = np.load(name)
        relaxed.append(data["relaxed"])
        print("%s (seeds %d-%d, preparation %.1f s median): %s" % (
            name, data["seeds"][0], data["seeds"][-1], float(np.median(data["seconds"])),
            summary(data["relaxed"])))
    if len(files) > 1:
        print("pooled, %d seeds: %s" % (sum(len(r) for r in relaxed),
                                        summary(np.concatenate(relaxed))))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dim", type=int, default=3, choices=(2, 3))
    p.add_argument("--length", type=int, default=32)
    p.add_argument("--seeds", type=int, default=8)
    p.add_argument("--first-seed", type=int, default=7000)
    p.add_argument("--relax", type=float, default=60.0)
    p.add_argument("--jobs", type=int, default=8)
    p.add_argument("--push-off", nargs=2, metavar=("STEPS", "DT"),
                   help="another push-off than the preparation's own")
    p.add_argument("--hand-over", type=int, nargs="+", metavar="STEPS",
                   help="steps at dt 0.0005, 0.001, 0.002 and 0.003 (another hand-over)")
    p.add_argument("--set", action="append", default=[], metavar="NAME=VALUE",
                   help="another value of one of the preparation's constants "
                        "(UNCROSSING_FROM=12)")
    p.add_argument("--swelling", metavar="FILE",
                   help="aim the walks with the swelling factor in FILE (JSON: n, factor) "
                        "instead of the stored one; 'none': at the curve itself")
    p.add_argument("--write-swelling", metavar="FILE",
                   help="write the push-off's change measured here (relaxed over the walks, "
                        "smoothed along n) to FILE as a swelling factor")
    p.add_argument("--save", metavar="FILE.npz",
                   help="keep each seed's ratios (relaxed, as prepared, walks) to pool runs")
    p.add_argument("--pool", nargs="+", metavar="FILE.npz",
                   help="only print the summaries of runs kept with --save, and pooled")
    a = p.parse_args()
    if a.pool:
        pool_runs(a.pool)
        return
    swelling = "stored"
    if a.swelling == "none":
        swelling = None
    elif a.swelling:
        with open(a.swelling) as f:
            swelling = json.load(f)
    constants = [tuple(item.split("=", 1)) for item in a.set]
    hand_over = None
    if a.hand_over:
        hand_over = tuple(zip((0.0005, 0.001, 0.002, 0.003), a.hand_over))
    print("load average before: %.2f %.2f %.2f, %d cores" % (os.getloadavg() + (os.cpu_count(),)))
    jobs = [(a.dim, a.length, s, a.relax, a.push_off, hand_over, constants, swelling)
            for s in range(a.first_seed, a.first_seed + a.seeds)]
    with multiprocessing.Pool(a.jobs) as pool:
        done = pool.map(one, jobs, chunksize=1)
    ratios = np.array([d[1] for d in done])
    prepared = np.array([d[3] for d in done]).mean(axis=0)
    mean, err = mean_and_error(ratios)
    print("push-off %s, hand-over %s%s" % (tuple(a.push_off) if a.push_off else
                                           prepare.PUSH_OFF[a.dim], hand_over or "default",
                                           "".join(", %s = %s" % c for c in constants)))
    print("%dD, N = %d, %d seeds from %d, preparation %.1f s median (one core each, %d side "
          "by side), measured over the last two thirds of %g time units after it"
          % (a.dim, a.length, a.seeds, a.first_seed, float(np.median([d[0] for d in done])),
             a.jobs, a.relax))
    walks = np.array([d[4] for d in done])
    change_mean, change_err = mean_and_error(ratios / walks)
    print("  n   relaxed (mean +- standard error over the seeds)   as prepared (mean)   "
          "walks drawn (mean)   relaxed over walks (mean +- standard error)")
    for k in range(mean.size):
        print("  n=%2d  %+6.2f%% +- %.2f%%   %+6.2f%%   %+6.2f%%   %+6.2f%% +- %.2f%%" % (
            k + 1, 100 * (mean[k] - 1), 100 * err[k], 100 * (prepared[k] - 1),
            100 * (walks[:, k].mean() - 1), 100 * (change_mean[k] - 1), 100 * change_err[k]))
    print("  per seed, as prepared (largest deviation, n, within band):",
          ", ".join("%.1f%% %d %s" % (100 * w, m, b) for _, _, (w, m, b), _, _ in done))
    print("  summary (relaxed):", summary(ratios))
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())
    if a.save:
        np.savez(a.save, seeds=np.arange(a.first_seed, a.first_seed + a.seeds),
                 relaxed=ratios, walks=walks, prepared=np.array([d[3] for d in done]),
                 seconds=np.array([d[0] for d in done]))
        print("saved", a.save)
    if a.write_swelling:
        from calibrate_preparation import running_mean
        n = np.arange(1, a.length)
        with open(a.write_swelling, "w") as f:
            json.dump(dict(n=n.tolist(), factor=running_mean(change_mean).tolist(),
                           calibrated_with="%d chains of %d beads, density %g, seeds %d-%d, "
                           "relaxed over the walks drawn, measured over the last two thirds "
                           "of %g time units after the preparation"
                           % (NCHAINS, a.length, DENSITY[a.dim], a.first_seed,
                              a.first_seed + a.seeds - 1, a.relax)), f, indent=1)
        print("wrote", a.write_swelling)


if __name__ == "__main__":
    main()
