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

import importlib
import pkgutil

# Sources on the path before an installed copy (tests, workers they start)
# take the installed copy's compiled extensions (_engine, _prepare,
# _neighbours); the Python modules still come from the first folder.
__path__ = pkgutil.extend_path(__path__, __name__)

# Name -> submodule.  Loaded on first use, so that the command line can
# start (and name a missing dependency in one line) without SciPy & co.
_EXPORTS = {
    "LayoutError": "melt", "Melt": "melt", "build_melt": "melt", "chain_bonds": "melt",
    "ParameterError": "params", "RunParameters": "params",
    "VerletList": "tables", "build_ljpairs": "tables",
    "Langevin": "integrators", "VelocityRescale": "integrators",
    "VelocityVerlet": "integrators", "kinetic_energy": "integrators",
    "CheckpointError": "checkpoint",
    "ThermoLog": "output", "Trajectory": "output",
    "Simulation": "simulation", "SimulationError": "simulation",
    "RunInterrupted": "run", "run_to_folder": "run",
    "PreparationError": "prepare", "prepare_melt": "prepare",
    "TrajectoryError": "analysis", "analyse_trajectory": "analysis",
    "r2n_criterion": "analysis",
}

__all__ = list(_EXPORTS)


def __getattr__(name):
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    value = getattr(importlib.import_module("." + module, __name__), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
