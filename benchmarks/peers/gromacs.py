"""GROMACS inputs of the model: coordinates (.g96), topology and run files.

Units nm, kJ/mol, amu, ps (see model.py).  The model in GROMACS terms:

    one bead type         c6 = 4 eps sigma^6, c12 = 4 eps sigma^12 (comb-rule 1)
    harmonic bonds        [ bonds ] function type 6 (harmonic, no exclusions)
    bonded pairs keep LJ  nrexcl 0, no [ pairs ]
    LJ, shifted at rc     vdw-modifier Potential-shift, rvdw rc, no DispCorr
    Langevin              integrator sd, tau-t = 1/friction, ref-t T/k_B
    lists                 cutoff-scheme Verlet; either GROMACS's own choice
                          (buffer from verlet-buffer-tolerance, its nstlist
                          and dynamic pruning) or ours fixed:
                          verlet-buffer-tolerance -1, rlist rc + skin

The .g96 format holds positions to 1e-9 (15.9f): the forces are compared
on the coordinates as GROMACS reads them back (read_g96).
"""

import os

import numpy as np

from .model import Model

COORDINATES = "melt.g96"
TOPOLOGY = "melt.top"

# GROMACS's default list update interval; with our fixed buffer of 0.3 an
# atom moves about 0.05 in 10 steps at T = 1 (rms), so the list stays valid
# as the driver's does (it rebuilds when one atom has moved skin/2).
EXACT_NSTLIST = 10


def environment(**extra):
    """The environment of a gmx call: no numbered backups, which GROMACS
    stops making (and refuses to run) after 99 in one folder."""
    return dict(os.environ, GMX_MAXBACKUP="-1", **extra)


