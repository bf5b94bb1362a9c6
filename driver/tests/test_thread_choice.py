"""The engine's thread count chosen by measurement: the faster candidate
is kept, the trials interleave and come back, and a run that switches
counts gives the bits of one thread."""

import numpy as np
import pytest

from tessaradyn_melt.thread_choice import ThreadChoice


def drive(choice, per_step, chunks, steps=10):
    """Runs `chunks` chunks of `steps` steps, each count taking per_step[count]
    seconds a step; returns the counts in the order they ran."""
    ran = []
    for _ in range(chunks):
        count = choice.threads()
        ran.append(count)
        choice.record(count, per_step[count] * steps, steps)
    return ran


@pytest.mark.parametrize("per_step, expected", [
    ({8: 0.001, 1: 0.003}, 8),      # an idle machine: threads pay
    ({8: 0.004, 1: 0.003}, 1),      # every core busy: one thread wins
    ({8: 0.003, 1: 0.003}, 1),      # a tie keeps the single thread
])
def test_the_faster_count_is_kept(per_step, expected):
    choice = ThreadChoice((8, 1), trial_seconds=0.05, trial_steps=30, recheck_seconds=100.0)
    ran = drive(choice, per_step, 40)
    assert choice.chosen == expected
    assert set(ran[:6]) == {8, 1}                   # interleaved, not one after the other
    assert ran[-10:] == [expected] * 10


def test_the_choice_is_made_again_after_a_while():
    choice = ThreadChoice((8, 1), trial_seconds=0.01, trial_steps=10, recheck_seconds=1.0)
    drive(choice, {8: 0.001, 1: 0.003}, 20)
    assert choice.chosen == 8
    # The machine fills up: the next trial finds one thread faster.
    drive(choice, {8: 0.006, 1: 0.003}, 200)
    assert choice.chosen == 1
    assert choice.trials >= 2


def test_a_run_switching_thread_counts_gives_the_bits_of_one_thread():
    from tessaradyn_melt import RunParameters, Simulation
    from tessaradyn_melt.melt import build_melt

    melt = build_melt(12, 16, 0.85, 3, temperature=1.0, seed=5)
    parameters = RunParameters(nchains=12, length=16, skin=0.3, heating=10, steps=80)
    fixed = Simulation.from_melt(melt, parameters.replace(threads=1))
    chosen = Simulation.from_melt(melt, parameters.replace(threads=None))
    # Trials of one chunk each, again after every choice: the count changes
    # all through the run.
    chosen.engine.choice = ThreadChoice((3, 1), trial_seconds=0.0, trial_steps=1,
                                        recheck_seconds=0.0)
    counts = []
    hooks = ((4, lambda sim: counts.append(sim.engine.threads)),)
    for sim in (fixed, chosen):
        sim.run(80, hooks)
    assert set(counts) == {1, 3} and chosen.engine.choice.trials >= 5
    for a, b in ((fixed.pos, chosen.pos), (fixed.vel, chosen.vel),
                 ((fixed.penergy, fixed.kenergy), (chosen.penergy, chosen.kenergy))):
        assert np.array_equal(np.asarray(a).view(np.uint64), np.asarray(b).view(np.uint64))
