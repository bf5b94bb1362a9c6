import math

import numpy as np
import pytest
from scipy.spatial import cKDTree

from tessaradyn_melt.analysis import internal_distances, r2n_criterion
from tessaradyn_melt.melt import LayoutError, temperature_of
from tessaradyn_melt.prepare import (CellCounts, freely_rotating_walks, prepack, prepare_melt,
                                     r2n_of_covariance, shaping_matrix, walk_covariance)
from tessaradyn_melt.tables import build_ljpairs, wrap_into_box


@pytest.fixture(scope="module", params=[(40, 16, 0.85, 3), (40, 16, 0.75, 2)],
            ids=["3d", "2d"])
def prepared(request, kernel):
    nchains, length, density, dim = request.param
    return prepare_melt(nchains, length, density, dim, temperature=1.0, seed=5)


def crossing_bonds(pos, bondpairs, l):
    """Pairs of bonds of a 2D melt that intersect (minimum image): each as
    the lower beads of the two bonds."""
    lower = np.nonzero(bondpairs != -1)[0]
    a, b = pos[lower], pos[lower + 1]
    middle = a + 0.5 * (b - a)
    tree = cKDTree(wrap_into_box(middle, l), boxsize=l)
    pairs = tree.query_pairs(1.5, output_type="ndarray")
    found = []
    for i, j in pairs:
        if abs(int(lower[i]) - int(lower[j])) == 1 and bondpairs[min(lower[i], lower[j])] \
                == max(lower[i], lower[j]):
            continue                                   # bonds that share a bead
        shift = l * np.round((middle[i] - middle[j]) / l)
        p, q, r, s = a[i], b[i], a[j] + shift, b[j] + shift

        def side(u, v, w):
            return np.sign((v[0] - u[0]) * (w[1] - u[1]) - (v[1] - u[1]) * (w[0] - u[0]))
        if side(p, q, r) * side(p, q, s) < 0 and side(r, s, p) * side(r, s, q) < 0:
            found.append((int(lower[i]), int(lower[j])))
    return found


def nearest_nonbonded(melt):
    """Smallest distance between beads that are not bonded neighbours."""
    tree = cKDTree(wrap_into_box(melt.pos, melt.l), boxsize=melt.l)
    pairs = tree.query_pairs(1.0, output_type="ndarray")
    bonded = (melt.bondpairs[pairs[:, 0]] == pairs[:, 1]) | \
        (melt.bondpairs[pairs[:, 1]] == pairs[:, 0])
    pairs = pairs[~bonded]
    d = melt.pos[pairs[:, 1]] - melt.pos[pairs[:, 0]]
    d -= melt.l * np.round(d / melt.l)
    return np.sqrt((d * d).sum(axis=1)).min() if len(pairs) else math.inf


def test_prepared_melt_meets_the_equilibrium_criterion(prepared):
    melt = prepared
    criterion = r2n_criterion(melt.pos, melt.nchains, melt.length, melt.dim)
    assert criterion["within_band"], criterion

    assert melt.pos.shape == (melt.nchains * melt.length, melt.dim)
    assert melt.pos.flags.f_contiguous
    assert melt.vel.dtype == np.float64 and melt.vel.flags.f_contiguous
    bonded = np.nonzero(melt.bondpairs != -1)[0]
    bonds = np.linalg.norm(melt.pos[bonded + 1] - melt.pos[bonded], axis=1)
    assert 0.85 < bonds.min()                           # unwrapped chains
    # No bond held open by a bead of another chain (in 2D: bonds that cross).
    assert bonds.max() < 1.12
    if melt.dim == 2:
        assert crossing_bonds(melt.pos, melt.bondpairs, melt.l) == []
    assert nearest_nonbonded(melt) > 0.75

    np.testing.assert_allclose(melt.vel.sum(axis=0), 0.0, atol=1e-10)
    kenergy = 0.5 * np.sum(melt.vel ** 2)
    assert temperature_of(kenergy, melt.natom, melt.dim) == pytest.approx(1.0, abs=1e-12)


