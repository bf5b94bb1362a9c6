import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from tessaradyn_melt import checkpoint
from tessaradyn_melt.cli import main

from test_restart import assert_same_outputs, read_frames

DRIVER = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# 20 chains of 8 with skin 0.3: about the smallest 3D melt at density 0.85
# whose box holds twice rc + skin.
SMALL_RUN = ["--nchains", "20", "--length", "8", "--skin", "0.3", "--steps", "60",
             "--heating", "20", "--report-every", "20", "--frame-every", "20",
             "--threads", "1", "--no-progress"]


@pytest.mark.parametrize("dim, ensemble", [(3, "langevin"), (2, "nve")])
def test_run_writes_a_trajectory_that_tools_can_unwrap(kernel, tmp_path, capsys, dim,
                                                       ensemble):
    gsd_hoomd = pytest.importorskip("gsd.hoomd")
    output = tmp_path / "out"

    assert main(SMALL_RUN + ["--steps", "70", "--dim", str(dim), "--ensemble", ensemble,
                             "--output", str(output)]) == 0

    printed = capsys.readouterr().out
    for expected in ("steps per second", "ns per atom-step", "Verlet-list builds",
                     "temperature", "potential energy", "<Rg²>", "time outside kernel"):
        assert expected in printed
    assert ("relative energy drift (NVE)" in printed) == (ensemble == "nve")
    assert ("energy drift per atom (NVE)" in printed) == (ensemble == "nve")
    with open(output / "energy.png", "rb") as plot:
        assert plot.read(8) == b"\x89PNG\r\n\x1a\n"
    summary = json.loads((output / "summary.json").read_text())
    assert summary["parameters"]["ensemble"] == ensemble
    assert summary["step"] == 70

    # Thermo rows every 20 steps and the last step (70, off that grid).
    rows = np.loadtxt(output / "thermo.log", ndmin=2)
    assert rows[:, 0].tolist() == [0, 20, 40, 60, 70]

    stored = checkpoint.load(output / "checkpoint.npz")
    with gsd_hoomd.open(str(output / "trajectory.gsd"), mode="r") as trajectory:
        assert [f.configuration.step for f in trajectory] == [0, 20, 40, 60, 70]
        last = trajectory[-1]
        l = last.configuration.box[0]
        assert last.configuration.dimensions == dim
        assert last.particles.N == 160
        assert last.bonds.N == 20 * 7
        assert last.bonds.group[:8].tolist() == [[k, k + 1] for k in range(7)] + [[8, 9]]
        position = last.particles.position
        assert np.all((position[:, :dim] >= -l / 2) & (position[:, :dim] < l / 2))
        # Position + image gives back the kernel's unwrapped coordinates.
        unwrapped = position[:, :dim] + last.particles.image[:, :dim] * l
        np.testing.assert_allclose(unwrapped, stored.pos - l / 2, atol=1e-4)
        np.testing.assert_allclose(last.particles.velocity[:, :dim], stored.vel, rtol=1e-6)
        assert last.log["md/compute/ThermodynamicQuantities/potential_energy"][0] \
            == stored.penergy
        assert last.log["Simulation/timestep"][0] == 70
        if dim == 2:
            assert last.configuration.box[2] == 0.0
            assert np.all(position[:, 2] == 0.0)
            assert np.all(last.particles.image[:, 2] == 0)


@pytest.mark.parametrize("options, message", [
    # The preparation refuses these (after the parameters passed their checks).
    (["--nchains", "100", "--length", "32", "--density", "1.5"], "above close packing"),
    (["--density", "1e-30"], "is too low: the box edge would be"),
    (["--density", "1e-320"], "is too low"),
    (["--nchains", "0"], "nchains must be a positive integer"),
    (["--length", "-3"], "length must be a positive integer"),
    (["--dt", "0"], "dt must be positive and finite"),
    (["--dt", "nan"], "dt must be positive and finite"),
    (["--skin", "-0.1"], "skin must be zero or positive"),
    (["-T", "inf"], "temperature must be zero or positive and finite, got inf"),
    (["--steps", "10", "--heating", "20"], "heating (20 steps) is more than steps (10)"),
    (["--nchains", "2", "--length", "4"], "smaller than twice rc + skin"),
    (["--rc", "8"], "smaller than twice rc + skin"),
    (["--dim", "4"], "dim must be 2 or 3"),
    (["--ensemble", "nvt"], "ensemble must be one of langevin, nve, npt"),
    (["--report-every", "0"], "report_every must be a positive integer"),
    (["--seed", "x"], "argument --seed: invalid integer: 'x'"),
    (["--steps", "2.5"], "argument --steps: not an integer: '2.5'"),
    (["--frobnicate"], "unrecognized arguments: --frobnicate"),
    (["--restart", "/nonexistent/checkpoint.npz"], "no checkpoint at"),
])
def test_bad_options_give_one_error_line_and_status_2(kernel, tmp_path, capsys,
                                                      options, message):
    output = tmp_path / "out"
    assert main(SMALL_RUN + ["-o", str(output)] + options) == 2
    error = capsys.readouterr().err
    assert error.startswith("tessaradyn-melt: error: ")
    assert message in error
    assert error.count("\n") == 1
    assert not output.exists(), "a refused run must write nothing"


