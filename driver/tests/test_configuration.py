import json
import os

import numpy as np
import pytest

from tessaradyn_melt import RunParameters, Simulation, build_melt, checkpoint, run_to_folder
from tessaradyn_melt.cli import main
from tessaradyn_melt.configuration import Configuration, read_configuration
from tessaradyn_melt.lammps_data import write_lammps_data
from tessaradyn_melt.melt import chain_bonds
from tessaradyn_melt.output import Trajectory
from tessaradyn_melt.simulation import _stage_options
from tessaradyn_melt.topology import Topology, TopologyError, bond_table

gsd_hoomd = pytest.importorskip("gsd.hoomd")

RUN = ["--skin", "0.3", "--steps", "40", "--heating", "10", "--report-every", "20",
       "--frame-every", "20", "--threads", "1", "--no-progress"]


def ring_melt():
    """24 rings of 8 beads round 3x3 squares, a box of edge 6 (density 0.89)."""
    perimeter = [(0, 0), (1, 0), (2, 0), (2, 1), (2, 2), (1, 2), (0, 2), (0, 1)]
    pos, bonds = [], []
    for cx in (0, 3):
        for cy in (0, 3):
            for z in range(6):
                base = len(pos)
                pos += [(cx + x + 0.5, cy + y + 0.5, z + 0.5) for x, y in perimeter]
                bonds += [(base + k, base + (k + 1) % 8) for k in range(8)]
    return np.array(pos), np.array(bonds), 6.0


def star_melt():
    """8 three-armed stars of 7 beads (arms of two), a box of edge 6.3."""
    pos, bonds = [], []
    for cell in np.ndindex(2, 2, 2):
        centre = 3.15 * np.array(cell) + 0.3
        base = len(pos)
        pos.append(centre)
        for axis in range(3):
            for step in (1, 2):
                offset = np.zeros(3)
                offset[axis] = 0.95 * step
                pos.append(centre + offset)
            arm = len(pos) - 2
            bonds += [(base, arm), (arm, arm + 1)]
    return np.array(pos), np.array(bonds), 6.3


def write_frames(path, frames, l, bonds, dim=3):
    """A GSD trajectory through the run's own writer: frames of (step,
    unwrapped positions, velocities)."""
    with Trajectory(path, l, dim, bond_table(frames[0][1].shape[0], bonds)) as trajectory:
        for step, pos, vel in frames:
            trajectory.append(step, pos, vel)


def test_a_gsd_frame_starts_the_run_that_a_script_starts_from_it(compiled_kernel,
                                                                   tmp_path):
    melt = build_melt(20, 8, 0.85, 3, seed=3)
    rng = np.random.default_rng(5)
    # Chains scattered over box images, so the frame carries image flags.
    shifted = melt.pos + melt.l * np.repeat(rng.integers(-3, 4, (20, 3)), 8, axis=0)
    later = melt.pos + 0.01
    write_frames(tmp_path / "start.gsd", [(0, shifted, melt.vel), (7, later, melt.vel)],
                 melt.l, np.column_stack([np.arange(159), np.arange(1, 160)])[
                     chain_bonds(20, 8)[:-1] != -1])
    params = RunParameters(init=str(tmp_path / "start.gsd"), frame=0, steps=40,
                           heating=10, skin=0.3, threads=1, frame_every=20,
                           report_every=20)
    summary = run_to_folder(params, tmp_path / "run")
    ran = checkpoint.load(tmp_path / "run" / "checkpoint.npz")

    # What a script does with that frame: position + l/2 + image * l.
    with gsd_hoomd.open(str(tmp_path / "start.gsd"), mode="r") as trajectory:
        frame = trajectory[0]
    l = float(frame.configuration.box[0])
    pos = (frame.particles.position.astype(np.float64) + 0.5 * l) \
        + frame.particles.image.astype(np.float64) * l
    vel = frame.particles.velocity.astype(np.float64)
    script = Simulation(pos, vel, chain_bonds(20, 8), l, kernel=compiled_kernel,
                        **_stage_options(params))
    script.run(40)

    assert np.array_equal(ran.bondpairs, chain_bonds(20, 8))
    for name in ("pos", "vel", "accel"):
        assert np.array_equal(getattr(ran, name), getattr(script, name)), name
    assert (ran.penergy, ran.kenergy) == (script.penergy, script.kenergy)
    assert ran.parameters.frame == 0 and ran.parameters.nchains is None
    assert summary["melt"] == "20 linear chains of 8"
    assert summary["r2n_end"]["within_band"] in (True, False)

    # Without --frame the last frame is taken.
    later_run = run_to_folder(params.replace(frame=None), tmp_path / "last")
    assert later_run["parameters"]["frame"] == 1
    counted_back = run_to_folder(params.replace(frame=-2), tmp_path / "back")
    assert counted_back["parameters"]["frame"] == 0


