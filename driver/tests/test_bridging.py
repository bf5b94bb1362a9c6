"""Double-bridging moves: valid chains, detailed balance, the same bits on
restarts and on any thread count."""

import itertools
import json
import math

import numpy as np
import pytest

from tessaradyn_melt import RunParameters, Simulation, build_melt, checkpoint
from tessaradyn_melt.bridging import (BRIDGING_STREAM, Bridging, BridgingError, Chains,
                                      ClosePairs, close_pairs, philox_words)

# 160 beads: 20 chains of 8 (3D, density 0.85, box edge 5.73).
SMALL = dict(nchains=20, length=8, skin=0.3, threads=1, frame_every=20,
             report_every=10, checkpoint_every=100, heating=50)


def check_chains(table, pos, l, nchains, length, whole=True):
    """The table holds nchains linear chains of `length`, each listed from
    its lower end (and whole in the unwrapped positions)."""
    chains = Chains.from_table(table)
    assert chains.beads.shape == (nchains, length)
    assert np.array_equal(np.sort(chains.beads.ravel()), np.arange(nchains * length))
    assert np.array_equal(chains.table(), table)
    if whole:
        beads = chains.canonical()
        bonds = pos[beads[:, 1:]] - pos[beads[:, :-1]]
        assert np.abs(bonds).max() < 0.5 * l
    return chains


@pytest.mark.parametrize("engine, exclude_bonded, dim", [
    ("engine", False, 3), ("module", False, 3), ("engine", True, 3), ("module", True, 3),
    ("engine", False, 2),
])
def test_every_move_keeps_the_chain_lengths_and_a_valid_table(compiled_kernel, engine,
                                                              exclude_bonded, dim):
    parameters = RunParameters(steps=400, engine=engine, double_bridging=5, dim=dim,
                               exclude_bonded=exclude_bonded, **SMALL)
    melt = build_melt(20, 8, 0.85, dim, temperature=1.0, seed=3)
    sim = Simulation.from_melt(melt, parameters, kernel=compiled_kernel)
    tables = []

    def after_moves(s):
        check_chains(s.bondpairs, s.pos, s.l, 20, 8)
        tables.append(s.bondpairs.copy())
        # The forces and energy are those of the new bonds.
        fresh = Simulation(s.pos, s.vel, s.bondpairs, s.l, dt=s.dt, rc=s.rc, skin=0.3,
                           exclude_bonded=exclude_bonded, kernel=compiled_kernel,
                           engine=engine, threads=1)
        assert fresh.penergy == s.penergy
        assert np.array_equal(fresh.accel, s.accel)

    sim.run(400, hooks=[(5, after_moves)])
    changed = sum(not np.array_equal(a, b) for a, b in zip(tables, tables[1:]))
    assert changed >= 5
    assert sim.records.bridging["accepted"] >= changed
    observables = sim.chain_observables()
    chains = pos_of_chains(sim)
    assert observables["ree2"] == pytest.approx(
        np.mean(np.sum((chains[:, -1] - chains[:, 0]) ** 2, axis=1)), rel=1e-12)


def pos_of_chains(sim):
    return sim.pos[Chains.from_table(sim.bondpairs).canonical()]


# Two few-state systems: beads near the corners of a unit cube (two chains
# of four) and on three rows of a triangular lattice (three chains of
# three), jittered, in a box small enough that some bonds cross it.  Reaches of 1.6 and 1.3 and T = 40 give
# states of different weights and different candidate counts.
REACHES = {"2x4": 1.6, "3x3": 1.3}
ATTEMPTS = 6000


def few_state_system(kind):
    rng = np.random.default_rng(11)
    if kind == "2x4":
        corners = np.array(list(itertools.product([0.0, 1.0], repeat=3)))
        pos = corners[[0, 1, 3, 2, 4, 5, 7, 6]] + rng.normal(0, 0.08, (8, 3))
        table = np.array([1, 2, 3, -1, 5, 6, 7, -1], dtype=np.int32)
    else:
        grid = np.array([[x + 0.5 * (y % 2), 0.866 * y, 0.0]
                         for y in range(3) for x in range(3)])
        pos = grid + rng.normal(0, 0.08, (9, 3))
        table = np.array([1, 2, -1, 4, 5, -1, 7, 8, -1], dtype=np.int32)
    return np.asfortranarray(pos + 0.3), table


