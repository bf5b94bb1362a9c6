"""The virial pressure and pressure tensor: the engine's sums against an
independent virial of pair forces and against -dU/dV of its own energy,
its documented order bit for bit whatever the threads and skin, the
module's loop's NumPy sums, and the outputs (thermo log, GSD log, summary,
analyse) across a restart."""

import json

import numpy as np
import pytest

import engine_order as order
from tessaradyn_melt import RunParameters, run_to_folder
from tessaradyn_melt.analysis import analyse_trajectory
from tessaradyn_melt.engine import require_engine
from tessaradyn_melt.output import LOG_PRESSURE, LOG_PRESSURE_TENSOR, read_thermo_log
from tessaradyn_melt.pressure import (COMPONENTS, component_axes, hoomd_tensor, pressure_of,
                                      virial_from_table)
from tessaradyn_melt.tables import build_ljpairs
from test_engine import lattice_melt, make_engine, same_bits


@pytest.fixture(scope="module")
def engine():
    return require_engine()


def jiggled(nchains, length, dim, seed=4, amplitude=0.06):
    """A lattice melt moved off its lattice, so that bonds are stretched
    and compressed and every tensor component is nonzero."""
    pos, vel, bondpairs, l = lattice_melt(nchains, length, dim, seed=seed)
    rng = np.random.default_rng(seed)
    pos = np.asfortranarray(pos + rng.normal(0.0, amplitude, pos.shape))
    return pos, vel, bondpairs, l


def reference_virial(pos, bondpairs, l, rc, exclude_bonded=False):
    """sum over pairs of (r_i - r_j) (x) f_i, f_i = -dU/dr_i of the bond and
    Lennard-Jones potentials, every pair i < j by brute force."""
    natom, dim = pos.shape
    w = np.zeros((dim, dim))
    bonded = {(min(i, j), max(i, j)) for i, j in enumerate(bondpairs) if j >= 0}

    def add(i, j, derivative):        # derivative: dU/dr of the pair
        d = pos[j] - pos[i]
        d -= np.round(d / l) * l
        r = np.sqrt(d @ d)
        force_on_i = derivative(r) * d / r
        w[:, :] += np.outer(-d, force_on_i)

    for i, j in enumerate(bondpairs):
        if j >= 0:
            add(i, j, lambda r: 3000.0 * (r - 1.0))
    for i in range(natom):
        d = pos[i + 1:] - pos[i]
        d -= np.round(d / l) * l
        for k in np.nonzero(np.sum(d * d, axis=1) <= rc * rc)[0]:
            j = i + 1 + k
            if exclude_bonded and (i, j) in bonded:
                continue
            add(i, j, lambda r: 4.0 * (-12.0 * r ** -13 + 6.0 * r ** -7))
    return np.array([w[a, b] for a, b in component_axes(dim)])


def documented_virial(pos, vel, bondpairs, l, rc):
    """The engine's sums in the order of engine/virial.h, in NumPy."""
    natom, dim = pos.shape
    axes = component_axes(dim)
    bonds = [[] for _ in range(natom)]
    for i, j in enumerate(bondpairs):
        if j >= 0:
            bonds[i].append(int(j))
            bonds[j].append(i)
    shares = np.empty((natom, len(axes)))
    for i in range(natom):
        partners = np.array([j for j in sorted(bonds[i]) if j > i], dtype=np.int64)
        rij, d2 = order.displacements(pos, i, partners, l)
        d = np.sqrt(d2)
        bond_force = (rij / d[:, None]) * (3000.0 * (d - 1.0))[:, None]
        others = np.arange(i + 1, natom)
        rij_lj, d2_lj = order.displacements(pos, i, others, l)
        inside = ~(d2_lj > rc * rc)
        rij_lj, d2_lj = rij_lj[inside], d2_lj[inside]
        id2 = 1.0 / d2_lj
        id6 = (id2 * id2) * id2
        factor = ((24.0 * id6) - (48.0 * (id6 * id6))) * id2
        lj_force = rij_lj * factor[:, None]
        for c, (a, b) in enumerate(axes):
            shares[i, c] = order.running_sum(np.concatenate(
                ((-rij[:, a]) * bond_force[:, b], (-rij_lj[:, a]) * lj_force[:, b])))
    pair = [order.block_total(shares[:, c]) for c in range(len(axes))]
    kinetic = [order.block_total(vel[:, a] * vel[:, b]) for a, b in axes]
    return pair, kinetic


