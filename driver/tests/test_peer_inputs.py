"""The input files benchmarks/bench_peers.py writes for LAMMPS, GROMACS and
OpenMM describe our model and melt: read back, they give the melt's
positions, velocities and bonds, and they hold the model's parameters in
each code's convention.  None of the peers is needed."""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "benchmarks"))

from peers import gromacs, lammps  # noqa: E402
from peers.model import Model, MeltState  # noqa: E402
from tessaradyn_melt import build_melt  # noqa: E402


@pytest.fixture
def state():
    """A small melt whose atoms sit in many periodic images, some a hair
    below zero, as a long run leaves them."""
    melt = build_melt(6, 8, 0.85, 3, 1.0, 3)
    rng = np.random.default_rng(5)
    pos = melt.pos + rng.normal(0.0, 0.05, melt.pos.shape)
    pos += melt.l * rng.integers(-3, 4, size=(pos.shape[0], 1))
    pos[0, 0] = -1e-17
    return MeltState(pos=pos, vel=np.array(melt.vel), bondpairs=melt.bondpairs, l=melt.l,
                     nchains=melt.nchains, length=melt.length)


def test_lammps_data_file_reads_back_as_the_melt(tmp_path, state):
    lammps.write_inputs(str(tmp_path), state, Model())
    back = lammps.read_data(str(tmp_path / lammps.DATA_NAME))
    assert back["header"] == {"atoms": 48, "bonds": 42, "atom types": 1, "bond types": 1}
    assert back["l"] == state.l
    wrapped, _ = state.wrapped()
    assert np.all((wrapped >= 0.0) & (wrapped < state.l))
    # Unwrapped by the image flags: the melt's positions to rounding.
    np.testing.assert_allclose(back["pos"], state.pos, rtol=0, atol=1e-12)
    assert np.array_equal(back["vel"], state.vel)
    assert np.array_equal(back["bonds"], state.bonds())
    assert np.array_equal(back["molecule"], np.repeat(np.arange(1, 7), 8))
    assert back["types"] == {1}


@pytest.mark.parametrize("ensemble, wanted, unwanted", [
    ("langevin", ["fix integrate all nve", "fix thermostat all langevin 1 1 2 "], []),
    ("nve", ["fix integrate all nve"], ["langevin"]),
])
def test_lammps_script_holds_the_model(ensemble, wanted, unwanted):
    script = lammps.run_script(Model(), ensemble, 100, 500)
    lines = script.splitlines()
    for line in ["pair_style lj/cut 2.5", "pair_coeff 1 1 1 1", "pair_modify shift yes",
                 "bond_style harmonic", "bond_coeff 1 1500 1",
                 "special_bonds lj 1.0 1.0 1.0", "neighbor 0.29999999999999999 bin",
                 "neigh_modify every 1 delay 0 check yes", "timestep 0.0030000000000000001",
                 "thermo 100", "run 100", "run 500"]:
        assert line in lines
    # Totals, not per-atom energies, in the thermo rows (set after thermo_style).
    assert lines.index("thermo_modify norm no") > lines.index(
        [line for line in lines if line.startswith("thermo_style")][0])
    for text in wanted:
        assert any(line.startswith(text) for line in lines), text
    for text in unwanted:
        assert text not in script


