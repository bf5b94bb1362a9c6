"""One run of a melt: the time loop around the kernel.

`Simulation` holds the state the kernel works on (`pos`, `vel`, `accel` as
float64 Fortran-ordered arrays that `vvintegrate` updates in place), the
Verlet list, and the integrators of the run's stages.  A script composes a
run from it:

    melt = prepare_melt(...)                    # or build_melt
    simulation = Simulation.from_melt(melt, parameters)
    simulation.run(1000, hooks=[(100, write_frame)])
    simulation.save_checkpoint("checkpoint.npz")
    later = Simulation.from_checkpoint("checkpoint.npz")
    later.run(1000)                             # the same bits as 2000 in one go

The whole run into a folder (`run_to_folder`) is run.py's.
"""

import math
import os
import time

import numpy as np

from . import checkpoint as checkpoints
from .blocking import BlockingAccumulator
from .integrators import (VelocityRescale, kinetic_energy, production_integrator,
                          temperature_of)
from .params import CONTINUABLE, ParameterError
from .tables import VerletList


class SimulationError(RuntimeError):
    """The run cannot go on (for instance, the energies stopped being finite)."""


# Threads pay at every size on an idle machine, on a busy one only on
# larger melts.  Measured on 15 cores (the time loop, steps per second): on
# the idle machine 15 threads ran 3,200 atoms 1.7 (Langevin) to 2.2
# (constant energy) times as fast and 32,768 atoms 1.9 to 2.3 times; with
# every core busy with other work 3,200 atoms ran three times slower on
# threads, 32,768 still 1.15 times as fast.
THREADS_FROM_ATOMS = 16384
ATOMS_PER_THREAD = 4096


