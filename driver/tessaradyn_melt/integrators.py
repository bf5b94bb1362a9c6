"""Time steps around the kernel's velocity-Verlet step.

Every integrator calls the kernel's exact kick-drift-kick (`vvintegrate`,
the B-A-B of the splitting notation) once per step, through the
simulation's `verlet_step()`, which keeps the Verlet list valid first.
What an integrator adds works on the velocities alone, in NumPy,
element by element, so its bits do not depend on how NumPy splits the
work.

- `VelocityVerlet`: constant energy (NVE).
- `VelocityRescale`: NVE steps with the velocities rescaled to the target
  temperature after each; only for heating a melt before production.
- `Langevin`: the OBABO splitting (Leimkuhler and Matthews, Appl. Math.
  Res. Express 2013, 34; "Molecular Dynamics", Springer 2015): an exact
  Ornstein-Uhlenbeck half step on the velocities, the kernel's step, and
  another half step.  Its random numbers are a function of (seed, step)
  only, drawn from a counter-based generator whose counter is the step, so
  a run continued from a checkpoint needs nothing but the step number.
"""

import math

import numpy as np

from .text import bound, figure

# Integrators of the production steps by ensemble name (the run parameter
# `ensemble`); each class describes itself to the command line and the
# summary.  A new ensemble is a class here and one register().
ENSEMBLES = {}


def register(cls):
    ENSEMBLES[cls.name] = cls
    return cls


def integrator_class(ensemble):
    """The production integrator class of an ensemble name."""
    try:
        return ENSEMBLES[ensemble]
    except KeyError:
        raise ValueError("no integrator for the ensemble %r" % (ensemble,))


def kinetic_energy(vel):
    """0.5 * sum(v*v), summed in the kernel's order: one running sum over
    axis 0's atoms, then axis 1's, ... (storage order of the Fortran array).
    np.cumsum adds strictly in sequence, unlike np.sum's pairwise blocks."""
    squares = np.multiply(vel, vel).ravel(order="F")
    if squares.size == 0:
        return 0.0
    return 0.5 * float(np.cumsum(squares)[-1])


def temperature_of(kenergy, degrees_of_freedom):
    return 2.0 * kenergy / degrees_of_freedom if degrees_of_freedom > 0 else 0.0


class ProductionIntegrator:
    """What every production integrator tells the run about itself: its
    name and a few words, its degrees of freedom, its own entries of the
    summary and its own summary lines.  Entries a class does not fill are
    None in every summary, so that summaries of all ensembles have the
    same keys."""

    name = None
    description = None
    SUMMARY_ENTRIES = ("temperature_canonical_variance", "energy_drift_per_atom",
                       "relative_energy_drift",
                       # constant pressure (the volume's record)
                       "volume_samples", "volume_mean", "volume_standard_error",
                       "density_mean", "density_standard_error", "compressibility",
                       "compressibility_standard_error")

    @classmethod
    def from_parameters(cls, parameters):
        raise NotImplementedError

    def degrees_of_freedom(self, natom, dim):
        raise NotImplementedError

    @classmethod
    def describe(cls, parameters):
        """What the run's opening line adds after the temperature."""
        return ""

    @classmethod
    def summary_entries(cls, parameters, records, energy, natom, dof):
        return dict.fromkeys(cls.SUMMARY_ENTRIES)

    @classmethod
    def temperature_line(cls, summary):
        return "mean %s, variance %s" % (figure(summary["temperature_mean"], "%.4f"),
                                         figure(summary["temperature_variance"], "%.3g"))

    @classmethod
    def energy_lines(cls, summary):
        """(name, text) rows after the potential energy's."""
        return []


class VelocityVerlet(ProductionIntegrator):
    """Constant-energy steps.  The total momentum stays zero, so the
    temperature counts dim*(natom - 1) degrees of freedom."""

    name = "nve"
    description = "constant energy"

    @classmethod
    def from_parameters(cls, parameters):
        return cls()

    def degrees_of_freedom(self, natom, dim):
        return dim * (natom - 1)

    def step(self, simulation, step):
        simulation.verlet_step()

    @classmethod
    def summary_entries(cls, parameters, records, energy, natom, dof):
        entries = super().summary_entries(parameters, records, energy, natom, dof)
        start = records.production_start_energy
        if start is not None and parameters.steps > parameters.heating:
            entries["energy_drift_per_atom"] = (energy - start) / natom
            entries["relative_energy_drift"] = (energy - start) / abs(start)
        return entries

    @classmethod
    def energy_lines(cls, summary):
        return [("relative energy drift (NVE)",
                 figure(summary["relative_energy_drift"], "%.3e")),
                ("energy drift per atom (NVE)",
                 figure(summary["energy_drift_per_atom"], "%.3e"))]


class VelocityRescale(VelocityVerlet):
    """NVE steps, velocities then scaled to exactly the target temperature
    (of dim*(natom - 1) degrees of freedom).  Not a canonical ensemble:
    meant only for a short heating stage."""

    name = "rescale"

    def __init__(self, temperature):
        self.temperature = float(temperature)

    def step(self, simulation, step):
        simulation.verlet_step()
        dof = self.degrees_of_freedom(simulation.natom, simulation.dim)
        current = temperature_of(simulation.kenergy, dof)
        factor = math.sqrt(self.temperature / current) if current > 0 else 0.0
        np.multiply(simulation.vel, factor, out=simulation.vel)
        simulation.kenergy = kinetic_energy(simulation.vel)


# High 64 bits of the generator key: a stream of its own for the thermostat,
# whatever else a seed is used for.
THERMOSTAT_STREAM = 0x4F42414230  # "OBAB0"


