"""LAMMPS inputs of the model: a data file of the melt and the input scripts.

    harmonic bonds        bond_style harmonic, K = k/2 (LAMMPS has no 1/2)
    LJ, shifted at rc     pair_style lj/cut rc, pair_modify shift yes
    bonded pairs keep LJ  special_bonds lj 1 1 1
    Langevin              fix nve + fix langevin T T 1/friction seed
    Verlet list           neighbor skin bin, rebuilt when an atom moved skin/2

Atom i of the melt is LAMMPS atom i + 1, chain c molecule c + 1.  Numbers
are written with 17 significant digits, so the file holds the melt's
doubles exactly.
"""

import os

import numpy as np

from .model import Model

DATA_NAME = "melt.data"


def write_data(path, state):
    wrapped, images = state.wrapped()
    bonds = state.bonds()
    natom = state.natom
    molecule = np.arange(natom) // state.length + 1
    with open(path, "w") as out:
        out.write("bead-spring melt, %d chains of %d beads\n\n" % (state.nchains, state.length))
        out.write("%d atoms\n%d bonds\n1 atom types\n1 bond types\n\n" % (natom, len(bonds)))
        for axis in "xyz":
            out.write("0 %.17g %slo %shi\n" % (state.l, axis, axis))
        out.write("\nMasses\n\n1 1.0\n\nAtoms # bond\n\n")
        for i in range(natom):
            out.write("%d %d 1 %.17g %.17g %.17g %d %d %d\n" % (
                i + 1, molecule[i], wrapped[i, 0], wrapped[i, 1], wrapped[i, 2],
                images[i, 0], images[i, 1], images[i, 2]))
        out.write("\nVelocities\n\n")
        for i in range(natom):
            out.write("%d %.17g %.17g %.17g\n" % (i + 1, *state.vel[i]))
        out.write("\nBonds\n\n")
        for n, (i, j) in enumerate(bonds):
            out.write("%d 1 %d %d\n" % (n + 1, i + 1, j + 1))


def read_data(path):
    """The parts of a data file written by write_data: a dict with the box
    edge, the positions unwrapped by their images (atom order), velocities,
    molecule numbers and the 0-based bonds."""
    with open(path) as source:
        lines = [line.split("#")[0].strip() for line in source]
    header = {}
    box = None
    sections = {}
    current = None
    for line in lines[1:]:
        if not line:
            continue
        words = line.split()
        if line[0].isalpha():
            current = words[0]
            sections[current] = []
        elif current is None:
            if words[-1] == "xhi":
                box = float(words[1]) - float(words[0])
            elif len(words) >= 2 and words[-1] in ("atoms", "bonds"):
                header[words[-1]] = int(words[0])
            elif len(words) >= 3 and words[-1] == "types":
                header[" ".join(words[1:])] = int(words[0])
        else:
            sections[current].append(words)
    atoms = sorted(sections["Atoms"], key=lambda w: int(w[0]))
    coords = np.array([[float(x) for x in w[3:6]] for w in atoms])
    images = np.array([[int(x) for x in w[6:9]] for w in atoms])
    velocities = sorted(sections.get("Velocities", []), key=lambda w: int(w[0]))
    bonds = np.array([[int(w[2]) - 1, int(w[3]) - 1] for w in sections["Bonds"]])
    return {"header": header, "l": box, "pos": coords + images * box,
            "molecule": np.array([int(w[1]) for w in atoms]),
            "types": {int(w[2]) for w in atoms},
            "vel": np.array([[float(x) for x in w[1:4]] for w in velocities]),
            "bonds": bonds}


def model_commands(model):
    return [
        "units lj",
        "atom_style bond",
        "boundary p p p",
        "read_data %s" % DATA_NAME,
        "pair_style lj/cut %.17g" % model.rc,
        "pair_coeff 1 1 %.17g %.17g" % (model.epsilon, model.sigma),
        "pair_modify shift yes",
        "bond_style harmonic",
        "bond_coeff 1 %.17g %.17g" % (0.5 * model.bond_k, model.bond_r0),
        "special_bonds lj 1.0 1.0 1.0",
        "neighbor %.17g bin" % model.skin,
        "neigh_modify every 1 delay 0 check yes",
        "timestep %.17g" % model.dt,
    ]


def forces_script(model):
    """Energy and forces of the configuration as it stands."""
    return "\n".join(model_commands(model) + [
        "thermo_style custom step pe ebond evdwl",
        "thermo_modify norm no",
        "run 0",
        'print "POTENTIAL $(pe:%.17g) BOND $(ebond:%.17g) PAIR $(evdwl:%.17g)"',
        "write_dump all custom forces.txt id fx fy fz modify sort id format float %.17g",
    ]) + "\n"


def run_script(model, ensemble, warmup, steps):
    """A run of warmup steps, then a timed run of steps; the log's last
    'Loop time' line times the second run alone (set-up excluded)."""
    dynamics = ["fix integrate all nve"]
    if ensemble == "langevin":
        dynamics.append("fix thermostat all langevin %.17g %.17g %.17g %d" % (
            model.temperature, model.temperature, 1.0 / model.friction, model.seed))
    return "\n".join(model_commands(model) + dynamics + [
        "thermo_style custom step temp pe ke etotal",
        "thermo_modify norm no",
        "thermo %d" % model.thermo_every,
        "run %d" % warmup,
        "run %d" % steps,
    ]) + "\n"


def write_inputs(folder, state, model):
    os.makedirs(folder, exist_ok=True)
    write_data(os.path.join(folder, DATA_NAME), state)
    with open(os.path.join(folder, "in.forces"), "w") as out:
        out.write(forces_script(model))


def read_forces(folder, log_text):
    """(potential energy, forces (natom, 3)) of a forces_script run."""
    words = [line.split() for line in log_text.splitlines() if line.startswith("POTENTIAL ")]
    energy = float(words[-1][1])
    rows = []
    with open(os.path.join(folder, "forces.txt")) as source:
        lines = source.read().splitlines()
    start = lines.index([line for line in lines if line.startswith("ITEM: ATOMS")][0]) + 1
    for line in lines[start:]:
        rows.append([float(x) for x in line.split()])
    table = np.array(rows)
    forces = np.empty((table.shape[0], 3))
    forces[table[:, 0].astype(int) - 1] = table[:, 1:4]
    return energy, forces


def loop_seconds(log_text):
    """Seconds and steps of the last run in a log: its 'Loop time' line."""
    lines = [line for line in log_text.splitlines() if line.startswith("Loop time of ")]
    if not lines:
        raise ValueError("no 'Loop time' line in the LAMMPS log")
    words = lines[-1].split()
    # Loop time of 1.234 on 8 procs for 1000 steps with 32768 atoms
    return float(words[3]), int(words[8])
