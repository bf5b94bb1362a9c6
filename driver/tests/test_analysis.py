import csv
import math

import numpy as np
import pytest

from tessaradyn_melt import analysis
from tessaradyn_melt.analysis import (TrajectoryError, analyse_trajectory, chain_layout,
                                      end_to_end2, internal_distances,
                                      mean_square_displacement, r2n_criterion,
                                      radial_distribution, radii_of_gyration2,
                                      read_trajectory)

gsd_hoomd = pytest.importorskip("gsd.hoomd")


def write_gsd(path, frames, l, dim, length, images=True, steps=None, dt=None):
    """A HOOMD-schema file of unwrapped frames (frames, natom, dim) of
    chains of `length` beads, positions wrapped into the centred box;
    with dt, each frame logs its time as a run does."""
    natom = frames.shape[1]
    lower = np.array([i for i in range(natom - 1) if (i + 1) % length], dtype=np.uint32)
    with gsd_hoomd.open(name=str(path), mode="w") as f:
        for k, pos in enumerate(frames):
            image = np.floor(pos / l)
            wrapped = pos - image * l - 0.5 * l
            frame = gsd_hoomd.Frame()
            frame.configuration.step = k * 100 if steps is None else steps[k]
            frame.configuration.dimensions = dim
            frame.configuration.box = [l, l, l if dim == 3 else 0.0, 0, 0, 0]
            frame.particles.N = natom
            frame.particles.types = ["A"]
            position = np.zeros((natom, 3), dtype=np.float32)
            position[:, :dim] = wrapped
            frame.particles.position = position
            if images:
                flags = np.zeros((natom, 3), dtype=np.int32)
                flags[:, :dim] = image
                frame.particles.image = flags
            frame.bonds.N = len(lower)
            frame.bonds.types = ["A-A"]
            frame.bonds.group = np.column_stack([lower, lower + 1])
            if dt is not None:
                frame.log[analysis.LOG_TIME] = np.array(
                    [frame.configuration.step * dt])
            f.append(frame)


def straight_chains(nchains, length, dim, spacing=1.0):
    pos = np.zeros((nchains, length, dim))
    pos[:, :, 0] = spacing * np.arange(length)
    pos[:, :, 1] = 2.0 * np.arange(nchains)[:, None]
    return pos


def test_straight_chain_sizes_and_internal_distances():
    chains = straight_chains(3, 10, 3, spacing=1.5)
    np.testing.assert_allclose(radii_of_gyration2(chains), 1.5 ** 2 * (10 ** 2 - 1) / 12)
    np.testing.assert_allclose(end_to_end2(chains), (1.5 * 9) ** 2)
    n = np.arange(1, 10)
    np.testing.assert_allclose(internal_distances(chains), np.tile((1.5 * n) ** 2, (3, 1)))


def test_random_walk_r2n_is_the_bond_length_squared():
    rng = np.random.default_rng(3)
    steps = rng.standard_normal((5000, 15, 3)) / math.sqrt(3.0)
    walks = np.concatenate([np.zeros((5000, 1, 3)), np.cumsum(steps, axis=1)], axis=1)
    per_n = internal_distances(walks).mean(axis=0) / np.arange(1, 16)
    np.testing.assert_allclose(per_n, 1.0, rtol=0.03)


def test_criterion_accepts_the_equilibrium_curve_and_refuses_a_swollen_melt():
    rng = np.random.default_rng(8)
    from tessaradyn_melt.prepare import freely_rotating_walks, shaping_matrix, walk_covariance
    reference, _ = analysis.equilibrium_r2n(32, 3)
    bond, cosine = math.sqrt(reference[0]), reference[1] / reference[0] - 1
    cov = walk_covariance(freely_rotating_walks(4000, 32, 3, bond, cosine, rng))
    shaping = shaping_matrix(cov, reference)
    chains = np.einsum("ij,cjk->cik", shaping,
                       freely_rotating_walks(2000, 32, 3, bond, cosine, rng))
    pos = chains.reshape(-1, 3)
    good = r2n_criterion(pos, 2000, 32, 3)
    assert good["within_band"] and good["max_relative_deviation"] < 0.05
    np.testing.assert_array_equal(good["n"], np.arange(1, 32))

    swollen = r2n_criterion(1.1 * pos, 2000, 32, 3)     # R^2 up by 21% everywhere
    assert not swollen["within_band"]
    assert swollen["max_relative_deviation"] == pytest.approx(
        np.max(1.21 * good["r2n"] / good["reference"] - 1), rel=1e-12)
    assert 1 <= swollen["worst_n"] <= 31


