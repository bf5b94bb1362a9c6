"""Tessaradyn_threaded: Tessaradyn's routines on several threads, with its
arguments, checks, messages and results to the last bit."""
import os
import sys
import threading

import numpy as np
import pytest

import Tessaradyn
import Tessaradyn_threaded
from conftest import dimer_args, farray
from test_wrappers import CHECK_ORDER, ROUTINES

# (The module runs fewer than four threads, and more than one per 128
# atoms, as the single-threaded code; the kernel's own tests hold the
# threaded code to the bits on every count.)
THREAD_COUNTS = (1, 2, 3, 4, 7, 15)


@pytest.fixture
def threads():
    """Sets the thread count for a test and restores the default after."""
    yield Tessaradyn_threaded.set_num_threads
    Tessaradyn_threaded.set_num_threads(default_threads())


def default_threads():
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    import multiprocessing
    return multiprocessing.cpu_count()


def melt(natom, dim, seed, nonfinite=0.0, self_rate=0.0):
    """Chains of ten beads at random places in a box of density 0.85, the
    atoms numbered chain by chain, and every pair within 2.8 listed once
    (rows end at -1; some rows list an atom itself)."""
    rng = np.random.RandomState(seed)
    l = (natom / 0.85) ** (1.0 / dim)
    pos = rng.uniform(0.0, l, (natom, dim))
    for first in range(0, natom, 10):
        for i in range(first + 1, min(first + 10, natom)):
            step = rng.normal(size=dim)
            pos[i] = pos[i - 1] + 0.97 * step / np.linalg.norm(step)
    delta = pos[None, :, :] - pos[:, None, :]
    delta -= l * np.round(delta / l)
    near = (delta ** 2).sum(axis=2) <= 2.8 ** 2
    rows = [[j for j in np.nonzero(near[i])[0] if j > i
             or rng.uniform() < self_rate and j == i] for i in range(natom)]
    width = max(len(row) for row in rows) + 1
    ljpairs = -np.ones((natom, width), dtype=np.int32)
    for i, row in enumerate(rows):
        ljpairs[i, :len(row)] = row
    bondpairs = np.array([i + 1 if (i + 1) % 10 and i + 1 < natom else -1
                          for i in range(natom)], dtype=np.int32)
    pos[rng.uniform(size=pos.shape) < nonfinite] = np.nan
    return dict(pos=farray(pos), l=l, rc=2.5, bondpairs=bondpairs,
                ljpairs=farray(ljpairs, np.int32),
                vel=farray(rng.normal(size=(natom, dim))),
                accel=farray(rng.normal(size=(natom, dim))), dt=0.005)


SYSTEMS = {
    "melt_3d": lambda: melt(1200, 3, 1),
    "melt_2d": lambda: melt(300, 2, 2),
    "line": lambda: melt(120, 1, 3),
    "nonfinite_and_self_pairs_3d": lambda: melt(300, 3, 4, 0.01, 0.05),
}


def routine_args(routine, system):
    """A fresh copy of the arguments that routine takes from system."""
    args = dict((k, v.copy(order="A") if isinstance(v, np.ndarray) else v)
                for k, v in system.items())
    if routine == "calcenergy":
        for name in ("vel", "accel", "dt"):
            del args[name]
    elif routine == "calcenergyforces":
        args["forces"] = args.pop("vel")
        del args["accel"], args["dt"]
    return args


def bits(result):
    """Every value of a result as bit patterns; any NaN as one pattern."""
    values = result if isinstance(result, tuple) else (result,)
    out = []
    for value in values:
        array = np.array(value, dtype=np.float64).ravel()
        array[np.isnan(array)] = np.nan
        out.append(array.view(np.uint64).tolist())
    return out


def run(module, routine, args):
    return getattr(module, routine)(**args)


