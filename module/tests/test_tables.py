"""Interaction tables that would make the kernel read outside its arrays
are refused before the kernel runs; what the kernel never reads is free."""
import sys

import numpy as np
import pytest

import Tessaradyn
from conftest import farray, is_module_error

NATOM = 4


def square(bondpairs=(1, 2, 3, -1), ljpairs=((2, -1), (3, -1), (-1, -1),
                                             (-1, -1))):
    """Four atoms on a square of side 1.1 in two dimensions."""
    return dict(pos=farray([[0.0, 0.0], [1.1, 0.0], [1.1, 1.1], [0.0, 1.1]]),
                l=10.0, rc=2.5,
                bondpairs=np.array(bondpairs, dtype=np.int32),
                ljpairs=farray(ljpairs, np.int32).reshape(-1, 2, order="F")
                if len(ljpairs) else np.zeros((0, 2), np.int32, order="F"))


def run(routine, system):
    args = dict(system)
    if routine == "calcenergyforces":
        args["forces"] = farray(np.zeros((NATOM, 2)))
    elif routine == "vvintegrate":
        args.update(vel=farray(np.zeros((NATOM, 2))),
                    accel=farray(np.zeros((NATOM, 2))), dt=0.001)
    return getattr(Tessaradyn, routine)(**args)


ROUTINES = ("calcenergy", "calcenergyforces", "vvintegrate")

BELOW = "is not -1 or an atom number below natom=4"
BAD_TABLES = [
    (dict(bondpairs=(1, 2, 3, 4)), "bondpairs(3)=4 " + BELOW),
    (dict(bondpairs=(1, -2, 3, -1)), "bondpairs(1)=-2 " + BELOW),
    (dict(bondpairs=(2 ** 31 - 1, 2, 3, -1)),
     "bondpairs(0)=2147483647 " + BELOW),
    (dict(bondpairs=(1, 2, 3)),
     "bondpairs has 3 entries, fewer than natom=4"),
    (dict(bondpairs=()), "bondpairs has 0 entries, fewer than natom=4"),
    (dict(ljpairs=((2, -1), (3, 9), (-1, -1), (-1, -1))),
     "ljpairs(1,1)=9 " + BELOW),
    (dict(ljpairs=((2, -1), (3, -1), (-1, -1), (-7, -1))),
     "ljpairs(3,0)=-7 " + BELOW),
    (dict(ljpairs=((2, 3), (3, 4), (-1, -1), (-1, -1))),
     "ljpairs(1,1)=4 " + BELOW),
    (dict(ljpairs=((2, -1), (3, -1), (-1, -1))),
     "ljpairs has 3 rows, fewer than natom=4"),
    (dict(ljpairs=()), "ljpairs has 0 rows, fewer than natom=4"),
]


@pytest.mark.parametrize("routine", ROUTINES)
@pytest.mark.parametrize("change, message", BAD_TABLES)
def test_tables_the_kernel_cannot_read_are_refused(routine, change, message):
    with pytest.raises(Exception) as excinfo:
        run(routine, square(**change))
    assert is_module_error(excinfo.value)
    assert str(excinfo.value) == "Tessaradyn.%s(): %s" % (routine, message)


def test_refused_call_leaves_in_out_arrays_untouched():
    system = square(ljpairs=((2, -1), (3, -1), (-1, -1), (5, -1)))
    vel = farray(np.ones((NATOM, 2)))
    accel = farray(np.ones((NATOM, 2)))
    arrays = (system["pos"], vel, accel)
    before = [a.copy() for a in arrays]
    counts = [sys.getrefcount(a) for a in arrays]
    for _ in range(3):
        try:
            Tessaradyn.vvintegrate(vel=vel, accel=accel, dt=0.01, **system)
        except Exception as exc:
            assert is_module_error(exc)
        else:
            raise AssertionError("the bad table was accepted")
    assert [sys.getrefcount(a) for a in arrays] == counts
    for array, content in zip(arrays, before):
        assert np.array_equal(array, content)


def test_the_documented_example_message():
    n = 10
    ljpairs = np.full((n, 2), -1, dtype=np.int32, order="F")
    ljpairs[3] = (2, 12)
    with pytest.raises(Exception) as excinfo:
        Tessaradyn.calcenergy(farray(np.zeros((n, 3))), 10.0, 2.5,
                              np.full(n, -1, dtype=np.int32), ljpairs)
    assert str(excinfo.value) == ("Tessaradyn.calcenergy(): ljpairs(3,1)=12 "
                                  "is not -1 or an atom number below "
                                  "natom=10")


# (tables with entries the kernel never reads, the same tables cleaned)
UNREAD_ENTRIES = [
    # entries after the first -1 of a row
    (dict(ljpairs=((2, -1), (-1, 99), (-1, -5), (-1, 2 ** 31 - 1))),
     dict(ljpairs=((2, -1), (-1, -1), (-1, -1), (-1, -1)))),
    # bondpairs entries from natom on
    (dict(bondpairs=(1, 2, 3, -1, 99, -8)), dict()),
    # ljpairs rows from natom on
    (dict(ljpairs=((2, -1), (3, -1), (-1, -1), (-1, -1), (77, 88),
                   (-9, 5))), dict()),
]


@pytest.mark.parametrize("routine", ROUTINES)
@pytest.mark.parametrize("change, cleaned", UNREAD_ENTRIES)
def test_entries_the_kernel_never_reads_may_hold_anything(routine, change,
                                                          cleaned):
    assert repr(run(routine, square(**change))) \
        == repr(run(routine, square(**cleaned)))


def test_zero_width_table_needs_no_rows():
    system = square()
    system["ljpairs"] = np.zeros((1, 0), dtype=np.int32, order="F")
    expected = Tessaradyn.calcenergy(
        **dict(system, ljpairs=np.full((NATOM, 1), -1, np.int32)))
    assert Tessaradyn.calcenergy(**system) == expected


def test_empty_configuration_reads_no_table():
    assert Tessaradyn.calcenergy(
        np.zeros((0, 2), order="F"), 10.0, 2.5,
        np.array([7, -3], dtype=np.int32),
        farray([[9, 9]], np.int32)) == 0.0


@pytest.mark.parametrize("row, column", [(0, 0), (1999, 39), (1234, 17),
                                         (1983, 45)])
def test_a_bad_entry_anywhere_in_a_large_table_is_caught(row, column):
    """A realistic table size with rows of different lengths, one bad entry
    (in the last one, entries past a row's end hold junk)."""
    n, width = 2000, 50
    rng = np.random.RandomState(7)
    ljpairs = np.asfortranarray(rng.randint(0, n, (n, width)).astype(np.int32))
    ends = rng.randint(0, 41, n)
    ends[[0, 1999, 1234]] = 40
    ljpairs[np.arange(n), ends] = -1
    ljpairs[:, 45:] = n + 5
    args = (farray(rng.uniform(0, 10, (n, 3))), 10.0, 2.5,
            np.full(n, -1, np.int32))
    Tessaradyn.calcenergy(*(args + (ljpairs,)))
    if column < 45:
        ljpairs[row, column] = n
        message = "ljpairs(%d,%d)=%d " % (row, column, n)
    else:
        ljpairs[row, :] = n + 5
        message = "ljpairs(%d,0)=%d " % (row, n + 5)
    with pytest.raises(Exception) as excinfo:
        Tessaradyn.calcenergy(*(args + (ljpairs,)))
    assert message in str(excinfo.value)
