"""The compiled engine as a simulation's time loop (`--engine engine`).

The engine (`_engine`, built from engine/) advances the simulation's own
`pos`, `vel` and `accel` arrays in place, many steps per call, with the
interpreter lock released, and keeps its own neighbour list.  Its order of
operations is documented in engine/engine.h and docs/engine.md; its bits
depend on the state, the seed and the step alone, never on the thread
count, the skin or where a run was stopped and continued.

Python is called back only at the hooks (frames, thermo rows, checkpoints,
progress): each call of the engine runs up to the next step a hook wants,
and at most about CHUNK_SECONDS, so that a signal is seen within a fraction
of a second.  A whole run reports its progress every PROGRESS_EVERY steps
on the engine.  The run's records are fed from the energies of every step,
which the engine returns.
"""

import importlib.machinery
import importlib.util
import math
import os
import sys
import time

from .integrators import temperature_of
from .params import ParameterError
from .thread_choice import ThreadChoice


def _load_engine():
    """The compiled engine; for sources run in place (as the tests run
    them), the one of the package installed beside them on the path."""
    try:
        from . import _engine as engine
        return engine
    except ImportError:
        pass
    here = os.path.dirname(os.path.abspath(__file__))
    for entry in sys.path:
        folder = os.path.join(os.path.abspath(entry or "."), "tessaradyn_melt")
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            path = os.path.join(folder, "_engine" + suffix)
            if folder != here and os.path.isfile(path):
                found = importlib.util.spec_from_file_location(__package__ + "._engine", path)
                engine = importlib.util.module_from_spec(found)
                found.loader.exec_module(engine)
                sys.modules[found.name] = engine
                return engine
    return None


_engine = _load_engine()

ENGINES = ("engine", "module")

# Key of the engine's thermostat noise beside the seed: a stream of its own.
ENGINE_STREAM = 0x454E47494E45  # "ENGINE"

# The longest stretch the engine runs without a look at signals and hooks.
CHUNK_SECONDS = 0.05
# Steps between progress reports of a whole run on the engine (the
# module's loop reports every step).
PROGRESS_EVERY = 10

# Threads pay from about a hundred atoms each (docs/engine.md, Threads):
# 800 atoms ran 1.5 times as fast on 8 threads as on 4, the default melt
# (3,200 atoms) 1.6 times as fast on 15 as on 8 on the idle machine.
ATOMS_PER_THREAD = 100

# From this size the engine keeps the atoms in its own storage order, cell
# after cell (Engine.sort; the same bits): one core, load about 155, 1.2x
# at 131,072 atoms and 1.3x at 262,144, but 0.9x at 32,768, where the
# arrays still fit the caches (docs/engine.md, "Memory order").
SORTED_FROM_ATOMS = 131072


def require_engine():
    if _engine is None:
        raise ParameterError("the compiled engine (tessaradyn_melt._engine) is not "
                             "installed: reinstall the package or use --engine module")
    return _engine


