"""Restart state in and out: one .npz file written atomically.

A checkpoint holds what the next step needs, byte for byte: the unwrapped
float64 positions as the kernel uses them, the velocities, the
accelerations (forces at those positions) and both energies, the bond
table, the box, the step number and every run parameter, the engine that
made the run among them (a run continues with its own engine).  The Verlet list
is not stored: the kernel skips listed pairs beyond rc, so a list rebuilt
at the restart gives the same bits.  The Langevin thermostat's random
numbers depend on (seed, step) alone, so the step is its whole state.
`records` carries the run's running statistics, so that the summary of a
continued run is the summary of one that ran straight through.
`identity` names the run (RunParameters.identity()), so that a checkpoint
is continued only into its own run's files.

`load` checks every field before a run may use it (the parameters, the
step, the energies, the box edge against the density, chains and length
against the arrays, the arrays' types, shapes and finiteness, the bond
table, the records) and names the first one that is wrong.
"""

import json
import math
import os
import stat
import zipfile

import numpy as np

from .durable import write_atomically
from .params import ParameterError, RunParameters

FORMAT = "tessaradyn-melt checkpoint 1"
ARRAYS = ("pos", "vel", "accel", "bondpairs")


class CheckpointError(ParameterError):
    """A file that is not a usable checkpoint."""


def save(path, *, parameters, step, pos, vel, accel, penergy, kenergy,
         bondpairs, l, nchains, length, records=None):
    header = {
        "format": FORMAT,
        "parameters": parameters.to_dict(),
        "identity": parameters.identity(),
        "step": int(step),
        "penergy": float(penergy),
        "kenergy": float(kenergy),
        "l": float(l),
        # None for a melt of any topology (a start from a configuration file).
        "nchains": None if nchains is None else int(nchains),
        "length": None if length is None else int(length),
        "records": records or {},
    }
    # The floats in the header go through JSON as repr(), which reads back
    # to the same double; the arrays are stored with their bytes and order.
    arrays = dict(pos=pos, vel=vel, accel=accel, bondpairs=bondpairs)
    write_atomically(path, lambda file: np.savez(
        file, header=np.array(json.dumps(header, allow_nan=True)), **arrays))


class Checkpoint:
    """A checkpoint read back and checked: attributes as `save` took them,
    and `identity`, the run's (RunParameters.identity())."""

    def __init__(self, header, arrays):
        self.parameters = header["parameters"]
        self.identity = header["identity"]
        self.step = header["step"]
        self.penergy = header["penergy"]
        self.kenergy = header["kenergy"]
        self.l = header["l"]
        self.nchains = header["nchains"]
        self.length = header["length"]
        self.records = header["records"]
        for name in ARRAYS:
            setattr(self, name, arrays[name])


def load(path):
    """The checkpoint at path, every field checked: CheckpointError (one
    line naming the field) for anything a run could not continue from."""
    path = os.fspath(path)
    try:
        # O_NONBLOCK: a FIFO given for a checkpoint must not hang the open.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except FileNotFoundError:
        raise CheckpointError("no checkpoint at %s" % path)
    except OSError as error:
        raise CheckpointError("cannot read the checkpoint %s: %s"
                              % (path, error.strerror or error))
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise CheckpointError("%s is a folder, not a checkpoint file" % path)
        if not stat.S_ISREG(mode):
            raise CheckpointError("%s is not a regular file, not a checkpoint" % path)
        os.set_blocking(fd, True)
        file = os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise
    try:
        with file, np.load(file, allow_pickle=False) as stored:
            names = set(stored.files)
            if "header" not in names or not set(ARRAYS) <= names:
                raise CheckpointError("%s is not a tessaradyn-melt checkpoint" % path)
            header = json.loads(str(stored["header"][()]))
            arrays = {name: stored[name] for name in ARRAYS}
    except CheckpointError:
        raise
    except OSError as error:
        raise CheckpointError("cannot read the checkpoint %s: %s"
                              % (path, error.strerror or error))
    except (ValueError, KeyError, TypeError, zipfile.BadZipFile, EOFError):
        raise CheckpointError("%s is not a tessaradyn-melt checkpoint (or a damaged one)"
                              % path)
    if not isinstance(header, dict) or header.get("format") != FORMAT:
        raise CheckpointError("%s is not a tessaradyn-melt checkpoint of this version"
                              % path)
    try:
        checked = _checked_header(header)
        return Checkpoint(checked, _checked_arrays(checked, arrays))
    except ParameterError as error:
        raise CheckpointError("the checkpoint %s: %s" % (path, error))


def _checked_header(header):
    """The header's fields, each checked; ParameterError naming the first
    field that is missing or wrong."""
    for name in ("parameters", "step", "penergy", "kenergy", "l", "nchains", "length"):
        if name not in header:
            raise ParameterError("it lacks %s" % name)
    try:
        # Checkpoints from before the engine were all made by the module's loop.
        parameters = RunParameters.from_stored(header["parameters"])
    except (ParameterError, TypeError) as error:
        raise ParameterError("parameters: %s" % error)
    checked = dict(header, parameters=parameters)
    identity = header.get("identity", parameters.identity())
    if identity != parameters.identity():
        raise ParameterError("identity %s is not that of its parameters (%s)"
                             % (_shown(identity), parameters.identity()))
    checked["identity"] = identity
    step = _integer(header, "step")
    if step < 0:
        raise ParameterError("step must be zero or more, got %d" % step)
    for name in ("penergy", "kenergy"):
        _finite(header, name)
    if header["kenergy"] < 0:
        raise ParameterError("kenergy must be zero or more, got %r" % header["kenergy"])
    l = _finite(header, "l")
    if parameters.natom is None or parameters.ensemble == "npt":
        # A start from a configuration file: the box is the file's; at
        # constant pressure, the barostat's.
        if not l > 0:
            raise ParameterError("box edge l must be positive, got %r" % l)
    elif not math.isclose(l, parameters.box_edge, rel_tol=1e-9):
        raise ParameterError("box edge l %r is not that of density %g (%.6g)"
                             % (l, parameters.density, parameters.box_edge))
    for name in ("nchains", "length"):
        wanted = getattr(parameters, name)
        if wanted is None and header[name] is None:
            continue
        if _integer(header, name) != wanted:
            raise ParameterError("%s %d is not the parameters' %s"
                                 % (name, header[name], wanted))
    checked["records"] = _checked_records(header.get("records", {}))
    return checked


