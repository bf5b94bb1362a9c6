import numpy as np
import pytest

from tessaradyn_melt import (Langevin, RunParameters, Simulation, SimulationError,
                             VelocityVerlet, build_melt, kinetic_energy)
from tessaradyn_melt.blocking import BlockingAccumulator
from tessaradyn_melt.tables import build_ljpairs

from test_tables import brute_force_pairs, listed_pairs, table_pairs


def small_melt(dim=3, seed=2, temperature=1.0):
    # 200 beads: box edge 6.16 in 3D, just above twice rc + skin.
    return build_melt(20, 10, 0.85, dim, temperature=temperature, seed=seed)


def simulation(kernel, melt=None, skin=0.3, heating=50, ensemble="nve", **options):
    # The module's loop: these tests hold its Verlet list and its bits.
    options.setdefault("engine", "module")
    melt = melt if melt is not None else small_melt()
    parameters = RunParameters(nchains=melt.nchains, length=melt.length,
                               dim=melt.dim, skin=skin, heating=heating,
                               ensemble=ensemble, steps=10 ** 6, threads=1, **options)
    return Simulation.from_melt(melt, parameters, kernel=kernel)


def run_recording(sim, steps, every=1):
    """Run, recording the energies after every `every` steps."""
    energies = []
    sim.run(steps, hooks=[(every, lambda s: energies.append((s.penergy, s.kenergy)))])
    return np.array(energies)


@pytest.mark.parametrize("dim, exclude_bonded, ensemble", [
    (3, False, "nve"), (3, True, "nve"), (2, False, "nve"), (3, False, "langevin")])
def test_skin_list_gives_the_same_bits_as_the_exact_list_every_step(
        compiled_kernel, dim, exclude_bonded, ensemble):
    """Rebuilding only when some atom moved more than skin/2 must not change
    a single bit against rebuilding the exact in-cutoff list every step."""
    steps = 300
    lazy = simulation(compiled_kernel, small_melt(dim), skin=0.3, ensemble=ensemble,
                      exclude_bonded=exclude_bonded)
    exact = simulation(compiled_kernel, small_melt(dim), skin=0.0, ensemble=ensemble,
                       exclude_bonded=exclude_bonded)
    lazy_energies = run_recording(lazy, steps)
    exact_energies = run_recording(exact, steps)

    assert exact.verlet.builds == steps + 1
    assert 3 <= lazy.verlet.builds < steps // 4
    assert np.array_equal(lazy_energies, exact_energies)
    assert np.array_equal(lazy.pos, exact.pos)
    assert np.array_equal(lazy.vel, exact.vel)


def test_list_holds_every_pair_inside_the_cutoff_where_forces_are_taken(kernel):
    """After each step the table that the kernel used covers all pairs
    within rc at the positions of that force evaluation."""
    checked = []

    def covers_cutoff(sim):
        inside = brute_force_pairs(sim.pos, sim.l, sim.rc)
        assert inside <= listed_pairs(sim.verlet.ljpairs), "step %d" % sim.step
        checked.append(sim.step)

    sim = simulation(kernel, ensemble="langevin")
    sim.run(150, hooks=[(1, covers_cutoff)])
    assert checked == list(range(1, 151))
    assert sim.verlet.builds >= 3


def test_bonded_pairs_stay_out_of_the_list_when_excluded(kernel):
    melt = small_melt()
    sim = simulation(kernel, melt, exclude_bonded=True)
    sim.run(100)
    bonds = {(i, int(j)) for i, j in enumerate(melt.bondpairs) if j != -1}
    assert not bonds & table_pairs(sim.verlet.ljpairs)
    assert bonds & table_pairs(build_ljpairs(sim.pos, sim.l, 2.8))


def test_kinetic_energy_is_summed_in_the_kernel_order(compiled_kernel):
    """The NumPy sum after a thermostat step must be the kernel's own sum,
    bit for bit: one running sum in storage order."""
    sim = simulation(compiled_kernel, heating=0)
    for _ in range(20):
        sim.run(1)
        assert kinetic_energy(sim.vel) == sim.kenergy
    # One large velocity: its square swallows the unit squares one by one,
    # which a pairwise sum would add up first.
    vel = np.asfortranarray([[1e8], [1.0], [1.0]])
    assert kinetic_energy(vel) == 5e15


def test_arrays_are_updated_in_place_and_heating_holds_the_temperature(kernel):
    seen = []

    def record(sim):
        seen.append((sim.step, sim.temperature, id(sim.pos), id(sim.vel), id(sim.accel)))

    sim = simulation(kernel, heating=40)
    sim.run(80, hooks=[(1, record)])

    assert len({record[2:] for record in seen}) == 1, \
        "the kernel must update the driver's arrays in place"
    heating = [t for step, t, *_ in seen if step <= 40]
    np.testing.assert_allclose(heating, 1.0, rtol=1e-12)
    later = [t for step, t, *_ in seen if step > 41]
    assert not np.allclose(later, 1.0, rtol=1e-6), "rescaling must stop after heating"


def test_short_nve_run_conserves_energy(kernel):
    """200 beads, dt 0.003, 1000 steps of NVE after 100 of heating.
    Measured over seeds 1-4: |relative drift| <= 3.7e-4, largest excursion
    of the total energy <= 2.2e-3 per atom; bounds at about 2.5 times that."""
    sim = simulation(kernel, small_melt(seed=3), heating=100)
    sim.run(100)
    start = sim.penergy + sim.kenergy
    total = run_recording(sim, 1000).sum(axis=1)
    assert abs((total[-1] - start) / start) < 1e-3
    assert np.max(np.abs(total - start)) / sim.natom < 5e-3


