"""The study definition: which runs a study makes, their folder names, and
the definition as saved in the study folder and read from study files."""

import dataclasses
import hashlib
import itertools
import json
import math
import os
import re
import typing

from ..params import RunParameters, _as_before

STUDY_FILE = "study.json"
RUNS_FOLDER = "runs"

# Runs in a study use one thread each: the study's parallelism is its workers.
STUDY_DEFAULTS = {"threads": 1}
# Runs a study may have unless --max-runs says otherwise.
MAX_RUNS = 100000
# A run folder's name spells its swept values up to this many bytes; a
# longer one is the seed and the digest alone.
MAX_NAME_BYTES = 100
# Levels of tables and lists a study file may nest (the study, its grid,
# a list of values, a value).
MAX_NESTING = 4


class StudyError(ValueError):
    """The study definition cannot be used (one-line message)."""


def _parameter_types():
    hints = typing.get_type_hints(RunParameters)
    types = {}
    for field in dataclasses.fields(RunParameters):
        kind = hints.get(field.name, field.type)
        args = typing.get_args(kind)
        optional = type(None) in args
        if args:
            kind = next(a for a in args if a is not type(None))
        types[field.name] = (kind, optional)
    return types


PARAMETER_TYPES = _parameter_types()


def _check_name(name, where):
    if name not in PARAMETER_TYPES:
        raise StudyError("%s: unknown run parameter %r (known: %s)"
                         % (where, name, ", ".join(PARAMETER_TYPES)))


def _typed(name, value, where):
    """A study value checked against the parameter's type (ints are floats too)."""
    kind, optional = PARAMETER_TYPES[name]
    if value is None and optional:
        return None
    if kind is float and isinstance(value, (int, float)) and not isinstance(value, bool):
        value = float(value)
        if math.isfinite(value):
            return value
    elif kind is bool and isinstance(value, bool):
        return value
    elif kind is int and isinstance(value, int) and not isinstance(value, bool):
        return value
    elif kind is str and isinstance(value, str):
        return value
    elif kind not in (float, bool, int, str):
        return value
    raise StudyError("%s: %s must be %s, got %s"
                     % (where, name, _kind_name(kind, optional), _shown(value)))


def _kind_name(kind, optional):
    text = {int: "an integer", float: "a finite number", bool: "true or false",
            str: "a string"}.get(kind, kind.__name__)
    return text + " or none" if optional else text


def parse_value(name, text, where):
    """A parameter value given as text on the command line."""
    kind, optional = PARAMETER_TYPES[name]
    text = text.strip()
    if optional and text.lower() in ("none", "null"):
        return None
    try:
        if kind is bool:
            lowered = text.lower()
            if lowered in ("true", "yes", "1"):
                return True
            if lowered in ("false", "no", "0"):
                return False
            raise ValueError(text)
        if kind is int:
            return int(text)
        if kind is float:
            return _typed(name, float(text), where)
    except ValueError:
        raise StudyError("%s: %s must be %s, got %r"
                         % (where, name, _kind_name(kind, optional), text))
    return text


def parse_assignment(text, where, many):
    """NAME=VALUE (or NAME=V1,V2,... when many) from the command line."""
    name, sep, values = text.partition("=")
    name = name.strip().replace("-", "_")
    if not sep or not name:
        raise StudyError("%s: expected NAME=%s, got %r"
                         % (where, "V1,V2,..." if many else "VALUE", text))
    _check_name(name, where)
    if not many:
        return name, parse_value(name, values, where)
    items = [item for item in values.split(",")]
    if not values.strip() or any(not item.strip() for item in items):
        raise StudyError("%s: %s needs a comma-separated list of values, got %r"
                         % (where, name, values))
    return name, [parse_value(name, item, where) for item in items]


