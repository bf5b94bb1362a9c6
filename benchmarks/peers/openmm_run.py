"""The model in OpenMM: energy and forces of a melt, or timed steps.

Run by the peers' interpreter (OpenMM is installed there, not beside the
package):

    python openmm_run.py forces STATE.npz --variant custom --platform Reference
    python openmm_run.py run STATE.npz --variant nonbonded --threads 8 --steps 2000

Units: nm, kJ/mol, amu, ps (see model.py).  Two ways to write the LJ pairs:

- custom: CustomNonbondedForce 4*(r^-12 - r^-6) - shift within rc, the
  model exactly (energy and forces);
- nonbonded: NonbondedForce (OpenMM's vectorised LJ kernel), zero charges,
  truncated at rc without the shift: the same forces, and the energy lower
  by shift per pair within rc.  The caller adds that back.

Neither excludes bonded pairs, so they keep their LJ term.  OpenMM keeps
its own neighbour list (its padding is not ours to set).  A thermo row
every thermo_every steps is an energy evaluation through getState.
"""

import argparse
import json
import sys
import time

import numpy as np
import openmm
from openmm import unit

sys.path.insert(0, __file__.rsplit("/", 2)[0])
from peers.model import Model, MeltState  # noqa: E402


def build_system(state, model, variant):
    system = openmm.System()
    l = state.l
    system.setDefaultPeriodicBoxVectors(openmm.Vec3(l, 0, 0), openmm.Vec3(0, l, 0),
                                        openmm.Vec3(0, 0, l))
    for _ in range(state.natom):
        system.addParticle(1.0)
    bonds = openmm.HarmonicBondForce()
    bonds.setUsesPeriodicBoundaryConditions(True)
    for i, j in state.bonds():
        bonds.addBond(int(i), int(j), model.bond_r0, model.bond_k)
    system.addForce(bonds)
    if variant == "custom":
        pair = openmm.CustomNonbondedForce(
            "4*epsilon*((sigma/r)^12 - (sigma/r)^6) - shift")
        pair.addGlobalParameter("epsilon", model.epsilon)
        pair.addGlobalParameter("sigma", model.sigma)
        pair.addGlobalParameter("shift", model.lj_shift)
        pair.setNonbondedMethod(openmm.CustomNonbondedForce.CutoffPeriodic)
        pair.setUseLongRangeCorrection(False)
        pair.setUseSwitchingFunction(False)
        for _ in range(state.natom):
            pair.addParticle([])
    elif variant == "nonbonded":
        pair = openmm.NonbondedForce()
        pair.setNonbondedMethod(openmm.NonbondedForce.CutoffPeriodic)
        pair.setUseDispersionCorrection(False)
        pair.setUseSwitchingFunction(False)
        for _ in range(state.natom):
            pair.addParticle(0.0, model.sigma, model.epsilon)
    else:
        raise ValueError("unknown variant %r" % variant)
    pair.setCutoffDistance(model.rc)
    system.addForce(pair)
    return system


def make_context(state, model, variant, platform, threads, ensemble="nve"):
    system = build_system(state, model, variant)
    if ensemble == "langevin":
        integrator = openmm.LangevinMiddleIntegrator(
            model.kelvin, model.friction, model.dt)
        integrator.setRandomNumberSeed(model.seed)
    else:
        integrator = openmm.VerletIntegrator(model.dt)
    properties = {}
    if platform == "CPU":
        properties["Threads"] = str(threads)
    context = openmm.Context(system, integrator,
                             openmm.Platform.getPlatformByName(platform), properties)
    wrapped, _ = state.wrapped()
    context.setPositions(wrapped)
    context.setVelocities(state.vel)
    return context, integrator


def forces(args, state, model):
    context, _ = make_context(state, model, args.variant, args.platform, args.threads)
    got = context.getState(getEnergy=True, getForces=True)
    energy = got.getPotentialEnergy().value_in_unit(unit.kilojoule_per_mole)
    f = got.getForces(asNumpy=True).value_in_unit(unit.kilojoule_per_mole / unit.nanometer)
    np.save(args.out, np.asarray(f, dtype=np.float64))
    return {"energy": energy}


def run(args, state, model):
    context, integrator = make_context(state, model, args.variant, "CPU", args.threads,
                                       args.ensemble)
    rows = []

    def advance(steps):
        for _ in range(steps // model.thermo_every):
            integrator.step(model.thermo_every)
            rows.append(context.getState(getEnergy=True).getPotentialEnergy())

    advance(args.warmup)
    started = time.perf_counter()
    advance(args.steps)
    seconds = time.perf_counter() - started
    return {"seconds": seconds, "steps": args.steps,
            "threads": context.getPlatform().getPropertyValue(context, "Threads")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=("forces", "run"))
    parser.add_argument("state")
    parser.add_argument("--variant", choices=("custom", "nonbonded"), default="custom")
    parser.add_argument("--platform", default="CPU")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--ensemble", choices=("langevin", "nve"), default="langevin")
    parser.add_argument("--warmup", type=int, default=200)
    parser.add_argument("--steps", type=int, default=1000)
    parser.add_argument("--out", default="openmm-forces.npy")
    args = parser.parse_args()
    state = MeltState.load(args.state)
    model = Model()
    result = forces(args, state, model) if args.mode == "forces" else run(args, state, model)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
