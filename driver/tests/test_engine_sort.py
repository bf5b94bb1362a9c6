"""The engine's own storage order (Engine.sort: atoms cell after cell) gives
the bits of number order: energies, positions, velocities, forces and the
virial, on melts numbered along chains scattered at random (as the
prepared melts are), on random systems with NaN, infinities and far
coordinates, in 2D and 3D, on any threads and skins, across stops, outer
lists, box rescalings, new bond tables and the switch turned in a run."""

import numpy as np
import pytest

from test_engine import langevin_options, lattice_melt, random_system, same_bits
from tessaradyn_melt.engine import require_engine

RC, DT = 2.5, 0.003


@pytest.fixture(scope="module")
def engine():
    return require_engine()


def scrambled_melt(nchains, length, dim, seed=5):
    """A lattice melt whose chains are numbered in random order, so that
    atoms near each other are far apart in number."""
    pos, vel, bondpairs, l = lattice_melt(nchains, length, dim, seed=seed)
    order = np.random.default_rng(seed).permutation(nchains)
    atoms = (order[:, None] * length + np.arange(length)).ravel()
    rank = np.empty_like(atoms)
    rank[atoms] = np.arange(atoms.size)
    moved = bondpairs[atoms]
    bonds = np.where(moved >= 0, rank[np.maximum(moved, 0)], -1).astype(np.int32)
    return (np.asfortranarray(pos[atoms]), np.asfortranarray(vel[atoms]), bonds, l)


@pytest.fixture(scope="module")
def melts():
    return {3: scrambled_melt(160, 10, 3), 2: scrambled_melt(120, 10, 2)}


def new_engine(engine, state, bondpairs, l, *, sort, threads=1, skin=0.3, step=0,
               energies=(None, None), vectorised=None, outer_skin=None, ensemble="langevin",
               exclude_bonded=False):
    options = dict(heating=8, temperature=1.2, exclude_bonded=exclude_bonded)
    if ensemble == "langevin":
        options.update(langevin_options())
    with np.errstate(all="ignore"):
        e = engine.Engine(state["pos"], state["vel"], state["accel"], bondpairs, l, RC, skin,
                          DT, threads=threads, step=step, penergy=energies[0],
                          kenergy=energies[1], **options)
        e.sort = sort
    assert e.sort is sort
    if vectorised is not None:
        e.vectorised = vectorised
    if outer_skin is not None:
        e.outer_skin = outer_skin
    return e


def run(engine, melt, steps, *, sort, stops=(), **options):
    """Energies after each step, the final state and its virial; at each
    stop a new engine from the state alone, as a checkpoint holds it."""
    pos, vel, bondpairs, l = melt
    state = dict(pos=pos.copy(order="F"), vel=vel.copy(order="F"),
                 accel=np.zeros_like(pos, order="F"))
    e = new_engine(engine, state, bondpairs, l, sort=sort, **options)
    energies, done = [], 0
    with np.errstate(all="ignore"):
        for stop in list(stops) + [steps]:
            energies += list(e.run(stop - done))
            done = stop
            if stop != steps:
                e = new_engine(engine, state, bondpairs, l, sort=sort, step=done,
                               energies=(e.penergy, e.kenergy), **options)
        virial = e.virial()
    return np.concatenate(energies[0::2] + energies[1::2]), state, virial, e


def assert_same(a, b, what):
    """Every value to the bit, any NaN standing for any NaN."""
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    assert np.array_equal(np.isnan(a), np.isnan(b)), what
    assert same_bits(np.where(np.isnan(a), 0.0, a), np.where(np.isnan(b), 0.0, b)), what


def assert_same_run(got, expected, what):
    for name, x, y in (("energies", got[0], expected[0]), ("virial", got[2], expected[2])):
        assert_same(x, y, (what, name))
    for name in ("pos", "vel", "accel"):
        assert_same(got[1][name], expected[1][name], (what, name))


@pytest.mark.parametrize("dim", [3, 2])
@pytest.mark.parametrize("ensemble", ["langevin", "nve"])
def test_sorted_runs_give_the_bits_of_number_order(engine, melts, dim, ensemble):
    expected = run(engine, melts[dim], 24, sort=False, ensemble=ensemble)
    variants = [dict(threads=t) for t in (1, 2, 3, 4)]
    # Skin 0 builds every step: new storage orders inside one call.
    variants += [dict(skin=s, threads=2) for s in (0.0, 0.1, 0.6)]
    variants += [dict(stops=(5,)), dict(stops=(8, 9, 17), threads=3, skin=0.0)]
    variants += [dict(outer_skin=-1.0), dict(outer_skin=0.9, threads=3, stops=(11,)),
                 dict(vectorised=False, threads=2)]
    for variant in variants:
        got = run(engine, melts[dim], 24, sort=True, ensemble=ensemble, **variant)
        assert got[3].builds >= 2
        assert_same_run(got, expected, variant)