@pytest.mark.parametrize("make, shape", [(ring_melt, "ring"), (star_melt, "branched")])
def test_ring_and_star_melts_run_and_are_analysed(kernel, tmp_path, capsys, make, shape):
    pos, bonds, l = make()
    path = tmp_path / "start.data"
    write_lammps_data(path, Configuration(pos=pos, image=np.zeros_like(pos, dtype=np.int64),
                                          bonds=bonds, l=l))
    assert main(["--init", str(path), "-o", str(tmp_path / "run")] + RUN) == 0
    printed = capsys.readouterr().out
    assert "no linear chains: the R²(n)/n criterion needs linear chains" in printed
    summary = json.loads((tmp_path / "run" / "summary.json").read_text())
    assert list(summary["topology"]["shapes"]) == [shape]
    assert summary["r2n_end"] is None and summary["rg2_end"] > 0
    stored = checkpoint.load(tmp_path / "run" / "checkpoint.npz")
    listed = {tuple(sorted(b)) for b in np.column_stack(
        [np.nonzero(stored.bondpairs != -1)[0], stored.bondpairs[stored.bondpairs != -1]])}
    assert listed == {tuple(sorted(b)) for b in bonds.tolist()}

    assert main(["analyse", str(tmp_path / "run" / "trajectory.gsd")]) == 0
    printed = capsys.readouterr().out
    assert "no linear chains" in printed
    sizes = np.loadtxt(tmp_path / "run" / "analysis" / "molecule_sizes.csv", delimiter=",",
                       skiprows=1, ndmin=2)
    assert sizes.shape[0] == 3 and np.all(sizes[:, 2] > 0)


