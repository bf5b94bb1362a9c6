"""Steps per second of the driver's time loop, constant energy against
Langevin, for several thread counts, in interleaved repeats.

    taskset -c 3 build/venv3/bin/python benchmarks/bench_driver_loop.py
    build/venv3/bin/python benchmarks/bench_driver_loop.py --chains 1024 --threads 1,8,15

The default is the default melt (100 chains of 32 beads) on one thread;
pin single-thread figures to a core.  The package is the installed one (as
`make melt` runs it), with its compiled neighbour-table builder: a source
tree on sys.path would lack that extension and fall back to the tree
builder.
"""

import argparse
import statistics
import time

from tessaradyn_melt import RunParameters, Simulation, build_melt


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--chains", type=int, default=100)
    parser.add_argument("--threads", default="1", help="comma-separated thread counts")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--steps", type=int, default=1500)
    args = parser.parse_args()
    threads = [int(t) for t in args.threads.split(",")]

    melt = build_melt(args.chains, 32, 0.85, 3, 1.0, 1)
    base = RunParameters(nchains=args.chains, threads=max(threads), heating=0, steps=10 ** 6)
    # Past the lattice start's first relaxation.
    warm = Simulation.from_melt(melt, base.replace(ensemble="nve", heating=10 ** 5))
    warm.run(1000 if args.chains <= 100 else 300)
    melt.pos[:] = warm.pos
    melt.vel[:] = warm.vel
    figures = {}
    for _ in range(args.repeats):
        for count in threads:
            for ensemble in ("nve", "langevin"):
                simulation = Simulation.from_melt(
                    melt, base.replace(ensemble=ensemble, threads=count))
                simulation.run(10)
                started = time.perf_counter()
                simulation.run(args.steps)
                figures.setdefault((count, ensemble), []).append(
                    args.steps / (time.perf_counter() - started))
    print("%d atoms, %d repeats of %d steps" % (melt.natom, args.repeats, args.steps))
    for (count, ensemble), values in sorted(figures.items()):
        print("%2d thread%s %-8s median %.0f steps/s (min %.0f, max %.0f)"
              % (count, " " if count == 1 else "s", ensemble, statistics.median(values),
                 min(values), max(values)))


if __name__ == "__main__":
    main()
