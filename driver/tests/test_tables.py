import numpy as np
import pytest

from tessaradyn_melt import Simulation, build_melt, tables
from tessaradyn_melt.melt import chain_bonds
from tessaradyn_melt.tables import (VerletList, build_ljpairs, build_ljpairs_tree,
                                    wrap_into_box)


def brute_force_pairs(pos, l, cutoff):
    """Pairs (i < j) within cutoff through the kernel's minimum image."""
    rij = pos[None, :, :] - pos[:, None, :]
    rij -= l * np.round(rij / l)
    near = np.triu(np.sum(rij * rij, axis=2) <= cutoff * cutoff, k=1)
    return set(zip(*(index.tolist() for index in np.nonzero(near))))


def listed_pairs(ljpairs):
    """Pairs that the kernel reads from a table: each row up to its first -1."""
    read = np.cumprod(ljpairs != -1, axis=1).astype(bool)
    rows, columns = np.nonzero(read)
    return set(zip(rows.tolist(), ljpairs[rows, columns].tolist()))


def table_pairs(ljpairs):
    """Pairs listed in a table, checking its layout on the way."""
    assert ljpairs.dtype == np.int32
    assert ljpairs.flags.f_contiguous
    assert np.all(ljpairs[:, -1] == -1), "every row must end with -1"
    listed = []
    for i, row in enumerate(ljpairs):
        end = int(np.argmax(row == -1))
        entries = row[:end]
        assert np.all(row[end:] == -1), "padding after the end marker"
        assert np.all(np.diff(entries) > 0), "row %d not strictly ascending" % i
        assert np.all(entries > i), "pair listed outside its lower atom's row"
        listed.extend((i, int(j)) for j in entries)
    assert len(listed) == len(set(listed))
    return set(listed)


def random_configuration(natom, dim, l, seed):
    rng = np.random.default_rng(seed)
    pos = rng.uniform(0.0, l, size=(natom, dim))
    # Unwrapped coordinates: the kernel never folds positions into the box.
    pos += l * rng.integers(-3, 4, size=(natom, dim))
    return np.asfortranarray(pos)


@pytest.mark.parametrize("dim, natom, l, cutoff", [
    (3, 120, 6.0, 2.8),
    (3, 60, 5.6, 2.8),        # cutoff exactly half the box edge
    (2, 150, 8.0, 2.5),
])
def test_table_lists_exactly_the_pairs_within_cutoff(dim, natom, l, cutoff):
    pos = random_configuration(natom, dim, l, seed=natom)
    ljpairs = build_ljpairs(pos, l, cutoff)

    assert ljpairs.shape[0] == natom
    listed = table_pairs(ljpairs)
    assert listed == brute_force_pairs(pos, l, cutoff)
    longest = max(np.sum(ljpairs != -1, axis=1))
    assert ljpairs.shape[1] == longest + 1


def test_excluding_bonds_removes_exactly_the_bonded_pairs():
    l, cutoff = 6.0, 2.8
    pos = random_configuration(100, 3, l, seed=5)
    bondpairs = chain_bonds(10, 10)
    # Also a bond listed under its higher atom, as other tables may hold it.
    bondpairs[9] = 3

    listed = table_pairs(build_ljpairs(pos, l, cutoff, bondpairs))

    bonds = {tuple(sorted((i, int(j)))) for i, j in enumerate(bondpairs) if j != -1}
    near = brute_force_pairs(pos, l, cutoff)
    assert near & bonds, "fixture should place some bonds within the cutoff"
    assert listed == near - bonds


def test_table_without_any_pair_is_a_column_of_end_markers():
    pos = np.asfortranarray([[0.0, 0.0, 0.0], [3.0, 3.0, 3.0]])
    ljpairs = build_ljpairs(pos, 6.0, 1.0)
    assert ljpairs.shape == (2, 1)
    assert np.all(ljpairs == -1)


def test_wrapping_never_returns_the_box_edge():
    l = 6.0
    pos = np.array([[-1e-17, -0.0, 6.0], [-12.0, 18.0 - 1e-15, 1e300]])
    wrapped = wrap_into_box(pos, l)
    assert np.all((wrapped >= 0.0) & (wrapped < l))
    # A coordinate just below 0 is the point at the origin of the box.
    assert wrapped[0, 0] == 0.0


def test_bond_table_links_each_bead_to_the_next_and_ends_chains():
    assert chain_bonds(3, 4).tolist() == [1, 2, 3, -1, 5, 6, 7, -1, 9, 10, 11, -1]
    assert chain_bonds(3, 4).dtype == np.int32
    assert chain_bonds(4, 1).tolist() == [-1, -1, -1, -1]


