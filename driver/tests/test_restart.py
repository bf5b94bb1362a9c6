import json
import os
import signal

import numpy as np
import pytest

from tessaradyn_melt import (CheckpointError, ParameterError, RunInterrupted,
                             RunParameters, Simulation, build_melt, run_to_folder)
from tessaradyn_melt import checkpoint

# 160 beads: 20 chains of 8 in a box of edge 5.73 (3D).
SMALL = dict(nchains=20, length=8, skin=0.3, threads=1, frame_every=20,
             report_every=10, checkpoint_every=100)


def energies_every_step(sim, steps):
    energies = []
    sim.run(steps, hooks=[(1, lambda s: energies.append((s.penergy, s.kenergy)))])
    return energies


@pytest.mark.parametrize("engine", ["engine", "module"])
@pytest.mark.parametrize("ensemble, dim, stop_at", [
    ("nve", 3, 250),
    ("langevin", 3, 250),
    ("langevin", 3, 60),      # stopped inside the heating stage
    ("langevin", 2, 170),
])
def test_continued_simulation_gives_the_bits_of_a_straight_one(
        compiled_kernel, tmp_path, ensemble, dim, stop_at, engine):
    parameters = RunParameters(ensemble=ensemble, dim=dim, heating=100, steps=500,
                               engine=engine, **SMALL)
    melt = build_melt(20, 8, 0.85, dim, temperature=1.0, seed=4)

    straight = Simulation.from_melt(melt, parameters, kernel=compiled_kernel)
    straight_energies = energies_every_step(straight, 500)

    first = Simulation.from_melt(melt, parameters, kernel=compiled_kernel)
    energies = energies_every_step(first, stop_at)
    path = tmp_path / "checkpoint.npz"
    first.save_checkpoint(path)
    del first
    continued = Simulation.from_checkpoint(path, kernel=compiled_kernel)
    assert continued.step == stop_at
    energies += energies_every_step(continued, 500 - stop_at)

    assert energies == straight_energies
    for name in ("pos", "vel", "accel"):
        assert np.array_equal(getattr(continued, name), getattr(straight, name)), name
    assert continued.records.state() == straight.records.state()


def test_checkpoint_stores_the_kernel_arrays_byte_for_byte(kernel, tmp_path):
    parameters = RunParameters(steps=100, heating=10, **SMALL)
    sim = Simulation.from_melt(build_melt(20, 8, 0.85, 3, seed=1), parameters,
                               kernel=kernel)
    sim.run(30)
    # Unwrapped coordinates far outside the box and values with full mantissas.
    sim.pos[0, 0] = -1234.5678901234567
    sim.vel[1, 2] = np.nextafter(0.1, 1.0)
    sim.save_checkpoint(tmp_path / "c.npz")
    stored = checkpoint.load(tmp_path / "c.npz")
    for name in ("pos", "vel", "accel"):
        array = getattr(stored, name)
        assert array.flags.f_contiguous
        assert array.tobytes(order="F") == getattr(sim, name).tobytes(order="F")
    assert (stored.step, stored.penergy, stored.kenergy) == (30, sim.penergy, sim.kenergy)
    assert stored.parameters == parameters
    assert not [p for p in os.listdir(tmp_path) if p != "c.npz"], "temporary file left"


@pytest.mark.parametrize("content, message", [
    (b"", "not a tessaradyn-melt checkpoint"),
    (b"PK\x03\x04 broken zip", "not a tessaradyn-melt checkpoint"),
    (None, "no checkpoint at"),
])
def test_unusable_checkpoints_are_refused_in_one_line(tmp_path, content, message):
    path = tmp_path / "checkpoint.npz"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(CheckpointError, match=message):
        checkpoint.load(path)
    np.savez(tmp_path / "other.npz", pos=np.zeros(3))
    with pytest.raises(CheckpointError, match="not a tessaradyn-melt checkpoint"):
        checkpoint.load(tmp_path / "other.npz")


def read_frames(path):
    import gsd.hoomd

    frames = []
    with gsd.hoomd.open(str(path), mode="r") as trajectory:
        for frame in trajectory:
            frames.append((frame.configuration.step,
                           frame.particles.position.tobytes(),
                           frame.particles.image.tobytes(),
                           frame.particles.velocity.tobytes(),
                           {key: value.tobytes() for key, value in frame.log.items()}))
    return frames


PHYSICS = ("step", "temperature_mean", "temperature_variance", "temperature_samples",
           "temperature_variance_standard_error", "r2n_start", "r2n_end",
           "standard_errors_converged",
           "potential_energy_per_atom_mean", "potential_energy_per_atom_standard_error",
           "energy_drift_per_atom", "relative_energy_drift", "rg2_end", "ree2_end",
           "rg2_start", "ree2_start", "final_total_energy_per_atom",
           "pressure_samples", "pressure_mean", "pressure_standard_error")


