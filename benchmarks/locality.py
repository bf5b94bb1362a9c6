"""Kernel time per step as the melt's atoms scatter in memory.

    python benchmarks/locality.py --atoms 32768 --relax-steps 2000

Times calcenergyforces (one core, pin it with taskset) on three
configurations of the same melt: the lattice start (chains laid along the
lattice, so the partners of an atom sit close to it in memory), the melt
after a relaxing run, and the relaxed melt with its atoms renumbered in
cell order (atoms sorted by a grid of cells of edge about rc + skin).  The
figure is ns per listed pair, median of interleaved repeats.
"""
import argparse
import statistics
import sys
import time

import numpy as np

import Tessaradyn
from tessaradyn_melt import Simulation, build_melt
from tessaradyn_melt.tables import build_ljpairs, wrap_into_box

RC, SKIN = 2.5, 0.6


def cell_order(pos, l, edge):
    """Permutation that lists the atoms cell after cell (stable), and its
    inverse: new atom k is old atom order[k]; old atom i is new rank[i]."""
    n = max(1, int(l // edge))
    cells = np.minimum((wrap_into_box(pos, l) * (n / l)).astype(np.int64), n - 1)
    linear = np.zeros(pos.shape[0], dtype=np.int64)
    for axis in reversed(range(pos.shape[1])):
        linear = linear * n + cells[:, axis]
    order = np.argsort(linear, kind="stable")
    rank = np.empty_like(order)
    rank[order] = np.arange(order.size)
    return order, rank


def renumbered(pos, bondpairs, order, rank):
    new_pos = np.asfortranarray(pos[order])
    old_bonds = bondpairs[order]
    new_bonds = np.where(old_bonds >= 0, rank[np.maximum(old_bonds, 0)], -1)
    return new_pos, new_bonds.astype(np.int32)


def system(pos, l, bondpairs):
    ljpairs = build_ljpairs(pos, l, RC + SKIN)
    return dict(pos=np.asfortranarray(pos), bondpairs=bondpairs, ljpairs=ljpairs,
                forces=np.zeros_like(pos, order="F"),
                pairs=int(np.count_nonzero(ljpairs != -1)))


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--atoms", type=int, default=32768)
    parser.add_argument("--relax-steps", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=9)
    args = parser.parse_args(argv)

    melt = build_melt(args.atoms // 32, 32, 0.85, 3, temperature=1.0, seed=1)
    run = Simulation(melt.pos, melt.vel, melt.bondpairs, melt.l, dt=0.003, rc=RC,
                     skin=SKIN, heating=args.relax_steps, temperature=1.0)
    start = system(run.pos.copy(order="F"), run.l, run.bondpairs)
    run.run(args.relax_steps)
    relaxed = system(run.pos, run.l, run.bondpairs)
    order, rank = cell_order(run.pos, run.l, RC + SKIN)
    sorted_pos, sorted_bonds = renumbered(run.pos, run.bondpairs, order, rank)
    by_cell = system(sorted_pos, run.l, sorted_bonds)

    cases = [("lattice start", start), ("relaxed (%d steps)" % args.relax_steps, relaxed),
             ("relaxed, renumbered by cell", by_cell)]
    times = {name: [] for name, _ in cases}
    for _ in range(args.repeats):
        for name, s in cases:
            began = time.perf_counter()
            Tessaradyn.calcenergyforces(s["pos"], run.l, RC, s["forces"],
                                        s["bondpairs"], s["ljpairs"])
            times[name].append(time.perf_counter() - began)
    print("calcenergyforces, %d atoms, rc %g, table of rc + skin %g, %d repeats"
          % (args.atoms, RC, RC + SKIN, args.repeats))
    base = None
    for name, s in cases:
        t = times[name]
        per_pair = 1e9 * statistics.median(t) / s["pairs"]
        spread = (1e9 * min(t) / s["pairs"], 1e9 * max(t) / s["pairs"])
        base = base or per_pair
        print("  %-30s %8.2f ms  %5.2f ns/pair (%.2f..%.2f)  %+5.1f%%" % (
            name, 1e3 * statistics.median(t), per_pair, spread[0], spread[1],
            100 * (per_pair / base - 1)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
