"""Initial state of a polymer melt: chains laid on a lattice, thermal velocities.

The beads of every chain sit on consecutive sites of a serpentine
(boustrophedon) path through a simple-cubic (or square) lattice that fills
the periodic box.  Consecutive path sites are lattice neighbours, so every
bond starts at the lattice spacing, which is chosen as close to the bond
rest length 1 as the density allows.  When the lattice has more sites than
there are beads, the spare sites are spread evenly as gaps between chains,
so the melt starts without large voids.
"""

import math
from dataclasses import dataclass

import numpy as np

# Lattice spacings outside this window start bonds (stiffness 3000, rest
# length 1) or non-bonded neighbours so far from comfort that the first steps
# heat the melt violently.
MIN_SPACING = 0.92
MAX_SPACING = 1.08

# Path positions are computed in int64; keep the site count well inside it.
MAX_SITES = 2 ** 62


class LayoutError(ValueError):
    """The requested melt cannot be built: its parameters are impossible."""


@dataclass
class Melt:
    pos: np.ndarray          # (natom, dim) float64, Fortran order
    vel: np.ndarray          # (natom, dim) float64, Fortran order
    bondpairs: np.ndarray    # (natom,) int32
    l: float                 # box edge
    spacing: float           # initial bond length: the lattice spacing, or the
                             # mean bond length of a prepared melt
    nchains: int
    length: int
    preparation_seconds: dict = None   # seconds per stage of a prepared melt

    @property
    def natom(self):
        return self.pos.shape[0]

    @property
    def dim(self):
        return self.pos.shape[1]


def box_edge(natom, density, dim):
    """Edge of the cubic box that holds natom beads at the given density."""
    return (natom / density) ** (1.0 / dim)


def lattice_sites_per_edge(natom, l, dim):
    """Sites per lattice edge whose spacing l/n lies closest to 1.

    The lattice must hold at least natom sites and have a spacing inside
    [MIN_SPACING, MAX_SPACING]; raises LayoutError when none does.
    """
    fewest = max(1, math.ceil(natom ** (1.0 / dim) - 1e-9))
    while fewest ** dim < natom:
        fewest += 1
    most = math.floor(l / MIN_SPACING)
    if fewest > most:
        raise LayoutError(
            "density too high for the lattice layout: %d beads need at least "
            "%d**%d lattice sites, which in a box of edge %.4g lie %.4g apart, "
            "closer than %.2f (lower the density or change the number of beads)"
            % (natom, fewest, dim, l, l / fewest, MIN_SPACING))
    lowest = max(fewest, math.ceil(l / MAX_SPACING))
    if lowest > most:
        raise LayoutError(
            "box edge %.4g admits no lattice with a spacing between %.2f and "
            "%.2f: change the density or the number of beads slightly"
            % (l, MIN_SPACING, MAX_SPACING))
    candidates = {min(max(c, lowest), most) for c in (math.floor(l), math.ceil(l))}
    n = min(candidates, key=lambda c: (abs(l / c - 1.0), c))
    if n ** dim > MAX_SITES:
        raise LayoutError(
            "density too low for the lattice layout: a box of edge %.4g "
            "needs %d**%d lattice sites" % (l, n, dim))
    return n


def serpentine_sites(path_index, n, dim):
    """Lattice coordinates (integers) of positions along the serpentine path.

    Axis 0 runs fastest.  The digit of axis k is mirrored whenever the number
    formed by the higher digits is odd, which makes consecutive path
    positions lattice neighbours across every row and layer turn.
    """
    path_index = np.asarray(path_index, dtype=np.int64)
    sites = np.empty((path_index.size, dim), dtype=np.int64)
    for axis in range(dim):
        digit = (path_index // n ** axis) % n
        mirrored = (path_index // n ** (axis + 1)) % 2 == 1
        sites[:, axis] = np.where(mirrored, n - 1 - digit, digit)
    return sites


def chain_path_indices(nchains, length, nsites):
    """Path positions of all beads, chain after chain, spare sites as gaps."""
    starts = (np.arange(nchains, dtype=np.int64) * nsites) // nchains
    return (starts[:, None] + np.arange(length, dtype=np.int64)).ravel()


def chain_bonds(nchains, length):
    """Bond table of linear chains: each bead lists the next, chain ends -1."""
    natom = nchains * length
    bondpairs = np.arange(1, natom + 1, dtype=np.int32)
    bondpairs[length - 1::length] = -1
    return bondpairs


def thermal_velocities(natom, dim, temperature, rng):
    """Maxwell-Boltzmann velocities of unit masses, zero total momentum,
    rescaled to exactly the requested temperature."""
    vel = rng.normal(0.0, math.sqrt(temperature), size=(natom, dim))
    vel -= vel.mean(axis=0)
    current = temperature_of(0.5 * float(np.sum(vel * vel)), natom, dim)
    if current > 0.0:
        vel *= math.sqrt(temperature / current)
    return np.asfortranarray(vel)


def degrees_of_freedom(natom, dim):
    """Degrees of freedom left once the total momentum is fixed at zero."""
    return dim * (natom - 1)


def temperature_of(kenergy, natom, dim):
    return 2.0 * kenergy / degrees_of_freedom(natom, dim)


def build_melt(nchains, length, density, dim=3, temperature=1.0, seed=None):
    """Lay out nchains linear chains of length beads at the given density."""
    if nchains < 1 or length < 1:
        raise LayoutError("need at least one chain of at least one bead")
    natom = nchains * length
    if natom < 2:
        raise LayoutError("need at least two beads")
    if natom >= 2 ** 31:
        raise LayoutError("too many beads for 32-bit atom numbers: %d" % natom)
    if not (density > 0.0 and math.isfinite(density)):
        raise LayoutError("density must be positive and finite")
    if not (temperature >= 0.0 and math.isfinite(temperature)):
        raise LayoutError("temperature must be zero or positive and finite")

    l = box_edge(natom, density, dim)
    n = lattice_sites_per_edge(natom, l, dim)
    spacing = l / n
    sites = serpentine_sites(chain_path_indices(nchains, length, n ** dim), n, dim)
    pos = np.asfortranarray(sites * spacing, dtype=np.float64)

    rng = np.random.default_rng(seed)
    vel = thermal_velocities(natom, dim, temperature, rng)
    return Melt(pos=pos, vel=vel, bondpairs=chain_bonds(nchains, length),
                l=l, spacing=spacing, nchains=nchains, length=length)