def assert_same_outputs(folder, reference):
    assert read_frames(folder / "trajectory.gsd") == read_frames(reference / "trajectory.gsd")
    # Byte for byte: the frames kept when a continued run cuts its file are
    # copied as they were stored.
    assert (folder / "trajectory.gsd").read_bytes() == \
        (reference / "trajectory.gsd").read_bytes()
    assert (folder / "thermo.log").read_text() == (reference / "thermo.log").read_text()
    summary = json.loads((folder / "summary.json").read_text())
    expected = json.loads((reference / "summary.json").read_text())
    assert {k: summary[k] for k in PHYSICS} == {k: expected[k] for k in PHYSICS}


@pytest.mark.parametrize("ensemble", ["nve", "langevin"])
def test_run_stopped_by_sigterm_and_resumed_writes_the_files_of_a_straight_run(
        compiled_kernel, tmp_path, ensemble):
    parameters = RunParameters(ensemble=ensemble, heating=50, steps=530, **SMALL)
    straight = tmp_path / "straight"
    run_to_folder(parameters, straight)

    def terminate_at_step_247(sim):
        if sim.step == 247:
            os.kill(os.getpid(), signal.SIGTERM)

    folder = tmp_path / "stopped"
    with pytest.raises(RunInterrupted) as stopped:
        run_to_folder(parameters, folder, progress=terminate_at_step_247)
    assert stopped.value.signal == signal.SIGTERM and stopped.value.step == 247
    assert checkpoint.load(folder / "checkpoint.npz").step == 247
    assert read_frames(folder / "trajectory.gsd")[-1][0] == 240
    assert not (folder / "summary.json").exists()
    assert signal.getsignal(signal.SIGTERM) is signal.SIG_DFL, "handler left behind"

    summary = run_to_folder(parameters, folder, resume=True)
    assert summary["step"] == 530 and summary["steps_this_session"] == 530 - 247
    assert_same_outputs(folder, straight)
    assert read_frames(folder / "trajectory.gsd")[-1][0] == 530, "the last step is a frame"


def test_frames_after_the_last_checkpoint_are_dropped_on_resume(kernel, tmp_path):
    """A run killed between checkpoints leaves frames and log rows beyond the
    checkpoint's step; continuing writes them again, once."""
    import gsd.hoomd

    parameters = RunParameters(ensemble="langevin", heating=0, steps=300, **SMALL)
    straight = tmp_path / "straight"
    run_to_folder(parameters, straight)

    # What a kill at step 265 leaves: the checkpoint of step 200, frames
    # and rows up to 260, the start of the next row.
    folder = tmp_path / "killed"
    run_to_folder(parameters.replace(steps=200), folder)
    os.unlink(folder / "summary.json")
    with gsd.hoomd.open(str(straight / "trajectory.gsd"), "r") as full, \
            gsd.hoomd.open(str(folder / "trajectory.gsd"), "r+") as cut:
        for frame in full:
            if 200 < frame.configuration.step <= 260:
                cut.append(frame)
    rows = [line for line in (straight / "thermo.log").read_text().splitlines(True)
            if not line.startswith("#") and 200 < int(line.split()[0]) <= 260]
    with open(folder / "thermo.log", "a") as log:
        log.write("".join(rows) + "270 0.81 -4.1")
    assert read_frames(folder / "trajectory.gsd")[-1][0] == 260

    run_to_folder(parameters, folder, resume=True)
    assert_same_outputs(folder, straight)


def test_finished_run_is_not_run_again(kernel, tmp_path):
    parameters = RunParameters(steps=100, heating=0, **SMALL)
    first = run_to_folder(parameters, tmp_path)
    stamp = os.stat(tmp_path / "trajectory.gsd").st_mtime_ns
    again = run_to_folder(parameters.replace(threads=2, skin=0.2), tmp_path, resume=True)
    assert again == json.loads((tmp_path / "summary.json").read_text())
    assert again["wall_seconds"] == first["wall_seconds"]
    assert os.stat(tmp_path / "trajectory.gsd").st_mtime_ns == stamp

    longer = run_to_folder(parameters.replace(steps=150), tmp_path, resume=True)
    assert longer["step"] == 150 and longer["steps_this_session"] == 50


def test_folder_of_another_run_is_refused_unless_overwritten(kernel, tmp_path):
    parameters = RunParameters(steps=40, heating=10, **SMALL)
    run_to_folder(parameters, tmp_path)
    other = parameters.replace(seed=9)
    with pytest.raises(ParameterError, match="already holds the outputs of a run"):
        run_to_folder(other, tmp_path)
    with pytest.raises(ParameterError, match=r"other parameters \(seed 1, not 9\)"):
        run_to_folder(other, tmp_path, resume=True)
    with pytest.raises(ParameterError, match="fewer than the 40"):
        run_to_folder(parameters.replace(steps=20), tmp_path, resume=True)
    summary = run_to_folder(other, tmp_path, overwrite=True)
    assert summary["parameters"]["seed"] == 9
    assert checkpoint.load(tmp_path / "checkpoint.npz").parameters.seed == 9


