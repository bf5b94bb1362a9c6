"""The arrays that the kernel writes: forces, pos, vel and accel.

They must hold the natom*dim values the kernel writes, and they must not
share storage with other arguments: the kernel reads positions and tables
while it writes, so shared storage would give silently wrong numbers.  The
wrappers refuse both before the kernel runs.
"""
import os
import subprocess
import sys

import numpy as np
import pytest

import Tessaradyn
from conftest import farray, is_module_error, no_pairs

NATOM, DIM = 4, 2
L, RC, DT = 10.0, 2.5, 0.001


def positions():
    return farray([[0.0, 0.0], [1.0, 0.0], [2.0, 0.1], [3.0, 0.0]])


def chain():
    return np.array([1, 2, 3, -1], dtype=np.int32)


def block(ncols):
    """A column-major block: its column slices are (NATOM, k) arrays that
    the module uses in place, and they share the block's storage."""
    out = np.zeros((NATOM, ncols), order="F")
    out[:, :DIM] = positions()
    out[:, DIM:] = 0.01
    return out


def vv(pos, vel, accel):
    return Tessaradyn.vvintegrate(pos, vel, accel, L, RC, DT, chain(),
                                  no_pairs(NATOM))


def cf(pos, forces, bondpairs=None):
    if bondpairs is None:
        bondpairs = chain()
    return Tessaradyn.calcenergyforces(pos, L, RC, forces, bondpairs,
                                       no_pairs(NATOM))


ROUTINE_NAMES = {vv: "vvintegrate", cf: "calcenergyforces"}


def zeros():
    return farray(np.zeros((NATOM, DIM)))


def same_vel(pos):
    return vv, (pos, pos, zeros())


def same_accel(pos):
    return vv, (pos, zeros(), pos)


def vel_is_accel(pos):
    vel = zeros()
    return vv, (pos, vel, vel)


def overlapping_columns(pos):
    b = block(3)
    return vv, (b[:, 0:2], b[:, 1:3], zeros())


def vel_below_pos(pos):
    # The later argument at the lower address: the check looks both ways.
    b = block(3)
    return vv, (b[:, 1:3], b[:, 0:2], zeros())


def accel_below_vel(pos):
    b = block(3)
    return vv, (pos, b[:, 1:3], b[:, 0:2])


def forces_is_pos(pos):
    return cf, (pos, pos)


def bondpairs_below_forces(pos):
    # The table's last entries lie over the first force value.
    raw = np.zeros(NATOM * DIM + 1)
    forces = raw[1:].reshape((NATOM, DIM), order="F")
    bondpairs = raw.view(np.int32)[:NATOM]
    bondpairs[:] = -1
    return cf, (pos, forces, bondpairs)


def forces_over_bondpairs(pos):
    raw = np.zeros(NATOM * DIM)
    forces = raw.reshape((NATOM, DIM), order="F")
    bondpairs = raw.view(np.int32)[:NATOM]
    bondpairs[:] = -1
    return cf, (pos, forces, bondpairs)


@pytest.mark.parametrize("case, first, second", [
    (same_vel, "pos", "vel"),
    (same_accel, "pos", "accel"),
    (vel_is_accel, "vel", "accel"),
    (overlapping_columns, "pos", "vel"),
    (forces_is_pos, "pos", "forces"),
    (forces_over_bondpairs, "forces", "bondpairs"),
    (vel_below_pos, "pos", "vel"),
    (accel_below_vel, "vel", "accel"),
    (bondpairs_below_forces, "forces", "bondpairs"),
])
def test_shared_storage_is_refused_and_nothing_is_written(case, first,
                                                          second):
    routine, args = case(positions())
    before = [np.array(a, copy=True) for a in args]
    with pytest.raises(Exception) as excinfo:
        routine(*args)
    assert is_module_error(excinfo.value), repr(excinfo.value)
    assert str(excinfo.value).startswith(
        "Tessaradyn.%s(): %s and %s share memory"
        % (ROUTINE_NAMES[routine], first, second))
    for arg, old in zip(args, before):
        assert arg.tobytes() == old.tobytes()