@pytest.mark.parametrize("make_obstacle, message", [
    (lambda out: out.write_text(""), "it is not a folder"),
    (lambda out: (out.mkdir(), (out / "energy.png").mkdir()),
     "energy.png: a folder of that name is in the way"),
    (lambda out: (out.mkdir(), (out / "trajectory.gsd").write_text("x")),
     "already holds the outputs of a run (trajectory.gsd): continue it with --restart"),
])
def test_unusable_output_folders_are_refused_before_the_run(kernel, tmp_path, capsys,
                                                            make_obstacle, message):
    output = tmp_path / "out"
    make_obstacle(output)
    before = sorted(os.listdir(tmp_path))
    assert main(SMALL_RUN + ["--output", str(output)]) == 2
    error = capsys.readouterr().err
    assert message in error and error.count("\n") == 1
    assert sorted(os.listdir(tmp_path)) == before
    if output.is_dir():
        assert not (output / "checkpoint.npz").exists()


def test_overwrite_replaces_an_earlier_run_and_restart_extends_it(kernel, tmp_path,
                                                                  capsys):
    output = tmp_path / "out"
    assert main(SMALL_RUN + ["-o", str(output)]) == 0
    assert main(SMALL_RUN + ["-o", str(output), "--seed", "5", "--overwrite"]) == 0
    assert checkpoint.load(output / "checkpoint.npz").parameters.seed == 5
    capsys.readouterr()

    restart = ["--restart", str(output / "checkpoint.npz"), "--no-progress"]
    assert main(restart + ["--seed", "6"]) == 2
    assert "(seed 5, not 6): only steps, skin, checkpoint_every, threads may change" \
        in capsys.readouterr().err
    assert main(restart + ["--steps", "90"]) == 0
    assert "continuing from step 60" in capsys.readouterr().out
    assert [frame[0] for frame in read_frames(output / "trajectory.gsd")] == \
        [0, 20, 40, 60, 80, 90]


@pytest.mark.parametrize("command", [[], ["analyse", "trajectory.gsd"]])
def test_missing_melt_extras_are_named_with_the_install_command(tmp_path, command):
    """An installation without the [melt] extras: the command line starts,
    names what is missing and how to install it, and writes nothing."""
    blocked = "; ".join("sys.modules[%r] = None" % name for name in
                        ("scipy", "gsd", "matplotlib", "tqdm", "freud"))
    script = ("import sys; %s; from tessaradyn_melt.cli import main; "
              "sys.exit(main(%r))" % (blocked, command + ["-o", "out"]))
    finished = subprocess.run([sys.executable, "-c", script], cwd=str(tmp_path),
                              env=dict(os.environ, PYTHONPATH=DRIVER),
                              capture_output=True, text=True)
    assert finished.returncode == 2
    assert finished.stderr == (
        "tessaradyn-melt: error: scipy, gsd, matplotlib, tqdm, freud are not "
        'installed: install the melt driver\'s dependencies with: pip install '
        '"Tessaradyn[melt]" (from a source checkout: pip install ".[melt]")\n')
    assert not os.listdir(str(tmp_path))


def test_unstable_run_fails_with_status_1(kernel, tmp_path, capsys):
    status = main(SMALL_RUN + ["--dt", "0.05", "--heating", "0", "--output",
                               str(tmp_path / "out")])
    assert status == 1
    error = capsys.readouterr().err
    assert "smaller time step" in error and error.count("\n") == 1


# --- real processes: killed, stopped, continued ------------------------------

PROCESS_RUN = ["--nchains", "20", "--length", "8", "--skin", "0.3", "--steps", "2000",
               "--heating", "50", "--frame-every", "10", "--report-every", "10",
               "--checkpoint-every", "100", "--threads", "1", "--no-progress"]


def cli_command():
    """The command line of the sources, with the compiled extensions
    (_engine, _prepare) of the installed package, as the tests use them."""
    import tessaradyn_melt
    launch = ("import runpy, sys, tessaradyn_melt; tessaradyn_melt.__path__.extend(%r); "
              "sys.argv[0] = 'tessaradyn-melt'; "
              "runpy.run_module('tessaradyn_melt', run_name='__main__', alter_sys=True)"
              % list(tessaradyn_melt.__path__[1:]))
    return [sys.executable, "-c", launch]