def parse_seeds(value, where="seeds"):
    """seeds = N (the seeds 1..N, a range: nothing is made of them until
    they are counted and run) or a list of distinct seeds."""
    if isinstance(value, str):
        text = value.strip()
        try:
            if "," in text:
                value = [int(item) for item in text.split(",")]
            else:
                value = int(text)
        except ValueError:
            raise StudyError("%s: expected a number of seeds or a comma-separated "
                             "list of seeds, got %r" % (where, value))
    if isinstance(value, int) and not isinstance(value, bool):
        if value < 1:
            raise StudyError("%s: the number of seeds must be at least 1, got %d"
                             % (where, value))
        return range(1, value + 1)
    if isinstance(value, range) and value.step == 1 and value.start >= 0 and value:
        return value
    if isinstance(value, (list, tuple)) and value:
        seen = set()
        for seed in value:
            if isinstance(seed, bool) or not isinstance(seed, int) or seed < 0:
                raise StudyError("%s: a seed must be an integer 0 or more, got %s"
                                 % (where, _shown(seed)))
            if seed in seen:
                raise StudyError("%s: seed %d is given twice" % (where, seed))
            seen.add(seed)
        return tuple(value)
    raise StudyError("%s: expected a number of seeds or a list of seeds, got %s"
                     % (where, _shown(value)))


def _shown(value, limit=60):
    """A value for an error message: its repr, cut short."""
    try:
        text = repr(value)
    except RecursionError:
        text = "a value nested too deeply"
    return text if len(text) <= limit else text[:limit - 3] + "..."


def _nesting(value):
    """Levels of lists and tables in value (a scalar is one level), found
    without recursion."""
    deepest, stack = 0, [(value, 1)]
    while stack:
        item, depth = stack.pop()
        deepest = max(deepest, depth)
        if depth > MAX_NESTING:
            break
        if isinstance(item, dict):
            stack.extend((child, depth + 1) for child in item.values())
        elif isinstance(item, (list, tuple)):
            stack.extend((child, depth + 1) for child in item)
    return deepest


@dataclasses.dataclass(frozen=True)
class StudyRun:
    """One run of a study: its folder name and full parameters."""
    name: str
    parameters: dict
    swept: dict            # the values that tell it apart from the other runs

    @property
    def digest(self):
        return self.name.rsplit("_", 1)[-1]

    def folder(self, study_folder, existing=None):
        """The run's folder; a folder of the same parameters made by a study
        of another shape (its name shows other swept values) is reused.
        existing: the names already in the runs folder, when known."""
        runs = os.path.join(str(study_folder), RUNS_FOLDER)
        if existing is None:
            existing = _listing(runs)
        if self.name not in existing:
            for digest in (self.digest, legacy_digest(self.parameters)):
                for name in sorted(existing):
                    if name.endswith("_" + digest):
                        return os.path.join(runs, name)
        return os.path.join(runs, self.name)


def _listing(folder):
    try:
        return set(os.listdir(folder))
    except OSError:
        return set()