def test_production_step_is_stable_and_keeps_the_criterion(prepared, compiled_kernel):
    from tessaradyn_melt import RunParameters, Simulation

    parameters = RunParameters(nchains=prepared.nchains, length=prepared.length,
                               dim=prepared.dim, density=0.75 if prepared.dim == 2 else 0.85,
                               skin=0.4, heating=0, ensemble="nve", steps=1500, threads=1)
    run = Simulation.from_melt(prepared, parameters, kernel=compiled_kernel)
    start = run.penergy + run.kenergy
    energy = []
    run.run(1500, hooks=[(1, lambda sim: energy.append(sim.penergy + sim.kenergy))])
    assert np.all(np.isfinite(energy))
    # Constant energy: the melt is neither overlapping nor stretched.
    assert abs(energy[-1] - start) / prepared.natom < 2e-3
    assert abs(run.temperature - 1.0) < 0.15
    criterion = r2n_criterion(run.pos, prepared.nchains, prepared.length, prepared.dim)
    assert criterion["within_band"], criterion


def test_preparation_follows_the_seed(kernel):
    first = prepare_melt(20, 8, 0.85, 3, seed=3)
    again = prepare_melt(20, 8, 0.85, 3, seed=3)
    other = prepare_melt(20, 8, 0.85, 3, seed=4)
    assert np.array_equal(first.pos, again.pos) and np.array_equal(first.vel, again.vel)
    assert not np.array_equal(first.pos, other.pos)


def freely_rotating_r2n(n, bond, cosine):
    """<R^2(n)>/n of the freely-rotating chain (Flory)."""
    c = cosine
    return bond ** 2 * ((1 + c) / (1 - c) - 2 * c * (1 - c ** n) / (n * (1 - c) ** 2))


@pytest.mark.parametrize("dim, cosine", [(3, 0.3), (3, -0.2), (2, 0.3)])
def test_freely_rotating_walks_have_their_bonds_angles_and_r2n(dim, cosine):
    rng = np.random.default_rng(1)
    walks = freely_rotating_walks(4000, 20, dim, 0.97, cosine, rng, exclusion=0.0)
    bonds = np.diff(walks, axis=1)
    np.testing.assert_allclose(np.linalg.norm(bonds, axis=2), 0.97, rtol=1e-12)
    cosines = np.sum(bonds[:, 1:] * bonds[:, :-1], axis=2) / 0.97 ** 2
    np.testing.assert_allclose(cosines, cosine, atol=1e-12)
    n = np.arange(1, 20)
    measured = internal_distances(walks).mean(axis=0) / n
    np.testing.assert_allclose(measured, freely_rotating_r2n(n, 0.97, cosine), rtol=0.03)
    # The covariance of a large sample gives the same curve.
    np.testing.assert_allclose(r2n_of_covariance(walk_covariance(walks)), measured,
                               rtol=1e-10)


@pytest.mark.parametrize("dim", [2, 3])
def test_walks_keep_their_beads_apart_and_take_the_shape_they_are_given(dim):
    rng = np.random.default_rng(6)
    walks = freely_rotating_walks(3000, 24, dim, 1.0, 0.2, rng)
    d = walks[:, :, None, :] - walks[:, None, :, :]
    r = np.sqrt(np.sum(d * d, axis=-1))
    apart = np.abs(np.arange(24)[:, None] - np.arange(24)[None, :]) >= 2
    assert np.mean(r[:, apart] < 0.9) < 1e-3        # a few tries may not suffice
    np.testing.assert_allclose(np.linalg.norm(np.diff(walks, axis=1), axis=2), 1.0)

    # Shaped on its Rouse modes, a sample of such walks meets a target that
    # lies up to 8% below its own curve beyond n = 2 (as the aim of the
    # preparation does).
    cov = walk_covariance(walks)
    own = r2n_of_covariance(cov)
    n = np.arange(1, 24)
    target = own * (1.0 - 0.08 * np.clip(1.0 - np.exp(-(n - 2) / 4.0), 0.0, None))
    shaping = shaping_matrix(cov, target)
    shaped = np.einsum("ij,cjk->cik", shaping, walks)
    result = internal_distances(shaped).mean(axis=0) / n
    np.testing.assert_allclose(result[2:], target[2:], rtol=0.01)
    np.testing.assert_allclose(result[:2], target[:2], rtol=0.02)   # nearly untouched


