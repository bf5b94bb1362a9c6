"""The stress log: the pressure tensor every `stress_every` steps, for the
Green-Kubo viscosity (viscosity.py).

A plain-text table like the thermo log, one row per sample: step, time,
volume and the components pxx pyy pzz pxy pxz pyz (2D: pxx pyy pxy),
each double written as the shortest text that reads back to its bits.
Rows are written only on the grid (steps that are multiples of `every`,
step 0 included): a run stopped off the grid and continued, or extended
by more steps, writes the rows a straight run writes.  Each row
is handed to the operating system when written and forced to disk at the
checkpoints; a continued run first cuts the file back to its checkpoint's
step, so the file is byte for byte that of a run never stopped.

The header's second line holds what the analysis needs beside the rows,
as key=value words: dimensions, target temperature, time step, heating
steps, the sampling interval, the ensemble and the run's identity.
"""


import numpy as np

from .pressure import COMPONENTS
from .text_log import TextLog, row_step

FIRST_LINE = ("# tessaradyn-melt stress log: the pressure tensor (epsilon/sigma^dim) "
              "every few steps; time in tau, volume in sigma^dim")
FACTS = ("dim", "temperature", "dt", "heating", "every", "ensemble", "identity")


def columns(dim):
    return ("step", "time", "volume") + tuple("p" + name for name in COMPONENTS[dim])


def _number(value):
    # The shortest text that reads back to the double's bits.
    return repr(float(value))


class StressLog(TextLog):
    """The writer of one run's stress log (see the module's text)."""

    def __init__(self, path, parameters, identity, *, keep_through_step=None):
        self.every = int(parameters.stress_every)
        self.dt = float(parameters.dt)
        facts = dict(dim=parameters.dim, temperature=_number(parameters.temperature),
                     dt=_number(parameters.dt), heating=parameters.heating,
                     every=self.every, ensemble=parameters.ensemble, identity=identity)
        header = [FIRST_LINE,
                  "# " + " ".join("%s=%s" % (key, facts[key]) for key in FACTS),
                  "# " + " ".join(columns(parameters.dim))]
        self._open(path, header, keep_through_step)

    def due(self, step):
        return step % self.every == 0 and (self.last_step is None or step > self.last_step)

    def append(self, step, volume, tensor):
        """The row of `step` (on the grid; others are not written)."""
        if not self.due(step):
            return
        values = ["%d" % step, _number(step * self.dt), _number(volume)]
        values += [_number(value) for value in tensor]
        self.file.write(" ".join(values) + "\n")
        self.file.flush()
        self.last_step = step


class StressLogError(ValueError):
    """A stress log that cannot be read or continued."""


def read_facts(path):
    """The key=value facts of the stress log's header, as strings."""
    with open(path, encoding="utf-8") as file:
        first, second = file.readline(), file.readline()
    if first.rstrip("\n") != FIRST_LINE or not second.startswith("#"):
        raise StressLogError("%s is not a tessaradyn-melt stress log" % path)
    facts = dict(word.split("=", 1) for word in second[1:].split() if "=" in word)
    missing = [key for key in FACTS if key not in facts]
    if missing:
        raise StressLogError("%s: its header lacks %s" % (path, ", ".join(missing)))
    return facts


def check_rows(path):
    """StressLogError unless the complete rows are of increasing steps."""
    last = None
    with open(path, encoding="utf-8") as file:
        for line in file:
            if line.startswith("#") or not line.endswith("\n"):
                continue
            step = row_step(line)
            if step == float("inf"):
                raise StressLogError("a row that does not start with a step: %r"
                                     % line[:40])
            if last is not None and step <= last:
                raise StressLogError("a row of step %d after step %d" % (step, last))
            last = step


def read_stress_log(path):
    """(facts, table) of a stress log: the header's facts (dim, every and
    heating as integers, temperature and dt as floats) and the columns as
    a dict of arrays.  A last row cut short by a kill is left out."""
    try:
        facts = read_facts(path)
        typed = dict(facts, dim=int(facts["dim"]), every=int(facts["every"]),
                     heating=int(facts["heating"]), temperature=float(facts["temperature"]),
                     dt=float(facts["dt"]))
        if typed["dim"] not in COMPONENTS or typed["dim"] == 1:
            raise ValueError("dim %r" % facts["dim"])
        names = columns(typed["dim"])
        with open(path, encoding="utf-8") as file:
            # Read as a stream (the file may hold millions of rows).
            table = np.loadtxt((line for line in file if line.endswith("\n")),
                               comments="#", ndmin=2, dtype=np.float64)
        if table.size == 0:
            table = np.empty((0, len(names)))
        if table.shape[1] != len(names):
            raise ValueError("rows of %d columns, not %d" % (table.shape[1], len(names)))
    except (OSError, UnicodeDecodeError, ValueError) as error:
        if isinstance(error, StressLogError):
            raise
        raise StressLogError("cannot read the stress log %s (%s)" % (path, error))
    return typed, {name: table[:, k] for k, name in enumerate(names)}