def test_unstable_time_step_is_reported(kernel):
    sim = simulation(kernel, heating=0, dt=0.05)
    with pytest.raises(SimulationError, match="smaller time step"):
        sim.run(200)


def test_thermostat_noise_is_a_function_of_seed_and_step():
    thermostat = Langevin(1.0, 0.5, 0.003, seed=7)
    shape = (50, 3)
    first = [a.copy() for a in thermostat.random_normals(12, shape)]
    thermostat.random_normals(13, shape)
    again = thermostat.random_normals(12, shape)
    assert all(np.array_equal(a, b) for a, b in zip(first, again))
    assert not np.array_equal(first[0], first[1])
    other_seed = Langevin(1.0, 0.5, 0.003, seed=8).random_normals(12, shape)
    assert not np.array_equal(first[0], other_seed[0])
    assert Langevin(1.0, 0.5, 0.003, 7).degrees_of_freedom(50, 3) == 150
    assert VelocityVerlet().degrees_of_freedom(50, 3) == 147


def test_langevin_samples_the_canonical_kinetic_temperature(compiled_kernel):
    """Over a Langevin run the kinetic temperature of dof = natom*dim degrees
    of freedom has mean T and variance 2 T^2 / dof.  Errors are blocking
    (Flyvbjerg-Petersen, at the block size of Lee et al.) standard errors;
    both checks at three of them.
    160 beads at T 1.5, friction 2, 30,000 steps after 2,000 to settle;
    measured: mean 1.5 within 0.3%, variance ratio 1 within 4% (errors
    0.4% and 5%)."""
    temperature = 1.5
    melt = build_melt(20, 8, 0.85, 3, temperature=temperature, seed=3)
    sim = simulation(compiled_kernel, melt, heating=0, ensemble="langevin",
                     temperature=temperature, friction=2.0)
    sim.run(2000)
    samples = []
    sim.run(30000, hooks=[(1, lambda s: samples.append(s.temperature))])
    samples = np.array(samples)
    dof = sim.degrees_of_freedom()
    assert dof == 160 * 3

    mean_error = BlockingAccumulator()
    for value in samples:
        mean_error.add(value)
    deviation = BlockingAccumulator()
    for value in samples:
        deviation.add((value - samples.mean()) ** 2)
    canonical = 2 * temperature ** 2 / dof
    ratio = samples.var() / canonical
    ratio_error = deviation.standard_error() / canonical
    print("T mean %.5f +- %.5f; Var(T) / (2T^2/dof) = %.4f +- %.4f"
          % (samples.mean(), mean_error.standard_error(), ratio, ratio_error))
    # The errors must be trustworthy, and small enough to see a wrong noise
    # amplitude or count of degrees of freedom.  (The mean's blocks stop
    # just short of the block-size criterion: its error still grows by
    # about 10% a level at the last ones.)
    assert deviation.converged()
    assert mean_error.standard_error() < 0.01 * temperature
    assert ratio_error < 0.1
    assert abs(samples.mean() - temperature) < 3 * mean_error.standard_error()
    assert abs(ratio - 1.0) < 3 * ratio_error


def test_thread_count_never_changes_the_bits(compiled_kernel):
    threaded = pytest.importorskip("Tessaradyn_threaded")
    results = []
    for threads in (1, 2, 4):
        threaded.set_num_threads(threads)
        sim = simulation(threaded, heating=20, ensemble="langevin")
        energies = run_recording(sim, 200)
        results.append((energies.tobytes(), sim.pos.tobytes(), sim.vel.tobytes()))
    plain = simulation(compiled_kernel, heating=20, ensemble="langevin")
    energies = run_recording(plain, 200)
    results.append((energies.tobytes(), plain.pos.tobytes(), plain.vel.tobytes()))
    assert len(set(results)) == 1


@pytest.mark.parametrize("natom, cpus, expected", [
    (3200, 15, 1),          # the default melt: threads slow it on a busy machine
    (16383, 15, 1),
    (16384, 15, 4),
    (32768, 15, 8),
    (10 ** 6, 15, 15),      # never more than the CPUs at hand
    (10 ** 6, 1, 1),
    (None, 15, 1),
])
def test_default_thread_count_follows_the_melt_size(natom, cpus, expected):
    from tessaradyn_melt.simulation import default_threads
    assert default_threads(natom, cpus) == expected


def test_a_run_left_to_choose_its_threads_uses_one_for_a_small_melt():
    melt = small_melt()
    parameters = RunParameters(nchains=melt.nchains, length=melt.length, dim=melt.dim,
                               skin=0.3, heating=0, steps=10)
    assert parameters.threads is None
    sim = Simulation.from_melt(melt, parameters)
    assert sim.kernel.__name__ == "Tessaradyn"


@pytest.mark.parametrize("fields", [
    dict(nchains=20, length=10),
    dict(lengths=[8, 12, 12, 16] * 4),
], ids=["one length", "polydisperse"])
def test_a_fixed_thread_count_bounds_the_preparation_too(monkeypatch, fields):
    """--threads 2 on a big machine: the push-off and hand-over must not
    take every CPU because the melt is large."""
    from tessaradyn_melt import prepare as preparation
    from tessaradyn_melt.run import prepare

    def no_default(natom):
        raise AssertionError("the preparation chose its own thread count")
    monkeypatch.setattr(preparation, "_default_threads", no_default)
    melt = prepare(RunParameters(seed=3, threads=2, **fields))
    assert np.all(np.isfinite(melt.pos))
