"""Shared helpers for the extension-module tests.

The tests import the installed module and run unchanged on Python 2.7
(pytest 4.6) and Python 3.
"""
import numpy as np
import pytest

import Tessaradyn


def farray(values, dtype=np.float64):
    """A column-major array, the form the kernel works on directly."""
    return np.asfortranarray(np.array(values, dtype=dtype))


def no_pairs(natom, width=1):
    """An ljpairs table whose rows all end at once."""
    return farray(-np.ones((natom, width)), np.int32)


def is_module_error(exc):
    """Tessaradyn.error is not a module attribute: know it by its names."""
    cls = type(exc)
    return cls.__name__ == "error" and cls.__module__ == "Tessaradyn"


def module_error(message):
    """Checks an excinfo for Tessaradyn.error with exactly this message."""
    def check(excinfo):
        assert is_module_error(excinfo.value), repr(excinfo.value)
        assert str(excinfo.value) == message
    return check


def exception_type_of(action):
    """The exception type that action raises on the running interpreter."""
    try:
        action()
    except Exception as exc:
        return type(exc)
    raise AssertionError("action raised nothing")


@pytest.fixture
def dimer():
    """Two bonded atoms on one axis in a box of edge 10, no LJ pairs."""
    return dict(pos=farray([[0.0], [1.5]]), l=10.0, rc=2.5,
                bondpairs=np.array([1, -1], dtype=np.int32),
                ljpairs=no_pairs(2))


@pytest.fixture
def chain3d():
    """Five atoms in three dimensions: a chain plus a few LJ pairs."""
    pos = farray([[0.0, 0.0, 0.0], [1.0, 0.1, 0.0], [2.0, 0.0, 0.2],
                  [3.1, 0.1, 0.1], [4.0, 0.3, 0.0]])
    bondpairs = np.array([1, 2, 3, 4, -1], dtype=np.int32)
    ljpairs = farray([[2, 3, -1], [3, 4, -1], [4, -1, -1],
                      [-1, -1, -1], [-1, -1, -1]], np.int32)
    return dict(pos=pos, l=10.0, rc=2.5, bondpairs=bondpairs,
                ljpairs=ljpairs)


@pytest.fixture
def module():
    return Tessaradyn