class Study:
    """A study: every combination of `grid` (name -> values), for each entry
    of `runs` (a list of name -> value), for each seed, on top of `fixed`.

    seeds is a number N (seeds 1..N) or a list of seeds; None keeps the
    parameters' own seed.  Every name is a field of `RunParameters`.
    """

    def __init__(self, grid=None, runs=None, fixed=None, seeds=None):
        self.fixed = self._check_mapping(fixed or {}, "set")
        self.grid = {}
        for name, values in dict(grid or {}).items():
            where = "grid.%s" % name
            _check_name(name, "grid")
            if isinstance(values, (str, bytes)) or not isinstance(values, (list, tuple)):
                values = [values]
            if not values:
                raise StudyError("%s: the list of values is empty" % where)
            values = [_typed(name, value, where) for value in values]
            if len(set(map(repr, values))) != len(values):
                raise StudyError("%s: a value is given twice" % where)
            self.grid[name] = values
        self.runs = [self._check_mapping(entry, "runs[%d]" % i)
                     for i, entry in enumerate(runs or [])]
        self.seeds = None if seeds is None else parse_seeds(seeds)
        self._check_overlaps()

    @staticmethod
    def _check_mapping(mapping, where):
        if not isinstance(mapping, dict):
            raise StudyError("%s: expected a table of NAME = VALUE, got %s"
                             % (where, _shown(mapping)))
        checked = {}
        for name, value in mapping.items():
            _check_name(name, where)
            checked[name] = _typed(name, value, "%s.%s" % (where, name))
        return checked

    def _check_overlaps(self):
        run_names = set().union(*self.runs) if self.runs else set()
        for name in self.grid:
            if name in self.fixed:
                raise StudyError("%s is both swept (grid) and fixed (set)" % name)
            if name in run_names:
                raise StudyError("%s is both in the grid and in the list of runs" % name)
        if self.seeds is not None:
            given = set(self.fixed) | set(self.grid) | run_names
            if "seed" in given:
                raise StudyError("seed is given as a parameter and as seeds: "
                                 "give the seeds with seeds only")

    # The definition as saved in the study folder and read from study files.
    def to_dict(self):
        definition = {"set": dict(self.fixed), "grid": {k: list(v) for k, v in self.grid.items()},
                      "runs": [dict(entry) for entry in self.runs]}
        if isinstance(self.seeds, range) and self.seeds.start == 1:
            definition["seeds"] = len(self.seeds)
        elif self.seeds is not None:
            definition["seeds"] = list(self.seeds)
        return definition

    @classmethod
    def from_dict(cls, definition, where="study"):
        if not isinstance(definition, dict):
            raise StudyError("%s: expected a table with set, grid, runs and seeds" % where)
        if _nesting(definition) > MAX_NESTING:
            raise StudyError("%s: nested more than %d levels deep (a study holds "
                             "tables of values and lists of them)" % (where, MAX_NESTING))
        unknown = sorted(set(definition) - {"set", "grid", "runs", "seeds"})
        if unknown:
            raise StudyError("%s: unknown entry %r (expected set, grid, runs, seeds)"
                             % (where, unknown[0]))
        grid = definition.get("grid", {})
        if not isinstance(grid, dict):
            raise StudyError("%s: grid: expected a table of NAME = [VALUES], got %s"
                             % (where, _shown(grid)))
        runs = definition.get("runs", [])
        if not isinstance(runs, list):
            raise StudyError("%s: runs: expected a list of tables, got %s"
                             % (where, _shown(runs)))
        try:
            return cls(grid=grid, runs=runs, fixed=definition.get("set", {}),
                       seeds=definition.get("seeds"))
        except StudyError as error:
            raise StudyError("%s: %s" % (where, error))

    @classmethod
    def from_file(cls, path):
        """A study from a TOML (.toml) or JSON (anything else) file."""
        path = str(path)
        where = os.path.basename(path)
        try:
            with open(path, "rb") as handle:
                data = handle.read()
        except OSError as error:
            raise StudyError("cannot read the study file %s: %s"
                             % (path, error.strerror or error))
        try:
            if path.endswith(".toml"):
                import tomllib
                definition = tomllib.loads(data.decode("utf-8"))
            else:
                definition = json.loads(data.decode("utf-8"))
        except UnicodeDecodeError:
            raise StudyError("%s: not a text file (UTF-8)" % where)
        except RecursionError:
            raise StudyError("%s: nested more than %d levels deep (a study holds "
                             "tables of values and lists of them)" % (where, MAX_NESTING))
        except ValueError as error:  # TOMLDecodeError and JSONDecodeError
            raise StudyError("%s: %s" % (where, str(error).splitlines()[0]))
        return cls.from_dict(definition, where)

    def merged(self, grid=None, fixed=None, seeds=None):
        """This study with command-line additions: values given here win."""
        definition = self.to_dict()
        definition["grid"].update(grid or {})
        definition["set"].update(fixed or {})
        for name in grid or {}:
            definition["set"].pop(name, None)
        for name in fixed or {}:
            definition["grid"].pop(name, None)
        if seeds is not None:
            definition["seeds"] = seeds
        return Study.from_dict(definition, where="options")

    @property
    def swept(self):
        """Names of the parameters that vary between runs, seed last."""
        names = set(self.grid)
        for entry in self.runs:
            names.update(entry)
        ordered = [name for name in PARAMETER_TYPES if name in names and name != "seed"]
        if self.seeds is not None and len(self.seeds) > 1 or "seed" in names:
            ordered.append("seed")
        return tuple(ordered)

    def count(self):
        """How many runs the study makes at most (runs listed twice are
        made once): counted by multiplication, nothing is enumerated."""
        total = max(len(self.runs), 1)
        for values in self.grid.values():
            total *= len(values)
        return total * (len(self.seeds) if self.seeds is not None else 1)

    def members(self, max_runs=MAX_RUNS):
        """The runs of the study, in a fixed order; names are unique.
        A study of more than max_runs runs is refused before any is made."""
        count = self.count()
        if max_runs is not None and count > max_runs:
            raise StudyError("the study has %s runs, more than --max-runs %s: sweep fewer "
                             "values or seeds, or raise --max-runs"
                             % (_thousands(count), _thousands(max_runs)))
        members, names = [], {}
        grid_names = list(self.grid)
        seeds = self.seeds if self.seeds is not None else (None,)
        swept = self.swept
        for entry in self.runs or [{}]:
            for combination in itertools.product(*(self.grid[n] for n in grid_names)):
                for seed in seeds:
                    values = dict(STUDY_DEFAULTS)
                    values.update(self.fixed)
                    values.update(entry)
                    values.update(zip(grid_names, combination))
                    if seed is not None:
                        values["seed"] = seed
                    # Not validated here: a run that refuses its parameters
                    # is a failed row of the table, not the study's end.
                    run = RunParameters(**values)
                    parameters = run.to_dict()
                    name = run_name(parameters, swept, run.results_digest())
                    if name in names:
                        if names[name] != parameters:
                            raise StudyError("two runs of the study share the folder "
                                             "name %s: give fewer swept values" % name)
                        continue  # the same run listed twice: run it once
                    names[name] = parameters
                    members.append(StudyRun(name, parameters,
                                            {n: parameters[n] for n in swept}))
        return members