def write_g96(path, state):
    pos = state.whole_chains()
    with open(path, "w") as out:
        out.write("TITLE\nbead-spring melt, %d chains of %d beads\nEND\n"
                  % (state.nchains, state.length))
        out.write("POSITION\n")
        for i in range(state.natom):
            out.write("%5d %-5s %-5s%7d%15.9f%15.9f%15.9f\n" % (
                (i // state.length + 1) % 100000, "CHN", "B", (i + 1) % 10000000,
                pos[i, 0], pos[i, 1], pos[i, 2]))
        out.write("END\nVELOCITY\n")
        for i in range(state.natom):
            out.write("%5d %-5s %-5s%7d%15.9f%15.9f%15.9f\n" % (
                (i // state.length + 1) % 100000, "CHN", "B", (i + 1) % 10000000,
                state.vel[i, 0], state.vel[i, 1], state.vel[i, 2]))
        out.write("END\nBOX\n%15.9f%15.9f%15.9f\nEND\n" % (state.l, state.l, state.l))


def read_g96(path):
    """(positions, velocities, box edge) of a .g96 file."""
    blocks = {}
    name = None
    with open(path) as source:
        for line in source:
            text = line.rstrip("\n")
            if name is None:
                name = text.strip()
                blocks[name] = []
            elif text.strip() == "END":
                name = None
            else:
                blocks[name].append(text)

    def numbers(lines):
        return np.array([[float(line[24 + 15 * k: 39 + 15 * k]) for k in range(3)]
                         for line in lines])
    box = float(blocks["BOX"][0].split()[0])
    return numbers(blocks["POSITION"]), numbers(blocks["VELOCITY"]), box


def write_topology(path, state, model):
    c6 = 4.0 * model.epsilon * model.sigma ** 6
    c12 = 4.0 * model.epsilon * model.sigma ** 12
    lines = [
        "[ defaults ]", "; nbfunc comb-rule gen-pairs fudgeLJ fudgeQQ", "1 1 no 1.0 1.0", "",
        "[ atomtypes ]", "; name at.num mass charge ptype c6 c12",
        "B 0 1.0 0.0 A %.17g %.17g" % (c6, c12), "",
        "[ moleculetype ]", "; name nrexcl", "CHN 0", "",
        "[ atoms ]", "; nr type resnr residue atom cgnr charge mass",
    ]
    lines += ["%d B 1 CHN B %d 0.0 1.0" % (i + 1, i + 1) for i in range(state.length)]
    lines += ["", "[ bonds ]", "; ai aj funct b0 kb"]
    lines += ["%d %d 6 %.17g %.17g" % (i + 1, i + 2, model.bond_r0, model.bond_k)
              for i in range(state.length - 1)]
    lines += ["", "[ system ]", "bead-spring melt", "", "[ molecules ]",
              "CHN %d" % state.nchains, ""]
    # The topology describes every chain alike: check that the melt is so.
    lower = np.arange(state.natom)
    expected = np.where(lower % state.length == state.length - 1, -1, lower + 1)
    if not np.array_equal(state.bondpairs, expected):
        raise ValueError("the melt's bonds are not linear chains in atom order")
    with open(path, "w") as out:
        out.write("\n".join(lines))


def mdp_text(model, ensemble, steps, lists="own", forces_only=False):
    """Run parameters; lists 'own' lets GROMACS choose its buffer, nstlist and
    pruning, 'exact' fixes the list to rc + skin, rebuilt every EXACT_NSTLIST."""
    options = {
        "integrator": "sd" if ensemble == "langevin" else "md",
        "dt": model.dt,
        "nsteps": steps,
        "ld-seed": model.seed,
        # The thermostat exchanges momentum with the bath: no centre-of-mass
        # removal, as in the driver.  At constant energy grompp insists on
        # it; the melt's total momentum is zero, so it removes nothing.
        "comm-mode": "None" if ensemble == "langevin" else "Linear",
        "cutoff-scheme": "Verlet",
        "pbc": "xyz",
        "coulombtype": "Cut-off",
        "rcoulomb": model.rc,
        "vdwtype": "Cut-off",
        "vdw-modifier": "Potential-shift",
        "rvdw": model.rc,
        "DispCorr": "no",
        "constraints": "none",
        "continuation": "yes",
        "gen-vel": "no",
        "nstcalcenergy": model.thermo_every,
        "nstenergy": model.thermo_every,
        "nstlog": model.thermo_every,
        "nstxout": 0, "nstvout": 0, "nstfout": 0, "nstxout-compressed": 0,
    }
    if ensemble == "langevin":
        options.update({"tc-grps": "System", "tau-t": 1.0 / model.friction,
                        "ref-t": model.kelvin})
    else:
        options.update({"tcoupl": "no"})
    if lists == "exact":
        options.update({"verlet-buffer-tolerance": -1, "rlist": model.rc + model.skin,
                        "nstlist": EXACT_NSTLIST})
    if forces_only:
        options.update({"nsteps": 0, "nstfout": 1, "nstcalcenergy": 1, "nstenergy": 1,
                        "nstlog": 1, "integrator": "md"})
        options.pop("tc-grps", None)
        options.pop("tau-t", None)
        options.pop("ref-t", None)
        options["tcoupl"] = "no"
    return "".join("%-24s = %s\n" % (key, _mdp_value(value)) for key, value in options.items())


def _mdp_value(value):
    return "%.17g" % value if isinstance(value, float) else str(value)


def write_inputs(folder, state, model):
    os.makedirs(folder, exist_ok=True)
    write_g96(os.path.join(folder, COORDINATES), state)
    write_topology(os.path.join(folder, TOPOLOGY), state, model)


def read_trr_forces(path):
    """The forces of the first frame of a .trr file (XDR, big-endian): the
    header's sizes say which arrays follow and in which precision."""
    data = open(path, "rb").read()
    ints = np.frombuffer(data, dtype=">i4", count=3)
    if ints[0] != 1993:
        raise ValueError("%s is not a GROMACS trajectory" % path)
    offset = 12 + (int(ints[2]) + 3) // 4 * 4
    sizes = np.frombuffer(data, dtype=">i4", count=13, offset=offset)
    (ir, e, box, vir, pres, top, sym, x, v, f, natoms, _step, _nre) = (int(n) for n in sizes)
    if f == 0:
        raise ValueError("%s holds no forces" % path)
    real = f // (3 * natoms)
    offset += 13 * 4 + 2 * real + ir + e + box + vir + pres + top + sym + x + v
    forces = np.frombuffer(data, dtype=">f%d" % real, count=3 * natoms, offset=offset)
    return forces.reshape(natoms, 3).astype(np.float64)


def read_xvg_last(path):
    """The last row's second column of an .xvg file."""
    rows = [line.split() for line in open(path)
            if line.strip() and not line.startswith(("#", "@"))]
    return float(rows[-1][1])


def log_steps_per_second(log_text, dt):
    """Steps per second from md.log's Performance line (counters reset half
    way with -resethway, so start-up and load-balancing are excluded)."""
    for line in log_text.splitlines():
        if line.startswith("Performance:"):
            ns_per_day = float(line.split()[1])
            # ns/day with dt in ps: steps per day = ns/day * 1000 / dt
            return ns_per_day * 1000.0 / dt / 86400.0
    raise ValueError("no Performance line in md.log")

