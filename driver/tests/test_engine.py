"""The compiled engine: its documented order (engine_order.py) bit for bit,
its independence of threads, skin and stopping points, its physics against
the module, and the statistics of its thermostat."""

import math

import numpy as np
import pytest

import engine_order as order
from tessaradyn_melt.engine import ENGINE_STREAM, require_engine
from tessaradyn_melt.melt import build_melt

THREADS = (1, 2, 3, 4, 7, 8, 15)
SKINS = (0.0, 0.1, 0.3, 0.6)


@pytest.fixture(scope="module")
def engine():
    return require_engine()


def lattice_melt(nchains, length, dim, seed=3, density=0.85, shift_some=True):
    """A lattice melt with Maxwell velocities, some atoms moved by whole box
    lengths (the engine keeps unwrapped positions)."""
    melt = build_melt(nchains, length, density, dim, 1.0, seed)
    pos = np.array(melt.pos, order="F")
    if shift_some:
        rng = np.random.default_rng(seed)
        pos += rng.integers(-2, 3, size=pos.shape) * melt.l * (rng.random(pos.shape) < 0.2)
    return pos, np.array(melt.vel, order="F"), melt.bondpairs, melt.l


def make_engine(engine, pos, vel, bondpairs, l, *, rc, skin=0.3, dt=0.003, threads=1,
                accel=None, **options):
    accel = np.zeros_like(pos, order="F") if accel is None else accel
    return engine.Engine(pos, vel, accel, bondpairs, l, rc, skin, dt, threads=threads,
                         **options), accel


def langevin_options(friction=0.5, dt=0.003, temperature=1.0, seed=11):
    c = math.exp(-0.5 * friction * dt)
    return dict(ensemble="langevin", damping=c,
                noise=math.sqrt((1.0 - c * c) * temperature), seed=seed,
                stream=ENGINE_STREAM)


def same_bits(a, b):
    return np.array_equal(np.asarray(a).view(np.uint64), np.asarray(b).view(np.uint64))


# ---------------------------------------------------------- generator, normals

def test_philox_is_numpys_philox4x64(engine):
    rng = np.random.default_rng(5)
    cases = [((0, 0, 0, 0), (0, 0)), ((1, 2, 3, 4), (2 ** 64 - 1, 2 ** 64 - 1))]
    cases += [(tuple(int(w) for w in rng.integers(0, 2 ** 64, 4, dtype=np.uint64)),
               tuple(int(w) for w in rng.integers(0, 2 ** 64, 2, dtype=np.uint64)))
              for _ in range(50)]
    for counter, key in cases:
        # NumPy's Philox steps its counter before each block it draws.
        before = ((counter[0] - 1) % 2 ** 64,) + counter[1:]
        if counter[0] == 0:   # the borrow reaches the next word
            before = (2 ** 64 - 1, (counter[1] - 1) % 2 ** 64) + counter[2:]
            if counter[1] == 0:
                continue
        numpy_words = np.random.Philox(key=np.array(key, dtype=np.uint64),
                                       counter=np.array(before, dtype=np.uint64)
                                       ).random_raw(4)
        assert engine.philox(counter, key) == tuple(int(w) for w in numpy_words)
        assert order.philox(counter, key) == engine.philox(counter, key)


def test_normals_follow_the_documented_transform_bit_for_bit(engine):
    rng = np.random.default_rng(6)
    top = 2 ** 64 - 1
    words = [(0, 0, top, top), (top, 2 ** 62, 2 ** 63, 3 * 2 ** 62),
             (2 ** 11 - 1, 2 ** 11, (2 ** 53 - 1) << 11, 1)]
    words += [tuple(int(w) for w in rng.integers(0, 2 ** 64, 4, dtype=np.uint64))
              for _ in range(3000)]
    for w in words:
        assert same_bits(engine.normals(w), order.normals(w)), w
    # The engine's logarithm and trigonometry are close to libm's.
    for u in rng.random(2000) + 1e-300:
        assert abs(order.engine_log(u) - math.log(u)) <= 4e-16 * abs(math.log(u)) + 1e-300
    for phi in (rng.random(2000) - 0.5) * (math.pi / 2):
        c, s = order.engine_cos_sin(phi)
        assert abs(c - math.cos(phi)) < 3e-16 and abs(s - math.sin(phi)) < 3e-16


