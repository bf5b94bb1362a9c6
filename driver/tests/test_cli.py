import os
import subprocess
import sys

import numpy as np
import pytest

from tessaradyn_melt.cli import main

DRIVER = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# 20 chains of 8 with skin 0.3: about the smallest 3D melt at density 0.85
# whose box holds twice rc + skin.
SMALL_RUN = ["--nchains", "20", "--length", "8", "--skin", "0.3", "--steps", "60",
             "--equilibration", "20", "--report-every", "20",
             "--frame-every", "20", "--no-progress"]


@pytest.mark.parametrize("dim", [3, 2])
def test_run_writes_plot_and_trajectory_with_topology(kernel, tmp_path, capsys, dim):
    gsd_hoomd = pytest.importorskip("gsd.hoomd")
    output = tmp_path / "out"

    assert main(SMALL_RUN + ["--dim", str(dim), "--output", str(output)]) == 0

    printed = capsys.readouterr().out
    for expected in ("steps per second", "ns per atom-step", "Verlet-list builds",
                     "relative energy drift (NVE)", "time outside kernel"):
        assert expected in printed
    table_steps = [line.split()[0] for line in printed.splitlines()
                   if len(line.split()) == 6 and line.split()[0].isdigit()]
    assert table_steps == ["0", "20", "40", "60"]

    with open(output / "energy.png", "rb") as plot:
        assert plot.read(8) == b"\x89PNG\r\n\x1a\n"

    with gsd_hoomd.open(str(output / "trajectory.gsd"), mode="r") as trajectory:
        assert len(trajectory) == 4
        steps = [frame.configuration.step for frame in trajectory]
        assert steps == [0, 20, 40, 60]
        last = trajectory[-1]
        l = last.configuration.box[0]
        assert last.configuration.dimensions == dim
        assert last.particles.N == 160
        assert last.bonds.N == 20 * 7
        assert last.bonds.group[:8].tolist() == [[k, k + 1] for k in range(7)] + [[8, 9]]
        position = last.particles.position
        assert np.all((position[:, :dim] >= -l / 2) & (position[:, :dim] < l / 2))
        if dim == 2:
            assert last.configuration.box[2] == 0.0
            assert np.all(position[:, 2] == 0.0)


@pytest.mark.parametrize("options, message", [
    (["--density", "2.0"], "density too high"),
    (["--nchains", "0"], "--nchains: must be a positive integer"),
    (["--length", "-3"], "--length: must be a positive integer"),
    (["--dt", "0"], "--dt: must be positive and finite"),
    (["--dt", "nan"], "--dt: must be positive and finite"),
    (["--skin", "-0.1"], "--skin: must be zero or positive"),
    (["--temperature", "inf"], "-T: must be zero or positive and finite, got inf"),
    (["--steps", "10", "--equilibration", "20"], "--equilibration (20) is more than --steps"),
    (["--nchains", "2", "--length", "4"], "smaller than twice rc + skin"),
    (["--rc", "8"], "smaller than twice rc + skin"),
    (["--dim", "4"], "invalid choice"),
    (["--report-every", "0"], "--report-every: must be a positive integer"),
    (["--seed", "x"], "invalid number"),
])
def test_impossible_parameters_exit_2_with_a_message(capsys, options, message):
    with pytest.raises(SystemExit) as exited:
        main(options)
    assert exited.value.code == 2
    error = capsys.readouterr().err
    assert message in error
    assert error.startswith("usage: tessaradyn-melt")


def test_output_folder_that_cannot_be_made_is_refused(kernel, tmp_path, capsys):
    occupied = tmp_path / "a-file"
    occupied.write_text("")
    with pytest.raises(SystemExit) as exited:
        main(SMALL_RUN + ["--output", str(occupied)])
    assert exited.value.code == 2
    assert "cannot use" in capsys.readouterr().err


def test_module_entry_point_reports_errors_without_traceback(tmp_path):
    environment = dict(os.environ, PYTHONPATH=DRIVER)
    finished = subprocess.run(
        [sys.executable, "-m", "tessaradyn_melt", "--density", "5"],
        cwd=str(tmp_path), env=environment, capture_output=True, text=True)
    assert finished.returncode == 2
    assert "density too high" in finished.stderr
    assert "Traceback" not in finished.stderr
    assert not os.listdir(str(tmp_path)), "a refused run must write nothing"


def test_unstable_run_fails_with_status_1(kernel, tmp_path, capsys):
    status = main(SMALL_RUN + ["--dt", "0.05", "--output", str(tmp_path)])
    assert status == 1
    assert "smaller time step" in capsys.readouterr().err
