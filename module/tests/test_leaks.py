"""Nothing leaks: reference counts and memory stay flat over many calls.

Each case is one representative call: a success with arrays used in place,
a success through copies, and one failure of every kind, taken as late in
the routine's conversion order as it goes, so that the most converted
arrays are held when it fails.  For each case, over many calls:
  - the reference counts of every argument object, of the shared objects a
    wrapper touches (None, the dtypes, the error type) and of the routine
    object end where they started;
  - a result holds exactly one reference to each of its items, and the
    caller's own arrays in it one more than before;
  - the memory the interpreter's allocators hold (tracemalloc, Python 3)
    and the resident set size do not grow.

The suite runs TESSARADYN_LEAK_CALLS calls per case (default 1000).  Run as
a script for the long check and a table of the figures:

    python module/tests/test_leaks.py [--calls 100000] [--tracemalloc]

(tracemalloc makes the calls about three times slower; the resident set
size alone shows a leak of a few bytes per call over 100,000 calls.)
"""
from __future__ import print_function

import gc
import itertools
import os
import sys

import numpy as np
import pytest

import Tessaradyn
from conftest import dimer_args, is_module_error

try:
    import tracemalloc
except ImportError:  # Python 2.7
    tracemalloc = None

CALLS = int(os.environ.get("TESSARADYN_LEAK_CALLS", "1000"))
WARMUP = 500

# Allowed growth over a whole run; a leak of even one small object per call
# (a float is 24 bytes, an array header about 100) exceeds them after a few
# thousand calls.
TRACED_SLACK = 8 * 1024   # bytes the Python allocators may hold extra
RSS_SLACK = 1024 * 1024   # resident set size: page and arena granularity


def rss_bytes():
    with open("/proc/self/statm") as statm:
        resident_pages = int(statm.read().split()[1])
    return resident_pages * os.sysconf("SC_PAGE_SIZE")


def module_error_type():
    try:
        Tessaradyn.calcenergy(natom=99, **dimer_args("calcenergy"))
    except Exception as exc:
        assert is_module_error(exc)
        return type(exc)
    raise AssertionError("no error raised")


class Case(object):
    def __init__(self, name, routine, args, raises=None, text=None,
                 drop=()):
        self.name, self.routine, self.raises, self.text = (
            name, routine, raises, text)
        self.args = args
        for key in drop:
            del self.args[key]

    def __repr__(self):
        return "%s-%s" % (self.routine, self.name)

    def call(self):
        return getattr(Tessaradyn, self.routine)(**self.args)


def c_order(array):
    return np.ascontiguousarray(array)


def two_atoms_in_two_dimensions(routine):
    """C-ordered (2, 2) arrays and list tables, so that every array is a
    copy, and scalars that only the conversions' fallbacks take (item 0,
    the real part) or that pass through float() and int()."""
    args = dimer_args(routine)
    for name, value in list(args.items()):
        if isinstance(value, np.ndarray) and value.dtype == np.float64:
            args[name] = np.ascontiguousarray(np.hstack([value, value + 0.25]))
    args.update(bondpairs=[1, -1], ljpairs=[[1], [-1]], l=[10.0],
                rc=complex(2.5, 1.0), natom=[2], nbond="2", dim=np.int64(2))
    return args


BASES = {"in-place": dimer_args, "copies": two_atoms_in_two_dimensions}

# (name, changes to the arguments, exception, a text of its message).
FAILURES = [
    ("parser", dict(ljpairs=None), TypeError, None),
    ("array-values", dict(ljpairs=[["x"]]), ValueError, None),
    ("float", dict(rc="x"), ValueError, "can't be converted to double"),
    ("float-fallback", dict(rc=[]), IndexError,
     "can't be converted to double"),
    ("int", dict(natom="x"), ValueError, "can't be converted to int"),
    ("int-range", dict(natom=2 ** 40), OverflowError,
     "can't be converted to int"),
    ("dimension", dict(natom=3), "error", "natom=3"),
    ("table", dict(ljpairs=[[7], [-1]]), "error", "ljpairs(0,0)=7"),
]
# Tables of a wider type refused (the caller's array, and one made from a
# list); what the base arguments are does not matter to them.
WIDE_FAILURES = [
    ("wide-table", dict(bondpairs=np.array([1, 2 ** 32], np.int64)), "error",
     "bondpairs(1)=4294967296 does not fit"),
    ("wide-list", dict(ljpairs=[[2 ** 32 + 1], [-1]]), "error",
     "ljpairs(0,0)=4294967297 does not fit"),
]
# The array each routine converts last, after every other argument.
LAST_ARRAY = {"calcenergyforces": "forces", "vvintegrate": "accel"}


def cases():
    out = []
    for routine in ("calcenergy", "calcenergyforces", "vvintegrate"):
        for base, make in sorted(BASES.items()):
            out.append(Case(base, routine, make(routine)))
            for name, changes, raises, text in FAILURES:
                args = make(routine)
                args.update(changes)
                drop = [k for k, v in changes.items() if v is None]
                out.append(Case("%s/%s" % (base, name), routine, args, raises,
                                text, drop))
            wide = WIDE_FAILURES if base == "in-place" else []
            for name, changes, raises, text in wide:
                args = make(routine)
                args.update(changes)
                out.append(Case("%s/%s" % (base, name), routine, args, raises,
                                text))
            if routine in LAST_ARRAY:
                args = make(routine)
                args[LAST_ARRAY[routine]] = np.zeros((3, 2), order="F")
                out.append(Case("%s/array-extent" % base, routine, args,
                                ValueError, "dimension"))
        if routine in LAST_ARRAY:
            # A written array sharing another's storage (only arrays used
            # in place can).
            args = dimer_args(routine)
            args[LAST_ARRAY[routine]] = args["pos"]
            out.append(Case("in-place/overlap", routine, args, "error",
                            "share memory"))
    return out


