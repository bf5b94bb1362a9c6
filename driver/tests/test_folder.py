"""A run's folder is its own: one writer, one run, nothing lost to a refusal."""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tessaradyn_melt import RunParameters, checkpoint
from tessaradyn_melt.cli import main

from test_cli import DRIVER, SMALL_RUN

RESTART = ["--no-progress", "--steps", "80"]


def files_of(folder):
    """Every file of a folder, name to bytes (the lock file aside)."""
    return {name: (folder / name).read_bytes() for name in sorted(os.listdir(folder))
            if (folder / name).is_file() and name != ".lock"}


@pytest.fixture(scope="module")
def finished_run(tmp_path_factory):
    """A finished run of 60 steps (frames and rows every 20)."""
    pytest.importorskip("Tessaradyn")
    folder = tmp_path_factory.mktemp("finished") / "run"
    assert main(SMALL_RUN + ["-o", str(folder)]) == 0
    return folder


@pytest.fixture
def run_copy(finished_run, tmp_path):
    folder = tmp_path / "run"
    shutil.copytree(finished_run, folder)
    return folder


def refused(capsys, argv, *messages):
    """main(argv) refuses in one line holding every message, with status 2."""
    capsys.readouterr()
    assert main(argv) == 2
    error = capsys.readouterr().err
    assert error.startswith("tessaradyn-melt: error: ") and error.count("\n") == 1, error
    for message in messages:
        assert message in error, error
    return error


# --- one writer at a time ------------------------------------------------------

HOLD_LOCK = textwrap.dedent("""
    import sys
    from tessaradyn_melt.folder import folder_lock
    with folder_lock(sys.argv[1]):
        print("locked", flush=True)
        sys.stdin.read()
""")


def test_a_writer_refused_before_the_holder_wrote_its_pid_still_names_it(tmp_path):
    """The holder takes the lock, then writes its pid: a second writer that
    comes in between waits for the pid rather than naming nobody."""
    import fcntl
    import threading

    from tessaradyn_melt import folder as folders

    path = tmp_path / folders.LOCK_FILE
    holder = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    fcntl.flock(holder, fcntl.LOCK_EX)
    late = threading.Timer(0.2, lambda: os.write(holder, b"4242\n"))
    late.start()
    try:
        with pytest.raises(folders.FolderLocked, match=r"in use by another run \(pid 4242\)"):
            with folders.folder_lock(tmp_path):
                pass
    finally:
        late.join()
        os.close(holder)


