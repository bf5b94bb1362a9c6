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
"""

import json
import os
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
        "step": int(step),
        "penergy": float(penergy),
        "kenergy": float(kenergy),
        "l": float(l),
        "nchains": int(nchains),
        "length": int(length),
        "records": records or {},
    }
    # The floats in the header go through JSON as repr(), which reads back
    # to the same double; the arrays are stored with their bytes and order.
    arrays = dict(pos=pos, vel=vel, accel=accel, bondpairs=bondpairs)
    write_atomically(path, lambda file: np.savez(
        file, header=np.array(json.dumps(header, allow_nan=True)), **arrays))


class Checkpoint:
    """A checkpoint read back: attributes as `save` took them."""

    def __init__(self, header, arrays):
        self.parameters = RunParameters.from_dict(header["parameters"])
        self.step = header["step"]
        self.penergy = header["penergy"]
        self.kenergy = header["kenergy"]
        self.l = header["l"]
        self.nchains = header["nchains"]
        self.length = header["length"]
        self.records = header.get("records", {})
        for name in ARRAYS:
            setattr(self, name, arrays[name])


def load(path):
    path = os.fspath(path)
    try:
        with np.load(path, allow_pickle=False) as stored:
            names = set(stored.files)
            if "header" not in names or not set(ARRAYS) <= names:
                raise CheckpointError("%s is not a tessaradyn-melt checkpoint" % path)
            header = json.loads(str(stored["header"]))
            arrays = {name: stored[name] for name in ARRAYS}
    except CheckpointError:
        raise
    except FileNotFoundError:
        raise CheckpointError("no checkpoint at %s" % path)
    except IsADirectoryError:
        raise CheckpointError("%s is a folder, not a checkpoint file" % path)
    except OSError as error:
        raise CheckpointError("cannot read the checkpoint %s: %s"
                              % (path, error.strerror or error))
    except (ValueError, KeyError, zipfile.BadZipFile, EOFError):
        raise CheckpointError("%s is not a tessaradyn-melt checkpoint (or a damaged one)"
                              % path)
    if not isinstance(header, dict) or header.get("format") != FORMAT:
        raise CheckpointError("%s is not a tessaradyn-melt checkpoint of this version"
                              % path)
    if isinstance(header.get("parameters"), dict):
        # Checkpoints from before the engine were all made by the module's loop.
        header["parameters"].setdefault("engine", "module")
    try:
        checkpoint = Checkpoint(header, arrays)
    except KeyError as error:
        raise CheckpointError("the checkpoint %s lacks %s" % (path, error))
    natom = checkpoint.nchains * checkpoint.length
    shape = (natom, checkpoint.parameters.dim)
    for name in ("pos", "vel", "accel"):
        array = getattr(checkpoint, name)
        if array.shape != shape or array.dtype != np.float64:
            raise CheckpointError("the checkpoint %s holds a damaged %s array" % (path, name))
        setattr(checkpoint, name, np.asfortranarray(array))
    if checkpoint.bondpairs.shape != (natom,) or checkpoint.bondpairs.dtype != np.int32:
        raise CheckpointError("the checkpoint %s holds a damaged bond table" % path)
    return checkpoint