def total_energy(pos, l, table, rc, exclude_bonded):
    """The bond energy of a table, and with exclude_bonded the Lennard-Jones
    energy of the pairs it does not bond, summed plainly."""
    bonded = {(min(i, j), max(i, j)) for i, j in enumerate(table) if j >= 0}
    energy = 0.0
    for i, j in itertools.combinations(range(len(table)), 2):
        d = pos[j] - pos[i]
        d = d - l * np.round(d / l)
        r = math.sqrt(float(np.dot(d, d)))
        if (i, j) in bonded:
            energy += 1500.0 * (r - 1.0) ** 2
        elif exclude_bonded and r <= rc:
            energy += 4.0 * (r ** -12 - r ** -6) - 4.0 * (rc ** -12 - rc ** -6)
    return energy


@pytest.mark.parametrize("kind", ["2x4", "3x3"])
@pytest.mark.parametrize("exclude_bonded", [False, True])
def test_visits_follow_the_boltzmann_weights_of_the_bond_tables(kind, exclude_bonded):
    pos, table = few_state_system(kind)
    l, rc, temperature = 3.2, 1.5, 40.0
    bridging = Bridging(table, l, temperature=temperature, seed=5, rc=rc,
                        exclude_bonded=exclude_bonded, reach=REACHES[kind],
                        attempts=ATTEMPTS)
    # Every table the moves reach, and the candidate counts on the way.
    pairs = ClosePairs(close_pairs(pos, l, bridging.reach)[0], len(pos))
    start = bridging.chains
    states, todo, counts = {tuple(start.table())}, [start], set()
    while todo:
        chains = todo.pop()
        moves = bridging.candidates(chains, pos, pairs)
        counts.add(len(moves))
        for move in moves:
            joined = chains.joined(move)
            check_chains(joined.table(), pos, l, *chains.beads.shape, whole=False)
            key = tuple(joined.table())
            if key not in states:
                states.add(key)
                todo.append(joined)
    assert len(states) >= 3 and len(counts) >= 2

    states = sorted(states)
    energy = np.array([total_energy(pos, l, np.array(s), rc, exclude_bonded)
                       for s in states])
    weight = np.exp(-(energy - energy.min()) / temperature)
    expected = weight / weight.sum()

    visits = dict.fromkeys(states, 0)

    def visit(chains):
        visits[tuple(chains.table())] += 1

    bridging.stage(pos, 1, visit=visit)
    seen = np.array([visits[s] for s in states], dtype=float) / bridging.attempts
    # Successive attempts are correlated (a rejection repeats the state):
    # the standard error of independent samples, inflated by the inverse
    # acceptance.  Four of them, and chi-square over all states.
    acceptance = bridging.acceptance()
    samples = bridging.attempts * acceptance
    stderr = np.sqrt(expected * (1 - expected) / samples)
    assert np.all(np.abs(seen - expected) < 4 * stderr), (seen, expected)
    chi2 = float(np.sum((seen - expected) ** 2 / expected) * samples)
    assert chi2 < len(states) + 4 * math.sqrt(2 * len(states)), chi2


def test_a_move_changes_the_energy_by_its_stated_change():
    pos, table = few_state_system("3x3")
    l = 3.2
    for exclude_bonded in (False, True):
        bridging = Bridging(table, l, temperature=1.0, seed=1, rc=1.5,
                            exclude_bonded=exclude_bonded, reach=1.6)
        pairs = ClosePairs(close_pairs(pos, l, bridging.reach)[0], len(pos))
        moves = bridging.candidates(bridging.chains, pos, pairs)
        assert len(moves)
        for move in moves:
            after = bridging.chains.joined(move).table()
            change = total_energy(pos, l, after, 1.5, exclude_bonded) \
                - total_energy(pos, l, table, 1.5, exclude_bonded)
            assert bridging.energy_change(pos, move) == pytest.approx(change, abs=1e-9)