def test_adjacent_columns_of_one_block_are_separate_and_used_in_place():
    b = block(3 * DIM)
    pos, vel, accel = b[:, 0:2], b[:, 2:4], b[:, 4:6]
    expected = vv(positions(), farray(vel), farray(accel))
    result = vv(pos, vel, accel)
    assert result[0] is pos and result[1] is vel and result[2] is accel
    for got, want in zip(result, expected):
        assert np.array_equal(got, want)


def test_columns_of_one_block_in_reverse_order_touch_but_do_not_overlap():
    # Each argument ends exactly where the one before it in the call begins.
    b = block(3 * DIM)
    pos, vel, accel = b[:, 4:6], b[:, 2:4], b[:, 0:2]
    pos[:], accel[:] = positions(), 0.01
    expected = vv(positions(), farray(vel), farray(accel))
    result = vv(pos, vel, accel)
    assert result[0] is pos and result[1] is vel and result[2] is accel
    for got, want in zip(result, expected):
        assert np.array_equal(got, want)


def test_one_array_passed_where_copies_are_made_is_accepted():
    # A C-ordered array is copied for each argument, so the kernel gets
    # storage of its own for each of them and the caller's array is kept.
    shared = np.ascontiguousarray(positions())
    before = shared.copy()
    pos, vel, accel, kenergy, penergy = vv(shared, shared, shared)
    assert pos is not shared and vel is not shared and accel is not shared
    assert np.array_equal(shared, before)
    assert np.isfinite(kenergy) and np.isfinite(penergy)


def test_read_only_arguments_may_share_storage():
    # Nothing is written by calcenergy, so sharing is harmless there.
    # The table lies over the last atoms' second coordinates, which it
    # makes NaN; with no bond listed they are never read.
    raw = np.zeros(NATOM * DIM)
    pos = raw.reshape((NATOM, DIM), order="F")
    pos[:] = positions()
    bondpairs = raw.view(np.int32)[2 * NATOM * DIM - NATOM:]
    bondpairs[:] = -1
    assert Tessaradyn.calcenergy(pos, L, RC, bondpairs,
                                 no_pairs(NATOM)) == 0.0


# Run in a child process: if the module let the kernel write past the end
# of the array, the heap of the test run itself would be corrupted.
SHORT_ARRAY_CHILD = """
import sys
import numpy as np
import Tessaradyn
sys.path.insert(0, sys.argv[1])
from conftest import dimer_args
args = dimer_args(sys.argv[2])
args[sys.argv[3]] = eval(sys.argv[4], dict(np=np))
try:
    getattr(Tessaradyn, sys.argv[2])(**args)
except Exception as exc:
    sys.stdout.write(type(exc).__name__ + ': ' + str(exc))
else:
    sys.stdout.write('accepted')
"""


@pytest.mark.parametrize("routine, name, ordinal", [
    ("calcenergyforces", "forces", "4th"), ("vvintegrate", "vel", "2nd"),
    ("vvintegrate", "accel", "3rd")])
@pytest.mark.parametrize("empty", ["[]", "()", "np.zeros(0)"])
def test_in_out_arrays_too_small_for_the_kernel_are_refused(routine, name,
                                                            ordinal, empty):
    # Two atoms on one axis: the kernel writes two values.
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] = "detect_leaks=0"
    child = subprocess.Popen(
        [sys.executable, "-c", SHORT_ARRAY_CHILD, here, routine, name, empty],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out, err = child.communicate()
    assert child.returncode == 0, err.decode()[-2000:]
    assert out.decode().startswith(
        "ValueError: failed in converting %s argument `%s' of Tessaradyn.%s "
        "to C/Fortran array" % (ordinal, name, routine))
