"""The driver's time loop on a stored melt: steps per second, as JSON.

    python driver_run.py STATE.npz --threads 8 --engine module --steps 2000

Run by the package's interpreter (build/venv3).  The run is what
`tessaradyn-melt` does between its outputs: the production integrator of
RunParameters (no heating), a thermo row every 100 steps.  --engine is
passed on only when RunParameters has the field, so one script times the
loop of any version of the package.
"""

import argparse
import dataclasses
import json
import sys
import time

sys.path.insert(0, __file__.rsplit("/", 2)[0])
from peers.model import Model, MeltState  # noqa: E402

from tessaradyn_melt import Melt, RunParameters, Simulation  # noqa: E402


def has_engine_field():
    return any(field.name == "engine" for field in dataclasses.fields(RunParameters))


def parameters_for(state, model, ensemble, threads, engine=None):
    natom = state.natom
    values = dict(nchains=state.nchains, length=state.length,
                  density=natom / state.l ** 3, dim=3, temperature=model.temperature,
                  seed=model.seed, steps=10 ** 9, heating=0, ensemble=ensemble,
                  friction=model.friction, dt=model.dt, rc=model.rc, skin=model.skin,
                  report_every=model.thermo_every, threads=threads)
    if engine is not None:
        if not has_engine_field():
            raise SystemExit("this package's RunParameters has no engine field")
        values["engine"] = engine
    return RunParameters(**values)


def thermo_row(simulation):
    # What the command line's row costs: the energies, the temperature, a line.
    thermo_row.last = "%d %.6f %.6f %.6f" % (
        simulation.step, simulation.penergy / simulation.natom,
        simulation.kenergy / simulation.natom, simulation.temperature)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("state")
    parser.add_argument("--threads", type=int, default=1,
                        help="0: the run's own choice (measured while it runs)")
    parser.add_argument("--engine", default=None)
    parser.add_argument("--ensemble", choices=("langevin", "nve"), default="langevin")
    parser.add_argument("--warmup", type=int, default=100)
    parser.add_argument("--steps", type=int, default=1000)
    args = parser.parse_args()
    model = Model()
    state = MeltState.load(args.state)
    parameters = parameters_for(state, model, args.ensemble, args.threads or None,
                                args.engine)
    melt = Melt(pos=state.pos, vel=state.vel, bondpairs=state.bondpairs, l=state.l,
                spacing=1.0, nchains=state.nchains, length=state.length)
    simulation = Simulation.from_melt(melt, parameters)
    hooks = [(model.thermo_every, thermo_row)]
    simulation.run(args.warmup, hooks=hooks)
    started = time.perf_counter()
    simulation.run(args.steps, hooks=hooks)
    seconds = time.perf_counter() - started
    print(json.dumps({"seconds": seconds, "steps": args.steps}))


if __name__ == "__main__":
    main()