@pytest.mark.parametrize("engine", ["engine", "module"])
def test_a_continued_run_with_moves_gives_the_bits_of_a_straight_one(
        compiled_kernel, tmp_path, engine):
    parameters = RunParameters(steps=400, engine=engine, double_bridging=7, **SMALL)
    melt = build_melt(20, 8, 0.85, 3, temperature=1.0, seed=4)
    straight = Simulation.from_melt(melt, parameters, kernel=compiled_kernel)
    straight.run(400)

    first = Simulation.from_melt(melt, parameters, kernel=compiled_kernel)
    first.run(203)     # a stage's step: the checkpoint holds the moves' table
    first.save_checkpoint(tmp_path / "checkpoint.npz")
    continued = Simulation.from_checkpoint(tmp_path / "checkpoint.npz",
                                           kernel=compiled_kernel)
    continued.run(197)
    assert straight.records.bridging["accepted"] > 0
    for name in ("pos", "vel", "accel", "bondpairs"):
        assert np.array_equal(getattr(continued, name), getattr(straight, name)), name
    assert (continued.penergy, continued.kenergy) == (straight.penergy, straight.kenergy)
    assert continued.records.state() == straight.records.state()
    assert continued.chain_observables() == straight.chain_observables()


@pytest.mark.parametrize("engine", ["engine", "module"])
def test_moves_do_not_depend_on_the_thread_count(engine):
    melt = build_melt(40, 10, 0.85, 3, temperature=1.0, seed=8)
    runs = []
    for threads in (1, 3):
        parameters = RunParameters(nchains=40, length=10, steps=300, heating=50,
                                   double_bridging=6, threads=threads, skin=0.3,
                                   engine=engine)
        sim = Simulation.from_melt(melt, parameters)
        sim.run(300)
        runs.append(sim)
    assert runs[0].threads == 1 and runs[1].threads == 3
    assert runs[0].records.bridging["accepted"] > 0
    for name in ("pos", "vel", "bondpairs"):
        assert np.array_equal(getattr(runs[0], name), getattr(runs[1], name)), name


def test_the_random_words_are_the_engines_philox():
    from tessaradyn_melt.engine import _engine
    if _engine is None:
        pytest.skip("the compiled engine is not installed")
    for counter, key in [((1, 0, 0, 0), (1, BRIDGING_STREAM)),
                         ((7, 2 ** 40, 0, 0), (2 ** 63 + 5, BRIDGING_STREAM)),
                         ((2 ** 64 - 1, 2 ** 64 - 1, 3, 2 ** 63), (2 ** 64 - 1, 0))]:
        assert tuple(philox_words(counter, key)) == _engine.philox(counter, key)


@pytest.mark.parametrize("table, message", [
    ([1, 2, -1, 4, -1], "one length"),                 # chains of 3 and 2
    ([1, 2, 0, 4, 5, 3], "one length"),                # two rings
    ([1, -1, 3, -1, -1, -1], "one length"),            # single beads
    ([1, -1], "two chains"),
])
def test_melts_the_moves_cannot_keep_are_refused(table, message):
    with pytest.raises(BridgingError, match=message):
        Bridging(np.array(table, dtype=np.int32), 10.0, temperature=1.0, seed=1,
                 rc=2.5, exclude_bonded=False)


# 20 chains of 8 with skin 0.3, moves every 5 steps.
RUN = ["--nchains", "20", "--length", "8", "--skin", "0.3", "--heating", "20",
       "--report-every", "20", "--frame-every", "20", "--checkpoint-every", "40",
       "--threads", "1", "--no-progress", "--double-bridging", "5"]


def frame_bonds(path):
    import gsd.hoomd
    with gsd.hoomd.open(str(path), mode="r") as trajectory:
        return [np.array(frame.bonds.group) for frame in trajectory]