def test_thermostat_normals_are_keyed_by_seed_step_atom_and_half(engine):
    z = engine.thermostat_normals(7, ENGINE_STREAM, 12, 30, 1)
    assert same_bits(z, order.thermostat_normals(7, ENGINE_STREAM, 12, 30, 1))
    others = [engine.thermostat_normals(8, ENGINE_STREAM, 12, 30, 1),
              engine.thermostat_normals(7, ENGINE_STREAM, 13, 30, 1),
              engine.thermostat_normals(7, ENGINE_STREAM, 12, 30, 0)]
    for other in others:
        assert not np.any(other == z)
    # Atom 29 of 30 is atom 29 of 200: no dependence on the system's size.
    assert same_bits(engine.thermostat_normals(7, ENGINE_STREAM, 12, 200, 1)[:30], z)


def test_normals_have_gaussian_moments_and_tails(engine):
    z = np.concatenate([engine.thermostat_normals(3, ENGINE_STREAM, step, 50000, 0)
                        for step in (1, 2)]).ravel()
    n = z.size     # 400,000
    assert abs(z.mean()) < 5 / math.sqrt(n)
    assert abs(z.var() - 1.0) < 5 * math.sqrt(2.0 / n)
    assert abs(np.mean(z ** 3)) < 5 * math.sqrt(15.0 / n)
    assert abs(np.mean(z ** 4) - 3.0) < 5 * math.sqrt(96.0 / n)
    for bound, probability in ((2.0, 0.0455003), (3.0, 0.0026998), (4.0, 6.334e-5)):
        expected = n * probability
        assert abs(np.count_nonzero(np.abs(z) > bound) - expected) < 5 * math.sqrt(expected)
    # The four normals of one block are uncorrelated.
    block = engine.thermostat_normals(4, ENGINE_STREAM, 1, 100000, 0)
    correlations = np.corrcoef(block.T)[np.triu_indices(4, 1)]
    assert np.all(np.abs(correlations) < 5 / math.sqrt(100000))


# ------------------------------------------------------------ the documented order

SYSTEMS = {
    # (nchains, length, dim, rc, skin)
    "3d": (9, 6, 3, 1.5, 0.3),
    "2d": (8, 5, 2, 2.5, 0.3),
}


@pytest.mark.parametrize("name", sorted(SYSTEMS))
@pytest.mark.parametrize("exclude_bonded", [False, True])
def test_forces_and_energies_follow_the_documented_order(engine, name, exclude_bonded):
    nchains, length, dim, rc, skin = SYSTEMS[name]
    pos, vel, bondpairs, l = lattice_melt(nchains, length, dim)
    pos = pos + np.random.default_rng(1).normal(0.0, 0.05, pos.shape)
    pos = np.asfortranarray(pos)
    e, accel = make_engine(engine, pos, vel, bondpairs, l, rc=rc, skin=skin,
                           exclude_bonded=exclude_bonded)
    forces, penergy = order.forces_and_energy(pos, bondpairs, l, rc, exclude_bonded)
    assert same_bits(accel, forces)
    assert same_bits(e.penergy, penergy)
    assert same_bits(e.kenergy, order.kinetic_energy(vel))


@pytest.mark.parametrize("name", sorted(SYSTEMS))
@pytest.mark.parametrize("stage", ["nve", "heating", "langevin"])
def test_steps_follow_the_documented_order(engine, name, stage):
    nchains, length, dim, rc, skin = SYSTEMS[name]
    pos, vel, bondpairs, l = lattice_melt(nchains, length, dim)
    dt = 0.003
    options, langevin, heating = {}, None, 0
    if stage == "heating":
        heating = 2
        options = dict(heating=heating, temperature=1.3)
    if stage == "langevin":
        options = langevin_options(friction=2.0, dt=dt)
        langevin = (options["damping"], options["noise"], options["seed"], ENGINE_STREAM)
    e, accel = make_engine(engine, pos.copy(order="F"), vel.copy(order="F"), bondpairs, l,
                           rc=rc, skin=skin, dt=dt, **options)
    state = {"pos": pos, "vel": vel, "bondpairs": bondpairs,
             "accel": order.forces_and_energy(pos, bondpairs, l, rc)[0]}
    penergies, kenergies = e.run(4)
    expected = [order.step(state, n, l=l, rc=rc, dt=dt, heating=heating,
                           temperature=options.get("temperature", 1.0), langevin=langevin)
                for n in range(1, 5)]
    assert same_bits(penergies, [u for u, _ in expected])
    assert same_bits(kenergies, [k for _, k in expected])
    assert same_bits(accel, state["accel"])


