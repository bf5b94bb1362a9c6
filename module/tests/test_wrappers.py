"""The three routine wrappers: argument order, checks, messages, results
and ownership."""
import sys

import numpy as np
import pytest

import Tessaradyn
from conftest import (dimer_args, farray, is_module_error, module_error,
                      no_pairs)

ROUTINES = ("calcenergy", "calcenergyforces", "vvintegrate")


def call(routine, **args):
    return getattr(Tessaradyn, routine)(**args)


def failure(routine, args):
    """The exception of a call that must fail, without keeping its
    traceback (which would hold references to the arguments)."""
    try:
        call(routine, **args)
    except Exception as exc:
        return exc
    raise AssertionError("the call did not fail")


# Each routine's checks in its own order: (argument, bad value, a text that
# only this step's failure shows).  The last step refuses a table entry
# that the kernel would read out of bounds.
def dimension_step(routine, name):
    return (name, 99, "%s:%s=99" % (routine, name))


def scalar_step(name, ordinal):
    return (name, name.upper() + "BAD",
            "%s argument (%s) can't be converted to double" % (ordinal, name))


ARRAY_STEPS = dict(
    pos=("pos", [["POSBAD"]], "POSBAD"),
    ljpairs=("ljpairs", [["LJBAD"]], "LJBAD"),
    bondpairs=("bondpairs", ["BONDBAD"], "BONDBAD"),
    forces=("forces", [["FORCESBAD"]], "FORCESBAD"),
    vel=("vel", [["VELBAD"]], "VELBAD"),
    accel=("accel", [["ACCELBAD"]], "ACCELBAD"),
)
TABLE_STEP = ("ljpairs", farray([[7], [-1]], np.int32), "ljpairs(0,0)=7")

CHECK_ORDER = {
    "calcenergy": [ARRAY_STEPS["pos"], ARRAY_STEPS["ljpairs"],
                   ARRAY_STEPS["bondpairs"], scalar_step("l", "2nd"),
                   scalar_step("rc", "3rd")]
    + [dimension_step("calcenergy", n)
       for n in ("nlj", "nbond", "dim", "ljpwidth", "natom")]
    + [TABLE_STEP],
    "calcenergyforces": [ARRAY_STEPS["pos"], ARRAY_STEPS["ljpairs"],
                         ARRAY_STEPS["bondpairs"], scalar_step("l", "2nd"),
                         scalar_step("rc", "3rd")]
    + [dimension_step("calcenergyforces", n)
       for n in ("ljpwidth", "natom", "nlj", "nbond", "dim")]
    + [ARRAY_STEPS["forces"], TABLE_STEP],
    "vvintegrate": [ARRAY_STEPS["pos"], ARRAY_STEPS["ljpairs"],
                    scalar_step("dt", "6th"), ARRAY_STEPS["bondpairs"],
                    scalar_step("l", "4th"), scalar_step("rc", "5th")]
    + [dimension_step("vvintegrate", n)
       for n in ("nlj", "nbond", "dim", "ljpwidth", "natom")]
    + [ARRAY_STEPS["vel"], ARRAY_STEPS["accel"], TABLE_STEP],
}


@pytest.mark.parametrize("routine, first_failing", [
    (routine, index) for routine in ROUTINES
    for index in range(len(CHECK_ORDER[routine]))])
def test_first_failing_check_is_reported_and_nothing_leaks(routine,
                                                           first_failing):
    """Break every step from first_failing on: the caller must see that
    step's failure.  The valid arrays passed alongside (in-out ones among
    them, which the runtime takes a reference to) keep their reference
    counts and their contents."""
    steps = CHECK_ORDER[routine]
    args = dimer_args(routine)
    for name, bad, _ in reversed(steps[first_failing:]):
        args[name] = bad
    arrays = [v for v in args.values() if isinstance(v, np.ndarray)]
    before = [sys.getrefcount(a) for a in arrays]
    contents = [a.copy() for a in arrays]
    for _ in range(3):
        assert steps[first_failing][2] in str(failure(routine, args))
    assert [sys.getrefcount(a) for a in arrays] == before
    for array, content in zip(arrays, contents):
        assert np.array_equal(array, content)


