"""Any object in any argument position: the routines return their documented
result or raise an ordinary exception, and leave alone what they must not
write.

Each example starts from a valid call on a small random system and puts
arbitrary objects into a few argument positions: numbers, strings, bytes,
None, nested and ragged sequences, arrays of every dtype, order, layout
and shape, arrays sharing storage with another argument, and objects whose
conversions raise.  The call must then
  - succeed with a float (calcenergy), a (float, array) tuple
    (calcenergyforces) or a (array, array, array, float, float) tuple
    (vvintegrate), or
  - raise TypeError, ValueError, OverflowError, IndexError (item 0 of an
    empty sequence), RecursionError (a list holding itself), the
    Tessaradyn error, or the exception that an argument object raised
    itself;
and every argument must be unchanged afterwards, except an in-out array
that the successful call handed back as its own result.

Python 3 only (Hypothesis); the number of examples per routine is
TESSARADYN_PROPERTY_EXAMPLES (default 250).
"""
import os
import sys
import warnings

import numpy as np
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402
from hypothesis.extra import numpy as hnp  # noqa: E402

import Tessaradyn  # noqa: E402
from conftest import dimer_args, is_module_error  # noqa: E402

EXAMPLES = int(os.environ.get("TESSARADYN_PROPERTY_EXAMPLES", "250"))

SIGNATURES = {
    "calcenergy": ("pos", "l", "rc", "bondpairs", "ljpairs"),
    "calcenergyforces": ("pos", "l", "rc", "forces", "bondpairs", "ljpairs"),
    "vvintegrate": ("pos", "vel", "accel", "l", "rc", "dt", "bondpairs",
                    "ljpairs"),
}
DIMENSIONS = ("dim", "natom", "nbond", "nlj", "ljpwidth")
IN_OUT = {"calcenergy": (), "calcenergyforces": ("forces",),
          "vvintegrate": ("pos", "vel", "accel")}


# ---------------------------------------------------------------- odd objects

class Boom(Exception):
    """Raised by the argument objects below, and only by them."""


def boom(*args):
    raise Boom()


class BadFloat(object):
    __float__ = boom


class BadInt(object):
    __int__ = boom
    __index__ = boom


class BadIndex(object):
    __index__ = boom


class BadFloatSubclass(float):
    """A float whose own conversion raises; the value itself is fine."""
    __float__ = boom


class BadIntSubclass(int):
    __int__ = boom
    __index__ = boom


class BadLen(object):
    __len__ = boom

    def __getitem__(self, index):
        return 1.0


class BadItem(object):
    def __len__(self):
        return 2
    __getitem__ = boom


class NegativeLen(object):
    def __len__(self):
        return -1

    def __getitem__(self, index):
        return 1.0


class BadArray(object):
    __array__ = boom


class BadIter(object):
    __iter__ = boom

    def __len__(self):
        return 1

    def __getitem__(self, index):
        raise Boom()


class FloatIsText(object):
    def __float__(self):
        return "1.0"

    def __int__(self):
        return "1"


class ArrayOfWrongKind(object):
    def __array__(self, dtype=None, copy=None):
        return np.array(["x", "y"])


def self_holding_list():
    items = [1.0]
    items.append(items)
    return items


class ItemIsNumber(object):
    """A sequence by its __getitem__ alone, written in Python."""
    def __getitem__(self, index):
        return 10.0


class ComplexWithOwnReal(complex):
    @property
    def real(self):
        return 10.0


# Conversion fallbacks that run Python code: a __getitem__ or a `real`
# written in Python.  Their lookup must not start while the failed float()
# or int() conversion's exception is still pending (Python 3 answers that
# with SystemError).
PYTHON_LEVEL_FALLBACKS = [  # (object maker, what converting it gives)
    (ItemIsNumber, 10), (lambda: ComplexWithOwnReal(1 + 2j), 10),
    (lambda: [ItemIsNumber()], 10), (BadLen, 1), (NegativeLen, 1),
    (BadItem, Boom), (BadIter, Boom)]