# -------------------------------------------------- threads, skins, stopping points

def run_engine(engine, system, steps, *, threads=1, skin=0.3, stops=(), ensemble="langevin",
               outer_skin=None):
    pos, vel, bondpairs, l, rc = system
    options = dict(heating=10, temperature=1.2)
    if ensemble == "langevin":
        options.update(langevin_options())
    state = dict(pos=pos.copy(order="F"), vel=vel.copy(order="F"),
                 accel=np.zeros_like(pos, order="F"))
    e = engine.Engine(state["pos"], state["vel"], state["accel"], bondpairs, l, rc, skin,
                      0.003, threads=threads, **options)
    if outer_skin is not None:
        e.outer_skin = outer_skin
    penergies, kenergies = [], []
    done = 0
    for stop in list(stops) + [steps]:
        u, k = e.run(stop - done)
        penergies.append(u)
        kenergies.append(k)
        done = stop
        if stop != steps:
            # A new engine from the state alone, as a checkpoint holds it.
            u0, k0 = e.penergy, e.kenergy
            e = engine.Engine(state["pos"], state["vel"], state["accel"], bondpairs, l, rc,
                              skin, 0.003, threads=threads, step=done, penergy=u0,
                              kenergy=k0, **options)
            if outer_skin is not None:
                e.outer_skin = outer_skin
    return np.concatenate(penergies + kenergies), state, e


@pytest.fixture(scope="module")
def systems():
    made = {}
    for dim, (nchains, length) in ((3, (200, 10)), (2, (150, 10))):
        pos, vel, bondpairs, l = lattice_melt(nchains, length, dim)
        made[dim] = (pos, vel, bondpairs, l, 2.5)
    return made


@pytest.mark.parametrize("dim", [3, 2])
@pytest.mark.parametrize("ensemble", ["langevin", "nve"])
def test_bits_do_not_depend_on_threads_skin_or_stops(engine, systems, dim, ensemble):
    system = systems[dim]
    energies, state, e = run_engine(engine, system, 20, ensemble=ensemble)
    assert e.builds >= 2
    variants = [dict(threads=t) for t in THREADS[1:]]
    variants += [dict(skin=s, threads=4) for s in SKINS]
    variants += [dict(stops=(7,)), dict(stops=(10, 11, 15), threads=3)]
    for variant in variants:
        other_energies, other, _ = run_engine(engine, system, 20, ensemble=ensemble,
                                              **variant)
        assert same_bits(other_energies, energies), variant
        for name in ("pos", "vel", "accel"):
            assert same_bits(other[name], state[name]), (variant, name)


@pytest.mark.parametrize("dim", [3, 2])
def test_lists_pruned_from_an_outer_list_give_the_same_bits(engine, systems, dim):
    energies, state, e = run_engine(engine, systems[dim], 60)
    assert e.outer_skin == 0.0 and e.prunes == 0, "no outer list unless asked"
    for variant in (dict(outer_skin=-1.0), dict(outer_skin=0.9, threads=3),
                    dict(outer_skin=0.5, stops=(30,), threads=2)):
        other_energies, other, pruned = run_engine(engine, systems[dim], 60, **variant)
        assert pruned.prunes > 0, variant
        assert same_bits(other_energies, energies), variant
        for name in ("pos", "vel", "accel"):
            assert same_bits(other[name], state[name]), (variant, name)


