#!/usr/bin/env python3
"""A long constant-energy run of a small melt: the energies stay finite and
the total energy stays within a fixed bound.

200 beads (20 chains of 10) at density 0.85, dt 0.003, rc 2.5; 1000 steps of
velocity rescaling to T = 1, then 100,000 steps of plain velocity Verlet.
Over seeds 1 to 6 (100,000 NVE steps each, about 20 s apiece) the figures
measured were
  |E_end - E_start| / |E_start|             1.4e-4 to 7.0e-4
  max |E(t) - E_start| per atom              2.7e-3 to 3.8e-3
and the bounds below are about 2.5 to 3 times the largest.  A kernel whose
forces do not match its energies, or that loses precision, drifts far
beyond them.

usage: tools/long_nve.py [--steps N] [--seed S]   (needs tessaradyn_melt)
"""
import argparse
import math
import sys
import time

import numpy as np

from tessaradyn_melt import RunParameters, Simulation, SimulationError, build_melt

RELATIVE_DRIFT_BOUND = 2e-3
EXCURSION_PER_ATOM_BOUND = 1e-2


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=100000)
    parser.add_argument("--seed", type=int, default=3)
    parser.add_argument("--equilibration", type=int, default=1000)
    args = parser.parse_args(argv)

    melt = build_melt(20, 10, 0.85, 3, temperature=1.0, seed=args.seed)
    parameters = RunParameters(nchains=20, length=10, density=0.85, dim=3,
                               temperature=1.0, seed=args.seed, ensemble="nve",
                               heating=args.equilibration,
                               steps=args.equilibration + args.steps,
                               dt=0.003, rc=2.5, skin=0.3, threads=1)
    run = Simulation.from_melt(melt, parameters)
    energy = []
    started = time.perf_counter()
    try:
        run.run(args.equilibration)
        energy.append(run.penergy + run.kenergy)
        run.run(args.steps,
                hooks=[(1, lambda sim: energy.append(sim.penergy + sim.kenergy))])
    except SimulationError as error:
        print("long NVE run: FAILED: %s" % error)
        return 1
    wall = time.perf_counter() - started

    energy = np.array(energy)
    finite = bool(np.all(np.isfinite(energy)))
    drift = (energy[-1] - energy[0]) / abs(energy[0])
    excursion = float(np.max(np.abs(energy - energy[0]))) / run.natom
    ok = (finite and abs(drift) < RELATIVE_DRIFT_BOUND
          and excursion < EXCURSION_PER_ATOM_BOUND)
    print("long NVE run: %d atoms, %d NVE steps (seed %d) in %.1f s: "
          "E_start %.6f, relative drift %.3g (bound %.2g), largest excursion "
          "%.3g per atom (bound %.2g), energies %s: %s" % (
              run.natom, args.steps, args.seed, wall,
              energy[0], drift, RELATIVE_DRIFT_BOUND, excursion,
              EXCURSION_PER_ATOM_BOUND, "finite" if finite else "NOT FINITE",
              "ok" if ok else "FAILED"))
    return 0 if ok and math.isfinite(drift) else 1


if __name__ == "__main__":
    sys.exit(main())