SYSTEMS = {
    # (nchains, length, dim)
    "3d": (30, 8, 3),
    "2d": (40, 6, 2),
}


@pytest.mark.parametrize("name", sorted(SYSTEMS))
@pytest.mark.parametrize("exclude_bonded", [False, True])
def test_virial_is_that_of_the_pair_forces(engine, name, exclude_bonded):
    pos, vel, bondpairs, l = jiggled(*SYSTEMS[name])
    rc = 2.5
    expected = reference_virial(pos, bondpairs, l, rc, exclude_bonded)
    scale = np.max(np.abs(expected))
    e, _ = make_engine(engine, pos, vel, bondpairs, l, rc=rc, exclude_bonded=exclude_bonded)
    pair, kinetic = e.virial()
    assert np.max(np.abs(np.array(pair) - expected)) < 1e-12 * scale
    assert np.allclose(kinetic, [np.sum(vel[:, a] * vel[:, b])
                                 for a, b in component_axes(pos.shape[1])], rtol=1e-13)
    # The module's loop: the same sums over its pair table.
    table = build_ljpairs(pos, l, rc + 0.3, bondpairs if exclude_bonded else None)
    pair_table, kinetic_table = virial_from_table(pos, vel, l, rc, bondpairs, table)
    assert np.max(np.abs(np.array(pair_table) - expected)) < 1e-12 * scale
    assert np.allclose(kinetic_table, kinetic, rtol=1e-13)


@pytest.mark.parametrize("name", sorted(SYSTEMS))
def test_virial_pressure_is_minus_the_volume_derivative_of_the_energy(engine, name):
    """Under x -> s x, l -> s l: dU/ds at s = 1 is -W (the trace), so the
    pair part of the pressure is -dU/dV.  Central differences of the
    engine's energy."""
    pos, vel, bondpairs, l = jiggled(*SYSTEMS[name])
    dim = pos.shape[1]
    rc, h = 2.5, 1e-6

    def energy(s):
        e, _ = make_engine(engine, np.asfortranarray(pos * s), vel.copy(order="F"),
                           bondpairs, l * s, rc=rc)
        return e.penergy

    e, _ = make_engine(engine, pos, vel, bondpairs, l, rc=rc)
    pair, _ = e.virial()
    trace = sum(pair[:dim])
    derivative = (energy(1.0 + h) - energy(1.0 - h)) / (2.0 * h)
    # Measured: 1.2e-11 (3D) and 6e-11 (2D) relative.
    assert abs(-derivative - trace) < 1e-9 * abs(trace)


def test_virial_follows_the_documented_order_whatever_the_threads_and_skin(engine):
    pos, vel, bondpairs, l = jiggled(40, 8, 3)      # 320 atoms: three blocks
    expected = documented_virial(pos, vel, bondpairs, l, 2.5)
    results = []
    for threads, skin, vectorised in ((1, 0.0, False), (1, 0.3, True), (3, 0.6, True),
                                      (8, 1.0, False)):
        e, _ = make_engine(engine, pos.copy(order="F"), vel.copy(order="F"), bondpairs, l,
                           rc=2.5, skin=skin, threads=threads)
        e.vectorised = vectorised
        results.append(e.virial())
    for pair, kinetic in results:
        assert same_bits(pair, expected[0]) and same_bits(kinetic, expected[1])


def test_virial_bits_after_steps_do_not_depend_on_threads_or_skin(engine):
    pos, vel, bondpairs, l = lattice_melt(150, 10, 3)
    results = []
    for threads, skin in ((1, 0.2), (4, 0.6), (15, 0.0)):
        e, _ = make_engine(engine, pos.copy(order="F"), vel.copy(order="F"), bondpairs, l,
                           rc=2.5, skin=skin, threads=threads)
        e.run(30)
        results.append(e.virial())
    assert all(same_bits(r[0], results[0][0]) and same_bits(r[1], results[0][1])
               for r in results)


