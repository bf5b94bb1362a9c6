"""Constant pressure (--ensemble npt): the stochastic cell rescaling barostat
of barostat.py between calls of the engine."""

import json
import math
import os
import signal

import numpy as np
import pytest

from tessaradyn_melt import (RunInterrupted, RunParameters, Simulation, build_melt,
                             run_to_folder)
from tessaradyn_melt import checkpoint
from tessaradyn_melt.barostat import BAROSTAT_STREAM
from tessaradyn_melt.cli import main
from tessaradyn_melt.engine import require_engine

# 400 beads (40 chains of 10), box edge 7.78 at density 0.85: room to
# shrink before the box reaches twice rc + skin (5.6).
NPT = dict(nchains=40, length=10, skin=0.3, threads=1, ensemble="npt", pressure=0.5,
           barostat_every=10, frame_every=20, report_every=10, checkpoint_every=100)


def state_of(simulation):
    return (simulation.pos.tobytes(), simulation.vel.tobytes(), simulation.accel.tobytes(),
            simulation.l, simulation.penergy, simulation.kenergy)


def test_the_rescaling_is_the_documented_operations_on_the_thermostat_s_steps():
    """An npt run is the Langevin run of the same seed with the rescaling
    done by hand, as barostat.py writes it, every k steps."""
    parameters = RunParameters(heating=5, steps=40, **NPT)
    melt = build_melt(40, 10, 0.85, 3, temperature=1.0, seed=3)
    npt = Simulation.from_melt(melt, parameters)
    npt.run(40)

    by_hand = Simulation.from_melt(melt, parameters.replace(
        ensemble="langevin", pressure=None))
    engine = require_engine()
    k, h, a = 10, 10 * parameters.dt, parameters.compressibility / parameters.barostat_time
    for _ in range(4):
        by_hand.run(k)
        pressure = by_hand.pressure()[0]
        xi = engine.thermostat_normals(parameters.seed, BAROSTAT_STREAM, by_hand.step, 1, 0)
        change = -a * (parameters.pressure - pressure) * h + math.sqrt(
            2.0 * parameters.temperature * a * h / by_hand.l ** 3) * xi[0, 0]
        mu = math.exp(change / 3)
        by_hand.pos *= mu
        by_hand.vel *= 1.0 / mu
        by_hand.set_box(by_hand.l * mu)
    assert by_hand.l != melt.l
    assert state_of(npt) == state_of(by_hand)


@pytest.mark.parametrize("dim, stop_at", [
    (3, 250),     # right after a rescaling
    (3, 247),     # between two
    (3, 30),      # inside the heating stage
    (2, 173),
])
def test_a_continued_npt_run_has_the_bits_of_a_straight_one(tmp_path, dim, stop_at):
    options = dict(NPT, nchains=60) if dim == 2 else NPT
    parameters = RunParameters(dim=dim, heating=50, steps=400, **options)
    melt = build_melt(options["nchains"], 10, 0.85, dim, temperature=1.0, seed=4)
    straight = Simulation.from_melt(melt, parameters)
    straight.run(400)

    first = Simulation.from_melt(melt, parameters)
    first.run(stop_at)
    first.save_checkpoint(tmp_path / "c.npz")
    continued = Simulation.from_checkpoint(tmp_path / "c.npz")
    assert continued.l == first.l
    continued.run(400 - stop_at)
    assert state_of(continued) == state_of(straight)
    assert continued.records.state() == straight.records.state()
    assert straight.l != melt.l


@pytest.mark.parametrize("pressure, barostat_time", [
    (0.5, 5.0),
    (5.0, 0.2),     # a fast compression: the kept list's reach shrinks with the box
    (-1.0, 0.2),    # a fast expansion
])
def test_the_bits_do_not_depend_on_threads_skin_or_the_vector_path(pressure, barostat_time):
    melt = build_melt(40, 10, 0.85, 3, temperature=1.0, seed=6)
    states, builds = [], []
    for threads, skin, vectorised in [(1, 0.3, True), (3, 0.9, True), (2, 0.0, False)]:
        parameters = RunParameters(heating=20, steps=300, **dict(
            NPT, threads=threads, skin=skin, pressure=pressure,
            barostat_time=barostat_time))
        simulation = Simulation.from_melt(melt, parameters)
        simulation.engine.engine.vectorised = vectorised
        simulation.run(300)
        states.append(state_of(simulation))
        builds.append(simulation.list_builds)
    assert states[0] == states[1] == states[2]
    assert abs(states[0][3] / melt.l - 1) > 1e-3, "the box moved"
    # With a skin the list outlives rescalings (28 of them); without, the
    # start, every step and every rescaling build one.
    assert builds[1] < 28 and builds[2] == 1 + 300 + 28


