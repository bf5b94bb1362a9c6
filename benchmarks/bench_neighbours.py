"""Build time of the Verlet-list table: the cell-grid builder against SciPy's
periodic cKDTree (the earlier builder) and vesin, on relaxed melts.

    python benchmarks/bench_neighbours.py                 # 3,200, 32,768, 262,144 atoms
    python benchmarks/bench_neighbours.py --sizes 3200 --repeats 5

Each melt (chains of 32 at density 0.85) is relaxed by a short run of the
driver (rc 2.5, skin 0.6, T 1) and kept in build/bench-neighbours.  The
table is that of the default run: every pair within rc + skin = 3.1.  The
builders take turns (interleaved repeats); the table gives medians with the
lowest and highest time.  Each builder makes the whole table (vesin: its
pair search, then the same NumPy packing as the tree builder).  Run it
pinned to one core (taskset -c N) for single-thread figures.
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np

from tessaradyn_melt import Simulation, build_melt
from tessaradyn_melt.tables import (build_ljpairs, build_ljpairs_tree, pair_table,
                                    wrap_into_box)

try:
    import vesin
except ImportError:  # the comparison is then left out
    vesin = None

RC, SKIN, LENGTH, DENSITY = 2.5, 0.6, 32, 0.85
CACHE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                     "bench-neighbours")


def relaxed_melt(natom, steps):
    """Positions and box edge of a melt after `steps` steps of the driver."""
    path = os.path.join(CACHE, "melt%d-%d.npz" % (natom, steps))
    if os.path.exists(path):
        saved = np.load(path)
        return np.asfortranarray(saved["pos"]), float(saved["l"])
    melt = build_melt(natom // LENGTH, LENGTH, DENSITY, 3, temperature=1.0, seed=1)
    run = Simulation(melt.pos, melt.vel, melt.bondpairs, melt.l, dt=0.003, rc=RC,
                     skin=SKIN, heating=steps, temperature=1.0)
    started = time.perf_counter()
    run.run(steps)
    print("  relaxed %d atoms for %d steps in %.0f s"
          % (natom, steps, time.perf_counter() - started), file=sys.stderr)
    os.makedirs(CACHE, exist_ok=True)
    np.savez(path, pos=run.pos, l=run.l)
    return run.pos, run.l


def vesin_ljpairs(pos, l, cutoff):
    points = np.ascontiguousarray(wrap_into_box(pos, l))
    search = vesin.NeighborList(cutoff=cutoff, full_list=False)
    i, j = search.compute(points=points, box=np.eye(3) * l, periodic=True,
                          quantities="ij")
    i, j = i.astype(np.int64), j.astype(np.int64)
    pairs = np.stack([np.minimum(i, j), np.maximum(i, j)], axis=1)
    return pair_table(pairs, pos.shape[0])


def pair_count(ljpairs):
    return int(np.count_nonzero(ljpairs != -1))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[3200, 32768, 262144])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--relax-steps", type=int, default=300)
    args = parser.parse_args(argv)

    builders = [("cKDTree (earlier)", build_ljpairs_tree), ("cell grid", build_ljpairs)]
    if vesin is not None:
        builders.append(("vesin %s + NumPy" % vesin.__version__, vesin_ljpairs))
    else:
        print("vesin is not installed: left out", file=sys.stderr)

    cutoff = RC + SKIN
    print("Verlet-list table, rc + skin = %g, density %g, chains of %d, "
          "%d interleaved repeats" % (cutoff, DENSITY, LENGTH, args.repeats))
    print("%8s  %-22s %10s %16s %9s %9s %8s %6s" % (
        "atoms", "builder", "pairs", "ms (min..max)", "ns/pair", "ns/atom",
        "speed-up", "same"))
    for natom in args.sizes:
        pos, l = relaxed_melt(natom, args.relax_steps)
        reference = build_ljpairs_tree(pos, l, cutoff)
        pairs = pair_count(reference)
        times = {name: [] for name, _ in builders}
        same = {}
        for _ in range(args.repeats):
            for name, build in builders:
                started = time.perf_counter()
                table = build(pos, l, cutoff)
                times[name].append(time.perf_counter() - started)
                same[name] = table.shape == reference.shape and np.array_equal(
                    table, reference)
        tree = statistics.median(times[builders[0][0]])
        for name, _ in builders:
            t = times[name]
            median = statistics.median(t)
            print("%8d  %-22s %10d %7.1f (%.1f..%.1f) %9.1f %9.1f %7.1fx %6s" % (
                natom, name, pairs, 1e3 * median, 1e3 * min(t), 1e3 * max(t),
                1e9 * median / pairs, 1e9 * median / natom, tree / median,
                "yes" if same[name] else "NO"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