def default_threads(natom, cpus=None):
    """The thread count a run of natom atoms uses unless told: one below
    THREADS_FROM_ATOMS atoms, else one per ATOMS_PER_THREAD atoms, at most
    the CPUs this process may use."""
    cpus = available_cpus() if cpus is None else cpus
    if natom is None or natom < THREADS_FROM_ATOMS:
        return 1
    return max(1, min(cpus, natom // ATOMS_PER_THREAD))


def load_kernel(threads=1, natom=None):
    """The threaded kernel when more than one thread is asked for and it is
    installed, else the plain one.  Both give the same bits.  threads None
    takes default_threads(natom)."""
    if threads is None:
        threads = default_threads(natom)
    if threads > 1:
        try:
            import Tessaradyn_threaded
        except ImportError:
            pass
        else:
            try:
                Tessaradyn_threaded.set_num_threads(threads)
            except (ValueError, OverflowError,
                    getattr(Tessaradyn_threaded, "error", ValueError)) as error:
                raise ParameterError("threads %d: %s" % (threads, error))
            return Tessaradyn_threaded
    import Tessaradyn
    return Tessaradyn


def kernel_threads(kernel):
    get = getattr(kernel, "get_num_threads", None)
    return int(get()) if get is not None else 1


def available_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


class RunRecords:
    """Running statistics of the production steps, kept in checkpoints so a
    continued run reports what a straight run would.

    The variance of the kinetic temperature T comes from the mean of
    (T - T0)^2 about the target T0: Var(T) = <(T - T0)^2> - (<T> - T0)^2
    holds exactly, and the blocking error of <(T - T0)^2> is the
    variance's error (the second term's error is of second order)."""

    def __init__(self, state=None, target_temperature=1.0):
        state = state or {}
        self.target_temperature = float(state.get("target_temperature",
                                                  target_temperature))
        self.temperature = BlockingAccumulator(state.get("temperature"))
        self.temperature_deviation2 = BlockingAccumulator(
            state.get("temperature_deviation2"))
        self.potential = BlockingAccumulator(state.get("potential"))
        self.production_start_energy = state.get("production_start_energy")
        self.start = state.get("start")
        # The virial pressure of the production's report steps, and the
        # last step recorded (a step is recorded once, also when a
        # continued run writes its report again).
        self.pressure = BlockingAccumulator(state.get("pressure"))
        self.pressure_step = state.get("pressure_step")
        # Constant pressure: the volume after each rescaling, and its
        # square deviation from the first (for the compressibility).
        self.volume = BlockingAccumulator(state.get("volume"))
        self.volume_deviation2 = BlockingAccumulator(state.get("volume_deviation2"))
        self.volume_reference = state.get("volume_reference")
        self.volume_step = state.get("volume_step")
        # The double-bridging moves' counts (bridging.py), None without them.
        self.bridging = state.get("bridging")

    def add_volume(self, step, volume):
        if self.volume_step is not None and step <= self.volume_step:
            return
        if self.volume_reference is None:
            self.volume_reference = float(volume)
        self.volume.add(volume)
        deviation = volume - self.volume_reference
        self.volume_deviation2.add(deviation * deviation)
        self.volume_step = int(step)

    def volume_figures(self, natom, temperature):
        """The mean volume, the density natom / <V> and the isothermal
        compressibility Var(V) / (T <V>), each with its standard error
        (the density's to first order; the compressibility's from the
        blocking error of the second moment, as the temperature's
        variance)."""
        count = self.volume.count
        figures = {"volume_samples": count}
        if count < 2:
            return dict(figures, volume_mean=None, volume_standard_error=None,
                        density_mean=None, density_standard_error=None,
                        compressibility=None, compressibility_standard_error=None)
        mean, error = self.volume.mean, self.volume.standard_error()
        offset = mean - self.volume_reference
        variance = self.volume_deviation2.mean - offset * offset
        scale = 1.0 / (temperature * mean)
        return dict(figures, volume_mean=mean, volume_standard_error=error,
                    density_mean=natom / mean, density_standard_error=natom * error / mean ** 2,
                    compressibility=variance * scale,
                    compressibility_standard_error=self.volume_deviation2.standard_error()
                    * scale)

    def add_pressure(self, step, pressure):
        if self.pressure_step is not None and step <= self.pressure_step:
            return
        self.pressure.add(pressure)
        self.pressure_step = int(step)

    def add(self, temperature, potential_per_atom):
        self.temperature.add(temperature)
        deviation = temperature - self.target_temperature
        self.temperature_deviation2.add(deviation * deviation)
        self.potential.add(potential_per_atom)

    def errors_converged(self):
        """Which blocking errors reached their plateau (the others are
        lower bounds)."""
        return {"temperature": self.temperature.converged(),
                "temperature_variance": self.temperature_deviation2.converged(),
                "potential_energy": self.potential.converged(),
                "pressure": self.pressure.converged(),
                "volume": self.volume.converged() if self.volume.count else None}

    def temperature_variance(self):
        """Var(T) and its standard error."""
        if self.temperature.count < 2:
            return math.nan, math.nan
        offset = self.temperature.mean - self.target_temperature
        variance = self.temperature_deviation2.mean - offset * offset
        return variance, self.temperature_deviation2.standard_error()

    def state(self):
        state = self._state()
        if self.bridging is not None:
            state["bridging"] = self.bridging
        return state

    def _state(self):
        return {"target_temperature": self.target_temperature,
                "temperature": self.temperature.state(),
                "temperature_deviation2": self.temperature_deviation2.state(),
                "potential": self.potential.state(),
                "production_start_energy": self.production_start_energy,
                "start": self.start,
                "pressure": self.pressure.state(),
                "pressure_step": self.pressure_step,
                "volume": self.volume.state(),
                "volume_deviation2": self.volume_deviation2.state(),
                "volume_reference": self.volume_reference,
                "volume_step": self.volume_step}


class Simulation:
    """A melt in its box and the time loop around the kernel.

    Stages: steps 1 ... `heating` rescale the velocities to `temperature`
    (a heating stage, not an ensemble); the steps after it use
    `integrator` (Langevin or NVE).  Without parameters, `integrator` is
    whatever the caller sets and there is no heating.

    engine "module" steps with the kernel's vvintegrate and the Verlet
    list here; "engine" hands the arrays and the stages to the compiled
    engine (engine.py), which keeps its own list and runs on `threads`.
    """

    def __init__(self, pos, vel, bondpairs, l, *, dt, rc, skin=0.6,
                 exclude_bonded=False, integrator=None, heating=0, temperature=1.0,
                 kernel=None, step=0, accel=None, penergy=None, kenergy=None,
                 nchains=None, length=None, parameters=None, records=None,
                 engine="module", threads=None, double_bridging=None, seed=1):
        self.kernel = kernel if kernel is not None else load_kernel(1)
        self.parameters = parameters
        self.l = float(l)
        self.rc = float(rc)
        self.dt = float(dt)
        self.pos = np.array(pos, dtype=np.float64, order="F")
        self.vel = np.array(vel, dtype=np.float64, order="F")
        self.natom, self.dim = self.pos.shape
        self.nchains = nchains
        self.length = length
        self.bondpairs = np.ascontiguousarray(bondpairs, dtype=np.int32)
        self.verlet = VerletList(self.l, self.rc, skin, self.bondpairs, exclude_bonded)
        self.step = int(step)
        self.heating = int(heating)
        self.heater = VelocityRescale(temperature)
        self.integrator = integrator
        # Constant pressure: the barostat acting between calls of the engine.
        self.barostat = getattr(integrator, "barostat", None)
        self.records = records if records is not None else RunRecords(
            target_temperature=temperature)
        self.skin, self.exclude_bonded = float(skin), bool(exclude_bonded)
        # Double-bridging moves after every double_bridging-th step; whether
        # every chain has been made whole since (bridging_stage).
        self.bridging, self.bridging_every = None, double_bridging
        self._chains_whole = False
        if double_bridging is not None:
            from .bridging import Bridging
            self.bridging = Bridging(self.bondpairs, self.l, temperature=temperature,
                                     seed=seed, rc=self.rc, exclude_bonded=exclude_bonded,
                                     state=self.records.bridging)
            self.records.bridging = self.bridging.state()
        self.kernel_seconds = 0.0
        self.preparation_seconds = None   # per stage, when prepared in this process
        self.neighbour_seconds = 0.0
        # The compiled engine's time loop in place of the module's (engine.py).
        self.engine = None
        if self.barostat is not None and engine != "engine":
            raise ParameterError("--ensemble npt runs on the engine only (--engine engine)")
        if engine == "engine":
            from .engine import EngineLoop
            self.verlet = None
            self.accel = (np.zeros_like(self.pos, order="F") if accel is None
                          else np.array(accel, dtype=np.float64, order="F"))
            self.engine = EngineLoop(self, skin=skin, exclude_bonded=exclude_bonded,
                                     threads=threads, penergy=penergy, kenergy=kenergy)
            self.penergy, self.kenergy = self.engine.penergy, self.engine.kenergy
            return

        self.verlet.build(self.pos)
        if accel is None:
            self.accel = np.zeros_like(self.pos, order="F")
            self.penergy, self.accel = self.kernel.calcenergyforces(
                self.pos, self.l, self.rc, self.accel, self.bondpairs,
                self.verlet.ljpairs)
        else:
            # Restored from a checkpoint: the forces of these very positions.
            self.accel = np.array(accel, dtype=np.float64, order="F")
            self.penergy = float(penergy)
        self.kenergy = kinetic_energy(self.vel) if kenergy is None else float(kenergy)
        # Positions after the coming drift, and scratch for them.
        self._predicted = np.empty_like(self.pos, order="F")
        self._scratch = np.empty_like(self.pos, order="F")

    @classmethod
    def from_melt(cls, melt, parameters, kernel=None):
        parameters.validate()
        described = (parameters.nchains, parameters.length, parameters.dim)
        if not parameters.uniform_chains:
            described = (None, None, melt.dim)     # any topology, any lengths
        if (melt.nchains, melt.length, melt.dim) != described:
            raise ParameterError(
                "the melt has %s chains of %s beads in %dD, the parameters "
                "describe %s of %s in %dD" % ((melt.nchains, melt.length, melt.dim)
                                             + described))
        if parameters.init is None and not math.isclose(melt.l, parameters.box_edge,
                                                        rel_tol=1e-9):
            raise ParameterError(
                "the melt's box edge %.6g is not that of density %g (%.6g)"
                % (melt.l, parameters.density, parameters.box_edge))
        return cls(melt.pos, melt.vel, melt.bondpairs, melt.l,
                   kernel=kernel if kernel is not None
                   else load_kernel(parameters.threads, melt.pos.shape[0]),
                   nchains=melt.nchains, length=melt.length, parameters=parameters,
                   **_stage_options(parameters))

    @classmethod
    def from_checkpoint(cls, source, kernel=None, parameters=None):
        """Continue where a checkpoint (a path or a loaded one) left off;
        parameters may extend `steps` or change `threads`, nothing else."""
        stored = source if isinstance(source, checkpoints.Checkpoint) \
            else checkpoints.load(source)
        if parameters is None:
            parameters = stored.parameters
        else:
            check_continuable(stored.parameters, parameters, stored.step)
        return cls(stored.pos, stored.vel, stored.bondpairs, stored.l,
                   kernel=kernel if kernel is not None
                   else load_kernel(parameters.threads, stored.pos.shape[0]),
                   step=stored.step, accel=stored.accel, penergy=stored.penergy,
                   kenergy=stored.kenergy, nchains=stored.nchains, length=stored.length,
                   parameters=parameters, records=RunRecords(stored.records),
                   **_stage_options(parameters))

    def save_checkpoint(self, path):
        if self.parameters is None:
            raise ValueError("a checkpoint needs the run's parameters")
        checkpoints.save(
            path, parameters=self.parameters, step=self.step, pos=self.pos,
            vel=self.vel, accel=self.accel, penergy=self.penergy,
            kenergy=self.kenergy, bondpairs=self.bondpairs, l=self.l,
            nchains=self.nchains, length=self.length, records=self.records.state())

    # ------------------------------------------------------------------ state

    def integrator_for(self, step):
        return self.heater if step <= self.heating else self.integrator

    def degrees_of_freedom(self, step=None):
        stage = self.integrator_for(max(self.step if step is None else step, 1))
        return stage.degrees_of_freedom(self.natom, self.dim)

    @property
    def temperature(self):
        """Kinetic temperature of the degrees of freedom of the current stage."""
        return temperature_of(self.kenergy, self.degrees_of_freedom())

    @property
    def in_production(self):
        return self.step > self.heating

    def pressure(self):
        """(P, tensor) of the current state, components xx, yy, zz, xy, xz,
        yz (2D: xx, yy, xy); computed when asked, once per step
        (pressure.py)."""
        from .pressure import pressure_of, virial_from_table
        cached = getattr(self, "_pressure", None)
        if cached is not None and cached[0] == self.step:
            return cached[1]
        if self.engine is not None:
            pair, kinetic = self.engine.virial()
        else:
            pair, kinetic = virial_from_table(self.pos, self.vel, self.l, self.rc,
                                              self.bondpairs, self.verlet.ljpairs)
        result = pressure_of(pair, kinetic, self.l, self.dim)
        self._pressure = (self.step, result)
        return result

    def _barostat(self, simulation):
        from .barostat import BoxError
        try:
            self.barostat.act(self)
        except BoxError as error:
            raise SimulationError(str(error))

    def set_box(self, l):
        """The box edge l for positions already scaled into it (the
        barostat's): the list, forces and energies there."""
        try:
            self.penergy = self.engine.set_box(l)
        except ValueError as error:
            raise SimulationError(
                "the box left what the run can hold at step %d (edge %r: %s): start "
                "nearer the density of the pressure, use more beads or a longer "
                "barostat time" % (self.step, l, error))
        self.kenergy = self.engine.kenergy
        self.l = float(l)
        self._pressure = None
        if self.bridging is not None:
            self.bridging.l = self.l

    def set_bonds(self, bondpairs):
        """A new bond table at the current positions: the forces, the
        potential energy and the neighbour list of the new bonds."""
        self.bondpairs = np.ascontiguousarray(bondpairs, dtype=np.int32)
        self._topology = None
        self._pressure = None
        if self.engine is not None:
            self.penergy = self.engine.set_bonds(self.bondpairs)
            return
        self.verlet = VerletList(self.l, self.rc, self.skin, self.bondpairs,
                                 self.exclude_bonded)
        self.verlet.build(self.pos)
        self.penergy, self.accel = self.kernel.calcenergyforces(
            self.pos, self.l, self.rc, self.accel, self.bondpairs, self.verlet.ljpairs)

    def bridging_stage(self):
        """The double-bridging attempts after the current step (bridging.py);
        accepted moves give the melt its new bond table."""
        self.bridging.threads = self.threads
        before = self.bridging.chains.beads.copy()
        accepted = self.bridging.stage(self.pos, self.step)
        self.records.bridging = self.bridging.state()
        if accepted:
            # After the first pass over all chains only those the moves
            # changed can come apart: the others stay whole under the
            # dynamics (no bond grows to half a box).
            changed = None
            if self._chains_whole:
                changed = np.nonzero(np.any(self.bridging.chains.beads != before, axis=1))[0]
            self.bridging.make_whole(self.pos, changed)
            self._chains_whole = True
            self.set_bonds(self.bridging.table())

    # ------------------------------------------------------------------- loop

    def _drifted_positions(self):
        """Positions after the drift of the next step, in the kernel's
        grouping (pos + dt*vel) + ((0.5*dt)*dt)*accel, so they are the exact
        positions at which the step evaluates its forces."""
        drift = (0.5 * self.dt) * self.dt
        np.multiply(self.vel, self.dt, out=self._scratch)
        np.add(self.pos, self._scratch, out=self._predicted)
        np.multiply(self.accel, drift, out=self._scratch)
        np.add(self._predicted, self._scratch, out=self._predicted)
        return self._predicted

    def verlet_step(self):
        """The kernel's velocity-Verlet step, the Verlet list made valid at
        the positions where it takes the forces."""
        clock = time.perf_counter
        t0 = clock()
        try:
            self.verlet.update(self._drifted_positions())
        except ValueError as error:
            raise SimulationError(
                "the run became unstable before step %d (%s): use a smaller "
                "time step" % (self.step + 1, error))
        t1 = clock()
        (self.pos, self.vel, self.accel, self.kenergy,
         self.penergy) = self.kernel.vvintegrate(
            self.pos, self.vel, self.accel, self.l, self.rc, self.dt,
            self.bondpairs, self.verlet.ljpairs)
        self.neighbour_seconds += t1 - t0
        self.kernel_seconds += clock() - t1

    def run(self, steps, hooks=(), stop=None):
        """Advance up to `steps` steps; returns the number taken.

        hooks are (every, function) pairs: function(simulation) is called
        after each step whose number is a multiple of every.  stop() is
        asked before each step; a true answer ends the loop early.
        """
        if self.integrator is None and self.step + steps > self.heating:
            raise ValueError("the simulation has no integrator for its production steps")
        records = self.records
        self._pressure = None
        if records.production_start_energy is None and self.step >= self.heating:
            records.production_start_energy = self.penergy + self.kenergy
        if self.bridging is not None:
            # The moves belong to their step: before every hook of it.
            hooks = [(self.bridging_every, Simulation.bridging_stage)] + list(hooks)
        if self.engine is not None:
            if self.barostat is not None:
                # First: the frames, rows and checkpoints of a step see its
                # rescaled state.
                hooks = [(self.barostat.every, self._barostat)] + list(hooks)
            return self.engine.run(self, steps, hooks, stop)
        for taken in range(steps):
            if stop is not None and stop():
                return taken
            step = self.step + 1
            self.integrator_for(step).step(self, step)
            self.step = step
            energy = self.penergy + self.kenergy
            if not math.isfinite(energy):
                raise SimulationError(
                    "the run became unstable at step %d (energy %r): use a "
                    "smaller time step" % (step, energy))
            if step > self.heating:
                records.add(self.temperature, self.penergy / self.natom)
            elif step == self.heating:
                records.production_start_energy = energy
            for every, hook in hooks:
                if step % every == 0:
                    hook(self)
        return steps

    @property
    def kernel_name(self):
        return self.engine.name if self.engine is not None else self.kernel.__name__

    @property
    def threads(self):
        return self.engine.threads if self.engine is not None else kernel_threads(self.kernel)

    @property
    def list_builds(self):
        return self.engine.builds if self.engine is not None else self.verlet.builds

    # ------------------------------------------------------------- observables

    def chain_observables(self):
        """<Rg^2>, <Ree^2> and the R^2(n)/n criterion of the current chains
        (of the molecules the bonds make, without nchains and length)."""
        if self.bridging is not None and self.nchains is not None:
            order = self.bridging.chains.canonical().ravel()
            return chain_observables(self.pos[order], self.nchains, self.length, self.dim)
        if self.nchains is None:
            from .topology import Topology, molecule_observables
            if getattr(self, "_topology", None) is None:
                self._topology = Topology.from_table(self.bondpairs)
            return molecule_observables(self.pos, self._topology, self.dim)
        return chain_observables(self.pos, self.nchains, self.length, self.dim)


def _stage_options(parameters):
    return dict(dt=parameters.dt, rc=parameters.rc, skin=parameters.skin,
                exclude_bonded=parameters.exclude_bonded,
                integrator=production_integrator(parameters),
                heating=parameters.heating, temperature=parameters.temperature,
                engine=parameters.engine, threads=parameters.threads,
                double_bridging=parameters.double_bridging, seed=parameters.seed)


def check_continuable(stored, wanted, step):
    """Refuse parameters that a run stored with `stored` at `step` cannot
    continue under."""
    if stored.engine != wanted.engine:
        raise ParameterError("the run to continue was made with --engine %s: a restart "
                             "keeps its engine, not %s" % (stored.engine, wanted.engine))
    changed = [name for name in stored.differences(wanted) if name not in CONTINUABLE]
    if changed:
        raise ParameterError(
            "the run to continue has other parameters (%s): only %s may change"
            % (", ".join(
                "%s %r, not %r" % (name, getattr(stored, name), getattr(wanted, name))
                for name in changed), ", ".join(CONTINUABLE)))
    if wanted.steps < step:
        raise ParameterError("steps (%d) is fewer than the %d the run has already made"
                             % (wanted.steps, step))


def chain_observables(pos, nchains, length, dim):
    """<Rg^2>, <Ree^2> and the R^2(n)/n criterion of unwrapped chains."""
    from .analysis import as_chains, end_to_end2, r2n_criterion, radii_of_gyration2

    chains = as_chains(pos, nchains, length)
    observables = {"rg2": float(np.mean(radii_of_gyration2(chains))),
                   "ree2": float(np.mean(end_to_end2(chains))), "r2n": None}
    if length > 1:
        criterion = r2n_criterion(pos, nchains, length, dim)
        observables["r2n"] = {key: _plain(value) for key, value in criterion.items()}
    return observables


def _plain(value):
    """JSON-safe copy of NumPy values."""
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    return value


# The whole run moved to run.py; its names are still found here, for
# scripts that import them from this module.
_IN_RUN = ("FILES", "FolderInUse", "RunInterrupted", "check_continuation",
           "output_paths", "prepare", "prepare_folder", "remove_outputs", "run_to_folder")


def __getattr__(name):
    if name in _IN_RUN:
        from . import run
        return getattr(run, name)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
