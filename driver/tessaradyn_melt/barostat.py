"""Constant pressure: the stochastic cell rescaling barostat of Bernetti
and Bussi (J. Chem. Phys. 153, 114107 (2020)), isotropic, on top of the
Langevin thermostat (`--ensemble npt`).

The barostat integrates, for the logarithm of the volume eps = ln V,

    d eps = -(beta / tau) (P0 - P) dt + sqrt(2 T beta / (V tau)) dW

(P the instantaneous virial pressure with its kinetic part, P0 the target,
T the thermostat's temperature, beta the compressibility it assumes, tau
its time), whose stationary distribution is the isothermal-isobaric one
whatever beta and tau are: they set only how fast the volume relaxes (in
about tau * beta_true / beta).  Positions scale by exp(d eps / dim), the
velocities by its inverse.

It acts from the driver between calls of the engine, every k steps
(`barostat_every`), with the Euler-Maruyama step of k * dt: the engine's
time step stays what it is, bit for bit, and the pressure it needs costs
one virial every k steps.  At the end of production step n, n a multiple
of k, in this order (Python floats, IEEE doubles):

    P   = the pressure of the state (pressure.py), V = l ** dim
    h   = k * dt,  a = beta / tau
    xi  = normal 0 of the engine's Philox4x64-10 block at counter
          (0, n, 0, 0) under the key (seed, BAROSTAT_STREAM) (engine/normal.h)
    de  = ((-a) * (P0 - P)) * h + sqrt(((2.0 * T) * a * h) / V) * xi
    mu  = exp(de / dim)
    x   = x * mu, v = v * (1.0 / mu) element by element (unwrapped positions:
          the images scale with the box), l = l * mu
    then the engine's list, forces and energies at the new state
    (set_box: the list is built anew after every rescaling).

exp and sqrt are the C library's (as the thermostat's damping factor
is).  The noise is a function of (seed, step) alone and the rest of the
state is the box edge, which the checkpoint holds, so a continued run
has the bits of one that never stopped; nothing here depends on the
thread count or the skin.
"""

import math

import numpy as np

# High word of the barostat's noise key beside the seed: a stream of its own.
BAROSTAT_STREAM = 0x424152304D  # "BAR0M"


class BoxError(RuntimeError):
    """The box left what the engine accepts (smaller than twice rc + skin,
    or not finite)."""


class CellRescaling:
    """The barostat of one run: target pressure, time, compressibility,
    interval in steps, and the thermostat's temperature and seed."""

    def __init__(self, pressure, time, compressibility, every, temperature, seed, dt):
        self.pressure = float(pressure)
        self.time = float(time)
        self.compressibility = float(compressibility)
        self.every = int(every)
        self.temperature = float(temperature)
        self.seed = int(seed)
        self.dt = float(dt)

    def normal(self, step):
        """The standard normal of step `step`."""
        from .engine import require_engine
        return float(require_engine().thermostat_normals(
            self.seed, BAROSTAT_STREAM, int(step), 1, 0)[0, 0])

    def factor(self, step, pressure, l, dim):
        """mu of the rescaling at the end of step `step`, from the pressure
        and the box edge of the state."""
        volume = float(l) ** dim
        h = self.every * self.dt
        a = self.compressibility / self.time
        change = ((-a) * (self.pressure - pressure)) * h + math.sqrt(
            ((2.0 * self.temperature) * a * h) / volume) * self.normal(step)
        try:
            mu = math.exp(change / dim)
        except OverflowError:
            mu = math.inf
        if not 0.0 < mu < math.inf:
            raise BoxError("the barostat's rescaling at step %d is %r (pressure %r): start "
                           "nearer the density of the pressure or use a longer barostat "
                           "time" % (step, mu, pressure))
        return mu

    def act(self, simulation):
        """The rescaling at the end of the simulation's current step (a
        hook every `every` steps; the heating stage keeps its box)."""
        if simulation.step <= simulation.heating:
            return
        pressure, _ = simulation.pressure()
        mu = self.factor(simulation.step, pressure, simulation.l, simulation.dim)
        np.multiply(simulation.pos, mu, out=simulation.pos)
        np.multiply(simulation.vel, 1.0 / mu, out=simulation.vel)
        simulation.set_box(simulation.l * mu)
        simulation.records.add_volume(simulation.step, simulation.l ** simulation.dim)