# Objects every wrapper touches, and small ints and strings, which the
# interpreter shares: other code in the process (the garbage collector,
# tracemalloc, caches) moves their counts by a few now and then.  A
# wrapper's leak or over-release would move a count by one per call.
SHARED_DRIFT = 64  # seen: up to 10 for None in 100,000 calls (3.11)


def watched(case):
    """(own, shared): the argument objects and the items of list arguments,
    whose reference counts must come back exactly, and the shared ones."""
    values = list(case.args.values())
    for value in case.args.values():
        if isinstance(value, list):
            values += value
    own, shared = [], []
    for value in values:
        interned = isinstance(value, (int, str, bytes, type(u"")))
        (shared if interned else own).append(value)
    shared += [None, True, False, np.dtype(np.float64), np.dtype(np.int32),
               getattr(Tessaradyn, case.routine), module_error_type()]
    return own, shared


def caller_counts(case):
    """id -> the caller's own references to each argument object."""
    counts = {}
    for name in case.args:
        counts[id(case.args[name])] = sys.getrefcount(case.args[name]) - 1
    return counts


def run_once(case):
    """One call: checks its outcome and the references its result holds."""
    if case.raises is None:
        before = caller_counts(case)
        result = case.call()
        assert sys.getrefcount(result) == 2
        if not isinstance(result, tuple):
            return
        for item in result:
            # The result's, this loop's and getrefcount's references, and
            # the caller's own to an array it passed.
            expected = before.get(id(item), 0) + 3
            assert sys.getrefcount(item) == expected, (case, item)
        return
    try:
        case.call()
    except Exception as exc:
        if case.raises == "error":
            assert is_module_error(exc), (case, exc)
        else:
            assert type(exc) is case.raises, (case, exc)
        if case.text is not None:
            assert case.text in str(exc), (case, exc)
    else:
        raise AssertionError("%r did not fail" % case)


def reference_counts(objects):
    return [sys.getrefcount(obj) for obj in objects]


def measure(case, calls, traced=True):
    """Runs the case `calls` times after a warm-up.  Returns the changes of
    the reference counts as (object, change, allowed) for every watched
    object, and the growth of traced memory (None without tracemalloc) and
    of the resident set size, in bytes."""
    own, shared = watched(case)
    objects = own + shared
    for _ in itertools.repeat(None, WARMUP):
        run_once(case)
    gc.collect()
    tracing = traced and tracemalloc is not None
    if tracing:
        tracemalloc.start()
        traced_before = tracemalloc.get_traced_memory()[0]
    rss_before = rss_bytes()
    refs = reference_counts(objects)
    for _ in itertools.repeat(None, calls):  # no list of ints on 2.7
        run_once(case)
    refs_after = reference_counts(objects)
    gc.collect()
    rss_growth = rss_bytes() - rss_before
    traced_growth = None
    if tracing:
        traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
        tracemalloc.stop()
    allowed = [0] * len(own) + [SHARED_DRIFT] * len(shared)
    changes = [(obj, after - before, drift) for obj, after, before, drift
               in zip(objects, refs_after, refs, allowed)]
    return changes, traced_growth, rss_growth


def leaked_references(changes):
    return [(repr(obj)[:60], change) for obj, change, allowed in changes
            if abs(change) > allowed]


CASES = cases()


@pytest.mark.parametrize("case", CASES, ids=repr)
def test_references_and_memory_stay_flat(case):
    changes, traced_growth, rss_growth = measure(case, CALLS)
    assert leaked_references(changes) == []
    if traced_growth is not None:
        assert traced_growth <= TRACED_SLACK
    assert rss_growth <= RSS_SLACK


def main(argv):
    calls = 100000
    if "--calls" in argv:
        calls = int(argv[argv.index("--calls") + 1])
    traced = "--tracemalloc" in argv
    print("%-36s %7s %9s %9s %10s %9s" % (
        "case", "calls", "refs", "shared", "traced-B", "rss-KiB"))
    failed = 0
    worst_rss = 0
    for case in CASES:
        changes, traced_growth, rss_growth = measure(case, calls, traced)
        own = [change for _, change, allowed in changes if allowed == 0]
        shared = [change for _, change, allowed in changes if allowed]
        bad = (leaked_references(changes) or rss_growth > RSS_SLACK or (
            traced_growth is not None and traced_growth > TRACED_SLACK))
        failed += bool(bad)
        worst_rss = max(worst_rss, rss_growth)
        print("%-36r %7d %9d %9d %10s %9.1f%s" % (
            case, calls, max(own, key=abs), max(shared, key=abs),
            "-" if traced_growth is None else traced_growth,
            rss_growth / 1024.0, "  LEAK" if bad else ""))
    print("leak check: %d cases x %d calls, largest RSS growth %.1f KiB, "
          "%d failing" % (len(CASES), calls, worst_rss / 1024.0, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