def test_gromacs_files_hold_the_melt_and_model(tmp_path, state):
    gromacs.write_inputs(str(tmp_path), state, Model())
    pos, vel, box = gromacs.read_g96(str(tmp_path / gromacs.COORDINATES))
    assert box == pytest.approx(state.l, abs=1e-9)
    np.testing.assert_allclose(pos, state.whole_chains(), rtol=0, atol=6e-10)
    np.testing.assert_allclose(vel, state.vel, rtol=0, atol=6e-10)
    # Whole chains: every bond as long in the file as in the melt.
    lower = state.bonds()
    np.testing.assert_allclose(np.linalg.norm(pos[lower[:, 1]] - pos[lower[:, 0]], axis=1),
                               np.linalg.norm(state.pos[lower[:, 1]] - state.pos[lower[:, 0]],
                                              axis=1), atol=2e-9)
    first = pos.reshape(6, 8, 3)[:, 0, :]
    assert np.all((first >= 0.0) & (first < state.l))

    topology = (tmp_path / gromacs.TOPOLOGY).read_text().splitlines()
    assert "B 0 1.0 0.0 A 4 4" in topology             # c6 = c12 = 4 eps sigma^n
    assert "CHN 0" in topology                          # nrexcl 0
    assert "CHN 6" in topology                          # six chains
    bonds = [line for line in topology if line.endswith(" 6 1 3000")]
    assert bonds == ["%d %d 6 1 3000" % (i, i + 1) for i in range(1, 8)]
    assert not any("[ pairs ]" in line for line in topology)


def test_gromacs_topology_refuses_other_bond_layouts(tmp_path, state):
    state.bondpairs = state.bondpairs.copy()
    state.bondpairs[3] = -1
    with pytest.raises(ValueError, match="linear chains"):
        gromacs.write_topology(str(tmp_path / "x.top"), state, Model())


def mdp_options(text):
    return dict((key.strip(), value.strip()) for key, value in
                (line.split("=", 1) for line in text.splitlines()))


@pytest.mark.parametrize("ensemble, lists, expected, absent", [
    ("langevin", "own", {"integrator": "sd", "tau-t": "2", "comm-mode": "None"},
     ["rlist", "verlet-buffer-tolerance"]),
    ("langevin", "exact", {"integrator": "sd", "verlet-buffer-tolerance": "-1",
                           "rlist": "2.7999999999999998", "nstlist": "10"}, []),
    # grompp refuses constant energy without centre-of-mass removal
    ("nve", "own", {"integrator": "md", "tcoupl": "no", "comm-mode": "Linear"}, ["tau-t"]),
])
def test_gromacs_run_parameters(ensemble, lists, expected, absent):
    options = mdp_options(gromacs.mdp_text(Model(), ensemble, 1000, lists))
    common = {"dt": "0.0030000000000000001", "nsteps": "1000", "cutoff-scheme": "Verlet",
              "vdwtype": "Cut-off", "vdw-modifier": "Potential-shift", "rvdw": "2.5",
              "DispCorr": "no", "nstcalcenergy": "100"}
    for key, value in {**common, **expected}.items():
        assert options[key] == value, key
    for key in absent:
        assert key not in options
    if ensemble == "langevin":
        # T = 1 epsilon/k_B in kelvin, epsilon = 1 kJ/mol
        assert float(options["ref-t"]) * 0.0083144626 == pytest.approx(1.0, rel=1e-15)


@pytest.mark.parametrize("parse, text, expected", [
    (lammps.loop_seconds,
     "Loop time of 0.154916 on 1 procs for 100 steps with 3200 atoms\n"
     "Loop time of 1.42598 on 8 procs for 1000 steps with 3200 atoms\n", (1.42598, 1000)),
    (lambda t: gromacs.log_steps_per_second(t, 0.003),
     "                 (ns/day)    (hour/ns)\nPerformance:      259.200        0.093\n",
     pytest.approx(1000.0)),
])
def test_timer_lines(parse, text, expected):
    assert parse(text) == expected


@pytest.mark.parametrize("with_engine, module_engine", [(True, "module"), (False, None)])
def test_the_module_row_asks_for_the_modules_loop(with_engine, module_engine):
    """The driver's default is the engine: a row named for the module's
    loop that passed no engine would time the engine twice."""
    from peers.runners import runners

    rows = {row.name: row for row in runners(with_engine) if row.kind == "driver"}
    assert rows["tessaradyn-melt --engine module"].options["engine"] == module_engine
    if with_engine:
        assert rows["tessaradyn-melt --engine engine"].options["engine"] == "engine"
