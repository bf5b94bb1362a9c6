"""Steps per second of the default melt loop (3,200 beads, one thread) and
the share of its wall time spent building the Verlet-list table, with the
cell-grid builder and with the cKDTree builder it replaced, interleaved.

    taskset -c 3 build/venv3/bin/python benchmarks/bench_neighbour_share.py

Each round runs 200 steps to settle, then times 3,000 steps, counting the
time spent in the table builds.  Prints medians with the lowest and
highest of five rounds per builder.
"""
import statistics
import time

import tessaradyn_melt.tables as tables
from tessaradyn_melt import RunParameters, Simulation, prepare_melt

ROUNDS, SETTLE, STEPS = 5, 200, 3000


def main():
    builders = {"cKDTree": tables.build_ljpairs_tree, "cell grid": tables.build_ljpairs}
    melt = prepare_melt(100, 32, 0.85, dim=3, temperature=1.0, seed=1)
    figures = {name: [] for name in builders}
    try:
        for _ in range(ROUNDS):
            for name, builder in builders.items():
                spent = [0.0]

                def timed(*args, _builder=builder, **kwargs):
                    started = time.perf_counter()
                    table = _builder(*args, **kwargs)
                    spent[0] += time.perf_counter() - started
                    return table

                tables.build_ljpairs = timed
                run = Simulation.from_melt(
                    melt, RunParameters(threads=1, steps=SETTLE + STEPS, heating=0))
                run.run(SETTLE)
                spent[0] = 0.0
                started = time.perf_counter()
                run.run(STEPS)
                wall = time.perf_counter() - started
                figures[name].append((STEPS / wall, spent[0] / wall))
    finally:
        tables.build_ljpairs = builders["cell grid"]
    for name, rounds in figures.items():
        rates = [rate for rate, _ in rounds]
        shares = [100 * share for _, share in rounds]
        print("%-10s %4.0f steps/s (%.0f..%.0f), neighbour share %.1f%% (%.1f..%.1f)" % (
            name, statistics.median(rates), min(rates), max(rates),
            statistics.median(shares), min(shares), max(shares)))


if __name__ == "__main__":
    main()
