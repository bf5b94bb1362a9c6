"""Shared helpers for the extension-module tests.

The tests import the installed module and run unchanged on Python 2.7
(pytest 4.6) and Python 3.
"""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest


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


def dimer_args(routine, positions=(0.0, 1.5)):
    """Keyword arguments for two bonded atoms on one axis, l = 10."""
    args = dict(pos=farray([[p] for p in positions]), l=10.0, rc=2.5,
                bondpairs=np.array([1, -1], dtype=np.int32),
                ljpairs=no_pairs(2))
    if routine == "calcenergyforces":
        args["forces"] = farray(np.zeros((2, 1)))
    elif routine == "vvintegrate":
        args.update(vel=farray(np.zeros((2, 1))),
                    accel=farray(np.zeros((2, 1))), dt=0.01)
    return args


@pytest.fixture
def dimer():
    """calcenergy's arguments for the bonded pair at 0 and 1.5."""
    return dimer_args("calcenergy")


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


IMPORT_SCRIPT = textwrap.dedent("""
    import sys
    sys.path.insert(0, %r)
    try:
        import Tessaradyn
    except ImportError as exc:
        sys.stdout.write('ImportError: %%s' %% exc)
    else:
        sys.stdout.write('imported')
    """)


def import_with_numpy_from(folder):
    """Imports the installed module in a fresh interpreter that finds a
    stand-in `numpy` package in folder first.  Returns what it printed:
    'imported' or the ImportError's text, and its standard error."""
    import Tessaradyn
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.abspath(Tessaradyn.__file__))
    proc = subprocess.Popen([sys.executable, "-c", IMPORT_SCRIPT % str(folder)],
                            env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    out, err = proc.communicate()
    assert proc.returncode == 0, err.decode()
    return out.decode(), err.decode()
