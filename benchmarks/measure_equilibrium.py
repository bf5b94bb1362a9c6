"""Long Langevin runs of small melts: the model's equilibrium <R^2(n)>/n.

One process runs one system (nchains chains of `length` beads at the given
density) with the Tessaradyn kernel and an OBABO Langevin thermostat, and
every `--sample` time units records per chain R^2(n) (mean over the pairs
n apart along the chain), the end-to-end vector and Rg^2.  The records go
to an .npz file that is rewritten every few minutes, so a run cut short
still leaves everything it measured.

    nice -n 10 python benchmarks/measure_equilibrium.py --dim 3 --length 32 \
        --nchains 32 --density 0.85 --seed 1 --time 30000 --out eq/d3_n32_s1.npz

benchmarks/equilibrium_curve.py turns a set of these files into the
curve shipped in driver/tessaradyn_melt/data/.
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
from tessaradyn_melt.melt import build_melt, chain_bonds  # noqa: E402
from tessaradyn_melt.tables import VerletList  # noqa: E402


def internal_distances(pos, nchains, length):
    """Per chain mean over i of |r_{i+n} - r_i|^2, n = 1..length-1."""
    chains = pos.reshape(nchains, length, -1)
    out = np.empty((nchains, length - 1))
    for n in range(1, length):
        d = chains[:, n:, :] - chains[:, :-n, :]
        out[:, n - 1] = np.einsum("cik,cik->ci", d, d).mean(axis=1)
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dim", type=int, default=3)
    p.add_argument("--length", type=int, default=32)
    p.add_argument("--nchains", type=int, default=32)
    p.add_argument("--density", type=float, default=0.85)
    p.add_argument("--temperature", type=float, default=1.0)
    p.add_argument("--friction", type=float, default=0.5)
    p.add_argument("--dt", type=float, default=0.003)
    p.add_argument("--rc", type=float, default=2.5)
    p.add_argument("--skin", type=float, default=0.6)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--time", type=float, default=10000.0, help="run length (LJ time)")
    p.add_argument("--sample", type=float, default=1.0, help="time between records")
    p.add_argument("--out", required=True)
    a = p.parse_args()

    melt = build_melt(a.nchains, a.length, a.density, a.dim, a.temperature, a.seed)
    rng = np.random.default_rng(1000 + a.seed)
    pos = np.asfortranarray(melt.pos)
    vel = np.asfortranarray(melt.vel)
    accel = np.zeros_like(pos, order="F")
    bondpairs = chain_bonds(a.nchains, a.length)
    verlet = VerletList(melt.l, a.rc, a.skin, bondpairs)
    verlet.build(pos)
    penergy, accel = Tessaradyn.calcenergyforces(pos, melt.l, a.rc, accel, bondpairs,
                                                 verlet.ljpairs)
    # OBABO: half an O step on each side of the kernel's velocity-Verlet step.
    decay = math.exp(-0.5 * a.friction * a.dt)
    noise = math.sqrt((1.0 - decay * decay) * a.temperature)
    steps = int(round(a.time / a.dt))
    every = max(1, int(round(a.sample / a.dt)))
    drift = 0.5 * a.dt * a.dt

    records = {"r2n": [], "ree": [], "rg2": [], "time": [], "penergy": [], "kenergy": []}
    meta = dict(dim=a.dim, length=a.length, nchains=a.nchains, density=a.density,
                temperature=a.temperature, friction=a.friction, dt=a.dt, rc=a.rc,
                seed=a.seed, l=melt.l)
    last_save = started = time.time()

    def save(final=False):
        tmp = a.out + ".tmp.npz"
        np.savez(tmp, **{k: np.asarray(v) for k, v in records.items()},
                 pos=np.asarray(pos), vel=np.asarray(vel), step=step,
                 wall=time.time() - started, final=final, **meta)
        os.replace(tmp, a.out)

    kenergy = 0.5 * float(np.sum(vel * vel))
    for step in range(1, steps + 1):
        vel *= decay
        vel += noise * rng.standard_normal(vel.shape)
        verlet.update(pos + a.dt * vel + drift * accel)
        pos, vel, accel, kenergy, penergy = Tessaradyn.vvintegrate(
            pos, vel, accel, melt.l, a.rc, a.dt, bondpairs, verlet.ljpairs)
        vel *= decay
        vel += noise * rng.standard_normal(vel.shape)
        if not math.isfinite(penergy):
            raise SystemExit("unstable at step %d" % step)
        if step % every == 0:
            chains = pos.reshape(a.nchains, a.length, a.dim) if False else \
                np.ascontiguousarray(pos).reshape(a.nchains, a.length, a.dim)
            records["r2n"].append(internal_distances(np.ascontiguousarray(pos),
                                                     a.nchains, a.length).astype(np.float32))
            records["ree"].append((chains[:, -1] - chains[:, 0]).astype(np.float32))
            centred = chains - chains.mean(axis=1, keepdims=True)
            records["rg2"].append((centred ** 2).sum(axis=2).mean(axis=1).astype(np.float32))
            records["time"].append(step * a.dt)
            records["penergy"].append(penergy / pos.shape[0])
            records["kenergy"].append(0.5 * float(np.sum(vel * vel)) / pos.shape[0])
            if time.time() - last_save > 120:
                save()
                last_save = time.time()
    save(final=True)


if __name__ == "__main__":
    main()
