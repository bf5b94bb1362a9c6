"""LAMMPS data files in and out.

Read: the header counts, the box (xlo xhi, ylo yhi, zlo zhi, tilts only
when all zero), the Masses, Atoms, Velocities and Bonds sections; atom
styles bond, molecular (both `id mol type x y z`) and full (`id mol type q
x y z`), each with optional image flags `ix iy iz`.  The style is the one
the `Atoms # style` comment names; without one, 6 or 9 columns are style
bond, 7 or 10 style full.  Atoms are numbered in the order of their ids;
molecule ids are not used (molecules are found from the bonds).
Coefficient sections are skipped (the force field is fixed); angles,
dihedrals and impropers are refused.

Written: a data file of style bond that LAMMPS reads, its positions in
[0, l) with their image flags, every float as repr() so that it reads
back to the same double, and, in comments, the input lines that give
LAMMPS this model's force field.
"""

import math
import os

import numpy as np

from .configuration import (Configuration, ConfigurationError, check_configuration,
                            check_one_bead, wrap_positions)

# Columns before the coordinates, and whether a charge is among them.
STYLES = {"bond": (3, False), "molecular": (3, False), "full": (4, True)}
HEADER_COUNTS = ("atoms", "bonds", "angles", "dihedrals", "impropers",
                 "atom types", "bond types", "angle types", "dihedral types",
                 "improper types")
SECTIONS = ("Atoms", "Velocities", "Masses", "Bonds", "Angles", "Dihedrals",
            "Impropers", "Pair Coeffs", "PairIJ Coeffs", "Bond Coeffs",
            "Angle Coeffs", "Dihedral Coeffs", "Improper Coeffs",
            "BondBond Coeffs", "BondAngle Coeffs", "MiddleBondTorsion Coeffs",
            "EndBondTorsion Coeffs", "AngleTorsion Coeffs", "AngleAngleTorsion Coeffs",
            "BondBond13 Coeffs", "AngleAngle Coeffs", "Ellipsoids", "Lines",
            "Triangles", "Bodies")


class _Lines:
    def __init__(self, path, text):
        self.path = path
        self.lines = text.splitlines()
        self.at = 1                      # the first line is the title

    def error(self, number, message):
        return ConfigurationError("%s, line %d: %s" % (self.path, number, message))


def _strip(line):
    return line.split("#", 1)[0].strip()


