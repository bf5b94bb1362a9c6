"""Import of the module against a NumPy whose array API does not fit.

Each case puts a stand-in for NumPy's core module first on the path of a
fresh interpreter.  The stand-in publishes `_ARRAY_API` as a table of
function pointers (made with ctypes) that report chosen ABI and API
versions and byte order, so every refusal of the import can be reached.
"""
import sys

import pytest

from conftest import import_with_numpy_from

PY3 = sys.version_info[0] >= 3

FAKE_CORE = u'''
import ctypes
import sys

ABI, API, ENDIAN, KIND = %r, %r, %r, %r

_report = ctypes.CFUNCTYPE(ctypes.c_uint)
_slots = [_report(lambda: ABI), _report(lambda: ENDIAN), _report(lambda: API)]
_table = (ctypes.c_void_p * 212)()
for _index, _slot in zip((0, 210, 211), _slots):
    _table[_index] = ctypes.cast(_slot, ctypes.c_void_p).value

def _wrap(address):
    if sys.version_info[0] >= 3:
        make = ctypes.pythonapi.PyCapsule_New
        make.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        make.restype = ctypes.py_object
        return make(address, None, None)
    make = ctypes.pythonapi.PyCObject_FromVoidPtr
    make.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    make.restype = ctypes.py_object
    return make(address, None)

if KIND == "table":
    _ARRAY_API = _wrap(ctypes.addressof(_table))
elif KIND == "plain object":
    _ARRAY_API = 42
'''

# Numbers that pass: the ABI version that NumPy 1.16 reports (NumPy 2's
# headers accept it too), an API version that no build asks more of, and
# 1 for little-endian.
FIT_ABI, FIT_API, LITTLE = 0x1000009, 0xff, 1


def import_with_fake_numpy(tmp_path, abi=FIT_ABI, api=FIT_API,
                           endian=LITTLE, kind="table"):
    core = tmp_path / "numpy" / "core"
    core.mkdir(parents=True)
    (tmp_path / "numpy" / "__init__.py").write_text(u"")
    (core / "__init__.py").write_text(u"")
    (core / "_multiarray_umath.py").write_text(
        FAKE_CORE % (abi, api, endian, kind))
    return import_with_numpy_from(tmp_path)


# (fake NumPy, what the refusal prints on Python 2.7, on Python 3)
CASES = [
    (dict(api=0xc),
     "RuntimeError: module compiled against API version 0xd but this "
     "version of numpy is 0xc",
     "but the running NumPy has C-API version 0xc"),
    (dict(abi=0x1000008 if not PY3 else 0x3000000),
     "RuntimeError: module compiled against ABI version 0x1000009 but this "
     "version of numpy is 0x1000008",
     "RuntimeError: module compiled against ABI version 0x2000000 but this "
     "version of numpy is 0x3000000"),
    (dict(endian=0),
     "RuntimeError: FATAL: module compiled as unknown endian",
     "RuntimeError: FATAL: module compiled as unknown endian"),
    (dict(endian=2),
     "RuntimeError: FATAL: module compiled as little endian, but detected "
     "different endianness at runtime",
     "RuntimeError: FATAL: module compiled as little endian, but detected "
     "different endianness at runtime"),
    (dict(kind="missing"),
     "AttributeError: _ARRAY_API not found",
     "AttributeError:"),
    (dict(kind="plain object"),
     "RuntimeError: _ARRAY_API is not PyCObject object",
     "RuntimeError: _ARRAY_API is not PyCapsule object"),
]


@pytest.mark.parametrize("fake, printed_27, printed_3", CASES)
def test_unfit_numpy_is_reported_then_import_fails(tmp_path, fake,
                                                   printed_27, printed_3):
    out, err = import_with_fake_numpy(tmp_path, **fake)
    assert out == "ImportError: numpy.core.multiarray failed to import"
    assert (printed_3 if PY3 else printed_27) in err


def test_fitting_stand_in_passes_the_version_checks(tmp_path):
    # The same stand-in with the right numbers gets past every check of
    # the import, which shows that the refusals above come from the
    # numbers alone.  (It has no array functions, so nothing else is
    # tried with it.)
    out, err = import_with_fake_numpy(tmp_path)
    assert out == "imported", err