def read_boxes(path):
    import gsd.hoomd
    with gsd.hoomd.open(str(path), mode="r") as trajectory:
        return {int(frame.configuration.step): np.array(frame.configuration.box)
                for frame in trajectory}


def thermo_boxes(path):
    from tessaradyn_melt.output import read_thermo_log
    thermo = read_thermo_log(path)
    return dict(zip(thermo["step"].astype(int), thermo["box_edge"]))


def test_the_box_is_in_every_frame_row_checkpoint_and_summary(tmp_path):
    parameters = RunParameters(heating=20, steps=200, stress=True, **NPT)
    summary = run_to_folder(parameters, tmp_path / "run")
    rows = thermo_boxes(tmp_path / "run" / "thermo.log")
    frames = read_boxes(tmp_path / "run" / "trajectory.gsd")
    assert sorted(frames) == list(range(0, 201, 20))
    for step, box in frames.items():
        assert box[0] == box[1] == box[2] == np.float32(rows[step]), step
        assert list(box[3:]) == [0, 0, 0]
    assert len(set(rows.values())) > 5, "the box moved"
    assert rows[0] == rows[20] == pytest.approx((400 / 0.85) ** (1 / 3)), "heating: no barostat"
    stored = checkpoint.load(tmp_path / "run" / "checkpoint.npz")
    assert stored.l == rows[200] == summary["box_edge"]
    # The log's columns: the box edge before the stress components.
    header = (tmp_path / "run" / "thermo.log").read_text().splitlines()[1].split()
    assert header[-7:] == ["box_edge", "pxx", "pyy", "pzz", "pxy", "pxz", "pyz"]
    assert summary["volume_samples"] == 18
    assert summary["density_mean"] == pytest.approx(
        400 / np.mean([rows[s] ** 3 for s in range(30, 201, 10)]), rel=1e-12)
    assert summary["density_standard_error"] > 0 and summary["compressibility"] > 0


def test_an_npt_run_stopped_by_sigterm_and_resumed_writes_the_files_of_a_straight_one(
        tmp_path):
    parameters = RunParameters(heating=30, steps=330, **NPT)
    straight = tmp_path / "straight"
    run_to_folder(parameters, straight)

    def terminate(sim):
        if sim.step == 155:
            os.kill(os.getpid(), signal.SIGTERM)

    folder = tmp_path / "stopped"
    with pytest.raises(RunInterrupted):
        run_to_folder(parameters, folder, progress=terminate)
    assert checkpoint.load(folder / "checkpoint.npz").step == 155
    run_to_folder(parameters, folder, resume=True)
    for name in ("trajectory.gsd", "thermo.log", "checkpoint.npz"):
        if name == "checkpoint.npz":
            assert state_of(Simulation.from_checkpoint(folder / name)) == \
                state_of(Simulation.from_checkpoint(straight / name))
        else:
            assert (folder / name).read_bytes() == (straight / name).read_bytes(), name
    summary, expected = (json.loads((f / "summary.json").read_text())
                         for f in (folder, straight))
    for name in ("volume_samples", "volume_mean", "density_mean", "density_standard_error",
                 "compressibility", "pressure_mean", "temperature_mean", "box_edge"):
        assert summary[name] == expected[name], name


SMALL_NPT = ["--nchains", "40", "--length", "10", "--skin", "0.3", "--steps", "60",
             "--heating", "20", "--threads", "1", "--no-progress"]


@pytest.mark.parametrize("options, message", [
    (["--pressure", "1"], "pressure applies only to --ensemble npt"),
    (["--ensemble", "nve", "--barostat-time", "2"],
     "barostat_time applies only to --ensemble npt"),
    (["--barostat-every", "5"], "barostat_every applies only to --ensemble npt"),
    (["--ensemble", "npt"], "--ensemble npt needs a target pressure (--pressure P)"),
    (["--ensemble", "npt", "--pressure", "nan"], "pressure must be a finite number"),
    (["--ensemble", "npt", "--pressure", "1", "--barostat-time", "0"],
     "barostat_time must be positive and finite, got 0.0"),
    (["--ensemble", "npt", "--pressure", "1", "--barostat-time", "-1"],
     "barostat_time must be positive and finite"),
    (["--ensemble", "npt", "--pressure", "1", "--compressibility", "inf"],
     "compressibility must be positive and finite"),
    (["--ensemble", "npt", "--pressure", "1", "--barostat-every", "0"],
     "barostat_every must be a positive integer"),
    (["--ensemble", "npt", "--pressure", "1", "--engine", "module"],
     "--ensemble npt runs on the engine only, not --engine module"),
])
def test_bad_barostat_options_give_one_line_status_2_and_write_nothing(
        tmp_path, capsys, options, message):
    output = tmp_path / "out"
    assert main(SMALL_NPT + ["-o", str(output)] + options) == 2
    error = capsys.readouterr().err
    assert error.startswith("tessaradyn-melt: error: ") and error.count("\n") == 1
    assert message in error
    assert not output.exists()


