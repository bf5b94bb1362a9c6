import json
import math
import os

import numpy as np
import pytest

from tessaradyn_melt import cli
from tessaradyn_melt.analysis import TrajectoryError
from tessaradyn_melt.primitive_path import (analyse_primitive_paths, contour_lengths,
                                            entanglement_estimates, primitive_paths)

gsd_hoomd = pytest.importorskip("gsd.hoomd")
pytest.importorskip("tessaradyn_melt._primitive_path")


def write_frames(path, frames, l, dim=3, lengths=None):
    """A GSD file of unwrapped frames (frames, natom, dim) of consecutive
    chains of the given lengths (positions in the box centred on the
    origin, image flags zero)."""
    natom = frames.shape[1]
    ends = np.cumsum(lengths)
    lower = np.array([i for i in range(natom - 1) if i + 1 not in ends], dtype=np.uint32)
    with gsd_hoomd.open(name=str(path), mode="w") as f:
        for k, pos in enumerate(frames):
            frame = gsd_hoomd.Frame()
            frame.configuration.step = 100 * k
            frame.configuration.dimensions = dim
            frame.configuration.box = [l, l, l if dim == 3 else 0.0, 0, 0, 0]
            frame.particles.N = natom
            frame.particles.types = ["A"]
            position = np.zeros((natom, 3), dtype=np.float32)
            position[:, :dim] = pos - 0.5 * l
            frame.particles.position = position
            frame.bonds.N = len(lower)
            frame.bonds.types = ["A-A"]
            frame.bonds.group = np.column_stack([lower, lower + 1])
            f.append(frame)


@pytest.fixture(scope="module")
def short_melt():
    """40 unentangled chains of 16 beads at density 0.85, as prepared."""
    from tessaradyn_melt import prepare_melt

    melt = prepare_melt(40, 16, 0.85, seed=3)
    return melt.pos.reshape(40, 16, 3), melt.l


def hook(n, base, plane, sign):
    """A U of n beads in the plane of axis `plane` and y: legs 5 long at
    x = +-2 (z for plane 2), ends at y = base - 5 sign, the apex a half
    circle of radius 2 reaching y = base + 2 sign; bonds about 0.7 long."""
    width, leg = 2.0, 5.0
    total = 2 * leg + math.pi * width
    points = []
    for s in np.linspace(0.0, total, n):
        if s < leg:
            across, along = -width, -leg + s
        elif s < leg + math.pi * width:
            phi = (s - leg) / width
            across, along = -width * math.cos(phi), width * math.sin(phi)
        else:
            across, along = width, leg + math.pi * width - s
        points.append((across, base + sign * along))
    chain = np.zeros((n, 3))
    chain[:, plane] = [p[0] for p in points]
    chain[:, 1] = [p[1] for p in points]
    return chain


