"""The declaration of the run parameters, and what is read from it: the
command line, the run's identity, the continuation and finished-run checks."""

import numpy as np
import pytest

from tessaradyn_melt import RunParameters, Simulation, build_melt
from tessaradyn_melt import params as declaration
from tessaradyn_melt.cli import build_parser
from tessaradyn_melt.simulation import check_continuable

# 64 beads with a WCA cutoff: a box of edge 4.2 that holds twice rc + skin.
TINY = RunParameters(nchains=8, length=8, rc=2 ** (1 / 6), skin=0.3, steps=40,
                     heating=10, frame_every=10, report_every=10, threads=1)

# A value of every field other than TINY's, each a valid run.
CHANGED = {
    "nchains": 27, "length": 7, "density": 0.8, "dim": 2, "temperature": 1.2,
    "seed": 2, "steps": 50, "heating": 20, "ensemble": "nve", "friction": 1.0,
    "dt": 0.002, "rc": 1.5, "skin": 0.4, "exclude_bonded": True, "frame_every": 20,
    "report_every": 20, "checkpoint_every": 7, "threads": 2, "engine": "module",
    "stress": True, "stress_every": 5, "double_bridging": 1,
}


# The barostat's fields change a run at constant pressure (on any other
# they are refused): their values other than TINY_NPT's.
TINY_NPT = TINY.replace(ensemble="npt", pressure=1.0, barostat_every=5)
NPT_CHANGED = {"pressure": 2.0, "barostat_time": 0.5, "compressibility": 0.1,
               "barostat_every": 4}


# Fields that choose where the melt comes from (a file, a length
# distribution): their runs are tested on their own, here only what the
# declaration says of them.
STARTS = {"init": "start.gsd", "frame": 1, "push_off": True, "lengths": (8, 16),
          "dispersity": 1.5}


def test_every_field_is_declared_with_a_kind_of_effect_and_an_option():
    names = [name for name, _ in RunParameters.declared()]
    assert sorted(names) == sorted(list(CHANGED) + list(STARTS) + list(NPT_CHANGED)), \
        "a field without a test value here"
    parser = build_parser("run")
    destinations = {action.dest for action in parser._actions}
    for name, declared in RunParameters.declared():
        assert declared.affects in declaration.AFFECTS, name
        assert name in destinations, "no command-line option for %s" % name
    assert declaration.RESULT_NEUTRAL == ("skin", "checkpoint_every", "threads")


def final_state(parameters, kernel):
    melt = build_melt(parameters.nchains, parameters.length, parameters.density,
                      parameters.dim, parameters.temperature, parameters.seed)
    simulation = Simulation.from_melt(melt, parameters, kernel=kernel)
    simulation.run(parameters.steps)
    return simulation.pos.copy(), simulation.vel.copy()


@pytest.mark.parametrize("name", sorted(CHANGED) + sorted(NPT_CHANGED))
def test_what_a_field_is_declared_to_affect_is_what_it_changes(compiled_kernel, name):
    """A field declared to affect nothing leaves the trajectory's bits; one
    declared to affect the trajectory moves it.  The identity covers the
    trajectory's fields but steps (a run extended keeps it), the results
    digest every field that affects the trajectory or the outputs."""
    base = TINY_NPT if name in NPT_CHANGED else TINY
    changed = base.replace(**{name: {**CHANGED, **NPT_CHANGED}[name]})
    declared = dict(RunParameters.declared())[name]
    assert (changed.identity() != base.identity()) == (
        declared.affects != declaration.NOTHING and not declared.restart)
    assert (changed.results_digest() != base.results_digest()) == (
        declared.affects != declaration.NOTHING)
    assert changed.same_results(base) == (declared.affects == declaration.NOTHING)
    if declared.affects == declaration.OUTPUTS:
        return
    pos, vel = final_state(base, compiled_kernel)
    other_pos, other_vel = final_state(changed, compiled_kernel)
    same = (pos.shape == other_pos.shape and np.array_equal(pos, other_pos)
            and np.array_equal(vel, other_vel))
    assert same == (declared.affects == declaration.NOTHING), name


def test_identity_is_a_short_hex_digest_of_the_trajectory_fields():
    identity = TINY.identity()
    assert len(identity) == 16 and int(identity, 16) >= 0
    assert RunParameters.from_dict(TINY.to_dict()).identity() == identity
    assert "seed" in declaration.IDENTITY_FIELDS
    assert "steps" not in declaration.IDENTITY_FIELDS


@pytest.mark.parametrize("name", sorted(CHANGED))
def test_a_continued_run_may_change_what_the_declaration_allows(name):
    stored = TINY
    wanted = TINY.replace(**{name: CHANGED[name]})
    declared = dict(RunParameters.declared())[name]
    if declared.restart:
        check_continuable(stored, wanted, step=stored.steps)
    else:
        # The engine has a refusal of its own, naming both engines.
        refusal = "keeps its engine" if name == "engine" else "only steps, skin"
        with pytest.raises(declaration.ParameterError, match=refusal):
            check_continuable(stored, wanted, step=0)


@pytest.mark.parametrize("name", sorted(STARTS))
def test_fields_of_other_starts_change_the_identity_but_not_at_their_default(name):
    """A run that uses one of them is another run; one that does not keeps
    the digests it had before the field existed (study folders are found
    again by them)."""
    changed = TINY.replace(**{name: STARTS[name]})
    assert changed.identity() != TINY.identity()
    assert changed.results_digest() != TINY.results_digest()
    older = tuple(field for field in declaration.IDENTITY_FIELDS if field not in STARTS)
    assert TINY.digest(declaration.IDENTITY_FIELDS) == TINY.digest(older)