@pytest.mark.parametrize("routine", ROUTINES)
@pytest.mark.parametrize("name, condition", [
    ("dim", "(shape(pos,1)==dim) failed for 1st keyword dim"),
    ("natom", "(shape(pos,0)==natom) failed for 2nd keyword natom"),
    ("nbond", "(len(bondpairs)>=nbond) failed for 3rd keyword nbond"),
    ("nlj", "(shape(ljpairs,0)==nlj) failed for 4th keyword nlj"),
    ("ljpwidth",
     "(shape(ljpairs,1)==ljpwidth) failed for 5th keyword ljpwidth"),
])
def test_dimension_test_messages(routine, name, condition):
    args = dimer_args(routine)
    args[name] = 7
    with pytest.raises(Exception) as excinfo:
        call(routine, **args)
    module_error("%s: %s:%s=7" % (condition, routine, name))(excinfo)


@pytest.mark.parametrize("routine", ROUTINES)
def test_matching_dimension_arguments_and_none_act_as_omitted(routine):
    expected = call(routine, **dimer_args(routine))
    given = call(routine, dim=1, natom=2, nbond=2, nlj=2, ljpwidth=1,
                 **dimer_args(routine))
    nones = call(routine, dim=None, natom=None, nbond=None, nlj=None,
                 ljpwidth=None, **dimer_args(routine))
    for result in (given, nones):
        assert repr(result) == repr(expected)


@pytest.mark.parametrize("nbond", [2, 1, 0, -1, -2 ** 31])
def test_nbond_up_to_the_table_length_is_accepted_and_ignored(nbond):
    assert Tessaradyn.calcenergy(nbond=nbond, **dimer_args("calcenergy")) \
        == 375.0


def test_calcenergy_positional_call_returns_a_float():
    args = dimer_args("calcenergy")
    result = Tessaradyn.calcenergy(args["pos"], 10, 2.5, args["bondpairs"],
                                   args["ljpairs"])
    assert type(result) is float and result == 375.0


@pytest.mark.parametrize("routine, args, kwargs", [
    ("calcenergy", (1, 2, 3, 4), {}),
    ("calcenergy", tuple(range(11)), {}),
    ("calcenergy", tuple(range(5)), {"pos": 1}),
    ("calcenergy", tuple(range(5)), {"natoms": 1}),
    ("calcenergyforces", tuple(range(5)), {}),
    ("vvintegrate", tuple(range(7)), {}),
    ("vvintegrate", (), {"pos": 1}),
])
def test_argument_list_errors_are_type_errors(routine, args, kwargs):
    with pytest.raises(TypeError):
        getattr(Tessaradyn, routine)(*args, **kwargs)


# Documented kernel values, reached through the wrappers.

@pytest.mark.parametrize("positions", [(0.0, 1.5), (0.0, 9.5)])
def test_calcenergy_bond_through_the_minimum_image(positions):
    assert call("calcenergy", **dimer_args("calcenergy", positions)) == 375.0


def test_energy_groupings_differ_between_routines():
    positions = (0.0, 0.6343642441124012)
    assert call("calcenergy", **dimer_args("calcenergy", positions)) \
        == 200.53425897524357
    penergy, forces = call("calcenergyforces",
                           **dimer_args("calcenergyforces", positions))
    assert penergy == 200.5342589752436
    assert forces.tolist() == [[-1096.9072676627964], [1096.9072676627964]]


def test_lj_pair_at_unit_distance():
    args = dimer_args("calcenergyforces", (0.0, 1.0))
    args.update(bondpairs=np.array([-1, -1], dtype=np.int32),
                ljpairs=farray([[1], [-1]], np.int32))
    penergy, forces = call("calcenergyforces", **args)
    assert penergy == 0.016316891136000003
    assert forces.tolist() == [[-24.0], [24.0]]


def free_atoms(pos, vel, accel):
    n = len(pos)
    return dict(pos=farray(pos), vel=farray(vel), accel=farray(accel),
                l=10.0, rc=2.5, bondpairs=np.full(n, -1, dtype=np.int32),
                ljpairs=no_pairs(n))


def test_vvintegrate_drift_and_kinetic_energy_orders():
    pos, vel, accel, kenergy, penergy = Tessaradyn.vvintegrate(
        dt=1.0, **free_atoms([[1.0]], [[1e-16]], [[2e-16]]))
    assert pos[0, 0] == 1.0
    result = Tessaradyn.vvintegrate(
        dt=0.0, **free_atoms([[0.0]] * 3, [[1e8], [1.0], [1.0]], [[0.0]] * 3))
    assert result[3] == 5e15 and result[4] == 0.0


# In-place updates and copies.

