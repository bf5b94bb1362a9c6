import numpy as np
import pytest

from tessaradyn_melt import MeltRun, SimulationError, build_melt
from tessaradyn_melt.tables import build_ljpairs

from test_tables import brute_force_pairs, listed_pairs, table_pairs


def small_melt(dim=3, seed=2):
    # 200 beads: box edge 6.16 in 3D, just above twice rc + skin.
    return build_melt(20, 10, 0.85, dim, temperature=1.0, seed=seed)


def run_melt(kernel, melt, steps, skin, equilibration=50, exclude_bonded=False,
             dt=0.003, hooks=()):
    run = MeltRun(melt, dt=dt, rc=2.5, skin=skin, temperature=1.0,
                  equilibration=equilibration, exclude_bonded=exclude_bonded,
                  kernel=kernel)
    return run, run.run(steps, hooks)


@pytest.mark.parametrize("dim, exclude_bonded", [(3, False), (3, True), (2, False)])
def test_skin_list_gives_the_same_bits_as_the_exact_list_every_step(
        compiled_kernel, dim, exclude_bonded):
    """Rebuilding only when some atom moved more than skin/2 must not change
    a single bit against rebuilding the exact in-cutoff list every step."""
    steps = 300
    lazy, lazy_stats = run_melt(compiled_kernel, small_melt(dim), steps, skin=0.3,
                                exclude_bonded=exclude_bonded)
    exact, exact_stats = run_melt(compiled_kernel, small_melt(dim), steps, skin=0.0,
                                  exclude_bonded=exclude_bonded)

    assert exact_stats.builds == steps + 1
    assert 3 <= lazy_stats.builds < steps // 4
    assert np.array_equal(lazy_stats.penergy, exact_stats.penergy)
    assert np.array_equal(lazy_stats.kenergy, exact_stats.kenergy)
    assert np.array_equal(lazy.pos, exact.pos)
    assert np.array_equal(lazy.vel, exact.vel)


def test_list_holds_every_pair_inside_the_cutoff_where_forces_are_taken(kernel):
    """After each step the table that the kernel used covers all pairs
    within rc at the positions of that force evaluation."""
    checked = []

    def covers_cutoff(run):
        inside = brute_force_pairs(run.pos, run.l, run.rc)
        assert inside <= listed_pairs(run.verlet.ljpairs), "step %d" % run.step
        checked.append(run.step)

    run, stats = run_melt(kernel, small_melt(), 150, skin=0.3,
                          hooks=[(1, covers_cutoff)])
    assert checked == list(range(151))
    assert stats.builds >= 3


def test_bonded_pairs_stay_out_of_the_list_when_excluded(kernel):
    melt = small_melt()
    run, _ = run_melt(kernel, melt, 100, skin=0.3, exclude_bonded=True)
    bonds = {(i, int(j)) for i, j in enumerate(melt.bondpairs) if j != -1}
    assert not bonds & table_pairs(run.verlet.ljpairs)
    assert bonds & table_pairs(build_ljpairs(run.pos, run.l, 2.8))


def test_arrays_are_updated_in_place_and_equilibration_holds_the_temperature(kernel):
    seen = []

    def record(run):
        seen.append((run.step, run.temperature, id(run.pos), id(run.vel), id(run.accel)))

    run_melt(kernel, small_melt(), 80, skin=0.3, equilibration=40, hooks=[(1, record)])

    assert len({record[2:] for record in seen}) == 1, \
        "the kernel must update the driver's arrays in place"
    equilibration = [t for step, t, *_ in seen if 1 <= step <= 40]
    np.testing.assert_allclose(equilibration, 1.0, rtol=1e-12)
    later = [t for step, t, *_ in seen if step > 41]
    assert not np.allclose(later, 1.0, rtol=1e-6), "rescaling must stop after equilibration"


def test_short_nve_run_conserves_energy(kernel):
    """200 beads, dt 0.003, 1000 steps of NVE after 100 of equilibration.
    Measured over seeds 1-4: |relative drift| <= 3.7e-4, largest excursion
    of the total energy <= 2.2e-3 per atom; bounds at about 2.5 times that."""
    _, stats = run_melt(kernel, small_melt(seed=3), 1100, skin=0.3, equilibration=100)
    energy = stats.total_energy[100:]
    assert abs(stats.relative_drift) < 1e-3
    assert np.max(np.abs(energy - energy[0])) / stats.natom < 5e-3


def test_unstable_time_step_is_reported(kernel):
    with pytest.raises(SimulationError, match="smaller time step"):
        run_melt(kernel, small_melt(), 200, skin=0.3, equilibration=0, dt=0.05)