def default_engine_threads(natom, cpus=None):
    """One thread per ATOMS_PER_THREAD atoms, at most the CPUs this process
    may use (the bits are the same for every count)."""
    from .simulation import available_cpus
    cpus = available_cpus() if cpus is None else cpus
    return max(1, min(cpus, natom // ATOMS_PER_THREAD))


class EngineLoop:
    """The engine bound to one simulation's arrays and stages."""

    name = "tessaradyn_melt._engine"

    def __init__(self, simulation, *, skin, exclude_bonded, threads=None,
                 penergy=None, kenergy=None):
        engine = require_engine()
        integrator = simulation.integrator
        options = {}
        from .integrators import Langevin
        if isinstance(integrator, Langevin):
            options = dict(ensemble="langevin", damping=integrator.damping,
                           noise=integrator.noise, seed=integrator.seed,
                           stream=ENGINE_STREAM)
        # Unless fixed, the count is chosen by measurement between the
        # default and one thread (thread_choice.py).
        self.choice = None
        if threads is None:
            threads = default_engine_threads(simulation.natom)
            if threads > 1:
                self.choice = ThreadChoice((threads, 1))
        try:
            self.engine = engine.Engine(
                simulation.pos, simulation.vel, simulation.accel, simulation.bondpairs,
                simulation.l, simulation.rc, float(skin), simulation.dt,
                exclude_bonded=bool(exclude_bonded), heating=simulation.heating,
                temperature=simulation.heater.temperature, step=simulation.step,
                threads=int(threads), penergy=penergy, kenergy=kenergy, **options)
        except (ValueError, OverflowError) as error:
            raise ParameterError("the engine refused the melt: %s" % error)
        self.engine.sort = simulation.natom >= SORTED_FROM_ATOMS
        self._chunk = PROGRESS_EVERY
        self.seconds = 0.0

    @property
    def penergy(self):
        return self.engine.penergy

    @property
    def kenergy(self):
        return self.engine.kenergy

    @property
    def threads(self):
        return self.engine.threads

    @property
    def builds(self):
        return self.engine.builds

    @property
    def rebuild_seconds(self):
        return self.engine.rebuild_seconds

    def set_box(self, l):
        """The box edge l for positions already scaled into it; the list,
        forces and energies there (the potential energy returned)."""
        return self.engine.set_box(float(l))

    def set_bonds(self, bondpairs):
        """A new bond table; returns the potential energy of the forces it
        takes at the current positions."""
        return self.engine.set_bonds(bondpairs)

    def virial(self):
        """(pair, kinetic) tensors of the current state (engine/virial.h)."""
        return self.engine.virial()

    def _chunk_end(self, step, end, hooks):
        """The step the next call of the engine runs to."""
        stop_at = min(end, step + self._chunk)
        for every, _ in hooks:
            stop_at = min(stop_at, (step // every + 1) * every)
        return stop_at

    def run(self, simulation, steps, hooks=(), stop=None):
        """Advance up to `steps` steps as Simulation.run does; returns the
        number taken."""
        from .simulation import SimulationError

        records = simulation.records
        natom, heating = simulation.natom, simulation.heating
        production_dof = (simulation.integrator.degrees_of_freedom(natom, simulation.dim)
                          if simulation.integrator is not None else 0)
        first = simulation.step
        end = first + steps
        clock = time.perf_counter
        while simulation.step < end:
            if stop is not None and stop():
                break
            start = simulation.step
            if self.choice is not None:
                self.engine.threads = self.choice.threads()
            started = clock()
            penergies, kenergies = self.engine.run(self._chunk_end(start, end, hooks) - start)
            elapsed = clock() - started
            if self.choice is not None:
                self.choice.record(self.engine.threads, elapsed, len(penergies))
            self.seconds += elapsed
            rebuilds = self.engine.rebuild_seconds - simulation.neighbour_seconds
            simulation.neighbour_seconds += rebuilds
            simulation.kernel_seconds += elapsed - rebuilds
            taken = len(penergies)
            per_step = elapsed / taken
            self._chunk = max(1, min(100000, int(CHUNK_SECONDS / per_step) if per_step > 0
                                     else 100000))
            for index in range(taken):
                step = start + index + 1
                penergy, kenergy = float(penergies[index]), float(kenergies[index])
                energy = penergy + kenergy
                if not math.isfinite(energy):
                    simulation.step, simulation.penergy, simulation.kenergy = \
                        step, penergy, kenergy
                    raise SimulationError(
                        "the run became unstable at step %d (energy %r): use a "
                        "smaller time step" % (step, energy))
                if step > heating:
                    records.add(temperature_of(kenergy, production_dof), penergy / natom)
                elif step == heating:
                    records.production_start_energy = energy
            simulation.step = self.engine.step
            simulation.penergy = self.engine.penergy
            simulation.kenergy = self.engine.kenergy
            for every, hook in hooks:
                if simulation.step % every == 0:
                    hook(simulation)
        return simulation.step - first