def test_prepacking_evens_out_the_density_and_keeps_the_chains():
    rng = np.random.default_rng(2)
    walks = freely_rotating_walks(60, 16, 3, 1.0, 0.3, rng)
    l = (60 * 16 / 0.85) ** (1 / 3)
    # Start every chain in one corner of the box: a strongly uneven melt.
    chains = walks + rng.uniform(0.0, 0.3 * l, size=(60, 1, 3))
    before, after = prepack(chains, l, rng)
    assert after < 0.5 * before
    np.testing.assert_allclose(internal_distances(chains), internal_distances(walks),
                               rtol=1e-9)


def test_cell_counts_change_matches_a_recount():
    rng = np.random.default_rng(4)
    grid = CellCounts(10.0, 3, 500)
    points = rng.uniform(0, 10, (500, 3))
    cells = grid.cells(points)
    grid.add(cells, 1)
    moved = grid.cells(points[:20] + rng.uniform(-2, 2, (20, 3)))
    predicted = grid.change_of_sum_of_squares(cells[:20], moved)
    before = float(np.sum(grid.counts.astype(float) ** 2))
    grid.add(cells[:20], -1)
    grid.add(moved, 1)
    assert predicted == pytest.approx(np.sum(grid.counts.astype(float) ** 2) - before)
    assert grid.counts.sum() == 500


@pytest.mark.parametrize("arguments, message", [
    ((0, 32, 0.85), "at least one chain"),
    ((10, 0, 0.85), "at least one chain"),
    ((1, 1, 0.85), "at least two beads"),
    ((2.5, 32, 0.85), "nchains must be an integer"),
    ((10, 10, 0.0), "density must be positive"),
    ((10, 10, -1.0), "density must be positive"),
    ((10, 10, float("nan")), "density must be positive"),
    ((10, 10, float("inf")), "density must be positive"),
    ((10, 10, 1e300), "above close packing"),
    ((10, 10, 1.5), "above close packing"),
    ((10, 10, 1e-320), "too low"),
    ((10, 10, 1e-30), "too low"),
    ((2, 4, 0.85), "not larger than twice the cutoff"),
    ((10 ** 6, 10 ** 4, 0.85), "32-bit atom numbers"),
])
def test_impossible_melts_are_refused_with_one_line(arguments, message):
    with pytest.raises(LayoutError, match=message) as error:
        prepare_melt(*arguments)
    assert "\n" not in str(error.value)


def test_dimension_and_temperature_are_checked():
    with pytest.raises(LayoutError, match="dim must be 2 or 3"):
        prepare_melt(10, 10, 0.85, dim=4)
    with pytest.raises(LayoutError, match="temperature"):
        prepare_melt(10, 10, 0.85, temperature=-1.0)


def two_chains_crossing():
    """Two 2D chains of 8 beads laid across each other, one crossing."""
    t = np.arange(8) - 3.5
    return np.concatenate([np.column_stack([t, 0.1 + 0 * t]),
                           np.column_stack([0.3 + 0 * t, t])]) + 10.0, 2, 8


def chain_crossing_itself():
    """A 2D chain of 16 beads that loops round and down across its own start."""
    path = [(x, 0.0) for x in range(-3, 3)] + [
        (2.6, 0.8), (2.2, 1.7), (1.3, 2.1), (0.3, 2.1), (-0.5, 1.5)] + [
        (-0.5, y) for y in (0.5, -0.5, -1.5, -2.5, -3.5)]
    return np.array(path) + 10.0, 1, 16


@pytest.mark.parametrize("layout", [two_chains_crossing, chain_crossing_itself],
                         ids=["two-chains", "one-chain-loop"])
