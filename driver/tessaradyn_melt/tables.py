"""The Lennard-Jones pair table as a Verlet list.

The kernel reads row i of `ljpairs` up to its first -1 and skips listed
pairs beyond the cutoff, so the table only has to be a superset of the pairs
inside the cutoff.  Listing every pair within rc + skin lets the same table
serve until some atom has moved more than skin/2: no pair that was farther
apart than rc + skin can have come inside rc before that.

Each pair is listed once, in the row of its lower atom number, and every row
is sorted ascending.  The kernel adds pair terms in row order, so a list
built with any skin gives the same bits as the exact in-cutoff list.

The table comes from a cell-grid builder in C++ (`_neighbours`).  A pair is
listed when its squared periodic distance, taken between the coordinates
wrapped into [0, l) with per axis d - l beyond l/2 and d + l below -l/2 and
summed axis after axis, is <= cutoff**2: a pair at exactly the cutoff is
listed.  That is the test of SciPy's periodic cKDTree, which built the
table before and still serves as the reference (`build_ljpairs_tree`).
The tree alone also lists whole groups of pairs on a bound of their
bounding boxes, which can round the other way for a pair within an ulp or
so of the cutoff; such a pair lies beyond rc < rc + skin, where the kernel
skips it, so it never changes a result.
"""

import numpy as np

try:
    from . import _neighbours
except ImportError:  # sources without the compiled builder: the tree builds
    _neighbours = None


def wrap_into_box(pos, l):
    """A copy of pos with every coordinate in [0, l).

    numpy.mod can round a tiny negative coordinate up to exactly l, which
    the periodic tree refuses; such a coordinate is the same point as 0.
    """
    wrapped = np.mod(pos, l)
    wrapped[wrapped >= l] = 0.0
    return wrapped


def pairs_within(pos, l, cutoff):
    """All pairs (i, j), i < j, whose minimum-image distance is <= cutoff
    (SciPy's periodic cKDTree)."""
    from scipy.spatial import cKDTree

    tree = cKDTree(wrap_into_box(pos, l), boxsize=l)
    pairs = tree.query_pairs(cutoff, output_type="ndarray")
    return pairs.reshape(-1, 2)


def drop_bonded(pairs, bondpairs):
    """Remove the pairs that bondpairs lists as bonds, under either atom."""
    lower, upper = pairs[:, 0], pairs[:, 1]
    bonded = (bondpairs[lower] == upper) | (bondpairs[upper] == lower)
    return pairs[~bonded]


def pair_table(pairs, natom):
    """Pack pairs (i < j) into an int32 Fortran-ordered (natom, width) table.

    Row i holds the partners j > i in ascending order followed by -1; the
    width is the longest row plus one, so every row ends with a -1.
    """
    # One int64 key per pair sorts by row, then by partner, in one pass.
    key = pairs[:, 0].astype(np.int64) * natom + pairs[:, 1]
    key.sort()
    lower = key // natom
    upper = key - lower * natom

    counts = np.bincount(lower, minlength=natom)
    width = int(counts.max(initial=0)) + 1
    row_starts = np.cumsum(counts) - counts
    column = np.arange(lower.size) - row_starts[lower]

    ljpairs = np.full((natom, width), -1, dtype=np.int32, order="F")
    ljpairs[lower, column] = upper
    return ljpairs


def build_ljpairs_tree(pos, l, cutoff, bondpairs=None):
    """The table of build_ljpairs through SciPy's cKDTree and NumPy: the
    reference that the cell-grid builder reproduces."""
    pairs = pairs_within(pos, l, cutoff)
    if bondpairs is not None:
        pairs = drop_bonded(pairs, bondpairs)
    return pair_table(pairs, pos.shape[0])


def build_ljpairs(pos, l, cutoff, bondpairs=None):
    """Verlet-list table of all pairs within cutoff; bonded pairs dropped
    when bondpairs is given.

    Raises ValueError for positions that are not finite, a box edge that is
    not positive and finite, and a cutoff that is negative or NaN.
    """
    pos = np.asfortranarray(pos, dtype=np.float64)
    if _neighbours is None or pos.ndim != 2 or not 1 <= pos.shape[1] <= 3:
        return build_ljpairs_tree(pos, l, cutoff, bondpairs)
    return _neighbours.ljpairs(*_builder_arguments(pos, l, cutoff, bondpairs))


def _builder_arguments(pos, l, cutoff, bondpairs):
    """The arguments of the compiled builder in the types it takes."""
    if bondpairs is not None:
        bondpairs = np.asarray(bondpairs)
        if bondpairs.dtype != np.int32:
            # Entries outside the atom numbers can never name a partner.
            bondpairs = np.clip(bondpairs, -1, pos.shape[0]).astype(np.int32)
        bondpairs = np.ascontiguousarray(bondpairs)
    return np.asfortranarray(pos, dtype=np.float64), float(l), float(cutoff), bondpairs


class VerletList:
    """An `ljpairs` table kept valid for the cutoff rc while atoms move.

    `update(pos)` rebuilds the table at pos when any atom has moved more
    than skin/2 since the last build; with skin 0 that is every time an
    atom has moved at all, which gives the exact in-cutoff list.
    """

    def __init__(self, l, rc, skin, bondpairs=None, exclude_bonded=False):
        self.l = float(l)
        self.rc = float(rc)
        self.skin = float(skin)
        self.excluded = bondpairs if exclude_bonded else None
        self.ljpairs = None
        self.reference = None
        self.builds = 0
        self._max_move2 = (0.5 * self.skin) ** 2
        self._delta = None

    def build(self, pos):
        self.ljpairs = build_ljpairs(pos, self.l, self.rc + self.skin, self.excluded)
        self.reference = np.array(pos, dtype=np.float64, order="F")
        self._delta = np.empty_like(self.reference)
        self.builds += 1

    def needs_rebuild(self, pos):
        if self.ljpairs is None:
            return True
        delta = np.subtract(pos, self.reference, out=self._delta)
        np.multiply(delta, delta, out=delta)
        return bool(delta.sum(axis=1).max() > self._max_move2)

    def update(self, pos):
        """Make the table valid at pos; returns True when it was rebuilt."""
        if self.needs_rebuild(pos):
            self.build(pos)
            return True
        return False
