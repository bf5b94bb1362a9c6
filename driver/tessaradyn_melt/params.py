"""The parameters of one run: everything that changes its trajectory or outputs.

The command line, the checkpoint and the studies all describe a run with
this one class, so a run read back from a checkpoint is the run that wrote
it.  Each field is declared once, with its option, help text and unit, what
it affects and whether a continued run may change it; the command line,
the run's identity, the continuation check and a study's finished-run
check are all read from that declaration.
"""

import dataclasses
import hashlib
import json
import math
import numbers
from dataclasses import dataclass
from typing import Optional

from .integrators import ENSEMBLES
# The compiled engine's time loop, or the module's vvintegrate (its bits).
ENGINES = ("engine", "module")

# The barostat's defaults (barostat.py).
BAROSTAT_TIME = 5.0
COMPRESSIBILITY = 0.05
BAROSTAT_EVERY = 10
BAROSTAT_FIELDS = ("barostat_time", "compressibility", "barostat_every")

# Atom numbers cross into the kernel as int32.
MAX_ATOMS = 2 ** 31 - 1
# Seeds key the thermostat's counter-based generator (64 bits of its key).
MAX_SEED = 2 ** 64 - 1

# What a field affects.  TRAJECTORY: the positions and velocities of some
# step; OUTPUTS: what is written of them (frames, rows), not the dynamics;
# NOTHING: neither (every skin and thread count gives the same bits).
TRAJECTORY = "trajectory"
OUTPUTS = "outputs"
NOTHING = "nothing"
AFFECTS = (TRAJECTORY, OUTPUTS, NOTHING)


class ParameterError(ValueError):
    """A parameter (or a combination of them) that cannot give a sound run.
    Its text is one line that names the parameter."""


@dataclass(frozen=True)
class Declared:
    """What a field of RunParameters is: its command-line flags (the first
    is the option's name), help text and unit, the option group, what it
    affects and whether a run continued from its checkpoint may change it."""
    help: str
    affects: str
    group: str
    unit: Optional[str] = None
    restart: bool = False
    flags: tuple = ()
    metavar: Optional[str] = None
    # Left out of digests while it holds this value, the one every run had
    # before the field existed, so that their digests stay what they were.
    before: object = NotImplemented


def _declare(default, help, affects, group, **more):
    declared = Declared(help=help, affects=affects, group=group, **more)
    if affects not in AFFECTS:
        raise ValueError("affects must be one of %s" % ", ".join(AFFECTS))
    return dataclasses.field(default=default, metadata={"declared": declared})