def test_a_run_with_moves_continued_from_its_folder_writes_the_files_of_a_straight_one(
        compiled_kernel, tmp_path, capsys):
    from tessaradyn_melt.cli import main
    from test_restart import assert_same_outputs

    straight, parts = tmp_path / "straight", tmp_path / "parts"
    assert main(RUN + ["--steps", "200", "-o", str(straight)]) == 0
    assert main(RUN + ["--steps", "120", "-o", str(parts)]) == 0
    assert main(["--restart", str(parts), "--steps", "200", "--no-progress"]) == 0
    assert_same_outputs(parts, straight)
    summary = json.loads((straight / "summary.json").read_text())
    assert summary["bridging"]["accepted"] > 0
    # Every frame holds the chains of its step.
    bonds = frame_bonds(straight / "trajectory.gsd")
    # (few candidates in so small a melt: a move is often undone by its
    # reverse, so the tables of most frames may be the first one's)
    assert any(not np.array_equal(bonds[0], group) for group in bonds[1:])
    for group in bonds:
        table = np.full(160, -1, dtype=np.int32)
        table[group[:, 0]] = group[:, 1]
        check_chains(table, np.zeros((160, 3)), 1.0, 20, 8, whole=False)

    # The analysis reads every frame along its own chains.
    from tessaradyn_melt.analysis import analyse_trajectory, read_trajectory
    data = read_trajectory(straight / "trajectory.gsd")
    stored = checkpoint.load(straight / "checkpoint.npz")
    last = stored.pos[Chains.from_table(stored.bondpairs).canonical()]
    read = data["pos"][-1].reshape(20, 8, 3)
    # The frames hold the box centred on the origin.
    assert np.allclose(read - read[0, 0], last - last[0, 0], atol=1e-4)
    results = analyse_trajectory(straight / "trajectory.gsd", tmp_path / "analysis")
    ree2 = np.mean(np.sum((last[:, -1] - last[:, 0]) ** 2, axis=1))
    rows = np.loadtxt(tmp_path / "analysis" / "chain_sizes.csv", delimiter=",",
                      skiprows=1)
    assert rows[-1, 3] == pytest.approx(ree2, rel=1e-5)
    msd = np.loadtxt(tmp_path / "analysis" / "msd.csv", delimiter=",", skiprows=1)
    assert msd[:, 2].max() < 2.0     # no jumps of a box edge (33 σ²)
    assert results["frames"] == len(bonds)


def test_bridge_continues_a_run_folder_with_its_dynamics(compiled_kernel, tmp_path,
                                                         capsys):
    from tessaradyn_melt.cli import main

    source = tmp_path / "melt"
    assert main(RUN[:-2] + ["--steps", "60", "--temperature", "1.2",
                            "-o", str(source)]) == 0
    assert main(["bridge", str(source), "--steps", "100", "--threads", "1", "--skin", "0.3",
                 "--no-progress"]) == 0
    bridged = tmp_path / "melt-bridged"
    parameters = json.loads((bridged / "summary.json").read_text())["parameters"]
    assert parameters["double_bridging"] == 10 and parameters["temperature"] == 1.2
    assert parameters["init"] == str(source / "trajectory.gsd")
    assert json.loads((bridged / "summary.json").read_text())["bridging"]["attempted"] \
        == 10 * 20
    # A configuration file: the run options' defaults, the output beside it.
    assert main(["bridge", str(source / "trajectory.gsd"), "--steps", "40", "--heating",
                 "20", "--threads", "1", "--skin", "0.3", "--no-progress"]) == 0
    parameters = json.loads((source / "trajectory-bridged" / "summary.json").read_text()
                            )["parameters"]
    assert parameters["double_bridging"] == 10 and parameters["temperature"] == 1.0


