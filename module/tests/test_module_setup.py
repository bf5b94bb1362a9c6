"""Module attributes, docstrings, the error type, import failure and the
exported symbols of the shared library."""
import subprocess
import sys

import pytest

import Tessaradyn
from conftest import import_with_numpy_from, is_module_error

OTHER_PARAMETERS = (
    "Other Parameters\n"
    "----------------\n"
    "dim : input int, optional\n"
    "    Default: shape(pos,1)\n"
    "natom : input int, optional\n"
    "    Default: shape(pos,0)\n"
    "nbond : input int, optional\n"
    "    Default: len(bondpairs)\n"
    "nlj : input int, optional\n"
    "    Default: shape(ljpairs,0)\n"
    "ljpwidth : input int, optional\n"
    "    Default: shape(ljpairs,1)\n")

ROUTINE_DOCS = {
    "calcenergy": (
        "penergy = calcenergy(pos,l,rc,bondpairs,ljpairs,"
        "[dim,natom,nbond,nlj,ljpwidth])\n\n"
        "Wrapper for ``calcenergy``.\n\n"
        "Parameters\n----------\n"
        "pos : input rank-2 array('d') with bounds (natom,dim)\n"
        "l : input float\n"
        "rc : input float\n"
        "bondpairs : input rank-1 array('i') with bounds (nbond)\n"
        "ljpairs : input rank-2 array('i') with bounds (nlj,ljpwidth)\n\n"
        + OTHER_PARAMETERS +
        "\nReturns\n-------\n"
        "penergy : float", 682),
    "calcenergyforces": (
        "penergy,forces = calcenergyforces(pos,l,rc,forces,bondpairs,"
        "ljpairs,[dim,natom,nbond,nlj,ljpwidth])\n\n"
        "Wrapper for ``calcenergyforces``.\n\n"
        "Parameters\n----------\n"
        "pos : input rank-2 array('d') with bounds (natom,dim)\n"
        "l : input float\n"
        "rc : input float\n"
        "forces : input rank-2 array('d') with bounds (natom,dim)\n"
        "bondpairs : input rank-1 array('i') with bounds (nbond)\n"
        "ljpairs : input rank-2 array('i') with bounds (nlj,ljpwidth)\n\n"
        + OTHER_PARAMETERS +
        "\nReturns\n-------\n"
        "penergy : float\n"
        "forces : rank-2 array('d') with bounds (natom,dim)", 816),
    "vvintegrate": (
        "pos,vel,accel,kenergy,penergy = vvintegrate(pos,vel,accel,l,rc,dt,"
        "bondpairs,ljpairs,[dim,natom,nbond,nlj,ljpwidth])\n\n"
        "Wrapper for ``vvintegrate``.\n\n"
        "Parameters\n----------\n"
        "pos : input rank-2 array('d') with bounds (natom,dim)\n"
        "vel : input rank-2 array('d') with bounds (natom,dim)\n"
        "accel : input rank-2 array('d') with bounds (natom,dim)\n"
        "l : input float\n"
        "rc : input float\n"
        "dt : input float\n"
        "bondpairs : input rank-1 array('i') with bounds (nbond)\n"
        "ljpairs : input rank-2 array('i') with bounds (nlj,ljpwidth)\n\n"
        + OTHER_PARAMETERS +
        "\nReturns\n-------\n"
        "pos : rank-2 array('d') with bounds (natom,dim)\n"
        "vel : rank-2 array('d') with bounds (natom,dim)\n"
        "accel : rank-2 array('d') with bounds (natom,dim)\n"
        "kenergy : float\n"
        "penergy : float", 1008),
}

DEFAULTS = ("dim=shape(pos,1),natom=shape(pos,0),nbond=len(bondpairs),"
            "nlj=shape(ljpairs,0),ljpwidth=shape(ljpairs,1)")

MODULE_DOC = (
    "This module 'Tessaradyn' is auto-generated with f2py (version:2).\n"
    "Functions:\n"
    "  penergy = calcenergy(pos,l,rc,bondpairs,ljpairs," + DEFAULTS + ")\n"
    "  penergy,forces = calcenergyforces(pos,l,rc,forces,bondpairs,ljpairs,"
    + DEFAULTS + ")\n"
    "  pos,vel,accel,kenergy,penergy = vvintegrate(pos,vel,accel,l,rc,dt,"
    "bondpairs,ljpairs," + DEFAULTS + ")\n"
    ".")


@pytest.mark.parametrize("name", sorted(ROUTINE_DOCS))
def test_routine_docstring_is_the_record_text_plus_newline(name):
    text, length = ROUTINE_DOCS[name]
    assert len(text) == length
    doc = getattr(Tessaradyn, name).__doc__
    assert doc == text + "\n"
    assert len(doc) == length + 1


def test_module_attributes():
    assert Tessaradyn.__doc__ == MODULE_DOC
    assert len(Tessaradyn.__doc__) == 599
    assert Tessaradyn.__version__ == "$Revision: $"
    assert Tessaradyn.__name__ == "Tessaradyn"
    public = sorted(n for n in vars(Tessaradyn) if not n.startswith("__"))
    assert public == ["calcenergy", "calcenergyforces", "vvintegrate"]


def test_error_type_is_reachable_only_through_raised_exceptions(dimer):
    assert not hasattr(Tessaradyn, "error")
    with pytest.raises(AttributeError):
        getattr(Tessaradyn, "error")
    with pytest.raises(Exception) as excinfo:
        Tessaradyn.calcenergy(natom=3, **dimer)
    error = type(excinfo.value)
    assert is_module_error(excinfo.value)
    assert error.__bases__ == (Exception,)
    assert not [n for n in vars(error) if not n.startswith("__")]


FAKE_NUMPY_CORE = u"raise ImportError('numpy is hidden from this interpreter')\n"


def test_import_fails_cleanly_without_numpy(tmp_path):
    """With a NumPy whose core cannot be imported, the module prints that
    failure and raises the documented ImportError."""
    core = tmp_path / "numpy" / "core"
    core.mkdir(parents=True)
    (tmp_path / "numpy" / "__init__.py").write_text(u"")
    (core / "__init__.py").write_text(FAKE_NUMPY_CORE)
    out, err = import_with_numpy_from(tmp_path)
    assert out == "ImportError: numpy.core.multiarray failed to import"
    assert "Traceback" in err
    assert "ImportError: numpy is hidden from this interpreter" in err


def _dynamic_symbols(path):
    try:
        out = subprocess.check_output(["nm", "-D", "--defined-only", path])
    except OSError:
        pytest.skip("nm is not installed")
    return [line.split()[-1] for line in out.decode().splitlines()
            if line.strip()]


def test_library_exports_only_the_initialiser():
    expected = ("PyInit_Tessaradyn" if sys.version_info[0] >= 3
                else "initTessaradyn")
    assert _dynamic_symbols(Tessaradyn.__file__) == [expected]
