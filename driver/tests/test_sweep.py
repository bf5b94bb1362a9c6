"""Studies on Dask: the definition, and whole studies on a two-worker
LocalCluster that the tests start (and close) themselves."""

import argparse
import csv
import json
import os
import signal
import sys
import threading
import time

import numpy as np
import pytest

sweep = pytest.importorskip("tessaradyn_melt.sweep")
pytest.importorskip("distributed")

from tessaradyn_melt.sweep import (RunParameters, Study, StudyError,  # noqa: E402
                                   run_to_folder)

# 8 chains of 8 beads with a WCA cutoff: a box that holds twice rc + skin,
# a few hundred steps in well under a second.
TINY = {"nchains": 8, "length": 8, "rc": 2 ** (1 / 6), "skin": 0.3, "steps": 300,
        "heating": 50, "frame_every": 50, "report_every": 50}


# --- the definition ------------------------------------------------------------

def test_grid_times_seeds_gives_stable_distinct_run_folders(tmp_path):
    study = Study(grid={"length": [8, 16], "temperature": [0.8, 1.0]},
                  fixed={"steps": 100}, seeds=3)
    members = study.members()

    assert len(members) == 2 * 2 * 3
    assert len({m.name for m in members}) == len(members)
    assert study.swept == ("length", "temperature", "seed")
    assert {(m.swept["length"], m.swept["temperature"], m.swept["seed"])
            for m in members} == {(n, t, s) for n in (8, 16) for t in (0.8, 1.0)
                                  for s in (1, 2, 3)}
    assert all(m.parameters["threads"] == 1 and m.parameters["steps"] == 100
               for m in members)
    assert members[0].name.startswith("length-8_temperature-0.8_seed-1_")

    # The saved definition gives the same runs; a changed physics parameter
    # gives other folders, a changed thread count the same ones.
    sweep.save_definition(study, tmp_path)
    assert [m.name for m in sweep.load_definition(tmp_path).members()] == \
        [m.name for m in members]
    other = study.merged(fixed={"steps": 101}).members()
    assert not {m.name for m in other} & {m.name for m in members}
    threads = study.merged(fixed={"threads": 4}).members()
    assert [m.name for m in threads] == [m.name for m in members]


def test_runs_list_and_grid_combine_and_command_line_values_win(tmp_path):
    path = tmp_path / "study.toml"
    path.write_text('seeds = [4, 7]\n[set]\nsteps = 100\ndensity = 1\n'
                    '[grid]\nlength = [8, 16]\n'
                    '[[runs]]\ntemperature = 0.5\n[[runs]]\ntemperature = 1.5\ndt = 0.002\n')
    study = Study.from_file(path)
    assert len(study.members()) == 2 * 2 * 2
    assert study.swept == ("length", "temperature", "dt", "seed")
    assert all(m.parameters["density"] == 1.0 and isinstance(m.parameters["density"], float)
               for m in study.members())

    json_path = tmp_path / "study.json"
    json_path.write_text(json.dumps(study.to_dict()))
    assert [m.name for m in Study.from_file(json_path).members()] == \
        [m.name for m in study.members()]

    merged = study.merged(grid={"steps": [50, 60]}, fixed={"length": 32}, seeds=[1])
    assert merged.grid == {"steps": [50, 60]} and merged.fixed["length"] == 32
    assert {m.parameters["seed"] for m in merged.members()} == {1}


BAD_FILES = [
    ("[grid]\nlenght = [8]\n", "unknown run parameter 'lenght'"),
    ("[grid]\nlength = [8, 8.5]\n", "grid.length: length must be an integer, got 8.5"),
    ("[grid]\nlength = []\n", "the list of values is empty"),
    ("[grid]\nlength = [8, 8]\n", "a value is given twice"),
    ("[set]\nexclude_bonded = 1\n", "exclude_bonded must be true or false"),
    ("[set]\nlength = 8\n[grid]\nlength = [8, 16]\n", "length is both swept"),
    ("seeds = 3\n[grid]\nseed = [1, 2]\n", "give the seeds with seeds only"),
    ("seeds = 0\n", "the number of seeds must be at least 1"),
    ("seeds = [1, 1]\n", "seed 1 is given twice"),
    ("seeds = [-1]\n", "a seed must be an integer 0 or more"),
    ("steps = 100\n", "unknown entry 'steps'"),
    ("runs = 3\n", "runs: expected a list of tables"),
    ("[grid\n", "study.toml: "),
]