@pytest.mark.parametrize("system", sorted(SYSTEMS))
@pytest.mark.parametrize("routine", ROUTINES)
def test_every_thread_count_gives_the_single_threaded_bits(routine, system,
                                                           threads):
    made = SYSTEMS[system]()
    expected = bits(run(Tessaradyn, routine, routine_args(routine, made)))
    for n in THREAD_COUNTS:
        threads(n)
        assert Tessaradyn_threaded.get_num_threads() == n
        assert bits(run(Tessaradyn_threaded, routine,
                        routine_args(routine, made))) == expected, n


def test_a_trajectory_continues_bit_for_bit(threads):
    threads(4)
    single = routine_args("vvintegrate", melt(400, 3, 5))
    threaded = routine_args("vvintegrate", melt(400, 3, 5))
    for _ in range(5):
        one = Tessaradyn.vvintegrate(**single)
        other = Tessaradyn_threaded.vvintegrate(**threaded)
        assert bits(one) == bits(other)
        # Fortran-ordered arrays are advanced in place, as in Tessaradyn.
        assert other[0] is threaded["pos"] and other[2] is threaded["accel"]


def same_failure(routine, args):
    """The exceptions of one failing call in both modules."""
    failures = []
    for module in (Tessaradyn, Tessaradyn_threaded):
        try:
            run(module, routine, dict(args))
        except Exception as exc:
            failures.append(exc)
        else:
            raise AssertionError("the call did not fail")
    return failures


@pytest.mark.parametrize("routine, step", [
    (routine, index) for routine in ROUTINES
    for index in range(len(CHECK_ORDER[routine]))])
def test_failures_are_tessaradyns_in_the_modules_own_name(routine, step):
    name, bad, text = CHECK_ORDER[routine][step]
    args = dimer_args(routine)
    args[name] = bad
    single, threaded = same_failure(routine, args)
    assert type(threaded).__name__ == type(single).__name__
    assert type(threaded).__module__ == type(single).__module__.replace(
        "Tessaradyn", "Tessaradyn_threaded")
    assert str(threaded) == str(single).replace("Tessaradyn.",
                                                "Tessaradyn_threaded.")
    assert text in str(threaded)


@pytest.mark.parametrize("count", [1, 2, 15])
@pytest.mark.parametrize("row, column", [
    (0, 0), (4095, 30), (4096, 0), (8191, 12), (12364, 39), (7000, 44)])
def test_the_pair_table_check_on_threads_names_the_entry_tessaradyn_names(
        threads, count, row, column):
    """The threaded module checks ljpairs in parts of 4096 rows on its
    threads: a table of several parts, rows of every length (entries past
    a row's end hold junk), one bad entry anywhere, before or after a
    part's edge; the same verdict and message as Tessaradyn's.  Column 44
    lies past every row's end: the junk there is never read."""
    threads(count)
    n, width = 3 * 4096 + 77, 45
    rng = np.random.RandomState(11)
    ljpairs = np.asfortranarray(rng.randint(0, n, (n, width)).astype(np.int32))
    ends = rng.randint(0, 41, n)
    ends[[0, 4095, 4096, 8191, 12364]] = 40
    ljpairs[np.arange(n), ends] = -1
    ljpairs[:, 41:] = n + 5
    args = (farray(rng.uniform(0, 20, (n, 3))), 20.0, 2.5, np.full(n, -1, np.int32))
    assert (np.float64(Tessaradyn_threaded.calcenergy(*(args + (ljpairs,)))).tobytes()
            == np.float64(Tessaradyn.calcenergy(*(args + (ljpairs,)))).tobytes())
    ljpairs[row, column] = -7
    outcomes = []
    for module in (Tessaradyn, Tessaradyn_threaded):
        try:
            outcomes.append(("passed", np.float64(
                module.calcenergy(*(args + (ljpairs,)))).tobytes()))
        except Exception as exc:
            outcomes.append((type(exc).__name__, str(exc).replace(module.__name__ + ".", "")))
    assert outcomes[0] == outcomes[1]
    assert (outcomes[0][0] == "passed") == (column == 44)


