"""Mean and variance of the kinetic temperature under the driver's Langevin
(OBABO) thermostat against the canonical values T and 2 T^2 / (natom dim).

    nice -n 10 taskset -c 3 build/venv3/bin/python benchmarks/langevin_temperature.py \
        --nchains 20 --length 8 --dim 3 --friction 2 --steps 300000

Starts from the lattice layout, settles for --settle steps, then samples the
kinetic temperature after every step.  Errors are blocking standard errors
(block size after Lee, Needs and Towler); the variance's error is that of
the mean of (T - <T>)^2.  One core, the plain kernel.
"""

import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "driver"))

from tessaradyn_melt import RunParameters, Simulation, build_melt  # noqa: E402
from tessaradyn_melt.blocking import BlockingAccumulator  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nchains", type=int, default=20)
    parser.add_argument("--length", type=int, default=8)
    parser.add_argument("--dim", type=int, default=3)
    parser.add_argument("--density", type=float, default=0.85)
    parser.add_argument("--temperature", type=float, default=1.0)
    parser.add_argument("--friction", type=float, default=2.0)
    parser.add_argument("--dt", type=float, default=0.003)
    parser.add_argument("--skin", type=float, default=0.3)
    parser.add_argument("--steps", type=int, default=300000)
    parser.add_argument("--settle", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=1)
    a = parser.parse_args()

    parameters = RunParameters(
        nchains=a.nchains, length=a.length, dim=a.dim, density=a.density,
        temperature=a.temperature, friction=a.friction, dt=a.dt, skin=a.skin,
        seed=a.seed, heating=0, ensemble="langevin", steps=a.settle + a.steps, threads=1)
    melt = build_melt(a.nchains, a.length, a.density, a.dim, a.temperature, seed=a.seed)
    simulation = Simulation.from_melt(melt, parameters)
    simulation.run(a.settle)
    samples = np.empty(a.steps)
    index = [0]

    def record(sim):
        samples[index[0]] = sim.temperature
        index[0] += 1

    started = time.perf_counter()
    simulation.run(a.steps, hooks=[(1, record)])
    wall = time.perf_counter() - started

    mean = BlockingAccumulator()
    deviation = BlockingAccumulator()
    centre = samples.mean()
    for value in samples:
        mean.add(value)
        deviation.add((value - centre) ** 2)
    dof = simulation.degrees_of_freedom()
    canonical = 2.0 * a.temperature ** 2 / dof
    print("%d beads, %dD, friction %g, %d steps (%.0f steps/s): "
          "<T> = %.5f +- %.5f%s (target %g); Var(T) / (2 T^2 / %d) = %.4f +- %.4f%s"
          % (simulation.natom, a.dim, a.friction, a.steps, a.steps / wall,
             samples.mean(), mean.standard_error(),
             "" if mean.converged() else " (lower bound)", a.temperature, dof,
             samples.var() / canonical, deviation.standard_error() / canonical,
             "" if deviation.converged() else " (lower bound)"))


if __name__ == "__main__":
    main()