ODD_OBJECTS = [BadFloat, BadInt, BadIndex, BadArray, FloatIsText,
               ArrayOfWrongKind,
               lambda: BadFloatSubclass(2.5), lambda: BadIntSubclass(2),
               self_holding_list, object, dict, set,
               lambda: [BadFloat()], lambda: [[1.0, BadInt()]],
               lambda: np.array([BadFloat(), 1.0], dtype=object)] + [
                   make for make, _ in PYTHON_LEVEL_FALLBACKS]

odd_objects = st.sampled_from(ODD_OBJECTS).map(lambda make: make())

numbers = st.one_of(
    st.integers(), st.integers(-2 ** 31 - 2, 2 ** 31 + 1),
    st.floats(allow_nan=True, allow_infinity=True), st.booleans(),
    st.complex_numbers(), st.sampled_from(
        [np.float32(1.5), np.int64(3), np.uint8(200), np.complex128(1 + 2j),
         np.float64("nan"), np.longdouble(2.5), np.bool_(True),
         np.int32(-1), np.datetime64("2020-01-01")]))
texts = st.one_of(st.text(max_size=6), st.binary(max_size=6),
                  st.sampled_from(["2.5", "7", "-1", "nan", "1e400", " 3 ",
                                   b"2.5", "7.5", u"\u0663"]))

dtypes = st.one_of(
    hnp.scalar_dtypes(), hnp.byte_string_dtypes(max_len=3),
    hnp.unicode_string_dtypes(max_len=3),
    st.sampled_from([np.dtype(np.longdouble), np.dtype(object),
                     np.dtype([("a", np.int32), ("b", np.float64)])]))


@st.composite
def free_arrays(draw):
    """Any dtype and shape up to three axes, in any layout."""
    array = draw(hnp.arrays(dtypes, hnp.array_shapes(
        min_dims=0, max_dims=3, min_side=0, max_side=4)))
    return draw(relaid(array))


@st.composite
def relaid(draw, array):
    """The same values in another layout: C or Fortran order, strided,
    transposed, read-only, byte-swapped or misaligned."""
    how = draw(st.sampled_from(["as is", "fortran", "c", "strided",
                                "transposed", "read-only", "swapped",
                                "misaligned", "list"]))
    if how == "fortran":
        return np.asfortranarray(array)
    if how == "c":
        return np.ascontiguousarray(array)
    if how == "strided" and array.ndim > 0:
        wide = np.repeat(array, 2, axis=0)
        return wide[::2]
    if how == "transposed":
        return np.asfortranarray(array.T).T
    if how == "read-only":
        array = array.copy(order=draw(st.sampled_from("CF")))
        array.setflags(write=False)
        return array
    if how == "swapped" and array.dtype.kind in "biufc":
        return array.astype(array.dtype.newbyteorder())
    if how == "misaligned" and array.dtype.kind in "biufc" \
            and array.dtype.itemsize > 1:
        raw = np.zeros(array.nbytes + 1, dtype=np.uint8)[1:]
        out = raw.view(array.dtype).reshape(array.shape)
        out[...] = array
        return out
    if how == "list" and array.dtype.kind in "biuf":
        return array.tolist()
    return array


def nested(children):
    return st.one_of(st.lists(children, max_size=3),
                     st.lists(children, max_size=3).map(tuple))


anything = st.recursive(
    st.one_of(numbers, texts, st.none(), odd_objects, free_arrays()),
    nested, max_leaves=6)


# ----------------------------------------------------------- valid systems

@st.composite
def systems(draw):
    """A valid call's arguments: a few atoms, tables of -1 or atom numbers."""
    # Empty systems now and then: calcenergyforces and vvintegrate refuse
    # most of their in-out arrays.
    natom = draw(st.sampled_from([0, 1, 2, 3, 4, 1, 2, 3, 4]))
    dim = draw(st.sampled_from([0, 1, 2, 3, 1, 2, 3]))
    width = draw(st.integers(0, 3))
    partners = st.integers(-1, natom - 1) if natom else st.just(-1)
    values = st.floats(-20, 20)

    def config():
        return np.asfortranarray(
            draw(hnp.arrays(np.float64, (natom, dim), elements=values)))

    return dict(
        pos=config(), vel=config(), accel=config(), forces=config(),
        l=draw(st.sampled_from([10.0, 3.0, 7.5])),
        rc=draw(st.sampled_from([2.5, 1.5])),
        dt=draw(st.sampled_from([0.001, 0.01])),
        bondpairs=draw(hnp.arrays(np.int32, natom, elements=partners)),
        ljpairs=np.asfortranarray(draw(hnp.arrays(
            np.int32, (natom, width), elements=partners))))