@pytest.mark.parametrize("dim", [2, 3])
def test_pressure_and_hoomd_tensor_from_the_sums(dim):
    names = COMPONENTS[dim]
    pair = [float(k + 1) for k in range(len(names))]
    kinetic = [0.5] * len(names)
    l = 2.0
    pressure, tensor = pressure_of(pair, kinetic, l, dim)
    volume = l ** dim
    assert tensor == tuple((0.5 + w) / volume for w in pair)
    assert pressure == pytest.approx(sum(tensor[:dim]) / dim, rel=1e-15)
    six = dict(zip(("xx", "xy", "xz", "yy", "yz", "zz"), hoomd_tensor(tensor, dim)))
    for name, value in zip(names, tensor):
        assert six[name] == value
    assert all(six[name] == 0.0 for name in six if name not in names)


# ------------------------------------------------------------------ outputs

SMALL = dict(nchains=20, length=8, skin=0.3, threads=1, frame_every=20,
             report_every=10, checkpoint_every=100, heating=20)


def read_log(path):
    import gsd.hoomd
    with gsd.hoomd.open(str(path), mode="r") as trajectory:
        return [(int(f.configuration.step), f.log[LOG_PRESSURE], f.log[LOG_PRESSURE_TENSOR])
                for f in trajectory]


@pytest.mark.parametrize("engine_name, dim", [("engine", 3), ("engine", 2), ("module", 3)])
def test_thermo_gsd_summary_and_analyse_hold_the_pressure(tmp_path, engine_name, dim):
    parameters = RunParameters(steps=100, dim=dim, engine=engine_name, stress=True, **SMALL)
    summary = run_to_folder(parameters, tmp_path)
    thermo = read_thermo_log(tmp_path / "thermo.log")
    names = ["p" + name for name in COMPONENTS[dim]]
    assert set(names) <= set(thermo)
    # The pressure is the mean of the tensor's diagonal.
    diagonal = sum(thermo[name] for name in names[:dim]) / dim
    assert np.allclose(thermo["pressure"], diagonal, rtol=1e-9, atol=1e-12)
    log = read_log(tmp_path / "trajectory.gsd")
    by_step = dict(zip(thermo["step"].astype(int), thermo["pressure"]))
    for step, pressure, tensor in log:
        assert pressure.shape == (1,) and tensor.shape == (6,)
        assert pressure[0] == pytest.approx(by_step[step], rel=1e-11)
        if dim == 2:
            assert tensor[2] == tensor[4] == tensor[5] == 0.0
    production = thermo["pressure"][thermo["step"] > parameters.heating]
    assert summary["pressure_samples"] == production.size == 8
    assert summary["pressure_mean"] == pytest.approx(production.mean(), rel=1e-10)
    assert summary["pressure_standard_error"] is None or summary["pressure_standard_error"] > 0
    results = analyse_trajectory(tmp_path / "trajectory.gsd", tmp_path / "analysis",
                                 plots=False)
    frames = np.array([pressure[0] for _, pressure, _ in log])
    assert results["pressure"] == pytest.approx(frames.mean(), rel=1e-12)
    assert (tmp_path / "analysis" / "pressure.csv").exists()


def test_a_continued_run_keeps_the_bits_of_the_pressure_record(tmp_path):
    parameters = RunParameters(steps=200, **SMALL)
    straight = run_to_folder(parameters, tmp_path / "straight")
    run_to_folder(parameters.replace(steps=100), tmp_path / "split")
    continued = run_to_folder(parameters, tmp_path / "split", resume=True)
    for key in ("pressure_samples", "pressure_mean", "pressure_standard_error"):
        assert json.dumps(continued[key]) == json.dumps(straight[key])
    assert continued["pressure_samples"] == 18
    assert ((tmp_path / "split" / "thermo.log").read_text()
            == (tmp_path / "straight" / "thermo.log").read_text())


def test_a_log_from_before_the_pressure_column_is_continued_without_it(tmp_path):
    parameters = RunParameters(steps=60, **SMALL)
    run_to_folder(parameters, tmp_path)
    path = tmp_path / "thermo.log"
    # The log as runs wrote it before the pressure column.
    old = [" ".join(line.split()[:6 + line.startswith("#")])
           if not line.startswith("# tessaradyn") else line
           for line in path.read_text().splitlines()]
    path.write_text("\n".join(old) + "\n")
    assert "pressure" not in read_thermo_log(path)
    run_to_folder(parameters.replace(steps=100), tmp_path, resume=True)
    rows = [line.split() for line in path.read_text().splitlines() if not line.startswith("#")]
    assert {len(row) for row in rows} == {6} and rows[-1][0] == "100"
    thermo = read_thermo_log(path)
    assert "pressure" not in thermo and thermo["step"][-1] == 100