@pytest.mark.parametrize("text, message", BAD_FILES)
def test_bad_study_file_is_one_line_error(tmp_path, text, message):
    path = tmp_path / "study.toml"
    path.write_text(text)
    with pytest.raises(StudyError) as caught:
        Study.from_file(path)
    assert message in str(caught.value)
    assert "\n" not in str(caught.value)


@pytest.mark.parametrize("definition, count", [
    ({"seeds": 100000000}, 100000000),
    ({"grid": dict({name: [1.0 + 0.01 * i for i in range(40)] for name in
                    ("density", "temperature", "friction", "dt", "rc", "skin")},
                   nchains=list(range(1, 41)))}, 40 ** 7),
    ({"runs": [{"length": 8}] * 3, "grid": {"temperature": list(range(1, 101))},
      "seeds": 400}, 3 * 100 * 400),
])
def test_a_study_beyond_max_runs_is_refused_at_once_in_one_line(definition, count):
    study = Study.from_dict(definition)
    assert study.count() == count
    started = time.perf_counter()
    with pytest.raises(StudyError) as caught:
        study.members()
    assert time.perf_counter() - started < 1.0
    message = str(caught.value)
    assert "\n" not in message and "more than --max-runs 100,000" in message
    assert "{:,}".format(count) in message
    assert len(Study(seeds=10).members(max_runs=10)) == 10
    with pytest.raises(StudyError):
        Study(seeds=11).members(max_runs=10)


def test_sweep_max_runs_option_refuses_in_one_line_before_writing(tmp_path, capsys):
    out = tmp_path / "out"
    started = time.perf_counter()
    assert sweep.main(sweep_args("--seeds", "100000000", "--output", str(out))) == 2
    assert sweep.main(sweep_args("--seeds", "20", "--max-runs", "10",
                                 "--output", str(out))) == 2
    assert time.perf_counter() - started < 5.0
    errors = capsys.readouterr().err.splitlines()
    assert len(errors) == 2 and all("more than --max-runs" in e for e in errors)
    assert not out.exists()


def test_run_folder_names_stay_short_and_distinct():
    """Fifteen swept floats would make a name beyond what file systems
    hold: long names are the seed and the digest."""
    floats = ("density", "temperature", "friction", "dt", "rc", "skin")
    study = Study(runs=[{name: 0.123456789012345 + i for name in floats}
                        for i in range(3)], seeds=2)
    members = study.members()
    assert len({m.name for m in members}) == 6
    for member in members:
        assert len(member.name.encode()) <= sweep.MAX_NAME_BYTES
        assert member.name == "seed-%d_%s" % (
            member.parameters["seed"],
            RunParameters(**member.parameters).results_digest())
    short = Study(grid={"length": [8]}, seeds=1).members()[0].name
    assert short.startswith("length-8_seed-1_")


@pytest.mark.parametrize("suffix, text", [
    (".json", '{"set": ' * 100000 + "{}" + "}" * 100000),
    (".json", '{"grid": {"length": [[[[8]]]]}}'),
    (".toml", "[set]\nlength = " + "[" * 5000 + "]" * 5000 + "\n"),
])
def test_deeply_nested_study_file_is_one_line_error(tmp_path, capsys, suffix, text):
    path = tmp_path / ("study" + suffix)
    path.write_text(text)
    with pytest.raises(StudyError) as caught:
        Study.from_file(path)
    assert "nested more than 4 levels deep" in str(caught.value)
    assert "\n" not in str(caught.value) and len(str(caught.value)) < 200
    assert sweep.main(sweep_args(str(path), "--output", str(tmp_path / "out"))) == 2
    assert capsys.readouterr().err.count("\n") == 1