def test_push_off_parts_bonds_that_cross_in_2d(layout):
    """In 2D chains cannot pass each other once the repulsion is hard: the
    push-off must leave no bond across another."""
    from tessaradyn_melt.melt import chain_bonds
    from tessaradyn_melt.prepare import push_off
    pos, nchains, length = layout()
    bondpairs = chain_bonds(nchains, length)
    l = 20.0
    assert crossing_bonds(pos, bondpairs, l)            # the fixture does cross
    rng = np.random.default_rng(3)
    parted = push_off(pos, l, nchains, length, 1.0, rng, steps=4000)
    assert crossing_bonds(parted, bondpairs, l) == []
    lower = np.nonzero(bondpairs != -1)[0]
    bonds = np.linalg.norm(parted[lower + 1] - parted[lower], axis=1)
    assert bonds.max() < 1.12


def test_the_soft_stage_alone_leaves_no_overlaps_for_the_kernel():
    """The kernel run starts from the push-off: its pairs must be far enough
    apart for a step of 0.0005."""
    from tessaradyn_melt.prepare import check_parameters, push_off
    rng = np.random.default_rng(9)
    l = check_parameters(30, 16, 0.85, 3, 1.0, 2.5)
    chains = freely_rotating_walks(30, 16, 3, 1.0, 0.3, rng)
    chains += rng.uniform(0, l, size=(30, 1, 3))
    pos = push_off(chains.reshape(-1, 3), l, 30, 16, 1.0, rng, steps=4000)
    tree = cKDTree(wrap_into_box(pos, l), boxsize=l)
    pairs = tree.query_pairs(0.7, output_type="ndarray")
    assert np.all(np.abs(pairs[:, 1] - pairs[:, 0]) == 1) if len(pairs) else True


@pytest.mark.parametrize("dim", [3, 2])
def test_preparation_bits_do_not_depend_on_the_thread_count(dim):
    """Five atom blocks on 1 to 7 threads; in 2D the ramp reaches the caps
    at which crossing bonds are threaded apart."""
    density = 0.85 if dim == 3 else 0.75
    melts = [prepare_melt(40, 16, density, dim, seed=2, threads=threads, push_off_steps=1200,
                          hand_over=((0.0005, 30), (0.002, 30)))
             for threads in (1, 2, 3, 7)]
    for melt in melts[1:]:
        assert np.array_equal(melt.pos, melts[0].pos)
        assert np.array_equal(melt.vel, melts[0].vel)
    assert set(melts[0].preparation_seconds) == {"walks", "pre-packing", "push-off",
                                                 "hand-over"}


def test_stages_are_announced_in_order_with_their_progress():
    events = []

    class Watcher:
        def start(self, name, total):
            events.append(("start", name, total))

        def advance(self, done):
            events.append(("advance", done))

        def finish(self, name, seconds):
            events.append(("finish", name, seconds >= 0.0))

    prepare_melt(20, 8, 0.85, 3, seed=1, push_off_steps=300, hand_over=((0.001, 40),),
                 watcher=Watcher())
    starts = [e[1:] for e in events if e[0] == "start"]
    assert starts == [("walks", 1), ("pre-packing", 1), ("push-off", 300), ("hand-over", 40)]
    assert [e[1:] for e in events if e[0] == "finish"] == [
        (name, True) for name, _ in starts]
    # Progress climbs to the stage's total before the stage ends.
    push = events[events.index(("start", "push-off", 300)) + 1:
                  events.index(("finish", "push-off", True))]
    done = [e[1] for e in push]
    assert done == sorted(done) and done[-1] == 300


def test_walks_of_long_chains_do_not_depend_on_the_blas_threads():
    """The shaping's matrix products of 512-bead chains differ in their
    last bits between one BLAS thread and one per core (on 15 cores; the
    split of the work follows the count); the walks take one."""
    import os
    from threadpoolctl import threadpool_limits
    from tessaradyn_melt.prepare import equilibrium_walks
    walks = []
    for blas_threads in (1, os.cpu_count()):
        with threadpool_limits(blas_threads, user_api="blas"):
            walks.append(equilibrium_walks(4, 512, 3, np.random.default_rng(11)))
    assert np.array_equal(walks[0], walks[1])