def read_lammps_data(path):
    path = os.fspath(path)
    try:
        with open(path, "rb") as file:
            data = file.read()
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise ConfigurationError("%s: not a LAMMPS data file (not text)" % path)
    except FileNotFoundError:
        raise ConfigurationError("%s: no such file" % path)
    except OSError as error:
        raise ConfigurationError("%s: cannot read: %s" % (path, error.strerror or error))
    lines = text.splitlines()
    if not lines:
        raise ConfigurationError("%s: empty file" % path)

    counts, box, tilt = {}, {}, None
    number = 1
    # Header: counts and box lines up to the first section keyword.
    while number < len(lines):
        raw = lines[number]
        line = _strip(raw)
        if line in SECTIONS or raw.split("#", 1)[0].strip() in SECTIONS:
            break
        number += 1
        if not line:
            continue
        words = line.split()
        matched = False
        for name in HEADER_COUNTS:
            if " ".join(words[1:]) == name:
                counts[name] = _header_int(words[0], path, number, name)
                matched = True
        for axis in "xyz":
            if words[2:] == ["%slo" % axis, "%shi" % axis]:
                box[axis] = (_header_float(words[0], path, number),
                             _header_float(words[1], path, number))
                matched = True
        if words[3:] == ["xy", "xz", "yz"]:
            tilt = [_header_float(w, path, number) for w in words[:3]]
            matched = True
        if not matched:
            if words[0] in [s.split()[0] for s in SECTIONS]:
                raise ConfigurationError("%s, line %d: unknown section %r"
                                         % (path, number, line))
            raise ConfigurationError("%s, line %d: not a LAMMPS data header line: %r"
                                     % (path, number, line))
    if "atoms" not in counts:
        raise ConfigurationError("%s: not a LAMMPS data file (no 'atoms' count in "
                                 "the header)" % path)
    for kind in ("angles", "dihedrals", "impropers"):
        if counts.get(kind, 0) > 0:
            raise ConfigurationError("%s: the file has %d %s: the force field has "
                                     "bonds only" % (path, counts[kind], kind))
    missing = [axis for axis in "xyz" if axis not in box]
    if missing:
        raise ConfigurationError("%s: the header gives no %s extent of the box"
                                 % (path, "/".join(missing)))
    edges = [box[axis][1] - box[axis][0] for axis in "xyz"]
    l = edges[0]
    if not all(math.isfinite(e) for e in edges) or not l > 0 or edges[1] != l \
            or edges[2] != l or (tilt is not None and any(t != 0 for t in tilt)):
        raise ConfigurationError(
            "%s: the box (edges %s%s) is not cubic: only one periodic box of equal "
            "edges and no tilt is supported" % (
                path, ", ".join("%.10g" % e for e in edges),
                "" if tilt is None else ", tilts %s" % ", ".join("%g" % t for t in tilt)))
    natom = counts["atoms"]
    nbond = counts.get("bonds", 0)

    # Sections: a keyword line, a blank line, then exactly `count` rows.
    sections = {}
    while number < len(lines):
        raw = lines[number]
        keyword = raw.split("#", 1)[0].strip()
        number += 1
        if not keyword:
            continue
        if keyword not in SECTIONS:
            raise ConfigurationError("%s, line %d: unknown section %r" % (
                path, number, keyword))
        if keyword in sections:
            raise ConfigurationError("%s, line %d: a second %s section" % (
                path, number, keyword))
        hint = raw.split("#", 1)[1].strip() if "#" in raw else ""
        expected = _rows_of(keyword, counts)
        rows = []
        while number < len(lines) and len(rows) < expected:
            line = _strip(lines[number])
            number += 1
            if line:
                if line in SECTIONS:
                    break
                rows.append((number, line.split()))
        if len(rows) < expected:
            raise ConfigurationError("%s: the %s section ends after %d of %d rows "
                                     "(a truncated file?)" % (path, keyword, len(rows),
                                                              expected))
        sections[keyword] = (hint, rows)

    if "Atoms" not in sections:
        raise ConfigurationError("%s: no Atoms section" % path)
    if nbond and "Bonds" not in sections:
        raise ConfigurationError("%s: the header counts %d bonds but there is no Bonds "
                                 "section" % (path, nbond))
    ids, typeid, pos, image, charge = _atoms(path, sections["Atoms"], natom)
    order = np.argsort(ids, kind="stable")
    ids, typeid, pos, image = ids[order], typeid[order], pos[order], image[order]
    if np.any(np.diff(ids) == 0):
        raise ConfigurationError("%s: atom id %d appears twice" % (
            path, ids[np.nonzero(np.diff(ids) == 0)[0][0]]))
    index_of = {int(atom): k for k, atom in enumerate(ids)}

    vel = None
    if "Velocities" in sections:
        vel = np.zeros((natom, 3))
        seen = np.zeros(natom, dtype=bool)
        for line_number, words in sections["Velocities"][1]:
            if len(words) != 4:
                raise ConfigurationError("%s, line %d: a Velocities row is id vx vy vz"
                                         % (path, line_number))
            k = _atom(index_of, words[0], path, line_number)
            vel[k] = [_float(w, path, line_number) for w in words[1:]]
            seen[k] = True
        if not seen.all():
            raise ConfigurationError("%s: atom %d has no velocity" % (
                path, ids[np.nonzero(~seen)[0][0]]))

    bonds = np.zeros((nbond, 2), dtype=np.int64)
    if nbond:
        for row, (line_number, words) in enumerate(sections["Bonds"][1]):
            if len(words) != 4:
                raise ConfigurationError("%s, line %d: a Bonds row is id type atom1 atom2"
                                         % (path, line_number))
            try:
                bonds[row] = [index_of[int(words[2])], index_of[int(words[3])]]
            except (KeyError, ValueError):
                raise ConfigurationError("%s, line %d: bond %s joins atoms that do not "
                                         "exist" % (path, line_number, words[0]))

    ntypes = counts.get("atom types", int(typeid.max()) if natom else 1)
    if natom and (typeid.min() < 1 or typeid.max() > ntypes):
        raise ConfigurationError("%s: atom types must lie between 1 and %d"
                                 % (path, ntypes))
    masses = {}
    if "Masses" in sections:
        for line_number, words in sections["Masses"][1]:
            if len(words) != 2:
                raise ConfigurationError("%s, line %d: a Masses row is type mass"
                                         % (path, line_number))
            masses[words[0]] = _float(words[1], path, line_number)
    used = sorted(set(typeid.tolist()))
    check_one_bead({str(t): masses.get(str(t), 1.0) for t in used}, charge,
                   None, path)
    try:
        wrapped, flags = wrap_positions(pos, np.array([box[a][0] for a in "xyz"]), l,
                                        image)
    except ValueError as error:
        raise ConfigurationError("%s: %s" % (path, error))
    config = Configuration(pos=wrapped, image=flags, bonds=bonds, l=l, vel=vel,
                           types=[str(t) for t in range(1, ntypes + 1)],
                           typeid=typeid - 1, source=path)
    return check_configuration(config, path)


def _rows_of(keyword, counts):
    if keyword in ("Atoms", "Velocities"):
        return counts["atoms"]
    if keyword == "Bonds":
        return counts.get("bonds", 0)
    if keyword == "Masses" or keyword == "Pair Coeffs":
        return counts.get("atom types", 0)
    if keyword == "PairIJ Coeffs":
        n = counts.get("atom types", 0)
        return n * (n + 1) // 2
    if keyword == "Bond Coeffs":
        return counts.get("bond types", 0)
    for kind in ("Angle", "Dihedral", "Improper"):
        if keyword.startswith(kind):
            return counts.get(kind.lower() + " types", 0)
    return counts.get(keyword.split()[0].lower() + "s", 0)