def test_a_study_folder_of_the_earlier_digest_is_found_again(tmp_path):
    """Earlier versions named run folders by a digest of every parameter
    but threads: their finished runs are found and not run again."""
    (member,) = Study(fixed=dict(TINY), seeds=[3]).members()
    old = "seed-3_" + sweep.legacy_digest(member.parameters)
    folder = tmp_path / "runs" / old
    folder.mkdir(parents=True)
    summary = {"parameters": member.parameters, "finished": True}
    (folder / "summary.json").write_text(json.dumps(summary))
    assert member.folder(tmp_path) == str(folder)
    assert sweep.finished_summary(member.folder(tmp_path), member.parameters) == summary


def test_means_over_seeds_and_plots_of_a_list_of_runs(tmp_path):
    """Hand-made summaries: <Ree²> = 1.5 (N - 1) +- 0.2 over two seeds, with
    nchains set per length (a list of runs): one line per plot, the
    ideal-chain b² = 1.5 exactly."""
    study = Study(runs=[{"length": 8, "nchains": 20}, {"length": 16, "nchains": 10},
                        {"length": 32, "nchains": 5}], seeds=2)
    members = study.members()
    outcomes = {}
    for m in members:
        n, sign = m.parameters["length"], (-1) ** m.parameters["seed"]
        noise = 0.0 if n == 32 else 0.2 * sign     # 32: one seed finishes
        outcomes[m.name] = {"status": "done", "summary": {
            "ree2_end": 1.5 * (n - 1) + noise, "rg2_end": 1.5 * (n * n - 1) / (6 * n),
            "potential_energy_per_atom_mean": -2.0 + 0.01 * sign, "kernel": "x"}}
    outcomes[members[-1].name] = {"status": "failed", "error": "it blew up"}
    results = sweep.StudyResults(study, members, outcomes, {})

    means = {entry["length"]: entry for entry in results.means()}
    assert [means[n]["seeds"] for n in (8, 16, 32)] == [2, 2, 1]
    assert means[16]["ree2_end_mean"] == 1.5 * 15
    assert means[16]["ree2_end_sem"] == pytest.approx(0.2)    # s / sqrt(2), s = 0.2 sqrt(2)
    assert np.isnan(means[32]["ree2_end_sem"])
    assert "kernel_mean" not in means[8]
    line = sorted(results.means(), key=lambda entry: entry["length"])
    assert sweep._ideal_chain_b2(line) == pytest.approx(1.5, rel=1e-12)

    paths = results.write(tmp_path)
    names = sorted(os.path.basename(p) for p in paths if p.endswith(".png"))
    assert "ree2_vs_length.png" in names and "rg2_vs_length.png" in names
    # nchains was never varied on its own: set with each length.
    assert not [name for name in names if name.endswith("_vs_nchains.png")]
    rows = list(csv.DictReader(open(tmp_path / "runs.csv")))
    assert [r["status"] for r in rows] == ["done"] * 5 + ["failed"]
    assert rows[-1]["error"] == "it blew up" and rows[-1]["ree2_end"] == ""


