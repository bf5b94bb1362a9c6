"""The R^2(n)/n criterion of a prepared melt over a long Langevin run.

    nice -n 10 python benchmarks/long_criterion_run.py --seed 11 --time 4000 \
        --out build/eq/long_d3.npz

Prepares the default melt (100 chains of 32 beads, 3D, density 0.85) with
prepare_melt, runs it with the kernel and an OBABO Langevin thermostat
(friction 0.5, dt 0.003) and every `--sample` time units records the
per-chain R^2(n), so that the criterion can be evaluated against any
version of the equilibrium curve afterwards (benchmarks/equilibrium_curve.py
--long FILE prints it).
"""

import argparse
import math
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "driver"))

import Tessaradyn  # noqa: E402
from tessaradyn_melt.analysis import as_chains, internal_distances, r2n_criterion  # noqa: E402
from tessaradyn_melt.prepare import prepare_melt  # noqa: E402
from tessaradyn_melt.tables import VerletList  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nchains", type=int, default=100)
    p.add_argument("--length", type=int, default=32)
    p.add_argument("--density", type=float, default=0.85)
    p.add_argument("--dim", type=int, default=3)
    p.add_argument("--seed", type=int, default=11)
    p.add_argument("--time", type=float, default=4000.0)
    p.add_argument("--sample", type=float, default=10.0)
    p.add_argument("--friction", type=float, default=0.5)
    p.add_argument("--dt", type=float, default=0.003)
    p.add_argument("--out", required=True)
    a = p.parse_args()

    started = time.time()
    melt = prepare_melt(a.nchains, a.length, a.density, a.dim, seed=a.seed)
    prepare_seconds = time.time() - started
    rc, skin = 2.5, 0.4
    pos, vel = melt.pos.copy(order="F"), melt.vel.copy(order="F")
    accel = np.zeros_like(pos, order="F")
    verlet = VerletList(melt.l, rc, skin, melt.bondpairs)
    verlet.build(pos)
    _, accel = Tessaradyn.calcenergyforces(pos, melt.l, rc, accel, melt.bondpairs,
                                           verlet.ljpairs)
    rng = np.random.default_rng(a.seed + 7)
    decay = math.exp(-0.5 * a.friction * a.dt)
    noise = math.sqrt(1.0 - decay * decay)
    every = int(round(a.sample / a.dt))
    steps = int(round(a.time / a.dt))
    times, r2n, worst = [0.0], [internal_distances(as_chains(pos, a.nchains, a.length))], []
    c = r2n_criterion(pos, a.nchains, a.length, a.dim)
    worst.append((c["max_relative_deviation"], c["worst_n"], c["within_band"]))
    print("prepared in %.1f s: largest deviation %.2f%% at n=%d, within band %s"
          % (prepare_seconds, 100 * worst[0][0], worst[0][1], worst[0][2]), flush=True)
    last_save = time.time()

    def save():
        np.savez(a.out + ".tmp.npz", time=np.array(times), r2n=np.array(r2n, dtype=np.float32),
                 nchains=a.nchains, length=a.length, dim=a.dim, density=a.density,
                 seed=a.seed, friction=a.friction, dt=a.dt, prepare_seconds=prepare_seconds)
        os.replace(a.out + ".tmp.npz", a.out)

    for step in range(1, steps + 1):
        vel *= decay
        vel += noise * rng.standard_normal(vel.shape)
        verlet.update(pos + a.dt * vel + (0.5 * a.dt * a.dt) * accel)
        pos, vel, accel, kenergy, penergy = Tessaradyn.vvintegrate(
            pos, vel, accel, melt.l, rc, a.dt, melt.bondpairs, verlet.ljpairs)
        vel *= decay
        vel += noise * rng.standard_normal(vel.shape)
        if step % every == 0:
            times.append(step * a.dt)
            r2n.append(internal_distances(as_chains(pos, a.nchains, a.length)))
            c = r2n_criterion(pos, a.nchains, a.length, a.dim)
            print("t=%7.1f  largest deviation %5.2f%% at n=%2d  within band %s"
                  % (times[-1], 100 * c["max_relative_deviation"], c["worst_n"],
                     c["within_band"]), flush=True)
            if time.time() - last_save > 60:
                save()
                last_save = time.time()
    save()


if __name__ == "__main__":
    main()
