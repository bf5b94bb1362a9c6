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

import numpy as np

from tessaradyn_melt import MeltRun, SimulationError, build_melt

RELATIVE_DRIFT_BOUND = 2e-3
EXCURSION_PER_ATOM_BOUND = 1e-2


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=100000)
    parser.add_argument("--seed", type=int, default=3)
    parser.add_argument("--equilibration", type=int, default=1000)
    args = parser.parse_args(argv)

    melt = build_melt(20, 10, 0.85, 3, temperature=1.0, seed=args.seed)
    run = MeltRun(melt, dt=0.003, rc=2.5, skin=0.3, temperature=1.0,
                  equilibration=args.equilibration)
    try:
        stats = run.run(args.equilibration + args.steps)
    except SimulationError as error:
        print("long NVE run: FAILED: %s" % error)
        return 1

    energy = stats.total_energy[stats.equilibration:]
    finite = bool(np.all(np.isfinite(stats.total_energy)))
    drift = stats.relative_drift
    excursion = float(np.max(np.abs(energy - energy[0]))) / stats.natom
    ok = (finite and abs(drift) < RELATIVE_DRIFT_BOUND
          and excursion < EXCURSION_PER_ATOM_BOUND)
    print("long NVE run: %d atoms, %d NVE steps (seed %d) in %.1f s: "
          "E_start %.6f, relative drift %.3g (bound %.2g), largest excursion "
          "%.3g per atom (bound %.2g), energies %s: %s" % (
              stats.natom, stats.nve_steps, args.seed, stats.wall_seconds,
              energy[0], drift, RELATIVE_DRIFT_BOUND, excursion,
              EXCURSION_PER_ATOM_BOUND, "finite" if finite else "NOT FINITE",
              "ok" if ok else "FAILED"))
    return 0 if ok and math.isfinite(drift) else 1


if __name__ == "__main__":
    sys.exit(main())