def test_thread_count_may_change_between_calls(engine, systems):
    energies, state, _ = run_engine(engine, systems[3], 20)
    pos, vel, bondpairs, l, rc = systems[3]
    e, accel = make_engine(engine, pos.copy(order="F"), vel.copy(order="F"), bondpairs, l,
                           rc=rc, heating=10, temperature=1.2, **langevin_options())
    parts = []
    for threads, steps in ((1, 5), (8, 6), (15, 4), (2, 5)):
        e.threads = threads
        parts += list(e.run(steps))
    got = np.concatenate(parts[0::2] + parts[1::2])
    assert same_bits(got, energies)
    assert same_bits(accel, state["accel"])


# ---------------------------------------------------------------- the physics

def test_forces_and_energy_agree_with_the_module(engine, kernel):
    from tessaradyn_melt.tables import build_ljpairs

    pos, vel, bondpairs, l = lattice_melt(100, 16, 3, shift_some=False)
    pos = np.asfortranarray(pos + np.random.default_rng(2).normal(0.0, 0.08, pos.shape))
    e, accel = make_engine(engine, pos, vel, bondpairs, l, rc=2.5)
    forces = np.zeros_like(pos, order="F")
    penergy, forces = kernel.calcenergyforces(pos, l, 2.5, forces, bondpairs,
                                              build_ljpairs(pos, l, 2.5))
    # Other orders of the same sums: differences of rounding alone.
    scale = np.max(np.abs(forces))
    assert np.max(np.abs(accel - forces)) <= 1e-13 * scale
    assert abs(e.penergy - penergy) <= 1e-11 * abs(penergy)
    assert not same_bits(accel, forces)


def test_a_step_that_is_not_finite_ends_the_call(engine):
    pos, vel, bondpairs, l = lattice_melt(9, 6, 3, shift_some=False)
    pos[1] = pos[0]            # two atoms on one point
    e, _ = make_engine(engine, pos, vel, bondpairs, l, rc=1.5)
    u, k = e.run(10)
    assert len(u) == 1 and not math.isfinite(u[0] + k[0])
    assert e.step == 1


@pytest.mark.parametrize("bad, message", [
    (dict(bondpairs=[5]), "bondpairs"),
    (dict(l=3.0), "twice rc"),
    (dict(ensemble="npt"), "ensemble"),
    (dict(threads=0), "threads"),
])
def test_unusable_arguments_are_refused(engine, bad, message):
    pos, vel, bondpairs, l = lattice_melt(9, 6, 3, shift_some=False)
    args = dict(bondpairs=bondpairs, l=l)
    args.update((k, v) for k, v in bad.items() if k in args)
    if "bondpairs" in bad:
        args["bondpairs"] = np.array(bondpairs)
        args["bondpairs"][3] = 3
    options = {k: v for k, v in bad.items() if k not in ("bondpairs", "l")}
    with pytest.raises(ValueError, match=message):
        engine.Engine(pos, vel, np.zeros_like(pos, order="F"), args["bondpairs"], args["l"],
                      1.5, 0.3, 0.003, **options)
    with pytest.raises(ValueError, match="Fortran"):
        engine.Engine(np.ascontiguousarray(pos), vel, np.zeros_like(pos, order="F"),
                      bondpairs, l, 1.5, 0.3, 0.003)


# ------------------------------------------------------------- the thermostat

def free_gas(engine, natom=600, dim=3, friction=2.0, dt=0.01, temperature=1.5):
    """Atoms too far apart to interact: the velocities are an
    Ornstein-Uhlenbeck process of rate `friction`."""
    rng = np.random.default_rng(9)
    l = 100.0
    pos = np.asfortranarray(rng.random((natom, dim)) * l)
    vel = np.asfortranarray(rng.normal(0.0, 1.0, (natom, dim)))
    e, _ = make_engine(engine, pos, vel, np.full(natom, -1, dtype=np.int32), l, rc=0.01,
                       skin=0.0, dt=dt, **langevin_options(friction, dt, temperature))
    return e, vel


def test_velocity_autocorrelation_of_a_free_gas_decays_at_the_friction(engine):
    friction, dt = 2.0, 0.01
    e, vel = free_gas(engine, friction=friction, dt=dt)
    e.run(300)                               # to equilibrium
    origins, lags = [], 60
    history = []
    for _ in range(4 * lags):
        history.append(vel.copy())
        e.run(1)
    history = np.array(history)
    for lag in (10, 30, 60):
        products = np.mean(history[:-lag] * history[lag:])
        c = products / np.mean(history * history)
        expected = math.exp(-friction * lag * dt)
        assert abs(c - expected) < 0.03, (lag, c, expected)
    del origins