@pytest.mark.parametrize("dim", [3, 2])
def test_sorted_random_systems_keep_nan_infinities_and_far_atoms(engine, dim):
    rng = np.random.default_rng(40 + dim)
    cases = []
    for natom, l in ((37, 6.0), (203, 7.0), (300, 40.0)):   # dense, sparse, odd sizes
        for nonfinite in (False, True):
            cases.append(random_system(rng, natom, dim, l, nonfinite) + (l,))
    cases.append(random_system(rng, 203, dim, 7.0, boxes=130) + (7.0,))   # no images kept
    # An atom at NaN meets its listed partners as NaN: which those are
    # depends on the skin, so each skin is held to number order at that skin.
    for index, melt in enumerate(cases):
        for skin, threads in ((0.3, 1), (0.0, 3), (0.45, 4)):
            expected = run(engine, melt, 3, sort=False, skin=skin)
            got = run(engine, melt, 3, sort=True, skin=skin, threads=threads)
            assert_same_run(got, expected, (index, skin, threads))


def rescaled_and_rebonded(engine, melt, sort, threads):
    """A run through a barostat's rescalings (set_box after the caller
    scaled the state) and a double bridging's new bond table, with the
    switch turned on and off between calls when sort is None."""
    pos, vel, bondpairs, l = melt
    state = dict(pos=pos.copy(order="F"), vel=vel.copy(order="F"),
                 accel=np.zeros_like(pos, order="F"))
    e = new_engine(engine, state, bondpairs, l, sort=bool(sort), threads=threads)
    out = []
    table = bondpairs.copy()
    # Two chains' ends swapped between their middles (the double bridging's
    # reconnection: the same atoms, other partners).
    ends = np.nonzero(table >= 0)[0]
    a, b = ends[len(ends) // 3], ends[2 * len(ends) // 3]
    table[a], table[b] = table[b], table[a]
    for round_, mu in enumerate((0.995, 1.004, 0.97, 1.0)):
        if sort is None:
            e.sort = round_ % 2 == 1
        out += list(e.run(7))
        state["pos"] *= mu
        state["vel"] *= 1.0 / mu
        out.append([e.set_box(e.l * mu)])
        if round_ == 2:
            out.append([e.set_bonds(table)])
        out.append(np.ravel(e.virial()))
    out += list(e.run(7))
    return np.concatenate([np.ravel(x) for x in out]), state


@pytest.mark.parametrize("dim", [3, 2])
def test_box_rescalings_new_bonds_and_the_switch_keep_the_bits(engine, melts, dim):
    expected, state = rescaled_and_rebonded(engine, melts[dim], False, 1)
    for sort, threads in ((True, 1), (True, 3), (None, 2)):
        got, other = rescaled_and_rebonded(engine, melts[dim], sort, threads)
        assert_same(got, expected, (sort, threads))
        for name in ("pos", "vel", "accel"):
            assert_same(other[name], state[name], (sort, threads, name))


@pytest.mark.parametrize("dim", [3, 2])
@pytest.mark.parametrize("shift, exclude_bonded", [(False, False), (True, False),
                                                   (False, True)])
def test_a_new_bond_table_gives_the_bits_of_an_engine_started_there(engine, melts, dim, shift,
                                                                    exclude_bonded):
    """set_bonds keeps the list while it still holds (no bonded pair left
    out, no chain shifted by a box edge), else builds anew; either way the
    forces and the steps after them are those of an engine started at that
    state with that table."""
    pos, vel, bondpairs, l = melts[dim]
    table = bondpairs.copy()
    ends = np.nonzero(table >= 0)[0]
    a, b = ends[len(ends) // 3], ends[2 * len(ends) // 3]
    table[a], table[b] = table[b], table[a]
    for sort in (False, True):
        state = dict(pos=pos.copy(order="F"), vel=vel.copy(order="F"),
                     accel=np.zeros_like(pos, order="F"))
        e = new_engine(engine, state, bondpairs, l, sort=sort, threads=2,
                       exclude_bonded=exclude_bonded)
        e.run(20)
        if shift:
            state["pos"][:10] += l     # one chain's beads, a whole box edge on
        builds = e.builds
        penergy = e.set_bonds(table)
        assert e.builds == builds + (1 if shift or exclude_bonded else 0)
        fresh_state = {name: state[name].copy(order="F") for name in state}
        fresh = new_engine(engine, fresh_state, table, l, sort=sort, threads=1,
                           step=e.step, exclude_bonded=exclude_bonded)
        fresh.evaluate()
        assert same_bits(penergy, fresh.penergy), sort
        assert same_bits(state["accel"], fresh_state["accel"]), sort
        u, k = e.run(30)
        u_fresh, k_fresh = fresh.run(30)
        assert same_bits(u, u_fresh) and same_bits(k, k_fresh), sort
        for name in ("pos", "vel", "accel"):
            assert same_bits(state[name], fresh_state[name]), (sort, name)