def _name_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    text = repr(value) if isinstance(value, float) else str(value)
    return re.sub(r"[^A-Za-z0-9.+-]", "_", text)


def _thousands(number):
    return "{:,}".format(number)


def run_name(parameters, swept, digest=None):
    """Folder name: the swept values and the seed, then the run's results
    digest (RunParameters.results_digest: every parameter that changes its
    trajectory or outputs), so runs that differ there never share a folder
    and the digest alone finds a run again.  A name longer than
    MAX_NAME_BYTES is the seed and the digest alone."""
    if digest is None:
        digest = RunParameters(**parameters).results_digest()
    seed = "seed-%s" % _name_value(parameters["seed"])
    parts = ["%s-%s" % (name, _name_value(parameters[name]))
             for name in swept if name != "seed"]
    name = "_".join(parts + [seed, digest])
    if len(name.encode()) > MAX_NAME_BYTES:
        name = "_".join([seed, digest])
    return name


def legacy_digest(parameters):
    """The digest earlier versions named run folders with (every
    parameter but threads), so that studies they made are found again."""
    kept = {k: v for k, v in parameters.items()
            if k != "threads" and not _as_before(k, v)}
    return hashlib.sha256(json.dumps(kept, sort_keys=True).encode()).hexdigest()[:10]


def save_definition(study, folder):
    os.makedirs(str(folder), exist_ok=True)
    path = os.path.join(str(folder), STUDY_FILE)
    temporary = path + ".tmp"
    with open(temporary, "w") as handle:
        json.dump(study.to_dict(), handle, indent=2)
        handle.write("\n")
    os.replace(temporary, path)


def load_definition(folder):
    path = os.path.join(str(folder), STUDY_FILE)
    if not os.path.exists(path):
        return None
    return Study.from_file(path)
