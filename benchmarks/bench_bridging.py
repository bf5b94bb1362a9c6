"""The time of one double-bridging stage against the time of the steps
between stages, on the default melt (100 chains of 32, density 0.85).

    taskset -c 3 python benchmarks/bench_bridging.py --repeats 7

Each repeat runs --steps steps of the engine on one thread, then times the
stage after them (the positions differ from repeat to repeat) on the
compiled path (engine/bridging.h) and on the Python reference
(Bridging(..., compiled=False)), each on a copy of the same state, in
alternating order, and checks that both give the same chains and counts;
then the run takes the stage.  Prints the median and the spread of both
per stage and of the steps.
"""

import argparse
import copy
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "driver"))

from tessaradyn_melt.params import RunParameters  # noqa: E402
from tessaradyn_melt.run import prepare  # noqa: E402
from tessaradyn_melt.simulation import Simulation  # noqa: E402


def timed_stage(bridging, pos, step, compiled):
    bridging = copy.deepcopy(bridging)
    bridging.compiled = compiled
    started = time.perf_counter()
    accepted = bridging.stage(pos, step)
    return time.perf_counter() - started, accepted, bridging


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
    seconds = {True: [], False: []}
    step_seconds, accepted = [], []
    for repeat in range(a.repeats):
        started = time.perf_counter()
        sim.run(a.steps)
        step_seconds.append((time.perf_counter() - started) / a.steps)
        results = {}
        for compiled in ((True, False) if repeat % 2 else (False, True)):
            took, moves, after = timed_stage(sim.bridging, sim.pos, sim.step, compiled)
            seconds[compiled].append(took)
            results[compiled] = (moves, after.state(), after.chains.beads)
        assert results[True][:2] == results[False][:2]
        assert np.array_equal(results[True][2], results[False][2])
        accepted.append(results[True][0])
        sim.bridging_stage()
    step = np.array(step_seconds)
    print("%d chains of %d, one thread, %d repeats; load average %s"
          % (a.nchains, a.length, a.repeats, " ".join("%.1f" % x for x in os.getloadavg())))
    for compiled, name in ((False, "Python stage"), (True, "compiled stage")):
        stage = np.array(seconds[compiled])
        print("%s (%d attempts): median %.3f ms (%.3f to %.3f), %.1f steps"
              % (name, sim.bridging.attempts, 1e3 * np.median(stage), 1e3 * stage.min(),
                 1e3 * stage.max(), np.median(stage) / np.median(step)))
    print("moves accepted per stage: %.1f" % np.mean(accepted))
    print("step: median %.3f ms (%.3f to %.3f)" % (1e3 * np.median(step), 1e3 * step.min(),
                                                   1e3 * step.max()))


if __name__ == "__main__":
    main()