def test_the_compiled_cell_builder_makes_the_tables():
    assert tables._neighbours is not None, "tessaradyn_melt._neighbours is not built"


def assert_same_table(pos, l, cutoff, bondpairs=None):
    """The cell-grid table is the tree builder's, entry for entry, from the
    scans for this processor and from the portable ones."""
    ljpairs = build_ljpairs(pos, l, cutoff, bondpairs)
    reference = build_ljpairs_tree(pos, l, cutoff, bondpairs)
    assert ljpairs.dtype == np.int32 and ljpairs.flags.f_contiguous
    assert ljpairs.shape == reference.shape
    assert np.array_equal(ljpairs, reference)
    arguments = tables._builder_arguments(pos, l, cutoff, bondpairs)
    assert np.array_equal(tables._neighbours.ljpairs(*arguments, True), reference)
    return ljpairs


# Boxes from the driver's limit l = 2 (rc + skin) up: one, two, three and
# many cells per axis, where the cells near an atom repeat around the box.
# The dense box has rows of every length from a few hundred entries down to
# none, which the row sort handles in different ways.
@pytest.mark.parametrize("dim, natom, edge_in_cutoffs", [
    (3, 150, 2.0), (3, 150, 2.5), (3, 200, 3.0), (3, 200, 3.0000001),
    (3, 400, 4.7), (2, 300, 2.0), (2, 300, 3.5), (2, 900, 9.3), (1, 60, 7.2),
    (3, 700, 2.0), (3, 1200, 5.02),
])
def test_cell_grid_table_is_the_tree_table(dim, natom, edge_in_cutoffs):
    cutoff = 3.1
    l = edge_in_cutoffs * cutoff
    for seed in range(3):
        pos = random_configuration(natom, dim, l, seed=100 * seed + natom)
        assert_same_table(pos, l, cutoff)
        assert listed_pairs(build_ljpairs(pos, l, cutoff)) == \
            brute_force_pairs(pos, l, cutoff)


def test_tables_built_one_after_another_keep_their_own_entries():
    """A build may take the memory of a table let go before: tables still
    held keep their entries, and every new table, on memory too large or
    too small for it, is its own system's."""
    l_big, l_small, cutoff = 22.0, 9.0, 3.1
    big = random_configuration(3000, 3, l_big, seed=11)
    small = random_configuration(300, 3, l_small, seed=12)
    big_reference = build_ljpairs_tree(big, l_big, cutoff)
    small_reference = build_ljpairs_tree(small, l_small, cutoff)
    held = build_ljpairs(big, l_big, cutoff)
    for _ in range(2):
        table = build_ljpairs(small, l_small, cutoff)
        assert np.array_equal(table, small_reference)
        del table
    assert np.array_equal(held, big_reference)
    del held                                  # its memory is free for the next build
    first = build_ljpairs(small, l_small, cutoff)
    second = build_ljpairs(big, l_big, cutoff)
    assert np.array_equal(first, small_reference)
    assert np.array_equal(second, big_reference)


def test_cell_grid_table_is_the_tree_table_on_random_systems():
    rng = np.random.default_rng(2024)
    for _ in range(150):
        dim = int(rng.integers(1, 4))
        natom = int(rng.integers(2, 400))
        cutoff = float(rng.uniform(0.3, 3.5))
        l = float(cutoff * rng.uniform(2.0, 12.0))
        pos = rng.uniform(0.0, l, size=(natom, dim))
        pos += l * rng.integers(-1000, 1000, size=pos.shape)
        bondpairs = chain_bonds(natom, 1) if rng.random() < 0.3 else None
        if bondpairs is not None:
            bondpairs[:-1] = np.arange(1, natom)
        assert_same_table(np.asfortranarray(pos), l, cutoff, bondpairs)


def test_atoms_many_box_lengths_away_and_on_the_box_edges():
    l, cutoff = 12.0, 3.1
    pos = random_configuration(300, 3, l, seed=9)
    rng = np.random.default_rng(9)
    pos += l * rng.integers(-10 ** 6, 10 ** 6, size=pos.shape)
    # Points on cell and box boundaries, just inside and just outside.
    pos[:8] = [[0.0, 0.0, 0.0], [-0.0, l, 2 * l], [-1e-17, 4.0, 8.0],
               [l - 1e-15, 4.0, 8.0], [3.1, 6.2, 9.3], [6.2, 3.1, 0.0],
               [np.nextafter(4.0, 0.0), 12.0 * 3, -12.0 * 7], [1e15, -1e15, 1e16]]
    assert_same_table(pos, l, cutoff)