@st.composite
def argument_sets(draw, routine):
    """(positional args, keyword args) of one call."""
    system = draw(systems())
    names = SIGNATURES[routine]
    args = dict((name, system[name]) for name in names)

    for name in draw(st.lists(st.sampled_from(names), max_size=3,
                              unique=True)):
        kind = draw(st.sampled_from(["anything", "relaid", "alias"]))
        if kind == "relaid" and isinstance(args[name], np.ndarray):
            args[name] = draw(relaid(args[name]))
        elif kind == "alias":
            # Another argument's array, or a view of it.
            other = args[draw(st.sampled_from(
                [n for n in names if isinstance(args[n], np.ndarray)]))]
            if isinstance(other, np.ndarray) and other.ndim == 2 \
                    and draw(st.booleans()):
                other = other[:, :max(other.shape[1] - 1, 1)]
            args[name] = other
        else:
            args[name] = draw(anything)

    # The dimension arguments: mostly omitted, else None, the value the
    # arrays give, a small int or anything.
    shape_of = dict(dim=system["pos"].shape[1], natom=system["pos"].shape[0],
                    nbond=system["bondpairs"].shape[0],
                    nlj=system["ljpairs"].shape[0],
                    ljpwidth=system["ljpairs"].shape[1])
    for name in DIMENSIONS:
        choice = draw(st.sampled_from(["omit"] * 8 + ["none", "matching",
                                                      "small", "anything"]))
        if choice == "none":
            args[name] = None
        elif choice == "matching":
            args[name] = shape_of[name]
        elif choice == "small":
            args[name] = draw(st.integers(-2, 5))
        elif choice == "anything":
            args[name] = draw(anything)

    # Now and then a parser error: a missing or an unknown argument.
    mistake = draw(st.sampled_from([None] * 8 + ["missing", "unknown",
                                                 "twice"]))
    if mistake == "missing":
        del args[draw(st.sampled_from(names))]
    elif mistake == "unknown":
        args["natoms"] = 1

    npositional = draw(st.integers(0, len(names)))
    positional = []
    for name in names[:npositional]:
        if name not in args:
            break
        positional.append(args.pop(name))
    if mistake == "twice" and positional:
        args[names[0]] = positional[0]
    return positional, args


# ---------------------------------------------------------------- checking

def snapshot(obj, seen=None):
    """What must not change: an array's type, layout and bytes; the
    structure and item identities of lists and tuples; others by identity."""
    if seen is None:
        seen = set()
    if isinstance(obj, np.ndarray):
        if obj.dtype.hasobject:
            items = tuple(id(x) for x in obj.ravel(order="K"))
        else:
            items = obj.tobytes(order="A")
        return ("array", obj.dtype.str, obj.shape, obj.strides,
                obj.flags.writeable, items)
    if isinstance(obj, (list, tuple)) and id(obj) not in seen:
        seen.add(id(obj))
        return (type(obj), tuple(snapshot(x, seen) for x in obj))
    return ("object", id(obj))


def result_arrays(routine, result):
    if routine == "calcenergy":
        return ()
    if routine == "calcenergyforces":
        return (result[1],)
    return tuple(result[:3])