def _checked_arrays(header, arrays):
    parameters = header["parameters"]
    natom = parameters.natom
    if natom is None:
        natom = arrays["pos"].shape[0] if arrays["pos"].ndim == 2 else -1
    shape = (natom, parameters.dim)
    checked = {}
    for name in ("pos", "vel", "accel"):
        array = arrays[name]
        if array.shape != shape or array.dtype != np.float64:
            raise ParameterError("%s holds %s %s, not float64 %s" % (
                name, array.dtype, array.shape, shape))
        if not np.all(np.isfinite(array)):
            raise ParameterError("%s holds values that are not finite" % name)
        checked[name] = np.asfortranarray(array)
    # The trajectory stores positions as images of the box in int32.
    if not np.all(np.abs(checked["pos"]) < (2 ** 31 - 2) * header["l"]):
        raise ParameterError("pos holds coordinates beyond 32-bit image counts of the box")
    bonds = arrays["bondpairs"]
    if bonds.shape != (natom,) or bonds.dtype != np.int32:
        raise ParameterError("the bond table bondpairs holds %s %s, not int32 (%d,)"
                             % (bonds.dtype, bonds.shape, natom))
    bad = np.nonzero((bonds < -1) | (bonds >= natom) | (bonds == np.arange(natom)))[0]
    if bad.size:
        raise ParameterError("the bond table bondpairs gives atom %d the partner %d, "
                             "not -1 or another of the %d atoms"
                             % (bad[0], bonds[bad[0]], natom))
    checked["bondpairs"] = bonds
    return checked


# The running statistics: BlockingAccumulator states and plain numbers.
RECORD_ACCUMULATORS = ("temperature", "temperature_deviation2", "potential", "pressure",
                       "volume", "volume_deviation2")
RECORD_NUMBERS = ("target_temperature", "production_start_energy", "volume_reference")
# The last step whose pressure (volume) was recorded (None before the first).
RECORD_STEPS = ("pressure_step", "volume_step")
# The double-bridging moves' counts (bridging.py).
BRIDGING_COUNTS = ("attempted", "accepted", "empty")


def _checked_records(records):
    if not isinstance(records, dict):
        raise ParameterError("records must be a mapping, got %s" % _shown(records))
    unknown = sorted(set(records) - set(RECORD_ACCUMULATORS + RECORD_NUMBERS + RECORD_STEPS
                                        + ("start", "bridging")))
    if unknown:
        raise ParameterError("records hold unknown entries: %s" % ", ".join(
            _shown(name) for name in unknown))
    for name in RECORD_NUMBERS:
        if records.get(name) is not None:
            _finite(records, name, "records " + name)
    for name in RECORD_STEPS:
        if records.get(name) is not None:
            if not (_is_integer(records[name]) and records[name] >= 0):
                raise ParameterError("records %s must be a step number, got %s"
                                     % (name, _shown(records[name])))
    for name in RECORD_ACCUMULATORS:
        state = records.get(name)
        if state is None:
            continue
        levels = state.get("levels") if isinstance(state, dict) else None
        if not isinstance(levels, list) or set(state) != {"levels"}:
            raise ParameterError("records %s is not a blocking accumulator" % name)
        for level in levels:
            if not (isinstance(level, list) and len(level) == 4
                    and _is_integer(level[0]) and level[0] >= 0
                    and all(_is_finite(value) for value in level[1:3])
                    and (level[3] is None or _is_finite(level[3]))):
                raise ParameterError("records %s holds a damaged level %s"
                                     % (name, _shown(level)))
    bridging = records.get("bridging")
    if bridging is not None and not (
            isinstance(bridging, dict) and set(bridging) == set(BRIDGING_COUNTS)
            and all(_is_integer(bridging[name]) and bridging[name] >= 0
                    for name in BRIDGING_COUNTS)):
        raise ParameterError("records bridging is not the moves' counts (%s)"
                             % ", ".join(BRIDGING_COUNTS))
    start = records.get("start")
    if start is not None:
        # Melts without linear chains (rings, stars) have no Ree.
        if not (isinstance(start, dict) and _is_finite(start.get("rg2"))
                and (start.get("ree2") is None or _is_finite(start["ree2"]))
                and (start.get("r2n") is None or isinstance(start["r2n"], dict))):
            raise ParameterError("records start is not the chains' observables")
    return records


def _is_integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _is_finite(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) \
        and math.isfinite(value)


def _integer(values, name):
    value = values[name]
    if not _is_integer(value):
        raise ParameterError("%s must be an integer, got %s" % (name, _shown(value)))
    return value


def _finite(values, name, shown=None):
    value = values[name]
    if not _is_finite(value):
        raise ParameterError("%s must be a finite number, got %s"
                             % (shown or name, _shown(value)))
    return float(value)


def _shown(value):
    """A short one-line repr of a value from the file."""
    text = ascii(value)
    return text if len(text) <= 60 else text[:57] + "..."
