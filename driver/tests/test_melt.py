import numpy as np
import pytest
from scipy.spatial import cKDTree

from tessaradyn_melt.melt import (LayoutError, build_melt, serpentine_sites,
                                  temperature_of)
from tessaradyn_melt.tables import wrap_into_box


@pytest.mark.parametrize("n, dim", [(3, 2), (4, 2), (3, 3), (4, 3), (5, 3)])
def test_serpentine_path_visits_every_site_once_through_neighbours(n, dim):
    sites = serpentine_sites(np.arange(n ** dim), n, dim)
    assert len({tuple(s) for s in sites}) == n ** dim
    assert sites.min() == 0 and sites.max() == n - 1
    steps = np.abs(np.diff(sites, axis=0)).sum(axis=1)
    assert np.all(steps == 1)


def minimum_image(rij, l):
    return rij - l * np.round(rij / l)


@pytest.mark.parametrize("nchains, length, density, dim", [
    (100, 32, 0.85, 3),    # the default melt
    (13, 7, 0.85, 3),      # spare sites between chains
    (50, 10, 1.2, 3),
    (30, 20, 0.3, 3),
    (25, 16, 0.85, 2),
])
def test_melt_has_no_overlaps_and_bonds_at_the_lattice_spacing(nchains, length, density, dim):
    melt = build_melt(nchains, length, density, dim, temperature=1.0, seed=3)
    natom = nchains * length

    assert melt.pos.shape == (natom, dim) and melt.vel.shape == (natom, dim)
    for array in (melt.pos, melt.vel):
        assert array.dtype == np.float64 and array.flags.f_contiguous
    assert melt.l == pytest.approx((natom / density) ** (1.0 / dim), rel=1e-12)
    assert np.all((melt.pos >= 0.0) & (melt.pos < melt.l))
    assert 0.92 <= melt.spacing <= 1.08

    tree = cKDTree(wrap_into_box(melt.pos, melt.l), boxsize=melt.l)
    assert not tree.query_pairs(0.999 * melt.spacing), "overlapping beads"

    bonded = np.nonzero(melt.bondpairs != -1)[0]
    rij = minimum_image(melt.pos[melt.bondpairs[bonded]] - melt.pos[bonded], melt.l)
    np.testing.assert_allclose(np.linalg.norm(rij, axis=1), melt.spacing, rtol=1e-12)
    assert len(bonded) == nchains * (length - 1)


@pytest.mark.parametrize("temperature", [1.0, 0.3, 0.0])
def test_velocities_have_zero_momentum_and_the_requested_temperature(temperature):
    melt = build_melt(20, 10, 0.85, 3, temperature=temperature, seed=11)
    np.testing.assert_allclose(melt.vel.sum(axis=0), 0.0, atol=1e-12)
    kenergy = 0.5 * np.sum(melt.vel ** 2)
    assert temperature_of(kenergy, melt.natom, 3) == pytest.approx(temperature, abs=1e-12)


def test_velocities_follow_the_seed():
    first = build_melt(20, 10, 0.85, 3, seed=7).vel
    assert np.array_equal(first, build_melt(20, 10, 0.85, 3, seed=7).vel)
    assert not np.array_equal(first, build_melt(20, 10, 0.85, 3, seed=8).vel)


@pytest.mark.parametrize("arguments, message", [
    ((100, 32, 1.5, 3), "density too high"),
    ((100, 32, 1.25, 2), "density too high"),
    ((40, 10, 1.2, 3), "8\\*\\*3 lattice sites"),
    ((0, 32, 0.85, 3), "at least one chain"),
    ((10, 0, 0.85, 3), "at least one chain"),
    ((1, 1, 0.85, 3), "at least two beads"),
    ((10, 10, 0.0, 3), "density must be positive"),
    ((10, 10, float("nan"), 3), "density must be positive"),
    ((1, 2, 2 / 5.5 ** 3, 3), "no lattice with a spacing"),
    ((10, 10, 1e-18, 3), "density too low"),
])
def test_impossible_layouts_are_refused(arguments, message):
    with pytest.raises(LayoutError, match=message):
        build_melt(*arguments)