def _atoms(path, section, natom):
    hint, rows = section
    style = hint.split()[0] if hint else None
    if style is not None and style not in STYLES:
        raise ConfigurationError("%s: atom style %r is not supported (bond, molecular "
                                 "or full)" % (path, style))
    ids = np.empty(natom, dtype=np.int64)
    typeid = np.empty(natom, dtype=np.int64)
    pos = np.empty((natom, 3))
    image = np.zeros((natom, 3), dtype=np.int64)
    charge = np.zeros(natom)
    for k, (line_number, words) in enumerate(rows):
        if style is None:
            style = {6: "bond", 9: "bond", 7: "full", 10: "full"}.get(len(words))
            if style is None:
                raise ConfigurationError(
                    "%s, line %d: cannot tell the atom style from %d columns (name it: "
                    "'Atoms # bond', '# molecular' or '# full')" % (path, line_number,
                                                                    len(words)))
        lead, charged = STYLES[style]
        if len(words) not in (lead + 3, lead + 6):
            raise ConfigurationError("%s, line %d: an Atoms row of style %s has %d or %d "
                                     "columns, not %d" % (path, line_number, style,
                                                          lead + 3, lead + 6, len(words)))
        ids[k] = _int(words[0], path, line_number)
        typeid[k] = _int(words[2], path, line_number)
        if charged:
            charge[k] = _float(words[3], path, line_number)
        pos[k] = [_float(w, path, line_number) for w in words[lead:lead + 3]]
        if len(words) == lead + 6:
            image[k] = [_int(w, path, line_number) for w in words[lead + 3:]]
    return ids, typeid, pos, image, charge


def _atom(index_of, word, path, line_number):
    try:
        return index_of[int(word)]
    except (KeyError, ValueError):
        raise ConfigurationError("%s, line %d: no atom with id %s" % (path, line_number, word))


def _int(word, path, line_number):
    try:
        return int(word)
    except ValueError:
        raise ConfigurationError("%s, line %d: %r is not an integer" % (path, line_number, word))


def _float(word, path, line_number):
    try:
        return float(word)
    except ValueError:
        raise ConfigurationError("%s, line %d: %r is not a number" % (path, line_number, word))


def _header_int(word, path, line_number, name):
    value = _int(word, path, line_number)
    if value < 0:
        raise ConfigurationError("%s, line %d: a negative number of %s" % (
            path, line_number, name))
    return value


def _header_float(word, path, line_number):
    return _float(word, path, line_number)


def force_field_comment(rc=2.5, exclude_bonded=False):
    """The LAMMPS input lines of this model's force field, as comments."""
    return [
        "# The model's force field in LAMMPS (LJ units, every mass 1):",
        "#   units lj",
        "#   atom_style bond",
        "#   bond_style harmonic",
        "#   bond_coeff * 1500.0 1.0          # K = k/2 = 1500, r0 = 1",
        "#   pair_style lj/cut %r" % float(rc),
        "#   pair_coeff * * 1.0 1.0",
        "#   pair_modify shift yes",
        "#   special_bonds lj %s 1.0 1.0       # %s" % (
            ("0.0", "bonded pairs without Lennard-Jones") if exclude_bonded
            else ("1.0", "bonded pairs keep their Lennard-Jones term")),
    ]


def write_lammps_data(path, config, title="written by tessaradyn-melt", rc=2.5,
                      exclude_bonded=False):
    """A LAMMPS data file (atom style bond) of a 3D configuration: positions
    in [0, l) with image flags, velocities when it has them, the bonds."""
    if config.dim != 3:
        raise ConfigurationError("LAMMPS data files are written for 3D configurations "
                                 "only (this one is %dD)" % config.dim)
    from .topology import molecules_of

    molecule = molecules_of(config.natom, config.bonds)[1] + 1
    out = ["LAMMPS data file %s" % title.replace("\n", " ")]
    out += force_field_comment(rc, exclude_bonded)
    out += ["", "%d atoms" % config.natom, "%d bonds" % len(config.bonds),
            "1 atom types", "1 bond types", ""]
    for axis in "xyz":
        out.append("0.0 %r %slo %shi" % (float(config.l), axis, axis))
    out += ["", "Masses", "", "1 1.0", "", "Atoms # bond", ""]
    for k in range(config.natom):
        x, y, z = (float(v) for v in config.pos[k])
        ix, iy, iz = (int(v) for v in config.image[k])
        out.append("%d %d 1 %r %r %r %d %d %d" % (k + 1, molecule[k], x, y, z, ix, iy, iz))
    if config.vel is not None:
        out += ["", "Velocities", ""]
        for k in range(config.natom):
            out.append("%d %r %r %r" % ((k + 1,) + tuple(float(v) for v in config.vel[k])))
    if len(config.bonds):
        out += ["", "Bonds", ""]
        for k, (a, b) in enumerate(config.bonds):
            out.append("%d 1 %d %d" % (k + 1, a + 1, b + 1))
    text = ("\n".join(out) + "\n").encode()
    from .durable import write_atomically
    write_atomically(os.fspath(path), lambda file: file.write(text))
