"""A configuration of one's own: beads in a periodic box, their bonds.

`Configuration` is what the readers give and the writers take, whatever
the file: positions wrapped into the box [0, l) along each axis with
integer image flags (unwrapped = position + image * l), velocities when
the file has them, the bonds as pairs of 0-based atom numbers, the box
edge and the bead types.  `read_configuration` reads a GSD frame or a
LAMMPS data file into one.

What the force field can run is checked here, once for every reader:

- one cubic (square in 2D) periodic box, nothing else;
- one kind of bead: the beads may carry several type names, but every
  type must have mass 1 (and charge 0): names that differ are then only
  labels of the one bead of the model (say, chain ends coloured apart),
  and they are reported;
- bonds between atoms that exist, no bead bonded to itself, no bond
  listed twice, and nothing but bonds (angles, dihedrals and impropers
  are refused: the force field has none of them).

Positions are taken over in this order, per coordinate: w = x - lo (the
box's lower corner), k = floor(w / l), w = w - k * l, image = image + k.
A position already inside the box keeps its bits.
"""

import math
import os
from dataclasses import dataclass, field
from typing import Optional

import numpy as np


class ConfigurationError(ValueError):
    """A file that does not hold a configuration the melt can start from.
    Its text is one line naming the file and the fault."""


@dataclass
class Configuration:
    pos: np.ndarray                  # (natom, dim) float64, wrapped into [0, l)
    image: np.ndarray                # (natom, dim) int64 image flags
    bonds: np.ndarray                # (nbond, 2) int64, 0-based atom numbers
    l: float                         # box edge
    vel: Optional[np.ndarray] = None  # (natom, dim) float64, when the file has them
    types: list = field(default_factory=lambda: ["A"])
    typeid: Optional[np.ndarray] = None   # (natom,) index into types
    step: int = 0
    source: str = ""
    frame: Optional[int] = None      # the index of the GSD frame read

    def __post_init__(self):
        natom = self.pos.shape[0]
        if self.typeid is None:
            self.typeid = np.zeros(natom, dtype=np.int64)

    @property
    def natom(self):
        return self.pos.shape[0]

    @property
    def dim(self):
        return self.pos.shape[1]

    @property
    def density(self):
        return self.natom / self.l ** self.dim

    def unwrapped(self):
        """Positions with the image flags applied: position + image * l."""
        return self.pos + self.image * self.l

    def type_counts(self):
        counts = np.bincount(self.typeid, minlength=len(self.types))
        return {name: int(count) for name, count in zip(self.types, counts) if count}

    def describe_types(self):
        counts = self.type_counts()
        if len(counts) == 1:
            return "one bead type (%s)" % next(iter(counts))
        return "bead types %s, all of mass 1: taken as the one bead of the model" % (
            ", ".join("%s (%d)" % item for item in counts.items()))


def wrap_positions(x, lo, l, image=None):
    """Positions x (natom, dim) of a box from lo to lo + l as positions in
    [0, l) and image flags, in the order the module's docstring gives."""
    w = np.asarray(x, dtype=np.float64) - lo
    k = np.floor(w / l)
    w = w - k * l
    # A coordinate a hair below 0 can round to exactly l.
    high = w >= l
    w[high] = 0.0
    k[high] += 1.0
    flags = np.zeros(w.shape, dtype=np.int64) if image is None \
        else np.asarray(image, dtype=np.int64).copy()
    if not np.all(np.abs(k) < 2 ** 53):
        raise ValueError("positions too far outside the box")
    flags += k.astype(np.int64)
    return w, flags


def check_configuration(config, where):
    """Refuse (ConfigurationError) what the force field cannot run."""
    natom, dim = config.pos.shape
    if natom < 2:
        raise ConfigurationError("%s: the melt needs at least two beads, the file "
                                 "has %d" % (where, natom))
    if natom > 2 ** 31 - 1:
        raise ConfigurationError("%s: too many beads for 32-bit atom numbers" % where)
    if not (math.isfinite(config.l) and config.l > 0):
        raise ConfigurationError("%s: the box edge %r is not positive and finite"
                                 % (where, config.l))
    for name in ("pos", "vel"):
        array = getattr(config, name)
        if array is not None and not np.all(np.isfinite(array)):
            bad = int(np.nonzero(~np.all(np.isfinite(array), axis=1))[0][0])
            raise ConfigurationError("%s: atom %d has a %s that is not finite"
                                     % (where, bad + 1, "position" if name == "pos"
                                        else "velocity"))
    bonds = config.bonds
    if bonds.size:
        if bonds.min() < 0 or bonds.max() >= natom:
            k = int(np.nonzero((bonds.min(axis=1) < 0) | (bonds.max(axis=1) >= natom))[0][0])
            raise ConfigurationError("%s: bond %d joins atoms that do not exist" % (where, k + 1))
        same = np.nonzero(bonds[:, 0] == bonds[:, 1])[0]
        if same.size:
            raise ConfigurationError("%s: bond %d joins atom %d to itself"
                                     % (where, same[0] + 1, bonds[same[0], 0] + 1))
        key = np.sort(bonds, axis=1)
        key = key[:, 0] * natom + key[:, 1]
        unique, first, counts = np.unique(key, return_index=True, return_counts=True)
        if np.any(counts > 1):
            twice = unique[counts > 1][0]
            raise ConfigurationError("%s: the bond of atoms %d and %d is listed twice"
                                     % (where, twice // natom + 1, twice % natom + 1))
    return config


def check_one_bead(masses, charges, types, where):
    """Every type in use must be the model's bead: mass 1, charge 0."""
    for name, mass in masses.items():
        if mass != 1.0:
            raise ConfigurationError(
                "%s: bead type %s has mass %g: the force field has one bead, of mass 1"
                % (where, name, mass))
    if charges is not None and np.any(charges != 0.0):
        raise ConfigurationError("%s: beads carry charges: the force field has none"
                                 % where)


def sniff_format(path):
    """'gsd' or 'lammps-data', from the file's first bytes.  What is not a
    regular file (a FIFO would hang the open, a device never end) is
    refused before it is opened."""
    from .durable import SpecialFile, require_regular
    try:
        require_regular(path)
    except SpecialFile as error:
        raise ConfigurationError(str(error))
    try:
        with open(path, "rb") as file:
            head = file.read(8)
    except FileNotFoundError:
        raise ConfigurationError("%s: no such file" % path)
    except IsADirectoryError:
        raise ConfigurationError("%s: is a folder, not a configuration file" % path)
    except OSError as error:
        raise ConfigurationError("%s: cannot read: %s" % (path, error.strerror or error))
    # GSD files begin with the magic number 0x65DF65DF65DF65DF.
    if head == bytes.fromhex("df65df65df65df65"):
        return "gsd"
    return "lammps-data"


def read_configuration(path, frame=None):
    """The configuration in the GSD file or LAMMPS data file at path
    (frame: a GSD frame, counted from the end when negative; the last by
    default).  ConfigurationError for anything it cannot use."""
    path = os.fspath(path)
    kind = sniff_format(path)
    if kind == "gsd":
        from .gsd_frame import read_gsd_frame
        return read_gsd_frame(path, frame)
    if frame is not None:
        raise ConfigurationError("%s: a LAMMPS data file holds one configuration: "
                                 "--frame applies to GSD files only" % path)
    from .lammps_data import read_lammps_data
    return read_lammps_data(path)