def test_calcenergyforces_writes_a_fortran_forces_array_in_place(chain3d):
    forces = farray(np.full((5, 3), np.nan))
    before = sys.getrefcount(forces)
    penergy, result = Tessaradyn.calcenergyforces(forces=forces, **chain3d)
    assert result is forces
    assert sys.getrefcount(forces) == before + 1
    assert np.isfinite(forces).all() and abs(forces.sum(axis=0)).max() < 1e-9


@pytest.mark.parametrize("make_forces", [
    lambda: np.full((5, 3), 7.0),                          # C order
    lambda: farray(np.full((5, 3), 7.0), np.float32),      # other type
    lambda: farray(np.full((5, 6), 7.0))[:, ::2],          # strided
    lambda: np.full((5, 3), 7.0, dtype=">f8", order="F"),  # big-endian
    lambda: farray(np.full((5, 3), 7.0))[:, :],            # suitable view
])
def test_calcenergyforces_returns_new_forces_for_unsuitable_arrays(
        chain3d, make_forces):
    reference = Tessaradyn.calcenergyforces(
        forces=farray(np.zeros((5, 3))), **chain3d)[1]
    forces = make_forces()
    penergy, result = Tessaradyn.calcenergyforces(forces=forces, **chain3d)
    assert np.array_equal(result, reference)
    if forces.flags.f_contiguous and forces.dtype == np.float64 \
            and forces.dtype.isnative:
        assert result is forces
    else:
        assert result is not forces
        assert (forces == 7.0).all()
        assert sys.getrefcount(result) == 2


def test_read_only_forces_are_never_written(chain3d):
    forces = farray(np.full((5, 3), 7.0))
    forces.flags.writeable = False
    result = Tessaradyn.calcenergyforces(forces=forces, **chain3d)[1]
    assert result is not forces and (forces == 7.0).all()


def vv_arrays(order):
    rng = np.random.RandomState(3)
    return [np.array(rng.uniform(-1, 1, (5, 3)), order=order)
            for _ in range(3)]


def test_vvintegrate_updates_fortran_arrays_in_place(chain3d):
    pos, vel, accel = vv_arrays("F")
    chain3d["pos"] = pos
    expected = Tessaradyn.vvintegrate(vel=vel.copy(order="F"),
                                      accel=accel.copy(order="F"), dt=0.005,
                                      **dict(chain3d, pos=pos.copy(order="F")))
    before = [sys.getrefcount(a) for a in (pos, vel, accel)]
    result = Tessaradyn.vvintegrate(vel=vel, accel=accel, dt=0.005,
                                    **chain3d)
    assert result[0] is pos and result[1] is vel and result[2] is accel
    assert [sys.getrefcount(a) for a in (pos, vel, accel)] \
        == [b + 1 for b in before]
    for got, want in zip(result, expected):
        assert np.array_equal(got, want)
    del result
    assert [sys.getrefcount(a) for a in (pos, vel, accel)] == before


def test_vvintegrate_leaves_c_ordered_arrays_alone(chain3d):
    pos, vel, accel = vv_arrays("C")
    originals = [a.copy() for a in (pos, vel, accel)]
    expected = Tessaradyn.vvintegrate(
        vel=farray(vel), accel=farray(accel), dt=0.005,
        **dict(chain3d, pos=farray(pos)))
    chain3d["pos"] = pos
    result = Tessaradyn.vvintegrate(vel=vel, accel=accel, dt=0.005,
                                    **chain3d)
    for got, want, original, given in zip(result, expected, originals,
                                          (pos, vel, accel)):
        assert got is not given
        assert got.flags.f_contiguous
        assert np.array_equal(got, want)
        assert np.array_equal(given, original)


def test_tables_in_other_forms_give_the_same_result(chain3d):
    expected = Tessaradyn.calcenergy(**chain3d)
    variants = [
        dict(bondpairs=chain3d["bondpairs"].tolist()),
        dict(bondpairs=chain3d["bondpairs"].astype(np.int64)),
        dict(ljpairs=chain3d["ljpairs"].tolist()),
        dict(ljpairs=np.ascontiguousarray(chain3d["ljpairs"])),
        dict(ljpairs=chain3d["ljpairs"].astype(np.uint32)),
        dict(pos=chain3d["pos"].tolist()),
    ]
    for change in variants:
        assert Tessaradyn.calcenergy(**dict(chain3d, **change)) == expected


