"""Each code's energy and forces on the melt against Tessaradyn.calcenergyforces.

Every code evaluates the configuration as it read it from its own input
file (LAMMPS's data file holds the doubles exactly, GROMACS's .g96 holds
coordinates to 1e-9), and Tessaradyn evaluates that same configuration.
Differences are stated relative to the reference: the energy's
|dE|/|E|, the forces' largest |dF_i|/max_i |F_i| and the largest
per-atom |dF_i|/|F_i|.  calcenergyforces adds every term to one running
sum in visiting order, whose rounding over a million terms reaches about
1e-11 of the total; the energy is also compared with the correctly rounded
sum (math.fsum) of the same terms, evaluated here in NumPy.
"""

import math
import os
import subprocess

import numpy as np

import Tessaradyn
from tessaradyn_melt.tables import VerletList

from . import gromacs, lammps


def reference(pos, l, model, bondpairs):
    """Tessaradyn's energy and forces, the number of LJ pairs within rc and
    the correctly rounded sum of the energy terms."""
    pos = np.asfortranarray(pos, dtype=np.float64)
    verlet = VerletList(l, model.rc, model.skin, bondpairs, False)
    verlet.build(pos)
    energy, forces = Tessaradyn.calcenergyforces(
        pos, l, model.rc, np.zeros_like(pos, order="F"), bondpairs, verlet.ljpairs)
    table = verlet.ljpairs
    rows, columns = np.nonzero(table != -1)
    # Rows end at their first -1 and the builder packs partners to the left.
    partners = table[rows, columns]
    d = pos[rows] - pos[partners]
    d -= l * np.round(d / l)
    r2 = np.einsum("ij,ij->i", d, d)
    r2 = r2[r2 < model.rc ** 2]
    s6 = (model.sigma ** 2 / r2) ** 3
    pair_terms = 4.0 * model.epsilon * (s6 * s6 - s6) - model.lj_shift
    bonds = np.nonzero(bondpairs != -1)[0]
    b = pos[bondpairs[bonds]] - pos[bonds]
    b -= l * np.round(b / l)
    stretch = np.sqrt(np.einsum("ij,ij->i", b, b)) - model.bond_r0
    exact = math.fsum(np.concatenate([pair_terms, 0.5 * model.bond_k * stretch * stretch]))
    return float(energy), np.array(forces), r2.size, exact


def differences(energy, forces, reference_values):
    ref_energy, ref_forces, _, exact = reference_values
    df = np.linalg.norm(forces - ref_forces, axis=1)
    norms = np.linalg.norm(ref_forces, axis=1)
    return {"energy": abs(energy - ref_energy) / abs(ref_energy),
            "energy_vs_exact_sum": abs(energy - exact) / abs(exact),
            "reference_vs_exact_sum": abs(ref_energy - exact) / abs(exact),
            "force_vs_largest": float(df.max() / norms.max()),
            "force_per_atom": float(np.max(df / np.maximum(norms, 1e-300))),
            "smallest_force": float(norms.min())}


def check_lammps(env, folder, state, model, openmp=False):
    argv = [env.lmp, "-in", "in.forces", "-log", "log.forces", "-screen", "none"]
    if openmp:
        argv += ["-sf", "omp", "-pk", "omp", "2"]
    subprocess.run(argv, cwd=folder, env=env.lammps_env(2 if openmp else 1), check=True,
                   capture_output=True)
    with open(os.path.join(folder, "log.forces")) as log:
        energy, forces = lammps.read_forces(folder, log.read())
    data = lammps.read_data(os.path.join(folder, lammps.DATA_NAME))
    wrapped, _ = state.wrapped()
    return differences(energy, forces, reference(wrapped, data["l"], model, state.bondpairs))


def check_openmm(env, folder, state_path, state, model, variant, platform):
    out = os.path.join(folder, "openmm-forces-%s-%s.npy" % (variant, platform))
    done = subprocess.run(
        [env.peers_python, os.path.join(os.path.dirname(__file__), "openmm_run.py"),
         "forces", state_path, "--variant", variant, "--platform", platform,
         "--threads", "1", "--out", out], check=True, capture_output=True, text=True)
    import json
    energy = json.loads(done.stdout.strip().splitlines()[-1])["energy"]
    forces = np.load(out)
    wrapped, _ = state.wrapped()
    found = reference(wrapped, state.l, model, state.bondpairs)
    if variant == "nonbonded":
        # NonbondedForce truncates without the shift: add it back per pair.
        energy -= found[2] * model.lj_shift
    return differences(energy, forces, found)


def check_gromacs(env, folder, state, model):
    mdp = os.path.join(folder, "forces.mdp")
    with open(mdp, "w") as out:
        out.write(gromacs.mdp_text(model, "nve", 0, "exact", forces_only=True))
    run = dict(cwd=folder, check=True, capture_output=True, env=gromacs.environment())
    subprocess.run([env.gmx, "grompp", "-f", mdp, "-c", gromacs.COORDINATES, "-p",
                    gromacs.TOPOLOGY, "-o", "forces.tpr", "-po", "forces-out.mdp"], **run)
    subprocess.run([env.gmx, "mdrun", "-s", "forces.tpr", "-deffnm", "forces", "-ntmpi", "1",
                    "-ntomp", "1", "-nb", "cpu", "-pin", "off"], **run)
    subprocess.run([env.gmx, "energy", "-f", "forces.edr", "-o", "forces-potential.xvg",
                    "-dp"], input=b"Potential\n", **run)
    forces = gromacs.read_trr_forces(os.path.join(folder, "forces.trr"))
    energy = gromacs.read_xvg_last(os.path.join(folder, "forces-potential.xvg"))
    pos, _, l = gromacs.read_g96(os.path.join(folder, gromacs.COORDINATES))
    return differences(energy, forces, reference(pos, l, model, state.bondpairs))
