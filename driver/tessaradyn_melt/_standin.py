"""Temporary stand-in for params.RunParameters and simulation.run_to_folder
until the run code lands; removed when it does.  Calls the driver's MeltRun."""

import json
import math
import os
from dataclasses import asdict, dataclass, fields

import numpy as np

from .melt import LayoutError, build_melt
from .simulation import MeltRun, SimulationError


class ParameterError(ValueError):
    pass


@dataclass(frozen=True)
class RunParameters:
    nchains: int = 100
    length: int = 32
    density: float = 0.85
    dim: int = 3
    temperature: float = 1.0
    seed: int = 1
    steps: int = 5000
    heating: int = 1000
    ensemble: str = "langevin"
    friction: float = 0.5
    dt: float = 0.003
    rc: float = 2.5
    skin: float = 0.6
    exclude_bonded: bool = False
    frame_every: int = 100
    report_every: int = 500
    threads: int = 1

    def to_dict(self):
        return asdict(self)

    @classmethod
    def from_dict(cls, d):
        names = {f.name for f in fields(cls)}
        unknown = sorted(set(d) - names)
        if unknown:
            raise ParameterError("unknown parameter %s" % unknown[0])
        return cls(**d)

    def validate(self):
        if self.density <= 0:
            raise ParameterError("density must be positive, got %r" % self.density)
        if self.dt <= 0:
            raise ParameterError("dt must be positive, got %r" % self.dt)
        return self


def run_to_folder(params, folder, *, resume=False, overwrite=False, progress=None):
    params.validate()
    path = os.path.join(folder, "summary.json")
    if resume and os.path.exists(path):
        with open(path) as f:
            return json.load(f)
    os.makedirs(folder, exist_ok=True)
    try:
        melt = build_melt(params.nchains, params.length, params.density, params.dim,
                          params.temperature, params.seed)
    except LayoutError as error:
        raise ParameterError(str(error))
    run = MeltRun(melt, dt=params.dt, rc=params.rc, skin=params.skin,
                  temperature=params.temperature, equilibration=params.heating,
                  exclude_bonded=params.exclude_bonded)
    stats = run.run(params.steps)
    chains = run.pos.reshape(params.nchains, params.length, params.dim)
    ree2 = np.sum((chains[:, -1] - chains[:, 0]) ** 2, axis=1)
    rg2 = np.sum((chains - chains.mean(axis=1, keepdims=True)) ** 2, axis=2).mean(axis=1)
    pe = stats.penergy / run.natom
    summary = {
        "parameters": params.to_dict(),
        "steps_per_second": stats.steps_per_second,
        "rg2": {"mean": float(rg2.mean()), "error": float(rg2.std() / math.sqrt(len(rg2)))},
        "ree2": {"mean": float(ree2.mean()), "error": float(ree2.std() / math.sqrt(len(ree2)))},
        "potential_energy_per_atom": {"mean": float(pe.mean()),
                                      "error": float(pe.std() / math.sqrt(len(pe)))},
        "final_penergy": float(run.penergy),
        "final_kenergy": float(run.kenergy),
    }
    np.save(os.path.join(folder, "energies.npy"), np.column_stack([stats.penergy, stats.kenergy]))
    with open(path, "w") as f:
        json.dump(summary, f)
    return summary