def test_criterion_of_few_chains_allows_three_standard_errors():
    rng = np.random.default_rng(1)
    steps = rng.standard_normal((4, 31, 3))
    chains = np.concatenate([np.zeros((4, 1, 3)), np.cumsum(steps, axis=1)], axis=1)
    result = r2n_criterion(chains.reshape(-1, 3), 4, 32, 3)
    deviation = np.abs(result["r2n"] - result["reference"])
    allowed = np.maximum(0.05 * result["reference"],
                         3 * np.hypot(result["stderr"], result["reference_stderr"]))
    assert result["within_band"] == bool(np.all(deviation <= allowed))
    with pytest.raises(ValueError, match="do not hold"):
        r2n_criterion(chains.reshape(-1, 3), 5, 32, 3)
    # One chain has no error to allow: only the 5% counts.
    straight = straight_chains(1, 32, 3, spacing=1.0).reshape(-1, 3)
    single = r2n_criterion(straight, 1, 32, 3)
    assert not single["within_band"] and np.all(np.isnan(single["stderr"]))


@pytest.mark.parametrize("dim", [2, 3])
def test_ideal_gas_has_a_flat_radial_distribution(dim):
    rng = np.random.default_rng(dim)
    l = 12.0
    frames = rng.uniform(0, l, (20, 3000, dim))
    r, g = radial_distribution(frames, l, dim, bins=40, r_max=4.0)
    assert r[0] == pytest.approx(0.05) and r[-1] == pytest.approx(3.95)
    np.testing.assert_allclose(g[10:], 1.0, atol=0.08)
    assert abs(np.mean(g[10:]) - 1.0) < 0.01