def test_a_box_squeezed_below_twice_the_reach_fails_the_run_with_status_1(tmp_path, capsys):
    # A pressure far above the melt's: the box shrinks until the engine
    # cannot hold it.
    output = tmp_path / "out"
    status = main(["--nchains", "40", "--length", "10", "--skin", "0.3", "--steps", "400",
                   "--heating", "0", "--threads", "1", "--no-progress", "--ensemble", "npt",
                   "--pressure", "1e4", "-o", str(output)])
    error = capsys.readouterr().err
    assert status == 1 and error.count("\n") == 1
    assert "the box left what the run can hold" in error
    assert (output / "checkpoint.npz").exists()


def test_parameters_of_runs_before_the_barostat_keep_their_identity():
    # The barostat's fields at their defaults stay out of the digests.
    before = RunParameters().identity()
    stored = {k: v for k, v in RunParameters().to_dict().items()
              if k not in ("pressure", "barostat_time", "compressibility", "barostat_every")}
    assert RunParameters.from_stored(stored).identity() == before
    assert RunParameters(ensemble="npt", pressure=0.0).identity() != \
        RunParameters(ensemble="npt", pressure=0.1).identity()


@pytest.mark.parametrize("density", [0.7, 1.0])
def test_melts_started_expanded_and_compressed_reach_the_density_of_their_pressure(density):
    """Light physics (benchmarks/npt_physics.py has the full checks): at
    the pressure this melt has at density 0.85 (0.28, measured at constant
    volume), prepared melts started at 0.7 and at 1.0 both end within 0.02
    of 0.85 after 18 τ."""
    from tessaradyn_melt.run import prepare
    parameters = RunParameters(density=density, heating=200, steps=6000, **dict(
        NPT, pressure=0.28, barostat_time=0.5, report_every=100, frame_every=1000,
        checkpoint_every=1000))
    simulation = Simulation.from_melt(prepare(parameters), parameters)
    simulation.run(6000)
    assert 400 / simulation.l ** 3 == pytest.approx(0.85, abs=0.02)


def test_analysis_unwraps_each_frame_in_its_own_box(tmp_path):
    from tessaradyn_melt.analysis import read_trajectory
    parameters = RunParameters(heating=20, steps=200, **NPT)
    run_to_folder(parameters, tmp_path / "run")
    data = read_trajectory(tmp_path / "run" / "trajectory.gsd")
    stored = checkpoint.load(tmp_path / "run" / "checkpoint.npz")
    assert data["box_edges"][-1] == np.float32(stored.l) != data["l"]
    # The frames' positions are float32 in a box centred on the origin.
    assert np.allclose(data["pos"][-1] + 0.5 * data["l"], stored.pos, rtol=0, atol=1e-5)


def test_runs_at_constant_volume_carry_no_barostat_settings_forward():
    """A run file or a stored run of another ensemble leaves the barostat's
    fields out, so that another default of theirs can never refuse it."""
    from tessaradyn_melt.runfile import run_file_text
    text = run_file_text(RunParameters())
    assert "barostat" not in text and "compressibility" not in text
    assert "barostat_every = 10" in run_file_text(RunParameters(ensemble="npt", pressure=1.0))
    stored = dict(RunParameters().to_dict(), barostat_time=123.0, compressibility=9.0)
    assert RunParameters.from_stored(stored) == RunParameters()


def test_the_energy_plot_of_an_npt_run_has_a_density_panel(tmp_path, monkeypatch):
    import matplotlib.figure
    from tessaradyn_melt import output
    thermo = {"time": np.arange(4.0), "total_per_atom": np.zeros(4),
              "potential_per_atom": np.zeros(4), "kinetic_per_atom": np.zeros(4),
              "temperature": np.ones(4), "box_edge": np.array([8.0, 7.9, 7.8, 7.8])}
    figures = []
    monkeypatch.setattr(matplotlib.figure.Figure, "savefig",
                        lambda self, *args, **kwargs: figures.append(self))
    for natom, dim in [(None, 3), (400, 3), (400, 2)]:
        output.plot_energies(tmp_path / "e.png", thermo, ensemble="npt", natom=natom,
                             dim=dim)
    assert [len(figure.axes) for figure in figures] == [2, 3, 3]
    for figure, dim in zip(figures[1:], (3, 2)):
        assert np.array_equal(figure.axes[1].lines[0].get_ydata(),
                              400 / thermo["box_edge"] ** dim)