@pytest.mark.parametrize("runs, plotted", [
    # Set together: plotted against the one each entry names first.
    ([{"length": 8, "nchains": 20}, {"length": 16, "nchains": 10}], {"length"}),
    ([{"nchains": 20, "length": 8}, {"nchains": 10, "length": 16}], {"nchains"}),
    # friction goes with temperature, but temperature also varies on its
    # own (1.0 and 1.2 at one friction): against temperature only.
    ([{"temperature": 0.8, "friction": 1.0}, {"temperature": 1.0},
      {"temperature": 1.2}], {"temperature"}),
])
def test_a_list_of_runs_is_not_plotted_against_what_was_set_along(tmp_path, runs, plotted):
    study = Study(runs=runs, seeds=2)
    members = study.members()
    outcomes = {m.name: {"status": "done", "summary": {
        "ree2_end": float(m.parameters["length"]), "rg2_end": 1.0,
        "temperature_mean": m.parameters["temperature"] + 0.001 * m.parameters["seed"],
        "potential_energy_per_atom_mean": -3.0}} for m in members}
    paths = sweep.plot_study(sweep.StudyResults(study, members, outcomes, {}), tmp_path)
    against = {os.path.basename(p)[:-4].split("_vs_")[1] for p in paths}
    assert against == plotted


def sweep_args(*argv):
    parser = argparse.ArgumentParser(prog="tessaradyn-melt sweep")
    sweep.add_arguments(parser)
    return parser.parse_args(list(argv))


@pytest.mark.parametrize("argv, message", [
    (["--grid", "length"], "--grid: expected NAME=V1,V2,..."),
    (["--grid", "length=8,,16"], "needs a comma-separated list"),
    (["--grid", "temperature=warm"], "temperature must be a finite number, got 'warm'"),
    (["--set", "dt=inf"], "dt must be a finite number"),
    (["--set", "colour=red"], "unknown run parameter 'colour'"),
    (["--seeds", "two"], "--seeds: expected a number of seeds"),
    (["--seeds", "3", "--set", "seed=4"], "give the seeds with seeds only"),
    ([], "nothing to run"),
    (["missing.toml"], "cannot read the study file missing.toml"),
    (["--grid", "length=8", "--workers", "0"], "--workers must be at least 1"),
    (["--grid", "length=8", "--workers", "2", "--scheduler", "tcp://127.0.0.1:9"],
     "the cluster at --scheduler has workers of its own"),
])
def test_bad_options_are_one_line_and_exit_2(tmp_path, capsys, monkeypatch, argv, message):
    monkeypatch.chdir(tmp_path)
    assert sweep.main(sweep_args(*argv, "--output", str(tmp_path / "out"))) == 2
    error = capsys.readouterr().err
    assert error.startswith("tessaradyn-melt: error: ") and message in error
    assert error.count("\n") == 1


def test_without_dask_the_sweep_says_how_to_install_it(tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "distributed", None)   # import fails
    assert sweep.main(sweep_args("--seeds", "2", "--output", str(tmp_path / "out"))) == 2
    error = capsys.readouterr().err
    assert 'pip install "Tessaradyn[sweep]"' in error and error.count("\n") == 1
    assert not (tmp_path / "out").exists()


# --- whole studies on a cluster ----------------------------------------------------

@pytest.fixture(scope="module")
def client(compiled_kernel):
    with sweep.local_client(workers=2, host="127.0.0.1", dashboard_port=None,
                            retries=3) as client:
        yield client


# Summary entries that tell how the run went, not what it computed.
NOT_RESULTS = ("wall_seconds", "steps_per_second", "ns_per_atom_step", "kernel_share",
               "neighbour_share", "steps_this_session", "threads", "verlet_builds",
               "preparation_seconds")


def record(folder):
    """What a run leaves that must be the same bits however it was run:
    every frame, the thermo log's rows, the summary's figures."""
    gsd_hoomd = pytest.importorskip("gsd.hoomd")
    found = {}
    with gsd_hoomd.open(os.path.join(folder, "trajectory.gsd"), mode="r") as frames:
        for i, frame in enumerate(frames):
            found["step %d" % i] = frame.configuration.step
            found["position %d" % i] = frame.particles.position
            found["velocity %d" % i] = frame.particles.velocity
            found["image %d" % i] = frame.particles.image
            for key, value in frame.log.items():
                found["log %s %d" % (key, i)] = value
    assert "position 1" in found
    with open(os.path.join(folder, "thermo.log")) as handle:
        found["thermo"] = [line for line in handle if not line.startswith("#")]
    with open(os.path.join(folder, "summary.json")) as handle:
        summary = json.load(handle)
    found.update({k: v for k, v in summary.items()
                  if k not in NOT_RESULTS + ("files",)})
    return found


