"""Interaction tables that would make the kernel read outside its arrays
are refused before the kernel runs; what the kernel never reads is free."""
import os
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


@pytest.mark.skipif(sys.version_info[0] < 3 or "ASAN_OPTIONS" in os.environ
                    or np.dtype(np.intp).itemsize < 8,
                    reason="16 GB of untouched address space and 2 GB of "
                           "memory for a few seconds: one 64-bit build, "
                           "no sanitizer")
def test_a_bad_entry_is_caught_at_the_largest_natom():
    """natom + 63 does not fit 32 bits: the ljpairs scan counts its blocks
    in 64 bits.  Counted in 32, it saw no block, passed the table, and the
    kernel read atom -2^31 (a crash once pos has an axis).  With no axis,
    pos holds nothing and the tables are zero pages."""
    n = 2 ** 31 - 63
    try:
        bondpairs = np.zeros(n, np.int32)
        ljpairs = np.zeros((n, 1), np.int32, order="F")
    except MemoryError:
        pytest.skip("no address space for two tables of 2^31 entries")
    ljpairs[0, 0] = -2 ** 31
    try:
        Tessaradyn.calcenergy(np.zeros((n, 0), order="F"), 10.0, 2.5,
                              bondpairs, ljpairs)
    except MemoryError:
        pytest.skip("no memory for the scan's row flags")
    except Exception as exc:
        assert str(exc) == ("Tessaradyn.calcenergy(): ljpairs(0,0)=-2147483648"
                            " is not -1 or an atom number below "
                            "natom=2147483585")
    else:
        raise AssertionError("the bad entry was accepted")


# Tables of a wider integer type are cast to int32 on their way to the
# kernel.  A value that the cast would change (2^32 + 1 would become atom 1,
# 2^32 - 1 would become -1) is refused, wherever it stands, with the first
# one in row order named; values that fit keep their meaning.
WIDE = "does not fit a 32-bit table entry"
WIDE_TABLES = [
    (dict(bondpairs=np.array([1, 2 ** 32 + 1, 3, -1], np.int64)),
     "bondpairs(1)=4294967297 " + WIDE),
    (dict(bondpairs=np.array([1, 2, 3, -1, 2 ** 32 - 1], np.int64)),
     "bondpairs(4)=4294967295 " + WIDE),
    (dict(bondpairs=np.array([1, 2, -2 ** 31 - 1, -1], np.int64)),
     "bondpairs(2)=-2147483649 " + WIDE),
    (dict(bondpairs=np.array([2 ** 64 - 1, 2, 3, 0], np.uint64)),
     "bondpairs(0)=18446744073709551615 " + WIDE),
    (dict(bondpairs=[1, 2, 2 ** 32 + 3, -1]),
     "bondpairs(2)=4294967299 " + WIDE),
    # after the end of row 2, so never read, and still refused
    (dict(ljpairs=np.array([[2, -1], [3, -1], [-1, 2 ** 40], [-1, -1]],
                           np.int64, order="F")),
     "ljpairs(2,1)=1099511627776 " + WIDE),
    # C order: storage order and row order differ, row order is named
    (dict(ljpairs=np.array([[2, -1], [3, 2 ** 32], [-1, -1], [2 ** 33, -1]],
                           np.int64)),
     "ljpairs(1,1)=4294967296 " + WIDE),
    (dict(ljpairs=np.array([[2, -1], [3, -1], [-1, -1], [2 ** 33, 2 ** 32]],
                           np.int64, order="F")),
     "ljpairs(3,0)=8589934592 " + WIDE),
    (dict(ljpairs=[[2, -1], [3, -1], [2 ** 32 + 2, -1], [-1, -1]]),
     "ljpairs(2,0)=4294967298 " + WIDE),
]


@pytest.mark.parametrize("routine", ROUTINES)
@pytest.mark.parametrize("change, message", WIDE_TABLES)
def test_wide_table_values_that_do_not_fit_are_refused(routine, change,
                                                       message):
    with pytest.raises(Exception) as excinfo:
        run(routine, dict(square(), **change))
    assert is_module_error(excinfo.value), repr(excinfo.value)
    assert str(excinfo.value) == "Tessaradyn.%s(): %s" % (routine, message)


@pytest.mark.parametrize("dtype", [np.int64, np.uint64, np.int16, np.uint8,
                                   np.int8])
def test_wide_and_narrow_tables_whose_values_fit_keep_their_meaning(dtype):
    system = square(ljpairs=((2, 3), (3, -1), (-1, -1), (-1, -1)))
    expected = [repr(run(routine, system)) for routine in ROUTINES]
    bonds = system["bondpairs"].astype(dtype)
    pairs = system["ljpairs"].astype(dtype)
    if np.dtype(dtype).kind == "u":
        # -1 has no unsigned form: the rows end at their full width
        bonds = np.array([1, 2, 3, 0], dtype)
        pairs = np.array([[2, 3], [3, 0], [0, 1], [1, 2]], dtype, order="F")
        changed = dict(system, bondpairs=bonds.astype(np.int32),
                       ljpairs=pairs.astype(np.int32))
        expected = [repr(run(routine, changed)) for routine in ROUTINES]
    for order in ("F", "C"):
        given = dict(system, bondpairs=bonds,
                     ljpairs=np.array(pairs, order=order))
        assert [repr(run(routine, given)) for routine in ROUTINES] == expected


def test_a_wide_table_is_refused_at_its_own_step():
    """The refusal belongs to the table's conversion: in vvintegrate ljpairs
    is converted before dt, dt before bondpairs."""
    bad_pairs = np.full((NATOM, 2), 2 ** 32, np.int64)
    system = square()
    with pytest.raises(Exception) as excinfo:
        run("vvintegrate", dict(system, ljpairs=bad_pairs, l="x"))
    assert "ljpairs(0,0)=4294967296" in str(excinfo.value)
    args = dict(system, bondpairs=np.full(NATOM, 2 ** 32, np.int64))
    args.update(vel=farray(np.zeros((NATOM, 2))),
                accel=farray(np.zeros((NATOM, 2))), dt=[])
    with pytest.raises(IndexError):
        Tessaradyn.vvintegrate(**args)
