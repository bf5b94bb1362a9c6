"""The time of one double-bridging stage against the time of the steps
between stages, on the default melt (100 chains of 32, density 0.85).

    taskset -c 3 python benchmarks/bench_bridging.py --repeats 7

Each repeat runs --steps steps of the engine on one thread, then times the
stage after them (the positions differ from repeat to repeat); prints the
median and the spread of both, per stage and per step.
"""

import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "driver"))

from tessaradyn_melt.params import RunParameters  # noqa: E402
from tessaradyn_melt.run import prepare  # noqa: E402
from tessaradyn_melt.simulation import Simulation  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--nchains", type=int, default=100)
    p.add_argument("--length", type=int, default=32)
    p.add_argument("--steps", type=int, default=100)
    p.add_argument("--repeats", type=int, default=7)
    a = p.parse_args()
    parameters = RunParameters(nchains=a.nchains, length=a.length, threads=1,
                               steps=10 ** 9, heating=0, double_bridging=10 ** 9)
    sim = Simulation.from_melt(prepare(parameters), parameters)
    stage_seconds, step_seconds, accepted = [], [], []
    for _ in range(a.repeats):
        started = time.perf_counter()
        sim.run(a.steps)
        step_seconds.append((time.perf_counter() - started) / a.steps)
        before = sim.bridging.accepted
        started = time.perf_counter()
        sim.bridging_stage()
        stage_seconds.append(time.perf_counter() - started)
        accepted.append(sim.bridging.accepted - before)
    stage, step = np.array(stage_seconds), np.array(step_seconds)
    print("%d chains of %d, one thread, %d repeats; load average %s"
          % (a.nchains, a.length, a.repeats, " ".join("%.1f" % x for x in os.getloadavg())))
    print("stage (%d attempts): median %.2f ms (%.2f to %.2f), %.1f moves accepted each"
          % (sim.bridging.attempts, 1e3 * np.median(stage), 1e3 * stage.min(),
             1e3 * stage.max(), np.mean(accepted)))
    print("step: median %.3f ms (%.3f to %.3f)" % (1e3 * np.median(step), 1e3 * step.min(),
                                                   1e3 * step.max()))
    print("a stage costs %.1f steps" % (np.median(stage) / np.median(step)))


if __name__ == "__main__":
    main()