def assert_same_bits(a, b):
    assert a.keys() == b.keys()
    for key in a:
        if isinstance(a[key], np.ndarray):
            assert np.array_equal(a[key], b[key]), key
        else:
            assert a[key] == b[key], key


def one_by_one(member, folder):
    run_to_folder(RunParameters.from_dict(member.parameters), str(folder))
    return record(str(folder))


def test_study_equals_the_runs_done_one_by_one(client, tmp_path):
    fixed = {k: v for k, v in TINY.items() if k != "length"}
    study = Study(grid={"length": [8, 12]}, fixed=fixed, seeds=2)
    results = sweep.run_study(study, tmp_path / "study", client)

    assert results.failed == [] and len(results.rows) == 4
    for i, member in enumerate(study.members()):
        alone = one_by_one(member, tmp_path / ("alone%d" % i))
        assert_same_bits(record(member.folder(tmp_path / "study")), alone)

    paths = results.write(tmp_path / "study")
    rows = list(csv.DictReader(open(tmp_path / "study" / "runs.csv")))
    assert [r["run"] for r in rows] == [m.name for m in study.members()]
    assert {r["status"] for r in rows} == {"done"}
    means = list(csv.DictReader(open(tmp_path / "study" / "means.csv")))
    assert sorted(int(m["length"]) for m in means) == [8, 12]
    assert {m["seeds"] for m in means} == {"2"}
    plots = [p for p in paths if p.endswith(".png")]
    assert any("ree2" in os.path.basename(p) and "length" in p for p in plots)
    for path in plots:
        with open(path, "rb") as png:
            assert png.read(8) == b"\x89PNG\r\n\x1a\n"


def test_study_run_again_skips_finished_runs_and_runs_new_ones(client, tmp_path):
    study = Study(grid={"temperature": [0.9, 1.1]}, fixed=TINY, seeds=1)
    first = sweep.run_study(study, tmp_path, client)
    assert first.failed == [] and first.skipped == []
    folders = [m.folder(tmp_path) for m in study.members()]
    stamps = [os.stat(os.path.join(f, "summary.json")).st_mtime_ns for f in folders]

    again = sweep.run_study(study, tmp_path, client)
    assert sorted(again.skipped) == sorted(m.name for m in study.members())
    assert again.rows == first.rows
    assert [os.stat(os.path.join(f, "summary.json")).st_mtime_ns for f in folders] == stamps

    more = sweep.run_study(study.merged(seeds=2), tmp_path, client)
    assert len(more.members) == 4 and len(more.skipped) == 2 and more.failed == []

    # Another shape of study (one more swept name) finds the same runs by
    # their parameters' digest.
    reshaped = study.merged(seeds=2, grid={"dt": [TINY.get("dt", 0.003)]})
    assert reshaped.members()[0].name.startswith("temperature-0.9_dt-0.003_seed-1_")
    again = sweep.run_study(reshaped, tmp_path, client)
    assert len(again.skipped) == 4
    assert [r["run"] for r in again.rows] == [r["run"] for r in more.rows]