def test_polydisperse_chains_are_held_to_the_curve_of_their_length(kernel, tmp_path,
                                                                   capsys):
    # Straight chains of 4 and 6 beads along x, rows 1.1 apart.
    pos, bonds = [], []
    for row in range(36):
        length = 4 if row % 2 else 6
        base = len(pos)
        pos += [(0.3 + k, 0.3 + 1.1 * (row % 6), 0.3 + 1.1 * (row // 6)) for k in
                range(length)]
        bonds += [(base + k, base + k + 1) for k in range(length - 1)]
    path = tmp_path / "chains.data"
    pos = np.array(pos)
    write_lammps_data(path, Configuration(pos=pos, image=np.zeros_like(pos, dtype=np.int64),
                                          bonds=np.array(bonds), l=6.6))
    assert main(["--init", str(path), "-o", str(tmp_path / "run")] + RUN) == 0
    printed = capsys.readouterr().out
    assert "R²(n)/n, 18 chains of 4" in printed and "R²(n)/n, 18 chains of 6" in printed
    summary = json.loads((tmp_path / "run" / "summary.json").read_text())
    assert [g["length"] for g in summary["r2n_by_length_end"]] == [4, 6]
    assert main(["analyse", str(tmp_path / "run" / "trajectory.gsd")]) == 0
    assert (tmp_path / "run" / "analysis" / "r2n_N6.csv").exists()


def test_lammps_data_written_and_read_back_is_the_same_state(tmp_path):
    pos, bonds, l = star_melt()
    rng = np.random.default_rng(2)
    config = Configuration(pos=rng.uniform(0, l, pos.shape), image=rng.integers(
        -5, 6, pos.shape), bonds=bonds, l=l, vel=rng.standard_normal(pos.shape))
    write_lammps_data(tmp_path / "a.data", config, rc=2.5)
    back = read_configuration(tmp_path / "a.data")
    for name in ("pos", "image", "vel", "bonds"):
        assert np.array_equal(getattr(back, name), getattr(config, name)), name
    assert back.l == l and back.types == ["1"]
    text = (tmp_path / "a.data").read_text()
    for line in ("#   bond_style harmonic", "#   bond_coeff * 1500.0 1.0",
                 "#   pair_style lj/cut 2.5", "#   pair_modify shift yes"):
        assert line in text


def test_bond_table_lists_every_bond_once_under_one_atom():
    assert np.array_equal(bond_table(12, [(k, k + 1) for k in range(11) if k != 5]),
                          chain_bonds(2, 6))
    # A ring with a side chain, a comb, a star.
    bonds = [(0, 1), (1, 2), (2, 3), (3, 0), (2, 4), (4, 5),
             (6, 7), (7, 8), (8, 9), (7, 10), (8, 11),
             (12, 13), (12, 14), (12, 15), (12, 16)]
    table = bond_table(17, bonds)
    listed = sorted(tuple(sorted((a, int(b)))) for a, b in enumerate(table) if b != -1)
    assert listed == sorted(tuple(sorted(b)) for b in bonds)
    assert Topology(17, bonds).shapes == ["branched ring", "branched", "branched"]
    with pytest.raises(TopologyError, match="two rings"):
        bond_table(4, [(0, 1), (1, 2), (2, 3), (3, 0), (0, 2)])


def _lammps(atoms="Atoms # bond", box="0.0 6.0", bonds="2 bonds", extra="",
            bond_rows="1 1 1 2\n2 1 2 3", atom_rows=None):
    atom_rows = atom_rows or "\n".join("%d 1 1 %g 0.5 0.5" % (k + 1, 0.5 + 1.0 * k)
                                       for k in range(3))
    return ("title\n\n3 atoms\n%s\n1 atom types\n%s\n\n0.0 6.0 xlo xhi\n0.0 6.0 ylo yhi\n"
            "%s zlo zhi\n\n%s\n\n%s\n\nBonds\n\n%s\n" % (bonds, extra, box, atoms,
                                                      atom_rows, bond_rows))


def _non_cubic_gsd(path):
    frame = gsd_hoomd.Frame()
    frame.configuration.box = [6, 6, 7, 0, 0, 0]
    frame.particles.N = 2
    frame.particles.position = [[0, 0, 0], [1, 0, 0]]
    with gsd_hoomd.open(str(path), mode="w") as f:
        f.append(frame)


def _truncated_gsd(path):
    pos, bonds, l = ring_melt()
    write_frames(path, [(0, pos, np.zeros_like(pos))], l, bonds)
    data = path.read_bytes()
    path.write_bytes(data[:len(data) // 2])


@pytest.mark.parametrize("name, content, message", [
    ("cut.data", _lammps().rsplit("2 1 2 3", 1)[0], "ends after 1 of 2 rows"),
    ("cutatoms.data", _lammps()[:-40], "there is no Bonds section"),
    ("box.data", _lammps(box="0.0 7.0"), "is not cubic"),
    ("noatoms.data", _lammps(atoms="Velocities"), "no Atoms section"),
    ("nobonds.data", _lammps().split("Bonds")[0], "there is no Bonds section"),
    ("style.data", _lammps(atoms="Atoms # sphere"), "atom style 'sphere' is not supported"),
    ("dangling.data", _lammps(bond_rows="1 1 1 2\n2 1 2 9"), "joins atoms that do not exist"),
    ("angles.data", _lammps(extra="1 angles"), "the force field has bonds only"),
    ("mass.data", _lammps(atoms="Masses\n\n1 2.0\n\nAtoms"), "has mass 2"),
    ("far.data", _lammps(atom_rows="1 1 1 0.5 0.5 0.5\n2 1 1 1.5 0.5 0.5 1 0 0\n"
                         "3 1 1 2.5 0.5 0.5"), "more than half the box edge"),
    ("overlap.data", _lammps(atom_rows="1 1 1 0.5 0.5 0.5\n2 1 1 1.5 0.5 0.5\n"
                             "3 1 1 0.6 0.5 0.5"), "push them apart with --push-off"),
    ("notes.txt", "just some words\n", "no 'atoms' count"),
    ("box.gsd", _non_cubic_gsd, "is not cubic"),
    ("cut.gsd", _truncated_gsd, "cannot read as a GSD file"),
])
def test_bad_configuration_files_are_refused_in_one_line(tmp_path, capsys, name,
                                                         content, message):
    path = tmp_path / name
    if callable(content):
        content(path)
    else:
        path.write_text(content)
    out = tmp_path / "out"
    assert main(["--init", str(path), "-o", str(out)] + RUN) == 2
    err = capsys.readouterr().err
    assert err.startswith("tessaradyn-melt: error: ") and err.count("\n") == 1, err
    assert message in err
    assert not out.exists()


def test_overlapping_beads_are_pushed_apart_on_request(kernel, tmp_path, capsys):
    pos, bonds, l = ring_melt()
    pos[0] = pos[9] + 0.1        # a bead of ring 0 inside one of ring 1
    path = tmp_path / "overlap.data"
    write_lammps_data(path, Configuration(pos=pos, image=np.zeros_like(pos, dtype=np.int64),
                                          bonds=bonds, l=l))
    out = tmp_path / "run"
    assert main(["--init", str(path), "-o", str(out)] + RUN) == 2
    assert "push them apart with --push-off" in capsys.readouterr().err
    assert not out.exists()
    assert main(["--init", str(path), "--push-off", "-o", str(out)] + RUN) == 0
    summary = json.loads((out / "summary.json").read_text())
    assert "pushed apart first" in summary["start"]
    assert summary["parameters"]["push_off"] is True


@pytest.mark.parametrize("options, message", [
    (["--nchains", "10"], "--nchains cannot be given with it"),
    (["--frame", "9"], "no frame 9"),
])
def test_init_options_that_cannot_apply_are_refused(tmp_path, capsys, options, message):
    pos, bonds, l = ring_melt()
    write_frames(tmp_path / "rings.gsd", [(0, pos, np.zeros_like(pos))], l, bonds)
    assert main(["--init", str(tmp_path / "rings.gsd"), "-o", str(tmp_path / "out")]
                + RUN + options) == 2
    err = capsys.readouterr().err
    assert message in err and err.count("\n") == 1
    assert not os.path.exists(tmp_path / "out")


def test_export_gives_lammps_data_and_unwrapped_positions_of_a_run(kernel, tmp_path,
                                                                   capsys):
    pos, bonds, l = ring_melt()
    write_frames(tmp_path / "rings.gsd", [(0, pos, np.zeros_like(pos))], l, bonds)
    run = tmp_path / "run"
    assert main(["--init", str(tmp_path / "rings.gsd"), "-o", str(run), "--rc", "2.0",
                 "--exclude-bonded"] + RUN) == 0
    trajectory = str(run / "trajectory.gsd")
    data, xyz, gsd = (str(tmp_path / name) for name in ("a.data", "u.xyz", "u.gsd"))
    assert main(["export", trajectory, "--frame", "1", "--lammps-data", data,
                 "--unwrapped", xyz]) == 0
    assert main(["export", trajectory, "--unwrapped", gsd]) == 0

    # The data file reads back to the frame's state, with the run's force field.
    frame = read_configuration(trajectory, 1)
    back = read_configuration(data)
    for name in ("pos", "image", "vel", "bonds"):
        assert np.array_equal(getattr(back, name), getattr(frame, name)), name
    assert back.l == frame.l
    text = open(data).read()
    assert "pair_style lj/cut 2.0" in text and "special_bonds lj 0.0 1.0 1.0" in text

    # Unwrapped files hold whole rings, image flags zero.
    with gsd_hoomd.open(gsd, mode="r") as unwrapped:
        assert len(unwrapped) == 3
        assert [f.configuration.step for f in unwrapped] == [0, 20, 40]
        second = unwrapped[1]
        assert not np.any(second.particles.image)
        whole = second.particles.position.astype(np.float64)
    expected = frame.unwrapped() - 0.5 * frame.l
    np.testing.assert_allclose(whole, expected, atol=1e-4)
    rows = [line.split() for line in open(xyz).read().splitlines()]
    assert rows[0] == [str(len(pos))] and rows[1][0].startswith('Lattice="')
    np.testing.assert_allclose(np.array(rows[2:], dtype=object)[:, 1:].astype(float),
                               expected, atol=1e-6)
    ring = whole[:8]
    assert np.all(np.linalg.norm(ring - np.roll(ring, 1, axis=0), axis=1) < 1.5)

    assert main(["export", trajectory]) == 2
    assert main(["export", trajectory, "--lammps-data", data, "--frame", "7"]) == 2
    err = capsys.readouterr().err.splitlines()
    assert err[-2].endswith("export needs --lammps-data FILE or --unwrapped FILE")
    assert "no frame 7" in err[-1]


def test_a_run_from_a_file_continues_to_the_bits_of_a_straight_run(kernel, tmp_path):
    pos, bonds, l = star_melt()
    write_frames(tmp_path / "stars.gsd", [(0, pos, np.zeros_like(pos))], l, bonds)
    start = ["--init", str(tmp_path / "stars.gsd")] + RUN
    assert main(start + ["--steps", "60", "-o", str(tmp_path / "straight")]) == 0
    assert main(start + ["--steps", "30", "-o", str(tmp_path / "parts")]) == 0
    assert main(["--restart", str(tmp_path / "parts"), "--steps", "60",
                 "--no-progress"]) == 0
    straight, parts = (checkpoint.load(tmp_path / name / "checkpoint.npz")
                       for name in ("straight", "parts"))
    for name in ("pos", "vel", "accel", "bondpairs"):
        assert np.array_equal(getattr(straight, name), getattr(parts, name)), name
    assert straight.records == parts.records
    summaries = [json.loads((tmp_path / name / "summary.json").read_text())
                 for name in ("straight", "parts")]
    for key in ("rg2_end", "r2n_by_length_end", "start", "melt", "topology"):
        assert summaries[0][key] == summaries[1][key], key


@pytest.mark.parametrize("masses, accepted", [((1.0, 1.0), True), ((1.0, 2.0), False)])
def test_bead_types_are_one_bead_when_their_masses_are_one(kernel, tmp_path, capsys,
                                                           masses, accepted):
    pos, bonds, l = ring_melt()
    natom = len(pos)
    frame = gsd_hoomd.Frame()
    frame.configuration.box = [l, l, l, 0, 0, 0]
    frame.particles.N = natom
    frame.particles.types = ["middle", "end"]
    frame.particles.typeid = (np.arange(natom) % 8 == 0).astype(np.uint32)
    frame.particles.mass = np.array(masses)[frame.particles.typeid]
    frame.particles.position = (pos - 0.5 * l).astype(np.float32)
    frame.bonds.N = len(bonds)
    frame.bonds.group = bonds.astype(np.uint32)
    with gsd_hoomd.open(str(tmp_path / "typed.gsd"), mode="w") as f:
        f.append(frame)
    status = main(["--init", str(tmp_path / "typed.gsd"), "-o", str(tmp_path / "run")]
                  + RUN)
    captured = capsys.readouterr()
    if accepted:
        assert status == 0
        assert "bead types middle (168), end (24), all of mass 1" in captured.out
    else:
        assert status == 2 and "bead type end has mass 2" in captured.err


def test_molecules_across_the_box_edge_are_made_whole_without_image_flags(tmp_path):
    from tessaradyn_melt.molecule_analysis import analyse_molecules
    from tessaradyn_melt.topology import molecule_rg2

    pos, bonds, l = ring_melt()
    moved = pos + np.array([2.3, -1.7, 0.4])      # rings across every face of the box
    frame = gsd_hoomd.Frame()
    frame.configuration.box = [l, l, l, 0, 0, 0]
    frame.particles.N = len(pos)
    frame.particles.position = (np.mod(moved, l) - 0.5 * l).astype(np.float32)
    frame.bonds.N = len(bonds)
    frame.bonds.group = bonds.astype(np.uint32)
    with gsd_hoomd.open(str(tmp_path / "wrapped.gsd"), mode="w") as f:
        f.append(frame)
    results = analyse_molecules(tmp_path / "wrapped.gsd", tmp_path / "out", dt=0.003, plots=False)
    assert results["unwrapped_by"] == "bonds"
    expected = molecule_rg2(pos, Topology(len(pos), bonds)).mean()
    assert results["rg2"] == pytest.approx(expected, rel=1e-5)
    assert results["mean_bond_length"] == pytest.approx(1.0, rel=1e-5)


@pytest.mark.parametrize("hint, rows", [
    ("Atoms # full", ["3 7 1 0.0 2.5 0.5 0.5 0 0 -1", "1 7 1 0.0 0.5 0.5 0.5 0 0 0",
                      "2 7 1 0.0 1.5 0.5 0.5 0 0 0"]),
    ("Atoms # molecular", ["3 7 1 2.5 0.5 6.5", "1 7 1 0.5 0.5 0.5",
                           "2 7 1 1.5 0.5 0.5"]),
    ("Atoms", ["3 7 1 0.0 2.5 0.5 0.5", "1 7 1 0.0 0.5 0.5 0.5",
               "2 7 1 0.0 1.5 0.5 0.5"]),                      # 7 columns: full
])
def test_lammps_atom_styles_read_to_one_configuration(tmp_path, hint, rows):
    path = tmp_path / "styles.data"
    path.write_text(_lammps(atoms=hint, atom_rows="\n".join(rows)))
    config = read_configuration(path)
    # Atoms in the order of their ids; z = 6.5 is wrapped to 0.5 with image 1.
    assert config.pos.tolist() == [[0.5, 0.5, 0.5], [1.5, 0.5, 0.5], [2.5, 0.5, 0.5]]
    assert config.unwrapped()[2, 2] == (6.5 if "molecular" in hint else
                                        -5.5 if "full" in hint else 0.5)
    assert config.bonds.tolist() == [[0, 1], [1, 2]] and config.vel is None


@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_a_start_file_that_is_not_a_regular_file_is_refused_unopened(tmp_path, capsys, kind):
    """A FIFO given to --init would hang its open; a device would be read
    forever: both are one line before anything is opened or written."""
    path = tmp_path / "start.gsd"
    if kind == "fifo":
        os.mkfifo(path)
    else:
        path = "/dev/zero"
    assert main(["--init", str(path), "-o", str(tmp_path / "run")] + RUN) == 2
    error = capsys.readouterr().err
    assert "not a regular file" in error and error.count("\n") == 1
    assert not (tmp_path / "run").exists()
