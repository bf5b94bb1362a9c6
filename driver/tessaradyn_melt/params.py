"""The parameters of one run: everything that changes its trajectory or outputs.

The command line, the checkpoint and the studies all describe a run with
this one class, so a run read back from a checkpoint is the run that wrote
it.  `threads` is the one field that is not physics: every thread count
gives the same bits.
"""

import dataclasses
import math
import numbers
from dataclasses import dataclass
from typing import Optional

ENSEMBLES = ("langevin", "nve")
# The compiled engine's time loop, or the module's vvintegrate (its bits).
ENGINES = ("engine", "module")

# Atom numbers cross into the kernel as int32.
MAX_ATOMS = 2 ** 31 - 1
# Seeds key the thermostat's counter-based generator (64 bits of its key).
MAX_SEED = 2 ** 64 - 1


class ParameterError(ValueError):
    """A parameter (or a combination of them) that cannot give a sound run.
    Its text is one line that names the parameter."""


@dataclass(frozen=True)
class RunParameters:
    nchains: int = 100
    length: int = 32
    density: float = 0.85
    dim: int = 3
    temperature: float = 1.0
    seed: int = 1
    steps: int = 20000
    heating: int = 200
    ensemble: str = "langevin"
    friction: float = 0.5
    dt: float = 0.003
    rc: float = 2.5
    skin: float = 0.6
    exclude_bonded: bool = False
    frame_every: int = 200
    report_every: int = 100
    checkpoint_every: int = 2000
    threads: Optional[int] = None
    engine: str = "engine"
    # The pressure tensor's components in thermo.log beside the pressure.
    stress: bool = False

    # Fields that change neither the trajectory nor the outputs' contents:
    # any thread count and any skin give the same bits.
    RESULT_NEUTRAL = ("threads", "skin", "checkpoint_every")
    # Fields that may change when a run is continued from its checkpoint:
    # those, and more steps to extend it.
    CONTINUABLE = ("steps",) + RESULT_NEUTRAL

    def __post_init__(self):
        # Plain Python numbers (NumPy scalars from a study's grid are
        # welcome), so that to_dict() is JSON as it stands.
        for field in dataclasses.fields(self):
            value = getattr(self, field.name)
            if isinstance(value, bool) or value is None:
                continue
            if field.type in (int, Optional[int]) and isinstance(value, numbers.Integral):
                object.__setattr__(self, field.name, int(value))
            elif field.type is float and isinstance(value, numbers.Real):
                object.__setattr__(self, field.name, float(value))

    @property
    def natom(self):
        return self.nchains * self.length

    @property
    def box_edge(self):
        """Edge of the cubic (square) box holding natom beads at density."""
        try:
            edge = (self.natom / self.density) ** (1.0 / self.dim)
        except (OverflowError, ZeroDivisionError):
            edge = math.inf
        return edge

    def to_dict(self):
        return dataclasses.asdict(self)

    @classmethod
    def from_dict(cls, values):
        """Parameters from a mapping such as to_dict() gives; missing keys
        take their defaults, unknown keys are refused."""
        if not isinstance(values, dict):
            raise ParameterError("run parameters must be a mapping, got %s"
                                 % type(values).__name__)
        known = {field.name for field in dataclasses.fields(cls)}
        unknown = sorted(set(values) - known)
        if unknown:
            raise ParameterError("unknown run parameter%s: %s" % (
                "s" if len(unknown) > 1 else "", ", ".join(unknown)))
        parameters = cls(**values)
        parameters.validate()
        return parameters

    def replace(self, **changes):
        return dataclasses.replace(self, **changes)

    def differences(self, other):
        """Names of the fields whose values differ from other's."""
        return [field.name for field in dataclasses.fields(self)
                if getattr(self, field.name) != getattr(other, field.name)]

    def validate(self):
        """Raise ParameterError for the first parameter that cannot work."""
        for name in ("nchains", "length", "frame_every", "report_every",
                     "checkpoint_every"):
            _require_int(self, name, minimum=1)
        for name in ("seed", "steps", "heating"):
            _require_int(self, name, minimum=0)
        if self.threads is not None:
            _require_int(self, "threads", minimum=1)
        if self.dim not in (2, 3) or isinstance(self.dim, bool):
            raise ParameterError("dim must be 2 or 3, got %r" % (self.dim,))
        if self.seed > MAX_SEED:
            raise ParameterError("seed must be below 2**64, got %d" % self.seed)
        _require_float(self, "density", positive=True)
        _require_float(self, "temperature")
        _require_float(self, "friction")
        _require_float(self, "dt", positive=True)
        _require_float(self, "rc", positive=True)
        _require_float(self, "skin")
        if not isinstance(self.stress, bool):
            raise ParameterError("stress must be true or false, got %r" % (self.stress,))
        if not isinstance(self.exclude_bonded, bool):
            raise ParameterError("exclude_bonded must be true or false, got %r"
                                 % (self.exclude_bonded,))
        if self.ensemble not in ENSEMBLES:
            raise ParameterError("ensemble must be one of %s, got %r"
                                 % (", ".join(ENSEMBLES), self.ensemble))
        if self.engine not in ENGINES:
            raise ParameterError("engine must be one of %s, got %r"
                                 % (", ".join(ENGINES), self.engine))
        if self.heating > self.steps:
            raise ParameterError("heating (%d steps) is more than steps (%d)"
                                 % (self.heating, self.steps))

        natom = self.natom
        if natom < 2:
            raise ParameterError("the melt needs at least two beads")
        if natom > MAX_ATOMS:
            raise ParameterError("too many beads for 32-bit atom numbers: %d" % natom)
        edge = self.box_edge
        if not math.isfinite(edge):
            raise ParameterError("density %g is too low: the box edge is not a "
                                 "finite number" % self.density)
        reach = self.rc + self.skin
        if edge < 2.0 * reach:
            raise ParameterError(
                "the box edge %.4g is smaller than twice rc + skin (%.4g): "
                "use more beads, a lower density or a shorter cutoff"
                % (edge, 2.0 * reach))
        return self


def _require_int(parameters, name, minimum):
    value = getattr(parameters, name)
    if isinstance(value, bool) or not isinstance(value, int):
        raise ParameterError("%s must be an integer, got %r" % (name, value))
    if value < minimum:
        raise ParameterError("%s must be %s, got %d" % (
            name, "a positive integer" if minimum == 1 else "zero or more", value))


def _require_float(parameters, name, positive=False):
    value = getattr(parameters, name)
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ParameterError("%s must be a number, got %r" % (name, value))
    if not math.isfinite(value) or value < 0 or (positive and value == 0):
        raise ParameterError("%s must be %s and finite, got %r" % (
            name, "positive" if positive else "zero or positive", value))
