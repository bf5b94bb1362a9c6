import json
import os

import numpy as np
import pytest

from tessaradyn_melt import checkpoint
from tessaradyn_melt.cli import main
from tessaradyn_melt.params import RunParameters
from tessaradyn_melt.runfile import read_run_file, run_file_text

from test_configuration import RUN, ring_melt, write_frames

SMALL = ["--nchains", "20", "--length", "8"] + RUN


def settings(path):
    return [line for line in open(path).read().splitlines() if not line.startswith("#")]


def same_state(a, b):
    first, second = checkpoint.load(a / "checkpoint.npz"), checkpoint.load(b / "checkpoint.npz")
    return all(np.array_equal(getattr(first, name), getattr(second, name))
               for name in ("pos", "vel", "accel", "bondpairs")) and \
        first.parameters == second.parameters


@pytest.mark.parametrize("start", ["prepared", "file"])
def test_a_run_folder_run_file_runs_the_run_again(kernel, tmp_path, start):
    options = SMALL
    if start == "file":
        pos, bonds, l = ring_melt()
        write_frames(tmp_path / "rings.gsd", [(0, pos, np.zeros_like(pos)),
                                               (5, pos, np.zeros_like(pos))], l, bonds)
        options = ["--init", str(tmp_path / "rings.gsd")] + RUN
    first, again = tmp_path / "first", tmp_path / "again"
    assert main(options + ["-o", str(first), "--seed", "7"]) == 0
    assert main([str(first / "run.toml"), "-o", str(again), "--no-progress"]) == 0
    assert same_state(first, again)
    if start == "file":
        import hashlib
        summary = json.loads((again / "summary.json").read_text())
        assert summary["init_sha256"] == hashlib.sha256(
            (tmp_path / "rings.gsd").read_bytes()).hexdigest()
    assert settings(first / "run.toml") == settings(again / "run.toml")
    if start == "file":
        assert 'init = "%s"' % (tmp_path / "rings.gsd") in settings(first / "run.toml")
        assert "frame = 1" in settings(first / "run.toml")
        assert not any(line.startswith(("nchains", "dim")) for line in
                       settings(first / "run.toml"))

    if start == "prepared":
        return      # a preparation takes seconds: the override is tested once
    # An option on the command line overrides the file.
    assert main([str(first / "run.toml"), "-o", str(tmp_path / "longer"), "--steps", "60",
                 "--no-progress"]) == 0
    assert "steps = 60" in settings(tmp_path / "longer" / "run.toml")


def test_run_file_values_read_back_to_the_parameters(tmp_path):
    params = RunParameters(temperature=0.1 + 0.2, dt=1e-05, density=1.0,
                           exclude_bonded=True, init=None)
    path = tmp_path / "run.toml"
    path.write_text(run_file_text(params))
    assert RunParameters(**read_run_file(path)) == params
    params = RunParameters(init='odd "name"\\\n.gsd', frame=-2, push_off=True,
                           nchains=None, length=None, density=None)
    path.write_text(run_file_text(params))
    # The melt fields are the configuration file's: left out, filled in at the start.
    back = RunParameters(**read_run_file(path))
    assert back.replace(nchains=None, length=None, density=None) == params.replace(
        init=os.path.join(str(tmp_path), params.init))


def test_a_relative_init_is_taken_from_the_run_file_folder(kernel, tmp_path, monkeypatch):
    pos, bonds, l = ring_melt()
    (tmp_path / "study").mkdir()
    write_frames(tmp_path / "study" / "rings.gsd", [(0, pos, np.zeros_like(pos))], l, bonds)
    (tmp_path / "study" / "run.toml").write_text(
        'init = "rings.gsd"\nsteps = 20\nheating = 10\nskin = 0.3\nthreads = 1\n')
    monkeypatch.chdir(tmp_path)
    assert main(["study/run.toml", "-o", "out", "--no-progress"]) == 0
    assert checkpoint.load(tmp_path / "out" / "checkpoint.npz").step == 20


@pytest.mark.parametrize("text, message", [
    ("steps = 20\ncolour = 'red'\n", "unknown run parameter 'colour'"),
    ("steps = = 20\n", "is not a TOML run file"),
    ("steps = [1, 2]\n", "steps must be a single value"),
    ("steps = 'many'\n", "steps must be an integer"),
    ("init = 'x.gsd'\nnchains = 4\n", "--nchains cannot be given with it"),
])
def test_bad_run_files_are_refused_in_one_line(tmp_path, capsys, text, message):
    path = tmp_path / "run.toml"
    path.write_text(text)
    assert main([str(path), "-o", str(tmp_path / "out"), "--no-progress"]) == 2
    err = capsys.readouterr().err
    assert err.startswith("tessaradyn-melt: error: ") and err.count("\n") == 1, err
    assert message in err
    assert not (tmp_path / "out").exists()