def test_kinetic_temperature_is_canonical(engine):
    temperature, natom, dim = 1.5, 600, 3
    e, _ = free_gas(engine, natom=natom, dim=dim, temperature=temperature, friction=5.0)
    e.run(200)
    _, kenergies = e.run(4000)
    t = 2.0 * kenergies / (dim * natom)
    # Samples 20 steps apart are nearly independent (rate 2 * friction).
    samples = t[::20]
    sigma = math.sqrt(2.0 / (dim * natom)) * temperature
    assert abs(samples.mean() - temperature) < 5 * sigma / math.sqrt(samples.size)
    assert abs(samples.std() / sigma - 1.0) < 0.2


def test_langevin_melt_holds_its_temperature(engine):
    pos, vel, bondpairs, l = lattice_melt(50, 10, 3, shift_some=False)
    options = langevin_options(friction=5.0, dt=0.003, temperature=1.0)
    e, _ = make_engine(engine, pos, vel, bondpairs, l, rc=2.5, threads=2, **options)
    e.run(200)
    _, kenergies = e.run(800)
    natom, dim = pos.shape
    t = 2.0 * kenergies / (dim * natom)
    # About 25 independent stretches (the kinetic energy relaxes at twice
    # the friction): the mean within four of their standard errors.
    sigma = math.sqrt(2.0 / (dim * natom))
    assert abs(t.mean() - 1.0) < 4 * sigma / 5
    assert 0.6 < t.std() / sigma < 1.4


# ------------------------------------------------------- the driver on the engine

SMALL_RUN = dict(nchains=20, length=8, skin=0.3, frame_every=20, report_every=10,
                 checkpoint_every=100, heating=20, steps=60)


def test_a_run_reports_the_engine_and_a_restart_keeps_it(tmp_path):
    from tessaradyn_melt import ParameterError, RunParameters, run_to_folder

    parameters = RunParameters(**SMALL_RUN)
    summary = run_to_folder(parameters, tmp_path / "run")
    assert summary["kernel"] == "tessaradyn_melt._engine"
    assert summary["parameters"]["engine"] == "engine"
    longer = parameters.replace(steps=80, engine="module")
    with pytest.raises(ParameterError, match="made with --engine engine: a restart keeps "
                                             "its engine, not module") as refused:
        run_to_folder(longer, tmp_path / "run", resume=True)
    assert "\n" not in str(refused.value)


def test_checkpoints_from_before_the_engine_continue_on_the_module(tmp_path):
    import json

    from tessaradyn_melt import RunParameters, Simulation, checkpoint

    parameters = RunParameters(engine="module", **SMALL_RUN)
    melt = build_melt(20, 8, 0.85, 3, temperature=1.0, seed=4)
    sim = Simulation.from_melt(melt, parameters)
    sim.run(10)
    path = tmp_path / "old.npz"
    sim.save_checkpoint(path)
    with np.load(path) as stored:
        arrays = {name: stored[name] for name in stored.files}
    header = json.loads(str(arrays.pop("header")))
    del header["parameters"]["engine"]          # as written before the engine
    np.savez(path, header=np.array(json.dumps(header)), **arrays)

    loaded = checkpoint.load(path)
    assert loaded.parameters.engine == "module"
    continued = Simulation.from_checkpoint(loaded)
    assert continued.engine is None and continued.kernel_name == "Tessaradyn"
    sim.run(15)
    continued.run(15)
    assert same_bits(continued.pos, sim.pos)


def test_both_engines_follow_the_same_physics_on_a_melt():
    from tessaradyn_melt import RunParameters, Simulation

    parameters = RunParameters(ensemble="nve", **SMALL_RUN)
    melt = build_melt(20, 8, 0.85, 3, temperature=1.0, seed=4)
    runs = [Simulation.from_melt(melt, parameters.replace(engine=engine))
            for engine in ("engine", "module")]
    for sim in runs:
        sim.run(30)
    engine, module = runs
    # The orders differ, so do the last bits; a few steps keep them close.
    assert not same_bits(engine.pos, module.pos)
    assert np.max(np.abs(engine.pos - module.pos)) < 1e-9
    assert engine.penergy == pytest.approx(module.penergy, rel=1e-9)