@pytest.mark.parametrize("argv, message", [
    (["--double-bridging", "0"], "double_bridging must be a positive integer"),
    (["--double-bridging", "5", "--lengths", "8,16"], "chains of one length"),
    (["bridge"], "bridge needs a run folder or a configuration file"),
    (["bridge", "{tmp}"], "holds no run"),
])
def test_unusable_bridging_requests_give_one_line_and_status_2(tmp_path, capsys, argv,
                                                               message):
    from tessaradyn_melt.cli import main

    argv = [a.replace("{tmp}", str(tmp_path)) for a in argv]
    assert main(argv + ["-o", str(tmp_path / "out"), "--no-progress"]) == 2
    err = capsys.readouterr().err
    assert message in err and err.count("\n") == 1
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("table, message", [
    (np.arange(1, 160, dtype=np.int32), "one entry per atom"),
    (np.r_[np.arange(1, 160), 159].astype(np.int32), "neither -1 nor another atom"),
])
def test_the_engine_refuses_a_bond_table_it_cannot_hold_and_keeps_its_own(table, message):
    from tessaradyn_melt.engine import _engine
    if _engine is None:
        pytest.skip("the compiled engine is not installed")
    parameters = RunParameters(steps=60, engine="engine", **SMALL)
    sim = Simulation.from_melt(build_melt(20, 8, 0.85, 3, seed=1), parameters)
    accel, penergy = sim.accel.copy(), sim.penergy
    with pytest.raises(ValueError, match=message):
        sim.engine.set_bonds(table)
    assert sim.engine.penergy == penergy and np.array_equal(sim.accel, accel)
    sim.run(10)   # still the melt's own bonds
    reference = Simulation.from_melt(build_melt(20, 8, 0.85, 3, seed=1), parameters)
    reference.run(10)
    assert np.array_equal(sim.pos, reference.pos)


def jittered_melt(nchains, length, dim, noise, seed, shift):
    """A lattice melt with its beads jittered and every chain moved by
    `shift` whole box edges per axis (unwrapped positions far out)."""
    melt = build_melt(nchains, length, 0.85, dim, seed=seed)
    rng = np.random.default_rng(seed)
    pos = melt.pos + rng.normal(0.0, noise, melt.pos.shape)
    pos += melt.l * rng.integers(-shift, shift + 1, (nchains, 1, dim)).repeat(length, 1) \
        .reshape(-1, dim)
    return np.asfortranarray(pos), melt.bondpairs, melt.l


# (chains, length, dim, jitter, image shifts, T, exclude_bonded, reach,
# attempts): cold and hot, tiny and large jitter (no candidate to many),
# far-out unwrapped positions, 2D, the exclusion's LJ terms, T = 0, no
# candidate at all.
STAGE_CASES = [
    (20, 8, 3, 0.15, 0, 1.0, False, 1.1, None),
    (20, 8, 3, 0.15, 0, 1.0, True, 1.1, None),
    (30, 6, 2, 0.2, 2, 1.0, False, 1.1, None),
    (30, 6, 2, 0.2, 0, 3.0, True, 1.3, 200),
    (12, 10, 3, 0.25, 1000, 50.0, True, 1.5, 300),
    (12, 10, 3, 0.25, 0, 0.0, False, 1.5, 100),
    (40, 4, 3, 0.05, 0, 1.0, False, 1.1, 50),
    (32, 2, 3, 0.3, 3, 5.0, True, 1.4, 100),
    (20, 8, 3, 0.01, 0, 1.0, False, 0.5, 20),
    (100, 8, 3, 0.15, 0, 1.0, False, 1.1, 100),     # atoms in seven blocks
]


def test_making_whole_only_the_changed_chains_gives_the_bits_of_all():
    """After moves, the chains they changed made whole shift the same beads
    by the same bits as all chains made whole, where the others were whole
    (chains spread over several box images)."""
    shifted = 0
    for seed in range(4):
        pos, table, l = jittered_melt(40, 8, 3, 0.15, seed, 2)
        bridging = Bridging(table, l, temperature=1.0, seed=seed + 3, rc=2.5,
                            exclude_bonded=False, attempts=200)
        before = bridging.chains.beads.copy()
        assert bridging.stage(pos, 0) > 0
        changed = np.nonzero(np.any(bridging.chains.beads != before, axis=1))[0]
        everything, some = pos.copy(order="F"), pos.copy(order="F")
        shifted += bridging.make_whole(everything)
        assert bridging.make_whole(some, changed) == bridging.make_whole(pos.copy(), None)
        assert np.array_equal(everything.view(np.uint64), some.view(np.uint64))
    assert shifted > 0