def start_run(folder, *options):
    environment = dict(os.environ, PYTHONPATH=DRIVER)
    return subprocess.Popen(
        cli_command() + list(options) + ["-o", str(folder)],
        env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_for_rows(process, thermo_log, rows, timeout=60):
    """Wait until the thermo log holds `rows` rows: the frames of those steps
    were written before them."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert process.poll() is None, process.communicate()
        try:
            with open(thermo_log) as log:
                if sum(1 for line in log if not line.startswith("#")) >= rows:
                    return
        except FileNotFoundError:
            pass
        time.sleep(0.005)
    raise AssertionError("the run wrote no %d rows in %d s" % (rows, timeout))


@pytest.fixture(scope="module")
def straight_run(tmp_path_factory):
    pytest.importorskip("Tessaradyn")
    folder = tmp_path_factory.mktemp("straight") / "out"
    assert main(PROCESS_RUN + ["-o", str(folder)]) == 0
    return folder


def test_frames_survive_sigkill_and_the_continued_run_equals_a_straight_one(
        straight_run, tmp_path):
    folder = tmp_path / "killed"
    process = start_run(folder, *PROCESS_RUN)
    wait_for_rows(process, folder / "thermo.log", 31)
    process.kill()
    process.communicate()
    assert process.returncode == -signal.SIGKILL

    frames = read_frames(folder / "trajectory.gsd")
    assert len(frames) >= 31, "every frame reported must be on disk"
    assert [frame[0] for frame in frames] == list(range(0, 10 * len(frames), 10))
    stored = checkpoint.load(folder / "checkpoint.npz")
    # The kill lands after row 31 (step 300): the checkpoint of 300 may or
    # may not have been written yet.
    assert stored.step % 100 == 0 and stored.step >= 200

    resumed = start_run(folder, "--restart", str(folder / "checkpoint.npz"),
                        "--no-progress")
    out, err = resumed.communicate(timeout=120)
    assert resumed.returncode == 0, err
    assert "continuing from step %d" % stored.step in out
    assert_same_outputs(folder, straight_run)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_interrupted_run_stops_cleanly_and_continues(straight_run, tmp_path, signum):
    folder = tmp_path / "stopped"
    process = start_run(folder, *PROCESS_RUN)
    wait_for_rows(process, folder / "thermo.log", 25)
    process.send_signal(signum)
    out, err = process.communicate(timeout=60)

    assert process.returncode == 128 + signum
    assert "Traceback" not in err
    assert err.count("\n") == 1, err
    stored = checkpoint.load(folder / "checkpoint.npz")
    name = signal.Signals(signum).name
    assert "interrupted by %s at step %d" % (name, stored.step) in err
    assert "--restart %s" % (folder / "checkpoint.npz") in err
    frames = read_frames(folder / "trajectory.gsd")
    assert frames[-1][0] == stored.step - stored.step % 10

    resumed = start_run(folder, "--restart", str(folder), "--no-progress")
    assert resumed.communicate(timeout=120)[0].count("Summary") == 1
    assert resumed.returncode == 0
    assert_same_outputs(folder, straight_run)


def test_module_entry_point_reports_errors_without_traceback(tmp_path):
    environment = dict(os.environ, PYTHONPATH=DRIVER)
    finished = subprocess.run(
        [sys.executable, "-m", "tessaradyn_melt", "--density", "5"],
        cwd=str(tmp_path), env=environment, capture_output=True, text=True)
    assert finished.returncode == 2
    assert finished.stderr.startswith("tessaradyn-melt: error: ")
    assert "Traceback" not in finished.stderr
    assert not os.listdir(str(tmp_path)), "a refused run must write nothing"


def test_a_plot_that_fails_after_the_run_loses_nothing(kernel, tmp_path, capsys,
                                                       monkeypatch):
    from tessaradyn_melt import output

    def no_disk_space(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(output, "plot_energies", no_disk_space)
    assert main(SMALL_RUN + ["-o", str(tmp_path / "out")]) == 0
    printed = capsys.readouterr().out
    assert "NOT WRITTEN" in printed and "energy plot: [Errno 28] No space left" in printed
    summary = json.loads((tmp_path / "out" / "summary.json").read_text())
    assert summary["plot_errors"] and "energy_plot" not in summary["files"]
    assert summary["files"]["r2n_plot"].endswith("r2n.png")


def test_interrupt_during_preparation_stops_in_one_line_and_writes_nothing(tmp_path):
    pytest.importorskip("Tessaradyn")
    folder = tmp_path / "out"
    # A push-off of some seconds on one thread.
    process = start_run(folder, "--nchains", "100", "--length", "32", "--threads", "1",
                        "--steps", "100", "--heating", "50", "--no-progress")
    line = process.stdout.readline()           # the first stage is done
    assert line.startswith("prepared: walks"), (line, process.communicate())
    time.sleep(0.2)
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=30)
    assert process.returncode == 130
    assert "Traceback" not in err and err.count("\n") == 1, err
    assert "interrupted by SIGINT before the run began" in err
    assert "Summary" not in out
    assert not folder.exists() or not os.listdir(folder)