@pytest.mark.parametrize("second", ["fresh run", "restart", "restart elsewhere"])
def test_a_second_writer_is_refused_naming_the_holder(run_copy, tmp_path, capsys,
                                                      second):
    """The first writer here is a process holding the lock; the second is
    a run into its folder, or a restart of it (in place, or into a new
    folder: the run being continued must not change while it is copied)."""
    folder = run_copy if second.startswith("restart") else tmp_path / "empty"
    folder.mkdir(exist_ok=True)
    before = files_of(folder)
    holder = subprocess.Popen([sys.executable, "-c", HOLD_LOCK, str(folder)],
                              env=dict(os.environ, PYTHONPATH=DRIVER),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "locked\n"
        argv = {"fresh run": SMALL_RUN + ["-o", str(folder)],
                "restart": ["--restart", str(folder)] + RESTART,
                "restart elsewhere": ["--restart", str(folder), "-o",
                                      str(tmp_path / "new")] + RESTART}[second]
        refused(capsys, argv, "%s is in use by another run (pid %d)" % (folder, holder.pid))
        assert files_of(folder) == before
        assert not (tmp_path / "new").exists()
    finally:
        holder.communicate("")
    # Once the first writer is done, the folder is free (and the lock file gone).
    assert main(argv) == 0
    assert ".lock" not in os.listdir(folder)


# --- a restart continues its own run --------------------------------------------

@pytest.fixture(scope="module")
def straight_80(tmp_path_factory):
    """The finished run as one straight run of 80 steps."""
    pytest.importorskip("Tessaradyn")
    folder = tmp_path_factory.mktemp("straight") / "run"
    assert main(SMALL_RUN + ["--steps", "80", "-o", str(folder)]) == 0
    return folder


def test_a_frame_half_written_by_a_killed_run_is_dropped(run_copy, straight_80):
    """Bytes of a frame whose writer was killed while flushing it lie beyond
    the file's index: a continued run drops them, and its file is a
    straight run's."""
    with open(run_copy / "trajectory.gsd", "ab") as trajectory:
        trajectory.write(np.arange(300, dtype=np.float32).tobytes())
    assert main(["--restart", str(run_copy)] + RESTART) == 0
    assert (run_copy / "trajectory.gsd").read_bytes() == \
        (straight_80 / "trajectory.gsd").read_bytes()


@pytest.mark.parametrize("target", ["new", "empty"])
def test_a_restart_into_another_folder_starts_it_as_a_copy(finished_run, straight_80,
                                                           tmp_path, target):
    """--restart A --output B: B begins as A and goes on; A is left as it was,
    and B's files are those of a straight run."""
    before = files_of(finished_run)
    copy = tmp_path / "copy"
    if target == "empty":
        copy.mkdir()
    assert main(["--restart", str(finished_run), "-o", str(copy)] + RESTART) == 0
    assert files_of(finished_run) == before
    for name in ("trajectory.gsd", "thermo.log"):
        assert (copy / name).read_bytes() == (straight_80 / name).read_bytes(), name
    assert checkpoint.load(copy / "checkpoint.npz").step == 80


def test_a_restart_into_another_runs_folder_is_refused(finished_run, tmp_path, capsys):
    other = tmp_path / "other"
    assert main(SMALL_RUN + ["--seed", "7", "-o", str(other)]) == 0
    before, original = files_of(other), files_of(finished_run)
    refused(capsys, ["--restart", str(finished_run), "-o", str(other)] + RESTART,
            "into %s: the folder is not empty" % other)
    assert files_of(other) == before and files_of(finished_run) == original


def other_checkpoint(tmp_path, *options):
    folder = tmp_path / "other"
    assert main(SMALL_RUN + list(options) + ["-o", str(folder)]) == 0
    return folder / "checkpoint.npz"


@pytest.mark.parametrize("options, keep_summary, where", [
    (["--seed", "2"], True, "summary.json"),
    (["--seed", "2"], False, "trajectory.gsd"),
    # 192 atoms where the folder's frames hold 160.
    (["--nchains", "24"], False, "trajectory.gsd"),
])
def test_a_checkpoint_of_another_run_is_refused_by_name(run_copy, tmp_path, capsys,
                                                        options, keep_summary, where):
    shutil.copy(other_checkpoint(tmp_path, *options), run_copy / "checkpoint.npz")
    if not keep_summary:
        os.unlink(run_copy / "summary.json")
    before = files_of(run_copy)
    stored = checkpoint.load(run_copy / "checkpoint.npz")
    refused(capsys, ["--restart", str(run_copy)] + RESTART,
            "the checkpoint %s is of another run (%s, seed %d) than %s"
            % (run_copy / "checkpoint.npz", stored.identity, stored.parameters.seed,
               run_copy / where))
    assert files_of(run_copy) == before


@pytest.mark.parametrize("changes, same", [
    ({}, True), ({"steps": 999}, True), ({"threads": 3}, True), ({"skin": 0.2}, True),
    ({"checkpoint_every": 7}, True), ({"seed": 2}, False), ({"dt": 0.002}, False),
    ({"exclude_bonded": True}, False), ({"frame_every": 10}, False),
])
def test_the_run_identity_follows_the_fields_that_change_the_trajectory(changes, same):
    base = RunParameters()
    assert (base.replace(**changes).identity() == base.identity()) == same


def test_the_identity_is_kept_in_checkpoint_first_frame_and_summary(finished_run):
    import gsd.fl

    stored = checkpoint.load(finished_run / "checkpoint.npz")
    identity = stored.parameters.identity()
    assert stored.identity == identity
    assert json.loads((finished_run / "summary.json").read_text())["identity"] == identity
    with gsd.fl.open(str(finished_run / "trajectory.gsd"), "r") as trajectory:
        logged = trajectory.read_chunk(frame=0, name="log/tessaradyn/run_identity")
        assert bytes(logged).decode() == identity
        assert not trajectory.chunk_exists(frame=1, name="log/tessaradyn/run_identity")


# --- nothing is lost to a refusal -----------------------------------------------

@pytest.mark.parametrize("options, message", [
    # Refused by the threaded kernel, after the parameters' own checks.
    (["--threads", "5000"], "threads 5000"),
    # Refused by the preparation.
    (["--nchains", "100", "--length", "32", "--density", "1.5"], "above close packing"),
])
def test_overwrite_with_an_option_refused_later_keeps_the_old_run(run_copy, capsys,
                                                                  options, message):
    if options[0] == "--threads":
        pytest.importorskip("Tessaradyn_threaded")
    before = files_of(run_copy)
    refused(capsys, SMALL_RUN + ["-o", str(run_copy), "--overwrite"] + options, message)
    assert files_of(run_copy) == before


def tamper_header(**changes):
    def tamper(header, arrays):
        header.update(changes)
    return tamper


def tamper_array(name, change):
    def tamper(header, arrays):
        arrays[name] = change(arrays[name].copy())
    return tamper


def set_item(index, value):
    def change(array):
        array[index] = value
        return array
    return change


def tamper_records(**changes):
    def tamper(header, arrays):
        header["records"].update(changes)
    return tamper


def same_atoms_other_chains(header, arrays):
    header["nchains"], header["length"] = 40, 4


def other_parameters(header, arrays):
    header["parameters"]["nchains"] = "20"


def write_tampered(path, tamper):
    with np.load(path) as stored:
        arrays = {name: stored[name] for name in stored.files}
    header = json.loads(str(arrays.pop("header")))
    tamper(header, arrays)
    with open(path, "wb") as file:
        np.savez(file, header=np.array(json.dumps(header)), **arrays)


FLOAT = "must be a finite number, got"


@pytest.mark.parametrize("tamper, message", [
    (tamper_header(l=1e300), "box edge l 1e+300 is not that of density 0.85 (5.73"),
    (tamper_header(l=0.0), "box edge l 0.0 is not that of density"),
    (tamper_header(l=-5.7), "box edge l -5.7 is not that of density"),
    (tamper_header(l=float("nan")), "l " + FLOAT + " nan"),
    (tamper_header(l="5.73"), "l " + FLOAT + " '5.73'"),
    (same_atoms_other_chains, "nchains 40 is not the parameters' 20"),
    (tamper_header(penergy=float("nan")), "penergy " + FLOAT + " nan"),
    (tamper_header(penergy="-700"), "penergy " + FLOAT + " '-700'"),
    (tamper_header(kenergy=float("inf")), "kenergy " + FLOAT + " inf"),
    (tamper_header(step=12.5), "step must be an integer, got 12.5"),
    (tamper_header(step="60"), "step must be an integer, got '60'"),
    (tamper_header(step=-5), "step must be zero or more, got -5"),
    (tamper_header(identity="0123456789abcdef"), "identity '0123456789abcdef' is not"),
    (other_parameters, "parameters: nchains must be an integer, got '20'"),
    (tamper_header(records="garbage"), "records must be a mapping, got 'garbage'"),
    (tamper_header(records={"colour": 1}), "records hold unknown entries: 'colour'"),
    (tamper_records(temperature={"levels": [["a", 1.0, 1.0, None]]}),
     "records temperature holds a damaged level"),
    (tamper_records(potential=[1, 2]), "records potential is not a blocking accumulator"),
    (tamper_records(target_temperature="1"), "records target_temperature " + FLOAT),
    (tamper_records(start={"rg2": None}), "records start is not the chains' observables"),
    (tamper_array("pos", set_item((3, 1), np.nan)), "pos holds values that are not finite"),
    (tamper_array("vel", set_item((0, 0), np.inf)), "vel holds values that are not finite"),
    (tamper_array("pos", set_item((7, 2), -1e300)),
     "pos holds coordinates beyond 32-bit image counts of the box"),
    (tamper_array("accel", lambda a: a[:-1]), "accel holds float64 (159, 3)"),
    (tamper_array("pos", lambda a: a.astype(np.float32)), "pos holds float32"),
    (tamper_array("bondpairs", set_item(5, 5000)),
     "bondpairs gives atom 5 the partner 5000"),
    (tamper_array("bondpairs", set_item(2, 2)), "bondpairs gives atom 2 the partner 2"),
    (tamper_array("bondpairs", lambda a: a[:100]), "bondpairs holds int32 (100,)"),
])
def test_a_tampered_checkpoint_is_refused_by_field_before_anything_changes(
        run_copy, capsys, tamper, message):
    path = run_copy / "checkpoint.npz"
    write_tampered(path, tamper)
    before = files_of(run_copy)
    refused(capsys, ["--restart", str(run_copy)] + RESTART,
            "the checkpoint %s: " % path, message)
    assert files_of(run_copy) == before, "summary.json and the rest must stay"


@pytest.mark.parametrize("damage, message", [
    (lambda folder: (folder / "trajectory.gsd").write_bytes(b"garbage" * 100),
     "cannot continue the trajectory"),
    (lambda folder: (folder / "trajectory.gsd").write_bytes(
        (folder / "trajectory.gsd").read_bytes()[:-500]), "cannot continue the trajectory"),
    (lambda folder: (folder / "thermo.log").write_bytes(b"0 0.0 \xff\xfe\n"),
     "cannot continue the thermo log"),
    # Rows of two writers.
    (lambda folder: (folder / "thermo.log").write_text(
        (folder / "thermo.log").read_text() + "40 0.12 -4 1 -3 0.7\n"),
     "cannot continue the thermo log %s (a row of step 40 after step 60)"),
])
def test_a_refused_restart_keeps_the_summary(run_copy, capsys, damage, message):
    damage(run_copy)
    before = files_of(run_copy)
    refused(capsys, ["--restart", str(run_copy)] + RESTART,
            message.replace("%s", str(run_copy / "thermo.log")))
    assert files_of(run_copy) == before


# --- files made safely ------------------------------------------------------------

def test_temporaries_are_never_written_through_a_planted_link(kernel, tmp_path):
    """A run killed between checkpoints is continued (a cut of the trajectory,
    a new checkpoint and summary) with links planted at every temporary name."""
    from tessaradyn_melt import run_to_folder

    class Killed(BaseException):
        pass

    def kill_at_step_55(sim):
        if sim.step == 55:
            raise Killed

    parameters = RunParameters(nchains=20, length=8, skin=0.3, threads=1, steps=80,
                               heating=20, frame_every=10, report_every=10,
                               checkpoint_every=20)
    folder = tmp_path / "run"
    with pytest.raises(Killed):
        run_to_folder(parameters, folder, progress=kill_at_step_55)
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me")
    for name in ("checkpoint.npz", "summary.json", "trajectory.gsd", "thermo.log"):
        os.symlink(victim, folder / (".%s.tmp" % name))
    assert run_to_folder(parameters, folder, resume=True)["step"] == 80
    assert victim.read_bytes() == b"keep me"
    straight = tmp_path / "straight"
    run_to_folder(parameters, straight)
    assert (folder / "trajectory.gsd").read_bytes() == \
        (straight / "trajectory.gsd").read_bytes()


@pytest.mark.parametrize("writer", ["trajectory", "thermo log"])
def test_a_new_output_replaces_a_link_at_its_name_without_following_it(tmp_path, writer):
    from tessaradyn_melt.output import ThermoLog, Trajectory

    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me")
    path = tmp_path / "output"
    os.symlink(victim, path)
    if writer == "trajectory":
        Trajectory(path, 5.0, 3, np.array([1, -1], dtype=np.int32)).close()
    else:
        ThermoLog(path, 2, 0.003, comment="test").close()
    assert victim.read_bytes() == b"keep me"
    assert not path.is_symlink() and path.stat().st_size > 0
    assert sorted(os.listdir(tmp_path)) == ["output", "victim"]


def run_process(argv, cwd, timeout=60):
    return subprocess.run([sys.executable, "-m", "tessaradyn_melt"] + argv, cwd=str(cwd),
                          env=dict(os.environ, PYTHONPATH=DRIVER), capture_output=True,
                          timeout=timeout)


@pytest.mark.parametrize("make, argv, message", [
    (lambda d: os.mkfifo(d / "fifo.npz"), ["--restart", "fifo.npz"],
     b"fifo.npz is not a regular file"),
    (lambda d: None, ["--restart", "/dev/null"], b"/dev/null is not a regular file"),
    (lambda d: (os.unlink(d / "run" / "thermo.log"), os.mkfifo(d / "run" / "thermo.log")),
     ["--restart", "run"],
     b"run/thermo.log: it is a FIFO, not a regular file"),
    # The run continued elsewhere: its folder is only read, and checked.
    (lambda d: (os.unlink(d / "run" / "summary.json"),
                os.mkfifo(d / "run" / "summary.json")),
     ["--restart", "run", "-o", "new"], b"run/summary.json: it is a FIFO"),
    (lambda d: None, SMALL_RUN + ["-o", os.fsdecode(b"out\xff")],
     b"cannot use the output folder 'out\\udcff': the name is not valid utf-8"),
])
def test_special_files_and_unencodable_names_are_refused_at_once(
        finished_run, tmp_path, make, argv, message):
    shutil.copytree(finished_run, tmp_path / "run")
    make(tmp_path)
    before = sorted(os.listdir(tmp_path)), files_of(tmp_path / "run")
    finished = run_process(argv, tmp_path)
    assert finished.returncode == 2, finished.stderr
    assert finished.stderr.startswith(b"tessaradyn-melt: error: ")
    assert message in finished.stderr and finished.stderr.count(b"\n") == 1
    assert (sorted(os.listdir(tmp_path)), files_of(tmp_path / "run")) == before


# Long enough that the first writer is still running when the second,
# started at the same moment, reaches the folder (a few thousand steps of
# this melt take well under a second).
CONCURRENT_STEPS = "10000"


@pytest.mark.parametrize("restart", [False, True])
def test_two_writers_started_at_once_one_runs_and_the_other_is_refused(
        finished_run, tmp_path, restart):
    folder = tmp_path / "run"
    if restart:
        shutil.copytree(finished_run, folder)
        argv = ["--restart", str(folder), "--no-progress", "--steps", CONCURRENT_STEPS]
    else:
        folder.mkdir()
        argv = SMALL_RUN + ["--steps", CONCURRENT_STEPS, "-o", str(folder)]
    processes = [subprocess.Popen([sys.executable, "-m", "tessaradyn_melt"] + argv,
                                  env=dict(os.environ, PYTHONPATH=DRIVER),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  text=True) for _ in range(2)]
    errors = [process.communicate(timeout=120)[1] for process in processes]
    statuses = sorted(process.returncode for process in processes)
    assert statuses == [0, 2], errors
    winner = [p.pid for p in processes if p.returncode == 0][0]
    refusal = [e for p, e in zip(processes, errors) if p.returncode == 2][0]
    assert "is in use by another run (pid %d)" % winner in refusal
    assert refusal.count("\n") == 1
    straight = tmp_path / "straight"
    assert main(SMALL_RUN + ["--steps", CONCURRENT_STEPS, "-o", str(straight)]) == 0
    for name in ("trajectory.gsd", "thermo.log"):
        assert (folder / name).read_bytes() == (straight / name).read_bytes(), name
