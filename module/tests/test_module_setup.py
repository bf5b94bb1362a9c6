"""Module attributes, docstrings, the error type, import failure and the
exported symbols of the shared library."""
import subprocess
import sys

import pytest

import Tessaradyn
from conftest import dimer_args, import_with_numpy_from, is_module_error

# The docstrings' one source here: each routine's results and required
# arguments, and what each argument is.  Every docstring is built from them
# in the documented layout.
SIGNATURES = [
    ("calcenergy", "penergy", "pos,l,rc,bondpairs,ljpairs"),
    ("calcenergyforces", "penergy,forces",
     "pos,l,rc,forces,bondpairs,ljpairs"),
    ("vvintegrate", "pos,vel,accel,kenergy,penergy",
     "pos,vel,accel,l,rc,dt,bondpairs,ljpairs"),
]
CONFIGURATION = "rank-2 array('d') with bounds (natom,dim)"
WHAT = dict(pos=CONFIGURATION, vel=CONFIGURATION, accel=CONFIGURATION,
            forces=CONFIGURATION, l="float", rc="float", dt="float",
            penergy="float", kenergy="float",
            bondpairs="rank-1 array('i') with bounds (nbond)",
            ljpairs="rank-2 array('i') with bounds (nlj,ljpwidth)")
KEYWORDS = [("dim", "shape(pos,1)"), ("natom", "shape(pos,0)"),
            ("nbond", "len(bondpairs)"), ("nlj", "shape(ljpairs,0)"),
            ("ljpwidth", "shape(ljpairs,1)")]


def routine_doc(name, results, required):
    lines = ["%s = %s(%s,[%s])" % (results, name, required,
                                    ",".join(k for k, _ in KEYWORDS)),
             "", "Wrapper for ``%s``." % name, "",
             "Parameters", "-" * 10]
    lines += ["%s : input %s" % (a, WHAT[a]) for a in required.split(",")]
    lines += ["", "Other Parameters", "-" * 16]
    for keyword, default in KEYWORDS:
        lines += ["%s : input int, optional" % keyword,
                  "    Default: " + default]
    lines += ["", "Returns", "-" * 7]
    lines += ["%s : %s" % (r, WHAT[r]) for r in results.split(",")]
    return "\n".join(lines)


def module_doc():
    defaults = ",".join("%s=%s" % k for k in KEYWORDS)
    return ("This module 'Tessaradyn' is auto-generated with f2py "
            "(version:2).\nFunctions:\n"
            + "".join("  %s = %s(%s,%s)\n" % (results, name, required,
                                              defaults)
                      for name, results, required in SIGNATURES)
            + ".")


@pytest.mark.parametrize("name, results, required", SIGNATURES)
def test_routine_docstring_is_the_record_text_plus_newline(name, results,
                                                           required):
    assert getattr(Tessaradyn, name).__doc__ \
        == routine_doc(name, results, required) + "\n"


@pytest.mark.parametrize("name, results, required", SIGNATURES)
def test_docstring_signature_is_the_call_signature(name, results, required):
    """Positional arguments in the docstring's order, keywords by their
    names: the same call, and one result per name."""
    expected = getattr(Tessaradyn, name)(**dimer_args(name))
    args = dimer_args(name)
    positional = [args[a] for a in required.split(",")]
    keywords = dict((k, None) for k, _ in KEYWORDS)
    got = getattr(Tessaradyn, name)(*positional, **keywords)
    assert repr(got) == repr(expected)
    count = len(results.split(","))
    assert (len(got) if isinstance(got, tuple) else 1) == count


def test_module_attributes():
    assert Tessaradyn.__doc__ == module_doc()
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