def test_what_changes_nothing_finds_the_finished_runs_and_the_rest_does_not(
        client, tmp_path):
    """Skin, thread count and checkpoint interval change no result: a study
    run again with others finds its finished runs.  exclude_bonded changes
    the trajectory: varying it makes runs of their own."""
    study = Study(grid={"exclude_bonded": [False]}, fixed=TINY, seeds=1)
    first = sweep.run_study(study, tmp_path, client)
    assert first.failed == [] and first.skipped == []

    neutral = study.merged(fixed={"skin": 0.35, "checkpoint_every": 100, "threads": 2})
    again = sweep.run_study(neutral, tmp_path, client)
    assert len(again.skipped) == 1 and again.failed == []
    assert [m.folder(tmp_path) for m in neutral.members()] == \
        [m.folder(tmp_path) for m in study.members()]

    both = sweep.run_study(study.merged(grid={"exclude_bonded": [False, True]}),
                           tmp_path, client)
    assert len(both.skipped) == 1 and both.failed == []
    (done, new) = both.members
    assert not done.parameters["exclude_bonded"] and new.parameters["exclude_bonded"]
    assert new.name not in both.skipped
    assert done.folder(tmp_path) != new.folder(tmp_path)


def test_study_run_again_resumes_a_run_stopped_midway(client, tmp_path):
    study = Study(runs=[dict(TINY, steps=1200, checkpoint_every=200)])
    (member,) = study.members()

    class Stop(Exception):
        pass

    def stop_at_700(simulation):
        if simulation.step == 700:
            raise Stop
    # An earlier sweep that stopped while this run was at step 700.
    with pytest.raises(Stop):
        run_to_folder(RunParameters.from_dict(member.parameters), member.folder(tmp_path),
                      progress=stop_at_700)

    results = sweep.run_study(study, tmp_path, client)
    assert results.failed == [] and results.skipped == []
    with open(os.path.join(member.folder(tmp_path), "summary.json")) as handle:
        assert json.load(handle)["steps_this_session"] == 1200 - 600
    assert_same_bits(record(member.folder(tmp_path)), one_by_one(member, tmp_path / "alone"))


def test_failing_runs_are_rows_with_their_error_and_the_others_finish(client, tmp_path):
    # A run that blows up, one that refuses its density, and one whose folder
    # cannot be made (an unexpected error: Dask retries it, then it is a row).
    study = Study(runs=[{}, {"dt": 0.5}, {"density": -1.0}, {"friction": 0.25}],
                  fixed=TINY)
    blocked = [m for m in study.members() if m.parameters["friction"] == 0.25][0]
    os.makedirs(os.path.dirname(blocked.folder(tmp_path)))
    open(blocked.folder(tmp_path), "w").close()
    results = sweep.run_study(study, tmp_path, client, retries=1)

    rows = {(row["dt"], row["density"], row["friction"]): row for row in results.rows}
    good = rows[(0.003, 0.85, 0.5)]
    assert good["status"] == "done" and good["error"] == ""
    blown, refused = rows[(0.5, 0.85, 0.5)], rows[(0.003, -1.0, 0.5)]
    assert blown["status"] == "failed" and "unstable" in blown["error"]
    assert refused["status"] == "failed" and "density" in refused["error"]
    unexpected = rows[(0.003, 0.85, 0.25)]
    assert unexpected["status"] == "failed"
    assert unexpected["error"].startswith("FileExistsError: ")
    assert len(results.failed) == 3

    results.write(tmp_path)
    table = list(csv.DictReader(open(tmp_path / "runs.csv")))
    assert [row["status"] for row in table] == ["done", "failed", "failed", "failed"]
    assert table[1]["error"] == blown["error"]


def test_command_line_study_then_the_same_command_again(client, tmp_path, capsys):
    argv = ["--grid", "temperature=0.8,1.2", "--seeds", "2", "--output", str(tmp_path),
            "--scheduler", client.scheduler_info()["address"], "--no-progress"]
    argv += sum((["--set", "%s=%r" % item] for item in TINY.items()), [])

    assert sweep.main(sweep_args(*argv)) == 0
    printed = capsys.readouterr().out
    assert "4 of 4 runs finished (0 of them before), 0 failed" in printed
    plot = tmp_path / "plots" / "potential_energy_vs_temperature.png"
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    table = (tmp_path / "runs.csv").read_text()

    assert sweep.main(sweep_args(*argv)) == 0
    assert "4 of 4 runs finished (4 of them before)" in capsys.readouterr().out
    assert (tmp_path / "runs.csv").read_text() == table

    # A failed run makes the exit status 1 and is named on the terminal.
    assert sweep.main(sweep_args(*argv, "--grid", "dt=0.003,0.5")) == 1
    printed = capsys.readouterr().out
    assert "4 of 8 runs finished (4 of them before), 4 failed" in printed
    assert printed.count("  failed: temperature-") == 4 and "unstable" in printed


