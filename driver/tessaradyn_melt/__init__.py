"""Polymer-melt simulations driven from Python around the Tessaradyn kernel.

Prepares an equilibrated melt (`prepare_melt`), builds the bond table and
the Verlet-list `ljpairs` table, runs the velocity-Verlet loop with
`Tessaradyn.vvintegrate` and takes the observables of a trajectory
(`analyse_trajectory`, `r2n_criterion`).
"""

from .melt import LayoutError, Melt, build_melt, chain_bonds
from .analysis import analyse_trajectory, r2n_criterion
from .prepare import prepare_melt
from .tables import VerletList, build_ljpairs
from .simulation import MeltRun, RunStats, SimulationError

__all__ = ["LayoutError", "Melt", "build_melt", "chain_bonds", "prepare_melt",
           "r2n_criterion", "analyse_trajectory", "VerletList",
           "build_ljpairs", "MeltRun", "RunStats", "SimulationError"]