class Langevin(ProductionIntegrator):
    """OBABO Langevin dynamics at temperature T with friction gamma (unit
    masses).  Each O half step is the exact Ornstein-Uhlenbeck update
    v <- c*v + sqrt((1 - c*c)*T) * xi with c = exp(-gamma*dt/2) and xi
    standard normal.  The thermostat exchanges momentum with the bath, so
    all natom*dim degrees of freedom are thermal."""

    name = "langevin"
    description = "canonical, OBABO"

    def __init__(self, temperature, friction, dt, seed):
        self.temperature = float(temperature)
        self.friction = float(friction)
        self.dt = float(dt)
        self.seed = int(seed)
        self.damping = math.exp(-0.5 * self.friction * self.dt)
        self.noise = math.sqrt((1.0 - self.damping * self.damping) * self.temperature)
        self._key = (THERMOSTAT_STREAM << 64) | self.seed
        self._xi = None

    @classmethod
    def from_parameters(cls, parameters):
        return cls(parameters.temperature, parameters.friction, parameters.dt,
                   parameters.seed)

    def degrees_of_freedom(self, natom, dim):
        return dim * natom

    @classmethod
    def describe(cls, parameters):
        return ", friction %g" % parameters.friction

    @classmethod
    def summary_entries(cls, parameters, records, energy, natom, dof):
        entries = super().summary_entries(parameters, records, energy, natom, dof)
        entries["temperature_canonical_variance"] = 2.0 * parameters.temperature ** 2 / dof
        return entries

    @classmethod
    def temperature_line(cls, summary):
        return ("mean %s ± %s%s, variance %s ± %s%s (canonical %.3g for %d degrees of "
                "freedom)" % (
                    figure(summary["temperature_mean"], "%.4f"),
                    figure(summary["temperature_standard_error"], "%.4f"),
                    bound(summary, "temperature"),
                    figure(summary["temperature_variance"], "%.3g"),
                    figure(summary["temperature_variance_standard_error"], "%.2g"),
                    bound(summary, "temperature_variance"),
                    summary["temperature_canonical_variance"],
                    summary["degrees_of_freedom"]))

    def random_normals(self, step, shape):
        """The two arrays of standard normals of step `step`, the first O
        half step's and the second's: a pure function of (seed, step)."""
        generator = np.random.Generator(
            np.random.Philox(key=self._key, counter=[0, 0, 0, step]))
        count = shape[0] * shape[1]
        if self._xi is None or self._xi.size != 2 * count:
            self._xi = np.empty(2 * count)
        generator.standard_normal(out=self._xi)
        first = self._xi[:count].reshape(shape, order="F")
        second = self._xi[count:].reshape(shape, order="F")
        return first, second

    def _ornstein_uhlenbeck(self, vel, xi):
        np.multiply(vel, self.damping, out=vel)
        np.multiply(xi, self.noise, out=xi)
        np.add(vel, xi, out=vel)

    def step(self, simulation, step):
        first, second = self.random_normals(step, simulation.vel.shape)
        self._ornstein_uhlenbeck(simulation.vel, first)
        simulation.verlet_step()
        self._ornstein_uhlenbeck(simulation.vel, second)
        simulation.kenergy = kinetic_energy(simulation.vel)


class ConstantPressure(Langevin):
    """Langevin dynamics as above, and every `barostat_every` steps the
    stochastic cell rescaling barostat of barostat.py at the target
    pressure: the isothermal-isobaric ensemble.  Runs on the engine."""

    name = "npt"
    description = "isothermal-isobaric: Langevin and stochastic cell rescaling"
    def __init__(self, temperature, friction, dt, seed, pressure, barostat_time,
                 compressibility, barostat_every):
        super().__init__(temperature, friction, dt, seed)
        from .barostat import CellRescaling
        self.barostat = CellRescaling(pressure, barostat_time, compressibility,
                                      barostat_every, temperature, seed, dt)

    @classmethod
    def from_parameters(cls, parameters):
        return cls(parameters.temperature, parameters.friction, parameters.dt,
                   parameters.seed, parameters.pressure, parameters.barostat_time,
                   parameters.compressibility, parameters.barostat_every)

    @classmethod
    def describe(cls, parameters):
        return ", friction %g; pressure %g, barostat time %g every %d steps" % (
            parameters.friction, parameters.pressure, parameters.barostat_time,
            parameters.barostat_every)

    @classmethod
    def summary_entries(cls, parameters, records, energy, natom, dof):
        entries = super().summary_entries(parameters, records, energy, natom, dof)
        entries.update(records.volume_figures(natom, parameters.temperature))
        return entries

    @classmethod
    def energy_lines(cls, summary):
        if not summary.get("volume_samples"):
            return []
        return [("density (NPT)", "%s ± %s (%d samples; box edge %.5g at the end)%s" % (
                    figure(summary["density_mean"], "%.5f"),
                    figure(summary["density_standard_error"], "%.5f"),
                    summary["volume_samples"], summary["box_edge"], bound(summary, "volume"))),
                ("compressibility", "%s ± %s from the volume's fluctuations%s" % (
                    figure(summary["compressibility"], "%.4g"),
                    figure(summary["compressibility_standard_error"], "%.2g"),
                    bound(summary, "volume")))]


# The default ensemble first: the command line lists them in this order.
register(Langevin)
register(VelocityVerlet)
register(ConstantPressure)


def production_integrator(parameters):
    """The integrator of the production steps that parameters ask for."""
    return integrator_class(parameters.ensemble).from_parameters(parameters)