def test_pairs_at_exactly_the_cutoff_are_listed():
    # Integer coordinates: many pair distances equal the cutoff exactly.
    sites = np.stack(np.meshgrid(*[np.arange(0.0, 8.0)] * 3), axis=-1).reshape(-1, 3)
    pos = np.asfortranarray(sites)
    ljpairs = assert_same_table(pos, 8.0, 2.0)
    listed = listed_pairs(ljpairs)
    assert (0, 2) in listed and (0, 16) in listed       # 2.0 apart
    assert (0, 6) in listed                             # 2.0 apart through the box
    assert (0, 3) not in listed                         # 3.0 apart


def test_relaxed_melt_with_and_without_bonds(compiled_kernel):
    melt = build_melt(60, 10, 0.85, 3, temperature=1.0, seed=4)
    run = Simulation(melt.pos, melt.vel, melt.bondpairs, melt.l, dt=0.003, rc=2.5,
                     skin=0.6, heating=300, temperature=1.0, kernel=compiled_kernel)
    run.run(300)
    for bondpairs in (None, run.bondpairs, run.bondpairs.astype(np.int64)):
        assert_same_table(run.pos, run.l, 3.1, bondpairs)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_positions_that_are_not_finite_are_refused(bad):
    pos = random_configuration(50, 3, 8.0, seed=3)
    pos[17, 1] = bad
    with pytest.raises(ValueError, match="finite"):
        build_ljpairs(pos, 8.0, 2.5)


@pytest.mark.parametrize("l, cutoff, message", [
    (0.0, 2.5, "box edge"), (-8.0, 2.5, "box edge"), (np.nan, 2.5, "box edge"),
    (np.inf, 2.5, "box edge"), (8.0, -1.0, "cutoff"), (8.0, np.nan, "cutoff"),
])
def test_box_and_cutoff_without_meaning_are_refused(l, cutoff, message):
    with pytest.raises(ValueError, match=message):
        build_ljpairs(random_configuration(20, 3, 8.0, seed=1), l, cutoff)


def test_bond_table_shorter_than_the_atoms_is_refused():
    with pytest.raises(ValueError, match="bondpairs"):
        build_ljpairs(random_configuration(20, 3, 8.0, seed=1), 8.0, 2.5,
                      chain_bonds(2, 5))


def test_degenerate_cutoffs_and_sizes():
    pos = random_configuration(40, 3, 8.0, seed=6)
    pos[5] = pos[4]                                      # two atoms at one point
    assert listed_pairs(build_ljpairs(pos, 8.0, 0.0)) == {(4, 5)}
    everything = build_ljpairs(pos, 8.0, np.inf)
    assert everything.shape == (40, 40)
    assert len(listed_pairs(everything)) == 40 * 39 // 2
    assert build_ljpairs(np.zeros((0, 3), order="F"), 8.0, 2.5).shape == (0, 1)
    assert build_ljpairs(np.zeros((1, 2), order="F"), 8.0, 2.5).shape == (1, 1)


class TestRebuildRule:
    def setup_method(self):
        self.pos = random_configuration(40, 3, 6.0, seed=1)
        self.verlet = VerletList(6.0, rc=2.5, skin=0.4)
        self.verlet.build(self.pos)

    def moved(self, atom, distance):
        pos = self.pos.copy(order="F")
        pos[atom] += distance * np.array([0.6, 0.0, 0.8])
        return pos

    @pytest.mark.parametrize("distance, rebuilt", [
        (0.0, False), (0.19, False), (0.1999, False), (0.2001, True), (-0.21, True),
    ])
    def test_rebuilds_once_an_atom_moved_more_than_half_the_skin(self, distance, rebuilt):
        assert self.verlet.update(self.moved(7, distance)) is rebuilt
        assert self.verlet.builds == 1 + rebuilt

    def test_displacement_counts_from_the_last_build(self):
        self.verlet.update(self.moved(3, 0.3))
        assert not self.verlet.update(self.moved(3, 0.45))
        assert self.verlet.update(self.moved(3, 0.55))

    def test_zero_skin_rebuilds_after_any_motion(self):
        verlet = VerletList(6.0, rc=2.5, skin=0.0)
        verlet.build(self.pos)
        assert not verlet.update(self.pos.copy(order="F"))
        assert verlet.update(self.moved(0, 1e-12))
