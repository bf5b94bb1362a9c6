"""The compiled push-off (engine/push_off.h): its documented order
(push_off_order.py) bit for bit, and its AVX2 paths against its scalar
code."""

import math

import numpy as np
import pytest

import push_off_order as order
from tessaradyn_melt import prepare
from tessaradyn_melt.melt import chain_bonds

SETTINGS = dict(dt=0.004, bond_k=3000.0, uncrossing_from=8.0, uncrossing_pull=3.0,
                uncrossing_cap=30.0, seed=0x1234567890ABCDEF, stream=0x505553484F4646)


def layout(nchains, length, dim, density, seed):
    """Freely-rotating walks put down at random: overlaps, and in 2D
    crossing bonds."""
    rng = np.random.default_rng(seed)
    l = (nchains * length / density) ** (1.0 / dim)
    walks = prepare.freely_rotating_walks(nchains, length, dim, 1.0, 0.3, rng)
    walks += rng.uniform(0.0, l, size=(nchains, 1, dim))
    pos = walks.reshape(-1, dim)
    return pos, rng.standard_normal(pos.shape), l


def compiled(pos, vel, l, caps, length, settings, threads=1, vectorised=True, skin=0.4):
    """(pos, vel, crossings at the last step) of the compiled push-off."""
    from tessaradyn_melt import _prepare
    pos, vel = np.array(pos, order="F"), np.array(vel, order="F")
    run = _prepare.PushOff(
        pos, vel, chain_bonds(pos.shape[0] // length, length), l, np.asarray(caps), length,
        settings["dt"], settings["decay"], settings["noise"], seed=settings["seed"],
        stream=settings["stream"], threads=threads, skin=skin, bond_k=settings["bond_k"],
        uncrossing_from=settings["uncrossing_from"],
        uncrossing_pull=settings["uncrossing_pull"], uncrossing_cap=settings["uncrossing_cap"])
    run.vectorised = vectorised
    assert run.run(len(caps)) == len(caps) - 1
    return pos, vel, run.crossings


@pytest.mark.parametrize("dim, nchains, length, density, caps", [
    (3, 6, 8, 0.85, (0.3, 40.0)),
    # The 2D ramp passes the cap from which crossings are threaded apart.
    (2, 6, 8, 0.75, (5.0, 40.0)),
], ids=["3d", "2d"])
def test_push_off_follows_its_documented_order_bit_for_bit(dim, nchains, length, density,
                                                           caps):
    pos, vel, l = layout(nchains, length, dim, density, seed=11)
    decay = math.exp(-2.0 * SETTINGS["dt"])
    settings = dict(SETTINGS, decay=decay, noise=math.sqrt(1.0 - decay * decay))
    cap_of_step = prepare.push_off_caps(24, caps)
    expected = order.push_off(pos, vel, chain_bonds(nchains, length), l, cap_of_step, length,
                              settings)
    bonds = np.linalg.norm(np.diff(expected[0].reshape(nchains, length, dim), axis=1), axis=2)
    assert bonds.max() < 1.3       # every crossing within the compiled candidates
    for vectorised in (False, True):
        got = compiled(pos, vel, l, cap_of_step, length, settings, vectorised=vectorised)
        assert np.array_equal(got[0], expected[0]), vectorised
        assert np.array_equal(got[1], expected[1]), vectorised
        assert got[2] == expected[2]
    if dim == 2:
        # The fixture does thread crossings apart on the way.
        early = order.push_off(pos, vel, chain_bonds(nchains, length), l, cap_of_step[:10],
                               length, settings)
        assert early[2] > 0


def near_misses(pos, l, rng):
    """Pairs put at distances that probe the edges of the repulsion: at its
    range 2^(1/6), at the cap's crossover, on top of each other, half a box
    apart."""
    pos = pos.copy()
    n = pos.shape[0]
    for k in range(0, n - 1, 9):
        direction = rng.standard_normal(pos.shape[1])
        direction /= np.linalg.norm(direction)
        distance = rng.choice([2.0 ** (1.0 / 6.0), 2.0 ** (1.0 / 6.0) * (1 + 1e-16), 0.0,
                               0.35, 0.5 * l, 1e-9])
        pos[k + 1] = pos[k] + distance * direction
    return pos


@pytest.mark.parametrize("dim", [3, 2])
@pytest.mark.parametrize("case", ["melt", "edges", "far-out", "not-finite"])
def test_vectorised_push_off_gives_the_scalar_bits(dim, case):
    """Seven atom blocks (the last one short), 1 and 4 threads, AVX2 on and
    off: a dense melt, pairs on the repulsion's edges and on top of each
    other, coordinates far from the origin, and a NaN and an infinity."""
    from tessaradyn_melt import _prepare
    density = 0.85 if dim == 3 else 0.75
    length = 15
    pos, vel, l = layout(60, length, dim, density, seed=dim)
    rng = np.random.default_rng(7)
    if case == "edges":
        pos = near_misses(pos, l, rng)
    elif case == "far-out":
        pos = pos + rng.integers(-40, 40, size=pos.shape) * l
    elif case == "not-finite":
        pos[17, 0] = np.nan
        pos[300, -1] = np.inf
    decay = math.exp(-2.0 * SETTINGS["dt"])
    settings = dict(SETTINGS, decay=decay, noise=math.sqrt(1.0 - decay * decay))
    caps = prepare.push_off_caps(60, (3.0, 300.0))
    probe = _prepare.PushOff(np.array(pos, order="F"), np.array(vel, order="F"),
                             chain_bonds(60, length), l, caps, length, 0.004, 1.0, 0.0)
    if not probe.vectorised:
        pytest.skip("no AVX2 on this processor")
    runs = [compiled(pos, vel, l, caps, length, settings, threads=threads,
                     vectorised=vectorised)
            for vectorised in (False, True) for threads in (1, 4)]
    for got in runs[1:]:
        assert np.array_equal(got[0], runs[0][0], equal_nan=True)
        assert np.array_equal(got[1], runs[0][1], equal_nan=True)
        assert got[2] == runs[0][2]
    if case != "not-finite":
        assert np.all(np.isfinite(runs[0][0]))


@pytest.mark.parametrize("dim, change, message", [
    # Threading apart reads a bond's chain from its beads' numbers: a bond
    # from one chain's last bead to the next chain's first is refused.
    (2, (7, 8), "next one of its chain"),
    (2, (3, 5), "next one of its chain"),
    (3, (3, 3), "another atom"),
    (3, (3, 16), "another atom"),
])
def test_push_off_refuses_bond_tables_it_cannot_run(dim, change, message):
    from tessaradyn_melt import _prepare
    pos, vel, l = layout(2, 8, dim, 0.1, seed=1)
    bonds = chain_bonds(2, 8)
    bonds[change[0]] = change[1]
    with pytest.raises(ValueError, match=message):
        _prepare.PushOff(np.array(pos, order="F"), np.array(vel, order="F"), bonds, l,
                         np.array([1.0, 2.0]), 8, 0.004, 1.0, 0.0)


def test_2d_push_off_of_any_bond_table_runs_without_threading():
    """Without threading apart (uncrossing_from infinite) any bond table is
    pushed off in 2D, a bond from the last atom included: no crossings
    are looked for (their test assumes bonds from a bead to the next)."""
    from tessaradyn_melt import _prepare
    pos, vel, l = layout(4, 8, 2, 0.3, seed=4)
    bonds = np.full(32, -1, dtype=np.int32)
    bonds[31], bonds[0], bonds[9] = 0, 5, 20
    runs = []
    for vectorised in (False, True):
        p, v = np.array(pos, order="F"), np.array(vel, order="F")
        run = _prepare.PushOff(p, v, bonds, l, prepare.push_off_caps(40, (5.0, 50.0)), 1,
                               0.004, 0.99, 0.1, uncrossing_from=math.inf)
        run.vectorised = vectorised
        run.run(40)
        assert run.crossings == 0
        runs.append(p)
    assert np.all(np.isfinite(runs[0])) and np.array_equal(runs[0], runs[1])


@pytest.mark.parametrize("power", [1.0, 1.5, 0.7])
def test_cap_ramp_runs_from_the_first_cap_to_the_last_and_holds_it(power):
    """The ramp's log grows as (k / ramp)^power: from caps[0] at step 0 to
    caps[1] at the end of the ramp share, held after it; a power above 1
    stays below the geometric ramp (longer at the soft caps), below 1 above
    it."""
    caps = prepare.push_off_caps(200, (0.3, 300.0), 0.75, power)
    geometric = 0.3 * 1000.0 ** (np.arange(151) / 150.0)
    assert caps.size == 201 and caps[0] == pytest.approx(0.3)
    np.testing.assert_allclose(caps[150:], 300.0)
    assert np.all(np.diff(caps[:151]) > 0.0)
    middle = caps[1:150] / geometric[1:150]
    if power > 1.0:
        assert np.all(middle < 1.0)
    elif power < 1.0:
        assert np.all(middle > 1.0)
    else:
        np.testing.assert_allclose(middle, 1.0, rtol=1e-12)


@pytest.mark.parametrize("dt, stable", [(0.018, True), (0.0185, False)])
def test_the_push_off_step_limit_is_the_chain_bonds_stability(dt, stable):
    """A straight chain's stiffest bond mode has omega = 2 sqrt(BOND_K):
    BAOAB keeps its bonds just below MAX_PUSH_OFF_DT (0.01826) and loses
    them just above it, where prepare.push_off refuses the step."""
    from tessaradyn_melt import _prepare
    rng = np.random.default_rng(2)
    pos = np.full((64, 3), 5.0)
    pos[:, 0] += np.arange(64) + 0.01 * rng.standard_normal(64)
    assert (dt < prepare.MAX_PUSH_OFF_DT) == stable
    decay = math.exp(-2.0 * dt)
    p, v = np.array(pos, order="F"), np.array(rng.standard_normal(pos.shape), order="F")
    run = _prepare.PushOff(p, v, chain_bonds(1, 64), 100.0, np.full(301, 1.0), 64, dt, decay,
                           math.sqrt(1.0 - decay * decay), bond_k=prepare.BOND_K)
    run.run(300)
    with np.errstate(invalid="ignore", over="ignore"):
        longest = np.nanmax(np.linalg.norm(np.diff(p, axis=0), axis=1))
    assert (np.all(np.isfinite(p)) and longest < 1.3) == stable
    if not stable:
        with pytest.raises(prepare.PreparationError, match="stability limit"):
            prepare.push_off(pos, 100.0, 1, 64, 1.0, np.random.default_rng(0), steps=10, dt=dt)