def opening_angle(path):
    """The angle (degrees) at a path's middle bead between the directions to
    its two ends: 180 for a straight path, small for a hairpin."""
    middle = path[len(path) // 2]
    a, b = path[0] - middle, path[-1] - middle
    cosine = np.dot(a, b) / (np.linalg.norm(a) * np.linalg.norm(b))
    return math.degrees(math.acos(min(1.0, max(-1.0, cosine))))


@pytest.mark.parametrize("hooked", [True, False])
def test_two_hooked_chains_keep_a_kink_and_unhooked_ones_straighten(hooked):
    # Two U-shaped chains, each round the other's apex (an entanglement by
    # construction), or the second moved 6 along z, clear of the first.
    first, second = hook(24, 0.0, 0, +1), hook(24, 0.0, 2, -1)
    if not hooked:
        second[:, 2] += 6.0
    chains = np.array([first, second]) + 15.0
    result = primitive_paths(chains, 30.0)
    assert result.converged
    paths = result.paths
    # The ends are held to the bit.
    np.testing.assert_array_equal(paths[:, [0, -1]], chains[:, [0, -1]])
    ree = np.linalg.norm(chains[:, -1] - chains[:, 0], axis=1)          # 4 each
    lpp = contour_lengths(paths)
    if hooked:
        # Each path runs from its ends to the other chain and back: at least
        # 2 sqrt(2^2 + 5^2) = 10.8, against a distance of 4 between the
        # ends, a hairpin (its legs about 2 atan(2 / 5.5) = 40 degrees
        # apart) round the other's apex, the apexes about one bead
        # diameter apart.
        assert np.all(lpp > 10.8), lpp
        assert all(opening_angle(p) < 60.0 for p in paths)
        gap = np.linalg.norm(paths[0, 12] - paths[1, 12])
        assert 0.85 < gap < 1.15, gap
    else:
        np.testing.assert_allclose(lpp, ree, rtol=1e-6)
        assert all(opening_angle(p) > 179.9 for p in paths)


def test_chains_far_apart_contract_to_the_straight_line_between_their_ends():
    rng = np.random.default_rng(5)
    steps = rng.standard_normal((4, 11, 3))
    steps *= 0.9 / np.linalg.norm(steps, axis=2, keepdims=True)
    starts = np.array([[5.0, 5, 5], [25, 5, 5], [5, 25, 5], [5, 5, 25]])
    chains = starts[:, None, :] + np.concatenate([np.zeros((4, 1, 3)),
                                                  np.cumsum(steps, axis=1)], axis=1)
    result = primitive_paths(chains, 40.0, tolerance=1e-8)
    assert result.converged
    paths = result.paths
    np.testing.assert_array_equal(paths[:, [0, -1]], chains[:, [0, -1]])
    ends = chains[:, -1] - chains[:, 0]
    np.testing.assert_allclose(contour_lengths(paths), np.linalg.norm(ends, axis=1),
                               rtol=1e-7)
    # Evenly spaced along the line: bead k at k/11 of the way.
    t = np.arange(12) / 11.0
    np.testing.assert_allclose(paths, chains[:, :1] + t[None, :, None] * ends[:, None],
                               atol=1e-6)
    estimates = entanglement_estimates(np.sum(ends ** 2, axis=1)[None],
                                       contour_lengths(paths)[None], 12)
    assert estimates["ne_modified"] > 1e4


def test_short_chains_of_a_melt_are_unentangled(short_melt):
    chains, l = short_melt
    result = primitive_paths(chains, l)
    assert result.converged
    lpp = contour_lengths(result.paths)
    ree = np.linalg.norm(chains[:, -1] - chains[:, 0], axis=1)
    # Nearly straight: the paths bend only round the thickness of the
    # neighbouring paths, never by more than the chains' own contour.
    assert np.all(lpp >= ree * (1 - 1e-9))
    assert np.mean(lpp / ree) < 1.15
    assert np.all(lpp < 15.0)
    estimates = entanglement_estimates((ree ** 2)[None], lpp[None], 16)
    # Less than one entanglement per chain: the modified estimate beyond
    # the chain length, the paper's bounded by it (straight paths give N-1).
    assert estimates["ne_modified"] > 3 * 16
    assert 0.85 * 15 < estimates["ne"] < 1.15 * 15


def test_the_paths_do_not_depend_on_the_thread_count(short_melt):
    chains, l = short_melt
    one = primitive_paths(chains, l, threads=1)
    three = primitive_paths(chains, l, threads=3)
    assert one.steps == three.steps and one.steps > 10
    np.testing.assert_array_equal(one.paths, three.paths)
    assert one.energy == three.energy
    np.testing.assert_array_equal(chains, short_melt[0])     # the input untouched


def test_errors_over_chains_and_frames():
    # Chains with L_pp = 2 Ree exactly: the ratios are known, their
    # jackknife error over the chains is zero; frames that differ give an
    # error over the frames.
    rng = np.random.default_rng(1)
    ree2 = rng.uniform(50, 150, size=(3, 20))
    lpp = 2.0 * np.sqrt(ree2)
    e = entanglement_estimates(ree2, lpp, 65)
    assert e["lpp"] == pytest.approx(np.mean(lpp))
    assert e["kuhn_length"] == pytest.approx(np.mean(ree2) / np.mean(lpp))
    assert e["ne"] == pytest.approx(64 * np.mean(ree2) / np.mean(lpp) ** 2)
    assert e["ne_modified"] == pytest.approx(64 / 3.0)
    assert e["ne_modified_stderr_chains"] == pytest.approx(0.0, abs=1e-9)
    assert e["ne_modified_stderr_frames"] == pytest.approx(0.0, abs=1e-9)
    chain_lpp = lpp.mean(axis=0)
    assert e["lpp_stderr_chains"] == pytest.approx(chain_lpp.std(ddof=1) / math.sqrt(20))
    assert e["lpp_stderr_frames"] > 0


def test_analyse_ppa_on_a_run_folder(short_melt, tmp_path, capsys):
    chains, l = short_melt
    folder = tmp_path / "run"
    folder.mkdir()
    frames = np.array([chains.reshape(-1, 3), chains.reshape(-1, 3)[::-1]])
    write_frames(folder / "trajectory.gsd", frames, l, lengths=[16] * 40)
    assert cli.main(["analyse", "--ppa", str(folder), "--threads", "2"]) == 0
    out = capsys.readouterr().out
    assert "N_e modified" in out
    analysis = folder / "analysis"
    with open(analysis / "ppa_summary.json") as f:
        summary = json.load(f)
    assert summary["frames"] == 2 and summary["chains"] == 40
    assert summary["converged_frames"] == 2
    rows = (analysis / "ppa_chains.csv").read_text().splitlines()
    assert len(rows) == 1 + 2 * 40
    # The second frame is the first with every chain reversed: the same
    # primitive paths, so the same lengths.
    lpp = np.array([float(r.split(",")[4]) for r in rows[1:]]).reshape(2, 40)
    np.testing.assert_allclose(lpp[1], lpp[0][::-1], rtol=1e-6)
    for name in ("ppa_frames.csv", "ppa.png", "ppa.gsd"):
        assert os.path.getsize(analysis / name) > 0
    with gsd_hoomd.open(name=str(analysis / "ppa.gsd"), mode="r") as f:
        assert len(f) == 2
        ends = f[0].particles.position[[0, 15]] + 0.5 * l
        np.testing.assert_allclose(ends, chains[0, [0, 15]], atol=1e-4)


def _no_frames(folder, l):
    with gsd_hoomd.open(name=str(folder / "trajectory.gsd"), mode="w"):
        pass


def _two_d(folder, l):
    pos = np.column_stack([np.arange(40.0) % 10, np.repeat(np.arange(4.0), 10) * 2 + 1])
    write_frames(folder / "trajectory.gsd", pos[None], l, dim=2, lengths=[10] * 4)


def _polydisperse(folder, l):
    pos = np.column_stack([np.arange(30.0) % 10, np.repeat(np.arange(3.0), 10) * 2 + 1,
                           np.full(30, 5.0)])
    write_frames(folder / "trajectory.gsd", pos[None], l, lengths=[10, 20])


def _dimers(folder, l):
    pos = np.column_stack([np.arange(20.0) % 2, np.repeat(np.arange(10.0), 2), np.full(20, 5.0)])
    write_frames(folder / "trajectory.gsd", pos[None], l, lengths=[2] * 10)


@pytest.mark.parametrize("make, message", [
    (None, "holds no trajectory"),
    (_no_frames, "no frames"),
    (_two_d, "for 3D melts"),
    (_polydisperse, "linear chains of one length"),
    (_dimers, "a bead between the fixed ends"),
])
def test_ppa_refusals_are_one_line_exit_2_and_write_nothing(tmp_path, capsys, make, message):
    folder = tmp_path / "run"
    folder.mkdir()
    if make is not None:
        make(folder, 20.0)
    before = sorted(os.listdir(folder))
    assert cli.main(["analyse", "--ppa", str(folder)]) == 2
    error = capsys.readouterr().err
    assert error.startswith("tessaradyn-melt: error: ") and error.count("\n") == 1, error
    assert message in error
    assert sorted(os.listdir(folder)) == before


def test_the_api_refuses_a_missing_target(tmp_path):
    with pytest.raises(TrajectoryError, match="no run folder or trajectory"):
        analyse_primitive_paths(tmp_path / "nothing.gsd", tmp_path / "out")
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("change, message", [
    (dict(l=2.0), "l at least twice"),
    (dict(bond_k=0.0), "positive and finite"),
    (dict(dt_max=0.001), "dt_max at least dt"),
    (dict(bondpairs=np.array([1, 1, -1], dtype=np.int32)), "name another atom"),
    (dict(molecule=np.zeros(2, dtype=np.int32)), "one entry per atom"),
    (dict(pos=np.asfortranarray([[0.0, 0, 0], [1, 0, 0], [np.nan, 0, 0]])), "finite"),
])
def test_the_minimiser_refuses_bad_arguments(change, message):
    from tessaradyn_melt._primitive_path import PrimitivePath

    args = dict(pos=np.asfortranarray(np.array([[0.0, 0, 0], [1, 0, 0], [2, 0, 0]])),
                bondpairs=np.array([1, 2, -1], dtype=np.int32),
                molecule=np.zeros(3, dtype=np.int32), fixed=np.array([1, 0, 1], dtype=np.uint8),
                l=10.0)
    options = {}
    for key, value in change.items():
        (args if key in args else options)[key] = value
    with pytest.raises(ValueError, match=message):
        PrimitivePath(args["pos"], args["bondpairs"], args["molecule"], args["fixed"],
                      args["l"], **options)


def test_ppa_files_of_a_run_folder_are_replaced_only_when_asked(tmp_path, capsys):
    folder = tmp_path / "run"
    folder.mkdir()
    hooked = np.array([hook(24, 0.0, 0, +1), hook(24, 0.0, 2, -1)]) + 15.0
    write_frames(folder / "trajectory.gsd", hooked.reshape(1, -1, 3), 30.0, lengths=[24, 24])
    (folder / "ppa_summary.json").write_text("{}\n")
    assert cli.main(["analyse", "--ppa", str(folder), "-o", str(folder)]) == 2
    error = capsys.readouterr().err
    assert "ppa_summary.json would be replaced" in error and error.count("\n") == 1
    assert (folder / "ppa_summary.json").read_text() == "{}\n"
    assert cli.main(["analyse", "--ppa", str(folder), "-o", str(folder), "--overwrite"]) == 0
    with open(folder / "ppa_summary.json") as f:
        assert json.load(f)["lpp"] > 10.8


def test_beads_of_two_chains_on_one_spot_are_a_failure_not_a_result(tmp_path, capsys):
    # Bead 2 of each chain at the same place: the repulsion is not finite
    # there, and the minimiser stops at once instead of reporting paths.
    chains = np.zeros((2, 5, 3))
    chains[0, :, 0] = np.arange(5.0)
    chains[1, :, 1] = np.arange(5.0) - 2.0
    chains[1, :, 0] = 2.0
    chains += 10.0
    assert np.array_equal(chains[0, 2], chains[1, 2])
    result = primitive_paths(chains, 20.0)
    assert not result.converged and not math.isfinite(result.max_force)
    assert result.steps <= 1
    folder = tmp_path / "run"
    folder.mkdir()
    write_frames(folder / "trajectory.gsd", chains.reshape(1, -1, 3), 20.0, lengths=[5, 5])
    assert cli.main(["analyse", "--ppa", str(folder)]) == 2
    error = capsys.readouterr().err
    assert "lost finite positions" in error and error.count("\n") == 1
    assert not os.path.exists(folder / "analysis" / "ppa_summary.json")