# --- the compiled walks and pre-packing give the NumPy reference's bits ------

def same_draws_and_state(reference_rng, compiled_rng):
    """Both generators left at the same point of their streams."""
    return reference_rng.bit_generator.state == compiled_rng.bit_generator.state


@pytest.mark.parametrize("dim, nchains, length, cosine, exclusion", [
    (3, 40, 32, 0.3, 0.9),       # the preparation's walks
    (2, 40, 32, 0.3, 0.9),
    (3, 7, 90, 0.6, 1.2),        # beyond the exclusion window; many redraws
    (2, 7, 90, 0.6, 1.2),
    (3, 30, 12, -0.2, 0.0),      # no exclusion: one try per bead
    (3, 5, 3, 1.0, 0.9),         # straight: the sine is zero
    (2, 1, 2, 0.3, 0.9),
    (3, 3, 1, 0.3, 0.9),         # single beads draw nothing
    (3, 4, 20, 0.3, float("nan")),
])
def test_compiled_walks_give_the_reference_bits(dim, nchains, length, cosine, exclusion):
    for seed in range(4):
        reference_rng, compiled_rng = np.random.default_rng(seed), np.random.default_rng(seed)
        reference = freely_rotating_walks(nchains, length, dim, 0.97, cosine, reference_rng,
                                          exclusion=exclusion, compiled=False)
        compiled = freely_rotating_walks(nchains, length, dim, 0.97, cosine, compiled_rng,
                                         exclusion=exclusion)
        assert np.array_equal(compiled, reference, equal_nan=True)
        assert same_draws_and_state(reference_rng, compiled_rng)


def corner_melt(nchains, length, dim, seed, spread):
    """Walks started within `spread` of the box edge from a corner (1: the
    whole box), and the box edge."""
    rng = np.random.default_rng(seed)
    l = (nchains * length / 0.85) ** (1.0 / dim)
    walks = freely_rotating_walks(nchains, length, dim, 1.0, 0.3, rng)
    return walks + rng.uniform(0.0, spread * l, size=(nchains, 1, dim)), l


@pytest.mark.parametrize("dim, nchains, length, spread", [
    (3, 60, 16, 0.3), (2, 60, 16, 0.3),      # strongly uneven: many moves kept
    (3, 100, 32, 1.0), (2, 100, 32, 1.0),    # the preparation's start
    (3, 2, 5, 1.0), (3, 9, 1, 0.5), (2, 30, 3, 0.2),
])
def test_compiled_prepacking_gives_the_reference_bits(dim, nchains, length, spread):
    for seed in range(3):
        chains, l = corner_melt(nchains, length, dim, seed, spread)
        reference, compiled = chains.copy(), chains.copy()
        reference_rng, compiled_rng = np.random.default_rng(seed), np.random.default_rng(seed)
        expected = prepack(reference, l, reference_rng, compiled=False)
        assert prepack(compiled, l, compiled_rng) == expected
        assert np.array_equal(compiled, reference)
        assert same_draws_and_state(reference_rng, compiled_rng)


@pytest.mark.parametrize("dim", [2, 3])
def test_compiled_prepacking_of_chains_of_many_lengths_gives_the_reference_bits(dim):
    rng = np.random.default_rng(11)
    lengths = rng.integers(1, 24, size=40)
    l = (lengths.sum() / 0.8) ** (1.0 / dim)
    chains = [freely_rotating_walks(1, int(n), dim, 1.0, 0.3, rng)[0]
              + rng.uniform(0.0, 0.5 * l, dim) for n in lengths]
    reference, compiled = [c.copy() for c in chains], [c.copy() for c in chains]
    reference_rng, compiled_rng = np.random.default_rng(4), np.random.default_rng(4)
    assert prepack(compiled, l, compiled_rng) == prepack(reference, l, reference_rng,
                                                           compiled=False)
    assert all(np.array_equal(a, b) for a, b in zip(compiled, reference))
    assert same_draws_and_state(reference_rng, compiled_rng)