@pytest.mark.parametrize("values, message", [
    ({"density": 1e-320}, "density .* is too low"),
    ({"steps": -1}, "steps must be zero or more"),
    ({"nchains": 2, "length": 4}, "smaller than twice rc \\+ skin"),
    ({"ensemble": "nvt"}, "ensemble must be one of langevin, nve, npt"),
    ({"heating": 30000}, "heating \\(30000 steps\\) is more than steps \\(20000\\)"),
    ({"dt": float("nan")}, "dt must be positive and finite"),
    ({"temperature": -1.0}, "temperature must be zero or positive"),
    ({"seed": 2 ** 64}, "seed must be below 2\\*\\*64"),
    ({"threads": 0}, "threads must be a positive integer"),
    ({"length": 2.5}, "length must be an integer"),
    ({"dim": True}, "dim must be 2 or 3"),
    ({"colour": "red"}, "unknown run parameter: colour"),
    ({"engine": "gpu"}, "engine must be one of engine, module"),
])
def test_parameters_are_checked_with_one_line_messages(values, message):
    with pytest.raises(ParameterError, match=message) as refused:
        RunParameters.from_dict(values)
    assert "\n" not in str(refused.value)


def test_parameters_round_trip_through_json():
    parameters = RunParameters(nchains=np.int64(50), density=np.float32(0.5),
                               ensemble="nve", threads=3)
    text = json.dumps(parameters.to_dict())
    assert RunParameters.from_dict(json.loads(text)) == parameters
    assert type(parameters.nchains) is int and type(parameters.density) is float


def test_the_readme_example_runs(kernel, tmp_path, monkeypatch, capsys):
    readme = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))), "README.md")
    with open(readme, encoding="utf-8") as file:
        text = file.read()
    section = text[text.index("## The melt driver from Python"):]
    start = section.index("```python\n") + len("```python\n")
    example = section[start:section.index("\n```", start)]
    monkeypatch.chdir(tmp_path)
    exec(compile(example, "README example", "exec"), {})
    printed = capsys.readouterr().out
    assert "T = " in printed and "<Rg^2> = " in printed
    assert json.loads((tmp_path / "small-melt" / "summary.json").read_text())["step"] == 800
    assert (tmp_path / "small-melt" / "analysis").is_dir()


def test_a_damaged_trajectory_is_kept_and_named_when_continuing(kernel, tmp_path):
    parameters = RunParameters(steps=100, heating=0, **SMALL)
    run_to_folder(parameters.replace(steps=50), tmp_path)
    path = tmp_path / "trajectory.gsd"
    damaged = path.read_bytes()[:-300]
    path.write_bytes(damaged)
    with pytest.raises(ParameterError, match="cannot continue the trajectory .* move "
                       "it aside to go on from the checkpoint of step 50"):
        run_to_folder(parameters, tmp_path, resume=True)
    assert path.read_bytes() == damaged
    os.rename(path, tmp_path / "damaged.gsd")
    assert run_to_folder(parameters, tmp_path, resume=True)["step"] == 100
    assert [frame[0] for frame in read_frames(path)] == [50, 60, 80, 100]


@pytest.mark.parametrize("changes, message", [
    ({"nchains": 40}, "the melt has 20 chains of 8 beads in 3D, the parameters "
                      "describe 40 of 8 in 3D"),
    ({"density": 0.8}, "the melt's box edge 5.73104 is not that of density 0.8"),
])
def test_a_melt_that_the_parameters_do_not_describe_is_refused(kernel, changes, message):
    melt = build_melt(20, 8, 0.85, 3, seed=1)
    with pytest.raises(ParameterError, match=message):
        Simulation.from_melt(melt, RunParameters(steps=10, heating=0, **SMALL)
                             .replace(**changes), kernel=kernel)


def test_a_run_of_1e11_steps_starts_without_holding_its_length_in_memory(kernel,
                                                                         tmp_path):
    def stop_at_step_30(sim):
        if sim.step == 30:
            os.kill(os.getpid(), signal.SIGINT)

    with pytest.raises(RunInterrupted) as stopped:
        run_to_folder(RunParameters(steps=10 ** 11, heating=10, **SMALL), tmp_path,
                      progress=stop_at_step_30)
    assert stopped.value.step == 30 and stopped.value.signal == signal.SIGINT
    assert checkpoint.load(tmp_path / "checkpoint.npz").parameters.steps == 10 ** 11
