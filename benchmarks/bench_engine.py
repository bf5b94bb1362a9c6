"""Steps per second of the engine against the module's loop (--engine
module), Langevin, for melt sizes and thread counts, in interleaved repeats.

    build/venv3/bin/python benchmarks/bench_engine.py
    build/venv3/bin/python benchmarks/bench_engine.py --chains 100,1024 --threads 1,8,15

Each melt is laid out on the lattice and run on the engine (NVE) past its
first relaxation; every measurement then starts from that state: T 1,
friction 0.5, dt 0.003, rc 2.5, skin 0.3, no outputs.  Medians with the
smallest and largest of the repeats; the load average before and after
is printed, since the machine is shared.  The package is the installed
one (its compiled extensions).
"""

import argparse
import os
import statistics
import time

from tessaradyn_melt import RunParameters, Simulation, build_melt


def warmed_melt(chains, length, threads):
    melt = build_melt(chains, length, 0.85, 3, 1.0, 1)
    base = RunParameters(nchains=chains, length=length, heating=0, steps=10 ** 6,
                         skin=0.3, ensemble="nve", threads=threads)
    warm = Simulation.from_melt(melt, base)
    warm.run(300)
    melt.pos[:] = warm.pos
    melt.vel[:] = warm.vel
    return melt


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--chains", default="100,1024", help="comma-separated chain counts")
    parser.add_argument("--length", type=int, default=32)
    parser.add_argument("--threads", default="1,8,15", help="comma-separated thread counts")
    parser.add_argument("--engines", default="engine,module")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=2.0,
                        help="about this long per measurement")
    args = parser.parse_args()
    chains = [int(c) for c in args.chains.split(",")]
    threads = [int(t) for t in args.threads.split(",")]
    engines = args.engines.split(",")

    print("cores %d, load average before: %.2f %.2f %.2f" % ((os.cpu_count(),)
                                                             + os.getloadavg()))
    melts = {c: warmed_melt(c, args.length, max(threads)) for c in chains}
    figures, steps = {}, {}
    for _ in range(args.repeats):
        for c in chains:
            for count in threads:
                for engine in engines:
                    params = RunParameters(nchains=c, length=args.length, heating=0,
                                           steps=10 ** 9, skin=0.3, threads=count,
                                           engine=engine)
                    simulation = Simulation.from_melt(melts[c], params)
                    simulation.run(5)
                    key = (c, count, engine)
                    if key not in steps:   # about args.seconds per measurement
                        started = time.perf_counter()
                        simulation.run(20)
                        per_step = (time.perf_counter() - started) / 20
                        steps[key] = max(20, int(args.seconds / per_step))
                    started = time.perf_counter()
                    simulation.run(steps[key])
                    figures.setdefault(key, []).append(
                        steps[key] / (time.perf_counter() - started))
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())
    print("%d repeats, interleaved; steps per second, median (min - max)" % args.repeats)
    for c in chains:
        for count in threads:
            row = []
            for engine in engines:
                values = figures[(c, count, engine)]
                row.append("%s %7.0f (%.0f - %.0f)" % (engine, statistics.median(values),
                                                        min(values), max(values)))
            print("%6d atoms %2d thread%s  %s" % (c * args.length, count,
                                                  " " if count == 1 else "s", "   ".join(row)))


if __name__ == "__main__":
    main()