def test_large_melts_run_in_the_engines_own_order_with_the_same_bits(monkeypatch):
    """The driver sorts the engine's storage from SORTED_FROM_ATOMS atoms
    on; a melt taken as large gives the bits of one that is not."""
    from tessaradyn_melt import RunParameters, Simulation
    from tessaradyn_melt import engine as engine_loop

    melt = build_melt(20, 8, 0.85, 3, temperature=1.0, seed=4)
    runs = []
    for threshold in (10 ** 9, 1):
        monkeypatch.setattr(engine_loop, "SORTED_FROM_ATOMS", threshold)
        sim = Simulation.from_melt(melt, RunParameters(**SMALL_RUN))
        sim.run(60)
        runs.append(sim)
    assert [sim.engine.engine.sort for sim in runs] == [False, True]
    assert same_bits(runs[0].pos, runs[1].pos) and same_bits(runs[0].vel, runs[1].vel)
    assert runs[0].penergy == runs[1].penergy


# ------------------------------------------------------------- the AVX2 path

def random_system(rng, natom, dim, l, nonfinite=False, boxes=3):
    pos = np.asfortranarray(rng.random((natom, dim)) * l
                            + rng.integers(-boxes, boxes + 1, (natom, dim)) * l)
    if nonfinite:
        pos[rng.integers(0, natom, 3), rng.integers(0, dim, 3)] = [np.nan, np.inf, -np.inf]
    bondpairs = np.where(rng.random(natom) < 0.7, np.arange(1, natom + 1), -1).astype(np.int32)
    bondpairs[-1] = -1
    return pos, np.asfortranarray(rng.normal(0.0, 1.0, (natom, dim))), bondpairs


@pytest.mark.parametrize("dim", [3, 2])
def test_the_vectorised_path_gives_the_scalar_bits(engine, systems, dim):
    probe, _ = make_engine(engine, *lattice_melt(9, 6, 3, shift_some=False), rc=1.5)
    if not probe.vectorised:
        pytest.skip("no AVX2 on this processor")
    rng = np.random.default_rng(dim)
    cases = [systems[dim][:4]]                              # a melt, run below
    for natom, l in ((37, 6.0), (203, 7.0), (130, 40.0)):   # dense, sparse, odd sizes
        for nonfinite in (False, True):
            cases.append(random_system(rng, natom, dim, l, nonfinite) + (l,))
    # Pairs more than 127 boxes apart in unwrapped coordinates: no images kept.
    cases.append(random_system(rng, 203, dim, 7.0, boxes=130) + (7.0,))
    for index, (pos, vel, bondpairs, l) in enumerate(cases):
        results = []
        for vectorised in (False, True):
            state = [pos.copy(order="F"), vel.copy(order="F"), np.zeros_like(pos, order="F")]
            with np.errstate(all="ignore"):
                e = engine.Engine(*state, bondpairs, l, 2.5, 0.3, 0.001, threads=3,
                                  **langevin_options())
                e.vectorised = vectorised
                assert e.vectorised is vectorised
                e.evaluate()
                forces = state[2].copy()
                u, k = e.run(8 if index == 0 else 2)
            results.append((forces, u, k, state))
        (f0, u0, k0, s0), (f1, u1, k1, s1) = results
        # Any NaN may stand for any NaN; every other value to the bit.
        for a, b in [(f0, f1), (u0, u1), (k0, k1)] + list(zip(s0, s1)):
            a, b = np.asarray(a), np.asarray(b)
            assert np.array_equal(np.isnan(a), np.isnan(b)), index
            assert same_bits(np.where(np.isnan(a), 0.0, a), np.where(np.isnan(b), 0.0, b)), index


@pytest.mark.parametrize("natom, cpus, expected", [
    (50, 15, 1), (800, 15, 8), (3200, 15, 15), (10 ** 6, 1, 1)])
def test_default_engine_threads_follow_the_melt_size(natom, cpus, expected):
    from tessaradyn_melt.engine import default_engine_threads
    assert default_engine_threads(natom, cpus) == expected