def check_result(routine, result, passed):
    if routine == "calcenergy":
        assert type(result) is float
        return
    assert type(result) is tuple
    if routine == "calcenergyforces":
        assert len(result) == 2 and type(result[0]) is float
    else:
        assert len(result) == 5
        assert type(result[3]) is float and type(result[4]) is float
    arrays = result_arrays(routine, result)
    for array in arrays:
        assert type(array) is np.ndarray and array.dtype == np.float64
        assert array.flags.f_contiguous and array.flags.writeable
    # The kernel wrote natom * dim values into each in-out array: each must
    # hold that many.  (An empty system's in-out arrays keep the shape of
    # the one-element input the runtime accepted for them.)
    configuration = result[0] if routine == "vvintegrate" else passed["pos"]
    if isinstance(configuration, np.ndarray) and configuration.ndim == 2 \
            and configuration.size > 0:
        for array in arrays:
            assert array.size == configuration.size, \
                "%s returned a %r array for a %r configuration" % (
                    routine, array.shape, configuration.shape)


# The item access of the sequence fallback may raise what the argument's own
# __getitem__ raises: a mapping-like object (ChainMap) gives KeyError.
ORDINARY = (TypeError, ValueError, OverflowError, LookupError, RecursionError,
            Boom)


def check_call(routine, positional, keywords):
    names = SIGNATURES[routine]
    passed = dict(zip(names, positional))
    passed.update(keywords)
    before = dict((name, snapshot(value)) for name, value in passed.items())

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            result = getattr(Tessaradyn, routine)(*positional, **keywords)
        except Exception as exc:
            assert isinstance(exc, ORDINARY) or is_module_error(exc), \
                "unexpected %s: %s" % (type(exc).__name__, exc)
            result = None

    handed_back = ()
    if result is not None:
        check_result(routine, result, passed)
        handed_back = result_arrays(routine, result)
    for name, value in passed.items():
        if not may_change(routine, name, value, handed_back):
            assert snapshot(value) == before[name], \
                "%s changed %s" % (routine, name)


# Positions whose caller's object the wrapper reads as a float64 array.
FLOAT_ARRAYS = ("pos", "vel", "accel", "forces")


def may_change(routine, name, value, handed_back):
    """Only an in-out array handed back as the result, and objects that
    are that same storage where the wrapper must have read them before the
    kernel ran: as a scalar, or converted to int32 (a copy).  An array
    read in place (pos) sharing storage with a written one must have been
    refused, so it never may change."""
    if name in IN_OUT[routine] and any(value is a for a in handed_back):
        return True
    if name in FLOAT_ARRAYS or not isinstance(value, np.ndarray):
        return False
    return any(np.shares_memory(value, a) for a in handed_back)


SETTINGS = settings(max_examples=EXAMPLES, deadline=None,
                    suppress_health_check=list(HealthCheck))


@pytest.mark.parametrize("routine", sorted(SIGNATURES))
def test_any_arguments_give_a_result_or_an_ordinary_exception(routine):
    @SETTINGS
    @given(argument_sets(routine))
    def check(call):
        check_call(routine, *call)
    check()


@pytest.mark.parametrize("make, converts_to", PYTHON_LEVEL_FALLBACKS)
@pytest.mark.parametrize("name", ["l", "natom"])
def test_fallback_objects_written_in_python_convert(make, converts_to, name):
    """Such an object converts to its item 0 or real part, or fails with
    the exception that its own code raised."""

    def calcenergy(value):
        args = dimer_args("calcenergy")
        args[name] = value
        try:
            return Tessaradyn.calcenergy(**args)
        except SystemError:
            raise
        except Exception as exc:
            return exc

    outcome = calcenergy(make())
    if converts_to is Boom:
        assert isinstance(outcome, Boom)
    elif name == "l":
        assert outcome == calcenergy(float(converts_to))
    else:
        assert is_module_error(outcome)
        assert str(outcome).endswith("natom=%d" % converts_to)


def test_the_checks_see_a_written_input():
    """The snapshot tells a written array from an untouched one, NaNs and
    signed zeros included, so a wrapper that let the kernel write a caller's
    array it must not touch would be caught."""
    array = np.asfortranarray([[np.nan, 0.0], [1.0, 2.0]])
    before = snapshot(array)
    assert snapshot(array.copy(order="F")) == before
    array[0, 1] = -0.0
    assert snapshot(array) != before
    assert snapshot([1.0, [2.0]]) != snapshot([1.0, [2.0, 3.0]])
