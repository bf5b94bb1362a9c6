"""Conversion of float and dimension arguments from Python objects."""
import numpy as np
import pytest

import Tessaradyn
from conftest import (dimer_args, exception_type_of, farray, is_module_error,
                      no_pairs)

FLOAT_ERROR = exception_type_of(lambda: float(None))
PARSE_ERROR = exception_type_of(lambda: float("abc"))
INDEX_ERROR = exception_type_of(lambda: [][0])
INT_PARSE_ERROR = exception_type_of(lambda: int("7.5"))


def drift(dt):
    """One free atom with unit velocity: the step moves it by exactly dt,
    so the new position shows the converted value."""
    pos, vel, accel, kenergy, penergy = Tessaradyn.vvintegrate(
        farray([[0.0]]), farray([[1.0]]), farray([[0.0]]), 10.0, 2.5, dt,
        np.array([-1], dtype=np.int32), no_pairs(1))
    return pos[0, 0]


class Weird(object):
    """Converts through its own __float__ and __int__."""
    def __float__(self):
        return 0.25

    def __int__(self):
        return 9


@pytest.mark.parametrize("value, expected", [
    (0.5, 0.5),
    (3, 3.0),
    (True, 1.0),
    ("2.5", 2.5),
    (u"2.5", 2.5),
    (b"2.5", 2.5),
    (1 + 2j, 1.0),
    ([0.01], 0.01),
    ((0.01,), 0.01),
    ([[0.01]], 0.01),
    ([1 + 2j], 1.0),
    (np.float32(0.5), 0.5),
    (Weird(), 0.25),
])
def test_float_argument_accepted(value, expected):
    assert drift(value) == expected


DT_MESSAGE = "Tessaradyn.vvintegrate() 6th argument (dt) can't be converted to double"


def self_containing_list():
    items = []
    items.append(items)
    return items


@pytest.mark.parametrize("value, error", [
    (None, FLOAT_ERROR),
    ("abc", PARSE_ERROR),
    ("a", PARSE_ERROR),  # a string is never taken as a sequence
    ([], INDEX_ERROR),
    ([None], FLOAT_ERROR),
    ({}, FLOAT_ERROR),
    (object(), FLOAT_ERROR),
])
def test_float_argument_refused(value, error):
    with pytest.raises(Exception) as excinfo:
        drift(value)
    assert type(excinfo.value) is error
    assert str(excinfo.value) == DT_MESSAGE


def test_self_containing_sequence_is_refused_not_recursed_forever():
    with pytest.raises(RuntimeError) as excinfo:
        drift(self_containing_list())
    assert str(excinfo.value) == DT_MESSAGE


def converted_natom(value):
    """natom is compared with the 5 rows of pos; the failed test's message
    shows the converted value."""
    with pytest.raises(Exception) as excinfo:
        Tessaradyn.calcenergy(farray(np.zeros((5, 1))), 10.0, 2.5,
                              np.full(5, -1, dtype=np.int32), no_pairs(5),
                              natom=value)
    assert is_module_error(excinfo.value), repr(excinfo.value)
    prefix = ("(shape(pos,0)==natom) failed for 2nd keyword natom: "
              "calcenergy:natom=")
    message = str(excinfo.value)
    assert message.startswith(prefix)
    return int(message[len(prefix):])


@pytest.mark.parametrize("value, expected", [
    (7, 7),
    (True, 1),
    (2.9, 2),
    (-2.9, -2),
    ("7", 7),
    (u"7", 7),
    (3 + 4j, 3),
    ([3], 3),
    ([[4]], 4),
    ((6,), 6),
    (np.int64(8), 8),
    (Weird(), 9),
    (2 ** 31 - 1, 2 ** 31 - 1),
    (-2 ** 31, -2 ** 31),
])
def test_dimension_argument_accepted(value, expected):
    assert converted_natom(value) == expected


NATOM_MESSAGE = "Tessaradyn.calcenergy() 2nd keyword (natom) can't be converted to int"


@pytest.mark.parametrize("value, error", [
    ("7.5", INT_PARSE_ERROR),
    ("abc", INT_PARSE_ERROR),
    ([], INDEX_ERROR),
    (object(), exception_type_of(lambda: int(object()))),
    (float("nan"), exception_type_of(lambda: int(float("nan")))),
    (float("inf"), OverflowError),
    # out of the 32-bit range: refused, never truncated
    (2 ** 31, OverflowError),
    (-2 ** 31 - 1, OverflowError),
    (2 ** 32 + 5, OverflowError),
    (2 ** 70, OverflowError),
    ([2 ** 40], OverflowError),
    (np.int64(2 ** 33), OverflowError),
])
def test_dimension_argument_refused(value, error):
    with pytest.raises(Exception) as excinfo:
        Tessaradyn.calcenergy(farray([[0.0]]), 10.0, 2.5,
                              np.array([-1], dtype=np.int32), no_pairs(1),
                              natom=value)
    assert type(excinfo.value) is error
    assert str(excinfo.value) == NATOM_MESSAGE


ARGUMENT_ORDINALS = {
    "calcenergy": [("l", "2nd"), ("rc", "3rd")],
    "calcenergyforces": [("l", "2nd"), ("rc", "3rd")],
    "vvintegrate": [("l", "4th"), ("rc", "5th"), ("dt", "6th")],
}
KEYWORD_ORDINALS = [("dim", "1st"), ("natom", "2nd"), ("nbond", "3rd"),
                    ("nlj", "4th"), ("ljpwidth", "5th")]


def call_with(routine, **changes):
    args = dimer_args(routine)
    args.update(changes)
    return getattr(Tessaradyn, routine)(**args)


@pytest.mark.parametrize("routine, name, ordinal", [
    (routine, name, ordinal)
    for routine in sorted(ARGUMENT_ORDINALS)
    for name, ordinal in ARGUMENT_ORDINALS[routine]])
def test_float_argument_messages(routine, name, ordinal):
    with pytest.raises(FLOAT_ERROR) as excinfo:
        call_with(routine, **{name: None})
    assert str(excinfo.value) == (
        "Tessaradyn.%s() %s argument (%s) can't be converted to double"
        % (routine, ordinal, name))


@pytest.mark.parametrize("routine, name, ordinal", [
    (routine, name, ordinal)
    for routine in sorted(ARGUMENT_ORDINALS)
    for name, ordinal in KEYWORD_ORDINALS])
def test_dimension_argument_messages(routine, name, ordinal):
    with pytest.raises(INT_PARSE_ERROR) as excinfo:
        call_with(routine, **{name: "abc"})
    assert str(excinfo.value) == (
        "Tessaradyn.%s() %s keyword (%s) can't be converted to int"
        % (routine, ordinal, name))
