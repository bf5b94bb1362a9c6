"""Polymer-melt simulations driven from Python around the Tessaradyn kernel.

Builds the initial melt, the bond table and the Verlet-list `ljpairs`
table, and runs the velocity-Verlet loop with `Tessaradyn.vvintegrate`.
"""

from .melt import LayoutError, Melt, build_melt, chain_bonds
from .tables import VerletList, build_ljpairs
from .simulation import MeltRun, RunStats, SimulationError

__all__ = ["LayoutError", "Melt", "build_melt", "chain_bonds", "VerletList",
           "build_ljpairs", "MeltRun", "RunStats", "SimulationError"]
