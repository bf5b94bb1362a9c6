"""Steps per second of the driver's time loop on the default melt (3200
beads), plain kernel, one core: constant energy against Langevin, in
interleaved repeats.

    taskset -c 3 build/venv3/bin/python benchmarks/bench_driver_loop.py
"""

import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "driver"))

from tessaradyn_melt import RunParameters, Simulation, build_melt  # noqa: E402

REPEATS, STEPS = 3, 1500


def main():
    melt = build_melt(100, 32, 0.85, 3, 1.0, 1)
    base = RunParameters(threads=1, heating=0, steps=10 ** 6)
    # Past the lattice start's first relaxation.
    warm = Simulation.from_melt(melt, base.replace(ensemble="nve", heating=10 ** 5))
    warm.run(1000)
    melt.pos[:] = warm.pos
    melt.vel[:] = warm.vel
    figures = {"nve": [], "langevin": []}
    for _ in range(REPEATS):
        for ensemble in figures:
            simulation = Simulation.from_melt(melt, base.replace(ensemble=ensemble))
            started = time.perf_counter()
            simulation.run(STEPS)
            figures[ensemble].append(STEPS / (time.perf_counter() - started))
    for ensemble, values in figures.items():
        print("%-8s median %.0f steps/s (min %.0f, max %.0f; %d repeats of %d steps)"
              % (ensemble, statistics.median(values), min(values), max(values),
                 REPEATS, STEPS))


if __name__ == "__main__":
    main()