@pytest.mark.parametrize("case", STAGE_CASES)
def test_the_compiled_stage_gives_the_bits_of_the_python_stage(case):
    nchains, length, dim, noise, shift, temperature, exclude_bonded, reach, attempts = case
    accepted_total = 0
    for seed in range(4):
        pos, table, l = jittered_melt(nchains, length, dim, noise, seed, shift)
        stages = {}
        for compiled in (False, True):
            bridging = Bridging(table, l, temperature=temperature, seed=seed + 7, rc=2.5,
                                exclude_bonded=exclude_bonded, reach=reach,
                                attempts=attempts, compiled=compiled)
            bridging.threads = 1 + 2 * seed     # never a result
            moved = pos.copy(order="F")
            accepted = [bridging.stage(moved, step) for step in (0, 1, 2 ** 40 + seed)]
            bridging.make_whole(moved)
            stages[compiled] = (accepted, bridging.state(), bridging.chains.beads,
                                bridging.table(), moved)
        python, compiled = stages[False], stages[True]
        assert python[:2] == compiled[:2]
        assert np.array_equal(python[2], compiled[2])
        assert np.array_equal(python[3], compiled[3])
        assert np.array_equal(python[4].view(np.uint64), compiled[4].view(np.uint64))
        accepted_total += sum(python[0])
    # Most cases move chains (the cold one with tiny jitter need not).
    if noise >= 0.15:
        assert accepted_total > 0


@pytest.mark.parametrize("case", STAGE_CASES)
def test_the_compiled_candidates_energies_and_chances_are_the_python_ones(case):
    from tessaradyn_melt import _bridging

    nchains, length, dim, noise, shift, temperature, exclude_bonded, reach, _ = case
    for seed in range(3):
        pos, table, l = jittered_melt(nchains, length, dim, noise, seed, shift)
        bridging = Bridging(table, l, temperature=temperature, seed=1, rc=2.5,
                            exclude_bonded=exclude_bonded, reach=reach, compiled=False)
        # Scrambled chains: a table the moves made, not the lattice's.
        bridging.stage(pos, 0)
        chains = bridging.chains
        pairs = ClosePairs(close_pairs(pos, l, reach)[0], len(pos))
        moves = bridging.candidates(chains, pos, pairs)
        du = [bridging.energy_change(pos, move) for move in moves]
        chance = [bridging.outcome(chains, pos, pairs, moves, pick)[0]
                  for pick in range(len(moves))]
        got = _bridging.candidates(pos, chains.beads, l, temperature, 2.5, reach,
                                   exclude_bonded)
        assert np.array_equal(got[0], moves.reshape(-1, 4))
        assert np.array_equal(got[1].view(np.uint64), np.array(du).view(np.uint64))
        assert np.array_equal(got[2].view(np.uint64), np.array(chance).view(np.uint64))


@pytest.mark.parametrize("exclude_bonded, dim", [(False, 3), (True, 3), (True, 2)])
def test_a_run_with_compiled_moves_gives_the_bits_of_one_with_python_moves(
        exclude_bonded, dim):
    runs = []
    for compiled in (False, True):
        parameters = RunParameters(steps=200, engine="engine", double_bridging=10, dim=dim,
                                   exclude_bonded=exclude_bonded, **SMALL)
        melt = build_melt(20, 8, 0.85, dim, temperature=1.0, seed=3)
        sim = Simulation.from_melt(melt, parameters)
        sim.bridging.compiled = compiled
        sim.run(200)
        runs.append((sim.pos.copy(), sim.vel.copy(), sim.bondpairs.copy(),
                     sim.records.bridging))
    assert runs[0][3] == runs[1][3] and runs[0][3]["accepted"] > 0
    for a, b in zip(runs[0][:3], runs[1][:3]):
        assert np.array_equal(a.view(np.uint8), b.view(np.uint8))