def test_scheduler_out_of_reach_is_one_line_error(tmp_path, capsys):
    import dask
    with dask.config.set({"distributed.comm.timeouts.connect": "0.5s"}):
        status = sweep.main(sweep_args("--set", "steps=10", "--output", str(tmp_path),
                                       "--scheduler", "tcp://127.0.0.1:9"))
    assert status == 2
    error = capsys.readouterr().err
    assert error.startswith("tessaradyn-melt: error: cannot connect to the Dask "
                            "scheduler at tcp://127.0.0.1:9: ")
    assert error.count("\n") == 1


def test_local_cluster_listens_on_loopback_only(compiled_kernel):
    psutil = pytest.importorskip("psutil")
    with sweep.local_client(workers=1, dashboard_port=0) as client:
        assert client.dashboard_link.startswith("http://127.0.0.1:")
        me = psutil.Process()
        listening = []
        for process in [me] + me.children(recursive=True):
            connections = getattr(process, "net_connections", process.connections)
            listening += [c.laddr for c in connections(kind="inet")
                          if c.status == psutil.CONN_LISTEN]
        assert len(listening) >= 3      # scheduler, dashboard, nanny, worker
        assert {address.ip for address in listening} == {"127.0.0.1"}


def last_thermo_step(folder):
    try:
        with open(os.path.join(folder, "thermo.log")) as handle:
            rows = [line for line in handle if line.strip() and not line.startswith("#")]
    except OSError:
        return -1
    return int(rows[-1].split()[0]) if rows else -1


def test_killed_worker_loses_nothing_and_the_run_resumes_with_its_bits(client, tmp_path):
    study = Study(runs=[dict(TINY, steps=8000, checkpoint_every=1000, report_every=100,
                             frame_every=500)])
    (member,) = study.members()
    folder = member.folder(tmp_path)
    key = "tessaradyn-run-" + member.name

    outcome = {}
    runner = threading.Thread(
        target=lambda: outcome.update(results=sweep.run_study(study, tmp_path, client)))
    runner.start()
    try:
        # Kill the worker once the run is past its first checkpoint.
        deadline = time.monotonic() + 60
        while last_thermo_step(folder) < 1500 and time.monotonic() < deadline:
            time.sleep(0.01)
        (worker,) = [address for address, keys in client.processing().items()
                     if key in keys]
        assert not os.path.exists(os.path.join(folder, "summary.json")), \
            "the run finished before the kill: make it longer"
        pid = client.run(os.getpid, workers=[worker])[worker]
        os.kill(pid, signal.SIGKILL)
    finally:
        runner.join(120)
    assert outcome["results"].failed == []
    resumed = record(folder)
    with open(os.path.join(folder, "summary.json")) as handle:
        assert json.load(handle)["steps_this_session"] <= 8000 - 1000
    assert_same_bits(resumed, one_by_one(member, tmp_path / "alone"))
    client.wait_for_workers(2, timeout=60)


@pytest.mark.parametrize("parameters, natom", [
    ({"nchains": 10, "length": 8}, 80),
    ({"lengths": (8, 16, 32)}, 56),
    ({"init": "start.gsd", "nchains": None, "length": None, "density": None}, 1),
])
def test_runs_are_ordered_by_their_size_whatever_their_start(parameters, natom):
    """Longest runs first: the ordering knows polydisperse melts and runs
    from files (whose size only the file tells) as well as chains."""
    from tessaradyn_melt.sweep.dask_run import _cost

    assert _cost(dict(parameters, steps=100)) == 100 * natom