def test_arguments_and_docstrings_are_tessaradyns():
    for routine in ROUTINES:
        assert (getattr(Tessaradyn_threaded, routine).__doc__
                == getattr(Tessaradyn, routine).__doc__)
    assert Tessaradyn_threaded.__doc__.startswith(
        Tessaradyn.__doc__.replace("'Tessaradyn'", "'Tessaradyn_threaded'"))
    assert "no other Python thread may write" in Tessaradyn_threaded.__doc__


def test_thread_count_is_the_processors_available_unless_set(threads):
    assert Tessaradyn_threaded.get_num_threads() == default_threads()
    threads(3)
    assert Tessaradyn_threaded.get_num_threads() == 3
    for bad in (0, -1, 1025):
        with pytest.raises(ValueError) as excinfo:
            Tessaradyn_threaded.set_num_threads(bad)
        assert str(excinfo.value) == (
            "set_num_threads(): n=%d is not between 1 and 1024" % bad)
    with pytest.raises(TypeError):
        Tessaradyn_threaded.set_num_threads("4")
    assert Tessaradyn_threaded.get_num_threads() == 3


@pytest.mark.parametrize("module", [Tessaradyn, Tessaradyn_threaded])
def test_calls_from_several_python_threads_at_once(module, threads):
    threads(4)
    systems = [melt(600 + 50 * k, 3, 10 + k) for k in range(4)]
    expected = [bits(run(Tessaradyn, routine, routine_args(routine, s)))
                for s in systems for routine in ROUTINES]
    got = [[] for _ in systems]

    def caller(k):
        for _ in range(5):
            got[k].append([bits(run(module, routine,
                                    routine_args(routine, systems[k])))
                           for routine in ROUTINES])

    callers = [threading.Thread(target=caller, args=(k,))
               for k in range(len(systems))]
    for t in callers:
        t.start()
    for t in callers:
        t.join()
    for k in range(len(systems)):
        for repeat in got[k]:
            assert repeat == expected[3 * k:3 * k + 3]


def long_call_args():
    """calcenergyforces on 20,000 atoms with 200 listed partners each: a
    call of some tens of milliseconds."""
    rng = np.random.RandomState(7)
    natom = 20000
    return dict(pos=farray(rng.uniform(0.0, 28.0, (natom, 3))), l=28.0,
                rc=2.5, forces=farray(np.zeros((natom, 3))),
                bondpairs=-np.ones(natom, dtype=np.int32),
                ljpairs=farray(rng.randint(0, natom, (natom, 200)),
                               np.int32))


@pytest.mark.parametrize("module, releases", [(Tessaradyn, False),
                                              (Tessaradyn_threaded, True)])
def test_the_interpreter_lock_is_released_only_by_the_threaded_module(
        module, releases, threads):
    """With a switch interval far longer than the call, the main thread
    runs while a call is under way only if the call lets go of the lock.
    The main thread still has to be scheduled before the call ends (some
    milliseconds): on a busy machine it may miss one call, so a module
    that lets go must be seen to in one of several calls, and one that
    keeps the lock in none."""
    threads(4)
    args = long_call_args()

    def ran_during_a_call():
        started, state = threading.Event(), {"finished": False}

        def call():
            started.set()
            module.calcenergyforces(**args)
            state["finished"] = True

        worker = threading.Thread(target=call)
        worker.start()
        started.wait()
        ran = not state["finished"]
        worker.join()
        return ran

    interval = sys.getswitchinterval() if hasattr(
        sys, "getswitchinterval") else None
    if interval is not None:
        sys.setswitchinterval(30.0)
    else:
        sys.setcheckinterval(10 ** 9)
    try:
        seen = [ran_during_a_call() for _ in range(10 if releases else 3)]
    finally:
        if interval is not None:
            sys.setswitchinterval(interval)
        else:
            sys.setcheckinterval(100)
    assert any(seen) == releases