def test_one_dimensional_pos_is_atoms_on_one_axis():
    args = dimer_args("calcenergy")
    args["pos"] = np.array([0.0, 1.5])
    assert Tessaradyn.calcenergy(dim=1, natom=2, **args) == 375.0
    with pytest.raises(Exception) as excinfo:
        Tessaradyn.calcenergy(dim=2, **args)
    assert is_module_error(excinfo.value)


def empty_system(routine, dim):
    args = dict(pos=farray(np.zeros((0, dim))), l=10.0, rc=2.5,
                bondpairs=np.zeros(0, dtype=np.int32),
                ljpairs=farray(np.zeros((0, 1)), np.int32))
    if routine == "calcenergyforces":
        args["forces"] = farray(np.zeros((0, dim)))
    elif routine == "vvintegrate":
        args.update(vel=farray(np.zeros((0, dim))),
                    accel=farray(np.zeros((0, dim))), dt=0.01)
    return args


def test_empty_configuration():
    assert Tessaradyn.calcenergy(**empty_system("calcenergy", 3)) == 0.0
    for routine in ("calcenergyforces", "vvintegrate"):
        for dim, new_size in ((3, 3), (0, 1)):
            with pytest.raises(ValueError) as excinfo:
                call(routine, **empty_system(routine, dim))
            assert str(excinfo.value) == (
                "unexpected array size: new_size=%d, got array with "
                "arr_size=0\n" % new_size)


@pytest.mark.parametrize("routine, name, ordinal", [
    ("calcenergyforces", "forces", "4th"), ("vvintegrate", "vel", "2nd"),
    ("vvintegrate", "accel", "3rd")])
def test_fixed_extent_arrays_must_match_pos(routine, name, ordinal):
    """The runtime's message, behind the argument's conversion message
    where the runtime takes one as a prefix (NumPy 2)."""
    args = dimer_args(routine)
    args[name] = farray(np.zeros((3, 1)))
    with pytest.raises(ValueError) as excinfo:
        call(routine, **args)
    refusal = "0-th dimension must be fixed to 2 but got 3"
    prefix = ("failed in converting %s argument `%s' of Tessaradyn.%s to "
              "C/Fortran array -- " % (ordinal, name, routine))
    assert str(excinfo.value).rstrip("\n") in (refusal, prefix + refusal)


@pytest.mark.parametrize("name, shape, expected", [
    ("ljpairs", (2 ** 31, 0), "shape(ljpairs,0)=2147483648"),
    ("pos", (2 ** 31, 0), "shape(pos,0)=2147483648"),
])
def test_extents_beyond_32_bits_are_refused(name, shape, expected):
    args = dimer_args("calcenergy")
    args[name] = np.zeros(shape, dtype=args[name].dtype, order="F")
    with pytest.raises(Exception) as excinfo:
        Tessaradyn.calcenergy(**args)
    assert is_module_error(excinfo.value)
    assert expected + " does not fit the 32-bit argument" in \
        str(excinfo.value)


@pytest.mark.parametrize("routine", ROUTINES)
def test_repeated_calls_keep_reference_counts(routine, chain3d):
    args = dict(chain3d, pos=np.ascontiguousarray(chain3d["pos"]),
                l=float("10.0"), rc=float("2.5"))
    if routine == "calcenergyforces":
        args["forces"] = np.zeros((5, 3))
    elif routine == "vvintegrate":
        args.update(vel=farray(np.zeros((5, 3))),
                    accel=farray(np.zeros((5, 3))), dt=float("0.001"))
    objects = list(args.values())
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(100):
        result = call(routine, **args)
    del result
    assert [sys.getrefcount(o) for o in objects] == before


@pytest.mark.skipif(sys.version_info[0] < 3,
                    reason="NumPy reports array memory to tracemalloc on "
                           "Python 3 only")
@pytest.mark.parametrize("natom", [None, 7])
def test_converted_copies_are_released(natom):
    """C-ordered inputs are copied on every call; the copies must go,
    also when a later check fails."""
    import tracemalloc
    n = 2000
    args = dict(pos=np.zeros((n, 3)), l=10.0, rc=2.5,
                bondpairs=np.full(n, -1, dtype=np.int64),
                ljpairs=np.full((n, 4), -1, dtype=np.int32), natom=natom,
                forces=np.zeros((n, 3)))

    def run():
        try:
            Tessaradyn.calcenergyforces(**args)
        except Exception:
            pass

    run()
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(50):
            run()
        growth = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    assert growth < 50000
