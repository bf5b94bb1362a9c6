"""The time loop around the kernel: Verlet list upkeep, thermostat, records.

The loop keeps `pos`, `vel` and `accel` as float64 Fortran-ordered arrays so
that `vvintegrate` updates them in place, and checks the Verlet list at the
positions where the kernel will evaluate the forces of the coming step.
"""

import math
import time
from dataclasses import dataclass

import numpy as np

from .melt import temperature_of
from .tables import VerletList


class SimulationError(RuntimeError):
    """The run cannot go on (for instance, the energies stopped being finite)."""


def load_kernel():
    import Tessaradyn
    return Tessaradyn


@dataclass
class RunStats:
    natom: int
    steps: int
    equilibration: int
    dt: float
    penergy: np.ndarray      # potential energy after each step, [0] = start
    kenergy: np.ndarray      # kinetic energy after each step, [0] = start
    builds: int              # Verlet-list builds so far, the initial one included
    wall_seconds: float
    kernel_seconds: float
    neighbour_seconds: float

    @property
    def total_energy(self):
        return self.penergy + self.kenergy

    @property
    def steps_per_second(self):
        return self.steps / self.wall_seconds if self.wall_seconds > 0 else math.inf

    @property
    def ns_per_atom_step(self):
        return 1e9 * self.wall_seconds / (self.steps * self.natom) if self.steps else 0.0

    @property
    def nve_steps(self):
        return self.steps - self.equilibration

    @property
    def drift(self):
        """E_end - E_start over the constant-energy part."""
        if self.nve_steps < 1:
            return math.nan
        energy = self.total_energy
        return energy[-1] - energy[self.equilibration]

    @property
    def relative_drift(self):
        """(E_end - E_start) / |E_start| over the constant-energy part."""
        return self.drift / abs(self.total_energy[self.equilibration])

    @property
    def outside_kernel_share(self):
        if self.wall_seconds <= 0:
            return 0.0
        return 1.0 - self.kernel_seconds / self.wall_seconds


class MeltRun:
    """One simulation of a melt: velocity-rescaled equilibration, then NVE.

    hooks are (every, function) pairs; function(run) is called at step 0
    and after every `every`-th step, and may read `step`, `pos`, `penergy`,
    `kenergy` and `temperature`.
    """

    def __init__(self, melt, dt, rc, skin, temperature, equilibration=0,
                 exclude_bonded=False, kernel=None):
        self.kernel = kernel if kernel is not None else load_kernel()
        self.l = float(melt.l)
        self.rc = float(rc)
        self.dt = float(dt)
        self.target_temperature = float(temperature)
        self.equilibration = int(equilibration)
        self.natom, self.dim = melt.pos.shape

        self.pos = np.array(melt.pos, dtype=np.float64, order="F")
        self.vel = np.array(melt.vel, dtype=np.float64, order="F")
        self.accel = np.zeros_like(self.pos, order="F")
        self.bondpairs = np.ascontiguousarray(melt.bondpairs, dtype=np.int32)
        self.verlet = VerletList(self.l, self.rc, skin, self.bondpairs, exclude_bonded)

        self.step = 0
        self.verlet.build(self.pos)
        self.penergy, self.accel = self.kernel.calcenergyforces(
            self.pos, self.l, self.rc, self.accel, self.bondpairs, self.verlet.ljpairs)
        self.kenergy = 0.5 * float(np.sum(self.vel * self.vel))

        # Scratch for the positions after the coming drift.
        self._predicted = np.empty_like(self.pos, order="F")
        self._scratch = np.empty_like(self.pos, order="F")

    @property
    def temperature(self):
        return temperature_of(self.kenergy, self.natom, self.dim)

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

    def _rescale_to_target(self):
        current = self.temperature
        factor = math.sqrt(self.target_temperature / current) if current > 0 else 0.0
        self.vel *= factor
        self.kenergy *= factor * factor

    def run(self, steps, hooks=()):
        """Advance `steps` steps; returns the energies and timings of them."""
        first = self.step
        penergy = np.empty(steps + 1)
        kenergy = np.empty(steps + 1)
        penergy[0], kenergy[0] = self.penergy, self.kenergy
        if first == 0:
            for every, hook in hooks:
                hook(self)

        vvintegrate = self.kernel.vvintegrate
        l, rc, dt, bondpairs = self.l, self.rc, self.dt, self.bondpairs
        kernel_seconds = neighbour_seconds = 0.0
        clock = time.perf_counter
        started = clock()

        for step in range(first + 1, first + steps + 1):
            t0 = clock()
            try:
                self.verlet.update(self._drifted_positions())
            except ValueError as error:
                raise SimulationError(
                    "the run became unstable before step %d (%s): use a "
                    "smaller time step" % (step, error))
            t1 = clock()
            (self.pos, self.vel, self.accel, self.kenergy,
             self.penergy) = vvintegrate(self.pos, self.vel, self.accel, l, rc,
                                          dt, bondpairs, self.verlet.ljpairs)
            t2 = clock()
            neighbour_seconds += t1 - t0
            kernel_seconds += t2 - t1

            self.step = step
            if step <= self.equilibration:
                self._rescale_to_target()
            if not math.isfinite(self.penergy + self.kenergy):
                raise SimulationError(
                    "the run became unstable at step %d (energy %r): use a "
                    "smaller time step" % (step, self.penergy + self.kenergy))
            penergy[step - first], kenergy[step - first] = self.penergy, self.kenergy
            for every, hook in hooks:
                if step % every == 0:
                    hook(self)

        wall_seconds = clock() - started
        return RunStats(
            natom=self.natom, steps=steps,
            equilibration=min(max(self.equilibration - first, 0), steps),
            dt=dt, penergy=penergy, kenergy=kenergy, builds=self.verlet.builds,
            wall_seconds=wall_seconds, kernel_seconds=kernel_seconds,
            neighbour_seconds=neighbour_seconds)