@dataclass(frozen=True)
class RunParameters:
    nchains: int = _declare(100, "number of chains", TRAJECTORY, "system")
    length: int = _declare(32, "beads per chain (with --dispersity: their mean)",
                           TRAJECTORY, "system")
    density: float = _declare(0.85, "number density of beads", TRAJECTORY, "system",
                              unit="σ⁻³, σ⁻² in 2D")
    dim: int = _declare(3, "dimensions (2 or 3)", TRAJECTORY, "system")
    temperature: float = _declare(1.0, "temperature", TRAJECTORY, "system", unit="ε/k",
                                  flags=("--temperature", "-T"), metavar="T")
    seed: int = _declare(1, "seed of the preparation and of the thermostat's random "
                         "numbers", TRAJECTORY, "system")
    # More steps extend a run: the steps it made stay what they were.
    steps: int = _declare(20000, "time steps in all, heating included", TRAJECTORY,
                          "dynamics", restart=True)
    heating: int = _declare(200, "first steps with velocities rescaled to the temperature",
                            TRAJECTORY, "dynamics", flags=("--heating", "--equilibration"))
    ensemble: str = _declare("langevin", " or ".join(
        "%s (%s)" % (name, ENSEMBLES[name].description) for name in ENSEMBLES)
        + " after the heating", TRAJECTORY, "dynamics", metavar="|".join(ENSEMBLES))
    friction: float = _declare(0.5, "Langevin friction", TRAJECTORY, "dynamics",
                               unit="1/τ")
    # Constant pressure (--ensemble npt, barostat.py); runs before it had none.
    pressure: Optional[float] = _declare(
        None, "with --ensemble npt, the target pressure", TRAJECTORY, "dynamics",
        unit="ε/σ³, ε/σ² in 2D", metavar="P", before=None)
    barostat_time: float = _declare(
        BAROSTAT_TIME, "with --ensemble npt, the barostat's time: the volume relaxes in "
        "about this time times the true compressibility over --compressibility",
        TRAJECTORY, "dynamics", unit="τ", metavar="TAU", before=BAROSTAT_TIME)
    compressibility: float = _declare(
        COMPRESSIBILITY, "with --ensemble npt, the isothermal compressibility the "
        "barostat assumes (sets its speed, not the ensemble)", TRAJECTORY, "dynamics",
        unit="σ³/ε, σ²/ε in 2D", metavar="BETA", before=COMPRESSIBILITY)
    barostat_every: int = _declare(
        BAROSTAT_EVERY, "with --ensemble npt, steps between the barostat's rescalings",
        TRAJECTORY, "dynamics", metavar="K", before=BAROSTAT_EVERY)
    dt: float = _declare(0.003, "time step", TRAJECTORY, "dynamics", unit="τ")
    rc: float = _declare(2.5, "Lennard-Jones cutoff", TRAJECTORY, "dynamics", unit="σ")
    # The kernel skips listed pairs beyond rc: any valid list, the same bits.
    skin: float = _declare(0.6, "Verlet-list skin beyond the cutoff", NOTHING,
                           "dynamics", unit="σ", restart=True)
    exclude_bonded: bool = _declare(False, "leave bonded pairs out of the Lennard-Jones "
                                    "interaction", TRAJECTORY, "dynamics")
    frame_every: int = _declare(200, "steps between trajectory frames", OUTPUTS, "output")
    report_every: int = _declare(100, "steps between rows of the thermo log", OUTPUTS,
                                 "output")
    checkpoint_every: int = _declare(2000, "steps between checkpoints", NOTHING, "output",
                                     restart=True)
    stress: bool = _declare(False, "the pressure tensor's components in the thermo log "
                            "beside the pressure", OUTPUTS, "output", before=False)
    # Samples for the Green-Kubo viscosity (analyse --viscosity): a grid of
    # its own, so that the thermo log stays readable at N = 1.
    stress_every: Optional[int] = _declare(
        None, "steps between samples of the pressure tensor in stress.log (for "
        "analyse --viscosity; default: none)", OUTPUTS, "output", before=None)
    threads: Optional[int] = _declare(
        None, "threads (default, up to the CPUs this process may use: the engine "
        "one per 100 atoms; the module one below 16,384 atoms, else one per 4,096 "
        "atoms)", NOTHING, "dynamics", restart=True)
    # Runs from before the engine existed were the module's.
    engine: str = _declare("engine", "engine (the compiled time loop, its own documented "
                           "order) or module (the module's vvintegrate, its bits)",
                           TRAJECTORY, "dynamics", metavar="|".join(ENGINES),
                           before="module")
    # Monte Carlo moves that reconnect chains, between steps (bridging.py).
    double_bridging: Optional[int] = _declare(
        None, "double-bridging moves after every EVERY-th step (chains of one length "
        "reconnected into chains of that length; docs/double-bridging.md)", TRAJECTORY,
        "dynamics", metavar="EVERY", before=None)
    # A start from a configuration file (a GSD frame or LAMMPS data): the
    # melt is the file's, so nchains, length and density are None.
    init: Optional[str] = _declare(
        None, "start from the configuration in FILE: a GSD frame (HOOMD schema) or a "
        "LAMMPS data file (atom style bond, molecular or full); the melt, its "
        "bonds and box are the file's", TRAJECTORY, "system", metavar="FILE", before=None)
    frame: Optional[int] = _declare(
        None, "with --init, the GSD frame to start from (negative: from the end; "
        "default: the last)", TRAJECTORY, "system", metavar="K", before=None)
    push_off: bool = _declare(
        False, "with --init, push overlapping beads apart first (the preparation's "
        "push-off on the file's topology)", TRAJECTORY, "system", before=False)
    # A polydisperse melt of linear chains: the lengths one by one (nchains
    # is their count, length None), or a Schulz-Zimm distribution of
    # dispersity Mw/Mn > 1 about the mean `length` (polydisperse.py).
    lengths: Optional[tuple] = _declare(
        None, "a polydisperse melt: the length of every chain (8,16,32 or 16*10,32*5)",
        TRAJECTORY, "system", metavar="LIST", before=None)
    dispersity: Optional[float] = _declare(
        None, "a polydisperse melt: --nchains chains of Schulz-Zimm lengths of mean "
        "--length and this Mw/Mn (above 1)", TRAJECTORY, "system", metavar="D", before=None)

    def __post_init__(self):
        # Plain Python numbers (NumPy scalars from a study's grid are
        # welcome), so that to_dict() is JSON as it stands.
        for field in dataclasses.fields(self):
            value = getattr(self, field.name)
            if isinstance(value, bool) or value is None:
                continue
            if field.type in (int, Optional[int]) and isinstance(value, numbers.Integral):
                object.__setattr__(self, field.name, int(value))
            elif field.type in (float, Optional[float]) and isinstance(value, numbers.Real):
                object.__setattr__(self, field.name, float(value))
        if isinstance(self.lengths, (list, tuple)):
            lengths = tuple(int(n) if isinstance(n, numbers.Integral) and not
                            isinstance(n, bool) else n for n in self.lengths)
            object.__setattr__(self, "lengths", lengths)
            object.__setattr__(self, "nchains", len(lengths))
            object.__setattr__(self, "length", None)

    # -------------------------------------------------------- the declaration

    @classmethod
    def declared(cls):
        """(field name, Declared) of every field, in the fields' order."""
        return [(field.name, field.metadata["declared"])
                for field in dataclasses.fields(cls)]

    @classmethod
    def names(cls, affects=None, restart=None):
        """Names of the fields that affect one of `affects` (a tuple) and
        whose restart flag is `restart` (either, when None)."""
        return tuple(name for name, declared in cls.declared()
                     if (affects is None or declared.affects in affects)
                     and (restart is None or declared.restart == restart))

    def digest(self, names, length=16):
        """Hex digest of the values of these fields (sorted JSON), leaving
        out fields that hold the value every run had before they existed."""
        values = {name: value for name, value in self.to_dict().items()
                  if name in names and not _as_before(name, value)}
        text = json.dumps(values, sort_keys=True)
        return hashlib.sha256(text.encode()).hexdigest()[:length]

    def identity(self):
        """The run's identity: a digest of every field that changes its
        trajectory or what is written of it, seed included, and that a
        continued run may not change (a folder's files are of one run).
        A run extended by more steps keeps its identity (its steps so far
        are the same), as does one continued with another skin or thread
        count."""
        return self.digest(IDENTITY_FIELDS)

    def results_digest(self, length=10):
        """A digest of every field that changes the run's trajectory or
        what it writes of it, steps included: two runs of one results
        digest leave the same trajectory, log and figures."""
        return self.digest(RESULT_FIELDS, length)

    # ----------------------------------------------------------------- values

    @property
    def natom(self):
        if self.init is not None:
            return None
        if not self.uniform_chains:
            from .polydisperse import chain_lengths
            return int(chain_lengths(self).sum())
        return self.nchains * self.length

    @property
    def uniform_chains(self):
        """True for a prepared melt of nchains chains of one length."""
        return self.init is None and self.lengths is None and self.dispersity is None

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

    @classmethod
    def from_stored(cls, values):
        """Parameters as a file of this or an earlier version stored them
        (a checkpoint, a summary): a field it lacks takes the value every
        run had before the field existed, else its default."""
        if isinstance(values, dict):
            values = dict(values)
            if values.get("ensemble") != "npt":
                # The barostat's fields change nothing but a run at
                # constant pressure: others take this version's defaults.
                for name in BAROSTAT_FIELDS:
                    values.pop(name, None)
            for name, declared in cls.declared():
                if name not in values and declared.before is not NotImplemented:
                    values[name] = declared.before
        return cls.from_dict(values)

    def replace(self, **changes):
        return dataclasses.replace(self, **changes)

    def differences(self, other):
        """Names of the fields whose values differ from other's."""
        return [field.name for field in dataclasses.fields(self)
                if getattr(self, field.name) != getattr(other, field.name)]

    def same_results(self, other):
        """Whether other's run leaves what this one leaves: they differ in
        fields that affect nothing at most."""
        return set(self.differences(other)) <= set(RESULT_NEUTRAL)

    def validate(self):
        """Raise ParameterError for the first parameter that cannot work."""
        melt_fields = () if self.init is not None else ("nchains", "length")
        if self.lengths is not None:
            melt_fields = ("nchains",)
            if not isinstance(self.lengths, tuple) or not self.lengths or not all(
                    isinstance(n, int) and not isinstance(n, bool) and n >= 1
                    for n in self.lengths):
                raise ParameterError("lengths must be a list of positive integers, got %r"
                                     % (self.lengths,))
            if self.dispersity is not None:
                raise ParameterError("give the chain lengths or a dispersity, not both")
        if self.dispersity is not None:
            if isinstance(self.dispersity, bool) or not isinstance(
                    self.dispersity, float) or not (1.0 < self.dispersity < math.inf):
                raise ParameterError("dispersity must be a number above 1 (Mw/Mn), "
                                     "got %r" % (self.dispersity,))
        if self.init is not None and not (self.lengths is None and self.dispersity is None):
            raise ParameterError("lengths and dispersity describe a prepared melt, not "
                                 "a start from a configuration file (init)")
        for name in melt_fields + ("frame_every", "report_every", "checkpoint_every"):
            _require_int(self, name, minimum=1)
        for name in ("seed", "steps", "heating"):
            _require_int(self, name, minimum=0)
        if self.threads is not None:
            _require_int(self, "threads", minimum=1)
        if self.stress_every is not None:
            _require_int(self, "stress_every", minimum=1)
        if self.double_bridging is not None:
            _require_int(self, "double_bridging", minimum=1)
            if not (self.lengths is None and self.dispersity is None):
                raise ParameterError("double bridging keeps chains of one length: not "
                                     "with lengths or dispersity")
        if self.dim not in (2, 3) or isinstance(self.dim, bool):
            raise ParameterError("dim must be 2 or 3, got %r" % (self.dim,))
        if self.seed > MAX_SEED:
            raise ParameterError("seed must be below 2**64, got %d" % self.seed)
        if self.init is None:
            _require_float(self, "density", positive=True)
        else:
            if not isinstance(self.init, str) or not self.init:
                raise ParameterError("init must be the path of a configuration file, "
                                     "got %r" % (self.init,))
            if self.frame is not None and (isinstance(self.frame, bool)
                                           or not isinstance(self.frame, int)):
                raise ParameterError("frame must be an integer, got %r" % (self.frame,))
        if not isinstance(self.push_off, bool):
            raise ParameterError("push_off must be true or false, got %r"
                                 % (self.push_off,))
        if self.init is None and (self.frame is not None or self.push_off):
            raise ParameterError("frame and push_off apply only to a start from a "
                                 "configuration file (init)")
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
        self._validate_barostat()
        if self.heating > self.steps:
            raise ParameterError("heating (%d steps) is more than steps (%d)"
                                 % (self.heating, self.steps))

        if self.init is not None:
            # The file's melt is checked when it is read.
            return self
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


    def _validate_barostat(self):
        _require_float(self, "barostat_time", positive=True)
        _require_float(self, "compressibility", positive=True)
        _require_int(self, "barostat_every", minimum=1)
        if self.ensemble != "npt":
            given = [name for name in ("pressure",) + BAROSTAT_FIELDS
                     if getattr(self, name) != _BEFORE[name]]
            if given:
                raise ParameterError("%s applies only to --ensemble npt" % given[0])
            return
        if self.pressure is None:
            raise ParameterError("--ensemble npt needs a target pressure (--pressure P)")
        if isinstance(self.pressure, bool) or not isinstance(self.pressure, (int, float)) \
                or not math.isfinite(self.pressure):
            raise ParameterError("pressure must be a finite number, got %r"
                                 % (self.pressure,))
        if self.engine != "engine":
            raise ParameterError("--ensemble npt runs on the engine only, not --engine %s"
                                 % self.engine)


# The lists the rest of the driver asks for, read from the declaration.
def _as_before(name, value):
    """Whether field `name` holds the value runs had before it existed."""
    before = _BEFORE.get(name, NotImplemented)
    return before is not NotImplemented and value == before and type(value) is type(before)


_BEFORE = {name: declared.before for name, declared in RunParameters.declared()}
IDENTITY_FIELDS = RunParameters.names(affects=(TRAJECTORY, OUTPUTS), restart=False)
RESULT_FIELDS = RunParameters.names(affects=(TRAJECTORY, OUTPUTS))
RESULT_NEUTRAL = RunParameters.names(affects=(NOTHING,))
CONTINUABLE = RunParameters.names(restart=True)
# The earlier names, for callers that read them off the class.
RunParameters.RESULT_NEUTRAL = RESULT_NEUTRAL
RunParameters.CONTINUABLE = CONTINUABLE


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