def test_msd_of_particles_moving_steadily_and_the_drift_removed(tmp_path):
    # Beads of chain 0 move at +v, of chain 1 at -v, across the box edge.
    l, v, frames = 6.0, np.array([0.7, 0.2, 0.0]), 12
    start = np.array([[5.0, 1.0, 1.0], [5.5, 1.2, 1.0], [1.0, 4.0, 2.0], [1.6, 4.0, 2.0]])
    direction = np.array([1, 1, -1, -1])[:, None]
    traj = np.array([start + t * direction * v + 0.3 for t in range(frames)])
    msd = mean_square_displacement(traj)
    lag = np.arange(frames)
    np.testing.assert_allclose(msd, lag ** 2 * (v @ v), rtol=1e-9, atol=1e-9)

    for images in (True, False):
        path = tmp_path / ("steady-%s.gsd" % images)
        write_gsd(path, traj, l, 3, length=2, images=images)
        data = read_trajectory(path)
        assert data["unwrapped_by"] == ("image flags" if images else "bonds")
        # Unwrapped up to one whole-box shift per chain (float32 file positions).
        shift = data["pos"][0] - traj[0]
        np.testing.assert_allclose(data["pos"] - shift, traj, atol=1e-5)
        results = analyse_trajectory(path, tmp_path / ("out-%s" % images), dt=0.01,
                                     plots=False)
        rows = list(csv.DictReader(open(results["files"]["msd"])))
        assert [float(r["lag_time"]) for r in rows] == pytest.approx(lag * 100 * 0.01)
        # Each chain centre moves like its beads; the melt as a whole stays.
        np.testing.assert_allclose([float(r["monomer"]) for r in rows],
                                   lag ** 2 * (v @ v), rtol=1e-5, atol=1e-5)
        np.testing.assert_allclose([float(r["chain_centre"]) for r in rows],
                                   lag ** 2 * (v @ v), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("images", [True, False])
def test_chains_across_the_box_edge_are_made_whole(tmp_path, images):
    l = 5.0
    chains = straight_chains(2, 8, 3, spacing=0.97) + np.array([3.0, 0.5, 4.6])
    chains[1] += np.array([0.0, 0.0, 0.9])      # chain 1 starts over the z edge
    frames = np.array([chains.reshape(-1, 3)] * 3)
    path = tmp_path / "across.gsd"
    write_gsd(path, frames, l, 3, length=8, images=images)
    out = tmp_path / "analysis"
    results = analyse_trajectory(path, out, dt=0.003)
    assert results["nchains"] == 2 and results["length"] == 8
    assert results["rg2"] == pytest.approx(0.97 ** 2 * 63 / 12, rel=1e-5)
    assert results["ree2"] == pytest.approx((0.97 * 7) ** 2, rel=1e-5)
    assert results["mean_bond_length"] == pytest.approx(0.97, rel=1e-5)
    for name in ("chain_sizes", "r2n", "bonds", "rdf", "msd", "r2n_plot", "rdf_plot",
                 "msd_plot", "bonds_plot", "chain_sizes_plot"):
        assert (out / results["files"][name].split("/")[-1]).stat().st_size > 0
    rows = list(csv.DictReader(open(results["files"]["r2n"])))
    assert [int(r["n"]) for r in rows] == list(range(1, 8))
    np.testing.assert_allclose([float(r["r2n"]) for r in rows],
                               0.97 ** 2 * np.arange(1, 8), rtol=1e-5)


def test_two_dimensional_trajectory(tmp_path):
    rng = np.random.default_rng(5)
    l = 10.0
    steps = rng.normal(size=(30, 9, 2))
    steps /= np.linalg.norm(steps, axis=2, keepdims=True)
    chains = rng.uniform(0, l, (30, 1, 2)) + np.concatenate(
        [np.zeros((30, 1, 2)), np.cumsum(steps, axis=1)], axis=1)
    frames = np.array([chains.reshape(-1, 2), chains.reshape(-1, 2) + 0.1])
    write_gsd(tmp_path / "flat.gsd", frames, l, 2, length=10)
    results = analyse_trajectory(tmp_path / "flat.gsd", tmp_path / "out", dt=0.003,
                                 plots=False)
    assert results["dim"] == 2 and results["mean_bond_length"] == pytest.approx(1.0, rel=1e-5)
    assert results["ree2"] == pytest.approx(end_to_end2(chains).mean(), rel=1e-4)


@pytest.mark.parametrize("bonds, message", [
    ([[0, 2]], "consecutive"),
    ([[0, 1], [1, 2], [3, 4]], "different lengths"),
])
def test_chain_layout_refuses_what_is_not_a_set_of_equal_chains(bonds, message):
    with pytest.raises(TrajectoryError, match=message):
        chain_layout(6, bonds)
    assert chain_layout(6, [[0, 1], [2, 3], [4, 5]]) == (3, 2)
    assert chain_layout(4, np.zeros((0, 2))) == (4, 1)


def test_analyse_command_reports_errors_in_one_line(tmp_path, capsys):
    import argparse
    parser = argparse.ArgumentParser()
    analysis.add_arguments(parser)

    not_gsd = tmp_path / "notes.gsd"
    not_gsd.write_text("not a trajectory\n")
    for target, status in ((tmp_path / "missing.gsd", 2), (not_gsd, 2)):
        assert analysis.main(parser.parse_args([str(target)])) == status
        err = capsys.readouterr().err
        assert err.startswith("tessaradyn-melt: error: ") and err.count("\n") == 1

    l = 6.0
    frames = np.array([straight_chains(2, 4, 3).reshape(-1, 3) + 1.0] * 2)
    write_gsd(tmp_path / "ok.gsd", frames, l, 3, length=4)
    blocker = tmp_path / "blocked"
    blocker.write_text("a file where the output folder should go")
    assert analysis.main(parser.parse_args([str(tmp_path / "ok.gsd"), "-o", str(blocker),
                                            "--dt", "0.003"])) == 2
    assert capsys.readouterr().err.startswith("tessaradyn-melt: error: cannot write")
    assert analysis.main(parser.parse_args([str(tmp_path / "ok.gsd"), "--dt", "0.003"])) == 0
    out = capsys.readouterr().out
    assert "<Rg^2>" in out and (tmp_path / "analysis" / "r2n.csv").exists()


def analyse_command(*argv):
    from tessaradyn_melt.cli import main
    return main(["analyse"] + [str(a) for a in argv])


def test_times_are_the_ones_the_run_logged(compiled_kernel, tmp_path, capsys):
    """A run at dt 0.002: lag times from its own log, not from an assumed
    time step; a --dt that disagrees with the log is refused."""
    from tessaradyn_melt import RunParameters, run_to_folder
    params = RunParameters(nchains=8, length=8, rc=2 ** (1 / 6), skin=0.3, steps=40,
                           heating=10, frame_every=10, report_every=10, dt=0.002,
                           threads=1)
    run_to_folder(params, tmp_path / "run")
    trajectory = tmp_path / "run" / "trajectory.gsd"
    results = analyse_trajectory(trajectory, tmp_path / "a", plots=False)
    assert results["time_step"] == pytest.approx(0.002, rel=1e-12)
    rows = list(csv.DictReader(open(results["files"]["msd"])))
    assert [float(r["lag_time"]) for r in rows] == pytest.approx(
        [10 * k * 0.002 for k in range(5)], rel=1e-12)
    times = [float(r["time"]) for r in csv.DictReader(open(results["files"]["chain_sizes"]))]
    assert times == pytest.approx([0.0, 0.02, 0.04, 0.06, 0.08], rel=1e-12)
    assert analyse_trajectory(trajectory, tmp_path / "b", dt=0.002, plots=False)

    assert analyse_command(trajectory, "-o", tmp_path / "c", "--dt", "0.003") == 2
    error = capsys.readouterr().err
    assert "--dt 0.003 disagrees with the time step 0.002" in error
    assert error.count("\n") == 1 and not (tmp_path / "c").exists()

    unlogged = tmp_path / "unlogged.gsd"
    write_gsd(unlogged, np.array([straight_chains(2, 4, 3).reshape(-1, 3) + 1.0] * 2),
              6.0, 3, length=4)
    with pytest.raises(TrajectoryError, match="give the run's time step"):
        analyse_trajectory(unlogged, tmp_path / "d")


def bad_file(kind, path):
    """A small logged trajectory with one fault of `kind`."""
    l = 6.0
    frames = np.array([straight_chains(2, 4, 3).reshape(-1, 3) + 1.0] * 3)
    write_gsd(path, frames, l, 3, length=4, dt=0.002)
    if kind == "fine":
        return path
    with gsd_hoomd.open(name=str(path), mode="r") as f:
        kept = list(f)
    particles = kept[1].particles
    particles.position = np.array(particles.position)
    particles.image = np.array(particles.image)
    if kind == "nan":
        particles.position[2, 1] = np.nan
    elif kind == "image-limit":
        particles.image[:, 0] = 2 ** 31 - 1
    elif kind == "image-split":
        particles.image[5, 2] = 1000
    with gsd_hoomd.open(name=str(path), mode="w") as f:
        for each in kept:
            f.append(each)
    return path


@pytest.mark.parametrize("kind, options, message", [
    ("fine", ["--rdf-max", "3"], "rdf-max 3 must be below half the box edge (3)"),
    ("fine", ["--rdf-max", "50"], "must be below half the box edge"),
    ("fine", ["--rdf-bins", "100000000000"], "must be at most 1000000"),
    ("nan", [], "frame 1 (step 100) of"),
    ("nan", [], "positions that are not finite numbers"),
    ("image-limit", [], "image flags at the 32-bit limit (2147483647)"),
    ("image-split", [], "its image flags put bonded beads"),
])
def test_bad_inputs_are_one_line_exit_2_and_write_nothing(tmp_path, capsys, kind,
                                                          options, message):
    path = bad_file(kind, tmp_path / "t.gsd")
    assert analyse_command(path, "-o", tmp_path / "out", *options) == 2
    error = capsys.readouterr().err
    assert message in error and error.count("\n") == 1
    assert not (tmp_path / "out").exists()


def test_a_runs_own_files_are_replaced_only_when_asked(tmp_path, capsys):
    run = tmp_path / "run"
    run.mkdir()
    path = bad_file("fine", run / "trajectory.gsd")
    (run / "r2n.png").write_bytes(b"the run's own plot")
    assert analyse_command(path, "-o", run) == 2
    error = capsys.readouterr().err
    assert "holds a run, and its r2n.png would be replaced" in error
    assert (run / "r2n.png").read_bytes() == b"the run's own plot"
    assert not (run / "r2n.csv").exists()

    assert analyse_command(path) == 0          # the default: RUN/analysis
    assert analyse_command(path) == 0          # and again: not a run's folder
    assert analyse_command(path, "-o", run, "--overwrite") == 0
    assert (run / "r2n.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_analysis_into_a_run_folder_another_writer_holds_is_refused(tmp_path, capsys):
    """A run's folder has one writer at a time: while another process holds
    its lock, analyse -o RUN is one line naming that process, nothing
    written."""
    import subprocess
    import sys

    run = tmp_path / "run"
    run.mkdir()
    path = bad_file("fine", run / "trajectory.gsd")
    holder = subprocess.Popen(
        [sys.executable, "-c", "import sys, time\n"
         "from tessaradyn_melt.folder import folder_lock\n"
         "with folder_lock(sys.argv[1]):\n"
         "    print('held', flush=True); time.sleep(60)\n", str(run)],
        stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        assert analyse_command(path, "-o", run, "--overwrite") == 2
        error = capsys.readouterr().err
        assert "in use by another run (pid %d)" % holder.pid in error
        assert error.count("\n") == 1
        assert not (run / "r2n.csv").exists()
    finally:
        holder.kill()
        holder.wait()
    assert analyse_command(path, "-o", run, "--overwrite") == 0


@pytest.mark.parametrize("dim", [2, 3])
def test_chains_whose_bonds_point_every_way_are_made_whole(tmp_path, dim):
    """Bonds along every axis both ways, along the diagonals and at random,
    chains wandering across every face of the box: unwrapping along the
    bonds gives each chain back, shifted by whole boxes as one."""
    rng = np.random.default_rng(21 + dim)
    l, nchains, length = 4.5, 12, 40
    axes = np.eye(dim)
    diagonals = np.array(np.meshgrid(*[[-1.0, 1.0]] * dim)).reshape(dim, -1).T
    chosen = [axes, -axes, diagonals / np.sqrt(dim)]
    fixed = np.concatenate(chosen)
    bonds = rng.normal(size=(nchains, length - 1, dim))
    bonds /= np.linalg.norm(bonds, axis=2, keepdims=True)
    bonds[:, :fixed.shape[0]] = fixed            # every fixed direction in each chain
    bonds *= 0.97 + 0.5 * rng.uniform(size=(nchains, length - 1, 1))   # up to 1.47 < l/2
    start = rng.uniform(-2 * l, 3 * l, (nchains, 1, dim))
    chains = np.concatenate([start, start + np.cumsum(bonds, axis=1)], axis=1)
    pos = chains.reshape(-1, dim)
    wrapped = np.mod(pos, l)
    assert np.any(np.floor(pos / l) < 0) and np.any(np.floor(pos / l) > 0)

    whole = analysis.unwrap_along_chains(wrapped, l, nchains, length).reshape(chains.shape)
    shift = (whole - chains)[:, :1]
    np.testing.assert_allclose(whole - shift, chains, rtol=0, atol=1e-9)
    np.testing.assert_allclose(shift / l, np.round(shift / l), atol=1e-9)

    frames = np.array([pos, pos + 0.05])
    write_gsd(tmp_path / "every-way.gsd", frames, l, dim, length=length, images=False)
    data = read_trajectory(tmp_path / "every-way.gsd")
    assert data["unwrapped_by"] == "bonds"
    got = data["pos"].reshape((2,) + chains.shape)
    offset = got[0, :, :1] - chains[:, :1]
    np.testing.assert_allclose(got[0] - offset, chains, atol=2e-5)
    np.testing.assert_allclose(got[1] - offset, chains + 0.05, atol=2e-5)