def test_compiled_prepacking_places_beads_that_are_not_finite_as_the_reference_does():
    chains, l = corner_melt(20, 8, 3, 3, 0.5)
    chains[3, 2, 1], chains[5, 0, 0], chains[6, 1, 2] = np.nan, np.inf, -np.inf
    reference, compiled = chains.copy(), chains.copy()
    with np.errstate(invalid="ignore"):
        expected = prepack(reference, l, np.random.default_rng(1), compiled=False)
        assert prepack(compiled, l, np.random.default_rng(1)) == expected
    assert np.array_equal(compiled, reference, equal_nan=True)


@pytest.mark.parametrize("dim", [2, 3])
def test_compiled_preparation_start_is_the_reference_start(dim):
    """The walks (with their Rouse-mode shaping) and the pre-packing of the
    default melt, both ways: the push-off starts from the same bits."""
    from tessaradyn_melt.prepare import check_parameters, equilibrium_walks
    density = 0.85 if dim == 3 else 0.75
    l = check_parameters(100, 32, density, dim, 1.0, 2.5)
    starts = []
    for compiled in (False, True):
        rng = np.random.default_rng(1)
        chains = equilibrium_walks(100, 32, dim, rng, compiled=compiled)
        chains += rng.uniform(0.0, l, size=(100, 1, dim))
        prepack(chains, l, rng, compiled=compiled)
        starts.append((chains, rng.bit_generator.state))
    assert np.array_equal(starts[0][0], starts[1][0]) and starts[0][1] == starts[1][1]


def test_generators_the_compiled_draws_cannot_continue_take_the_reference():
    """A legacy RandomState has no Generator methods to follow: the NumPy
    code runs (and gives its own bits); another bit generator is followed."""
    from tessaradyn_melt.prepare import _compiled_draws
    assert _compiled_draws(np.random.default_rng(0))
    assert _compiled_draws(np.random.Generator(np.random.MT19937(0)))
    assert not _compiled_draws(np.random.RandomState(0))
    reference_rng = np.random.Generator(np.random.SFC64(2))
    compiled_rng = np.random.Generator(np.random.SFC64(2))
    assert np.array_equal(
        freely_rotating_walks(10, 20, 3, 1.0, 0.3, compiled_rng),
        freely_rotating_walks(10, 20, 3, 1.0, 0.3, reference_rng, compiled=False))


@pytest.mark.parametrize("change, message", [
    (dict(order=np.array([0, 5])), "order must hold chain numbers"),
    (dict(order=np.array([-1, 0])), "order must hold chain numbers"),
    (dict(cells=np.array([0, 0, 0, 9])), "cells must hold cell numbers"),
    (dict(cells=np.array([0, -1, 0, 0])), "cells must hold cell numbers"),
    (dict(starts=np.array([0, 5, 4])), "starts must not decrease"),
    (dict(starts=np.array([0, 2, 5])), "starts must run from 0 to natom"),
    (dict(counts=np.zeros(3, dtype=np.int64)), "cells must all be counted"),
    (dict(trial=np.zeros((3, 2))), "must match pos"),
    (dict(pos=np.zeros((4, 2), dtype=np.float32)), "float64"),
])
def test_prepack_sweep_refuses_numbers_outside_its_arrays(change, message):
    """The sweep indexes counts by cell and pos by chain: numbers outside
    them are refused before anything is written."""
    from tessaradyn_melt.prepare import _compiled
    arguments = dict(order=np.array([1, 0]), starts=np.array([0, 2, 4]),
                     trial=np.ones((4, 2)), pos=np.zeros((4, 2)),
                     cells=np.zeros(4, dtype=np.int64), counts=np.array([4, 0, 0, 0]),
                     strides=np.array([1, 2]))
    arguments.update({key: (np.asarray(value, dtype=np.int64)
                            if value.dtype.kind == "i" else value)
                      for key, value in change.items()})
    counts = arguments["counts"].copy()
    with pytest.raises((ValueError, TypeError), match=message):
        _compiled("_prepare").prepack_sweep(*arguments.values(), 1.0, 2)
    assert np.array_equal(arguments["counts"], counts)
