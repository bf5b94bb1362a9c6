"""Polymer-melt simulations driven from Python around the Tessaradyn kernel.

The pieces a script composes:

- `RunParameters`: everything that defines a run (validated, JSON-safe);
- `prepare_melt`: an equilibrated melt to start from (`build_melt`: the
  plain lattice layout);
- `Simulation`: the time loop (Langevin or NVE after a heating stage),
  with `run`, `save_checkpoint` and `Simulation.from_checkpoint`;
- `Trajectory`, `ThermoLog`: the GSD trajectory and the thermo log;
- `run_to_folder`: one whole run into a folder, continued on request;
- `analyse_trajectory`, `r2n_criterion`: observables of a run.
"""

from .melt import LayoutError, Melt, build_melt, chain_bonds
from .params import ParameterError, RunParameters
from .tables import VerletList, build_ljpairs
from .integrators import Langevin, VelocityRescale, VelocityVerlet, kinetic_energy
from .checkpoint import CheckpointError
from .output import ThermoLog, Trajectory
from .simulation import (RunInterrupted, Simulation, SimulationError,
                         run_to_folder)
from .prepare import PreparationError, prepare_melt
from .analysis import TrajectoryError, analyse_trajectory, r2n_criterion

__all__ = ["LayoutError", "Melt", "build_melt", "chain_bonds",
           "ParameterError", "RunParameters", "VerletList", "build_ljpairs",
           "Langevin", "VelocityRescale", "VelocityVerlet", "kinetic_energy",
           "CheckpointError", "ThermoLog", "Trajectory",
           "RunInterrupted", "Simulation", "SimulationError", "run_to_folder",
           "PreparationError", "prepare_melt",
           "TrajectoryError", "analyse_trajectory", "r2n_criterion"]
