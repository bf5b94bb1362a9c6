"""Studies: many runs (a grid or a list of parameters, times seeds) on Dask.

A `Study` says which runs to make; `run_study` sends each run as one Dask
task that calls `run_to_folder` into its own folder under the study folder,
and gathers their summaries into a `StudyResults` (a CSV table of all runs,
a table of means over seeds, plots against the swept parameters).

    study = Study(grid={"length": [16, 32, 64]}, fixed={"steps": 2000}, seeds=3)
    with local_client(workers=4) as client:
        results = run_study(study, "study-output", client)
    results.write("study-output")

Run folders are named after the run's swept parameters and a digest of all
of its parameters, so the same study run again finds its runs again: it
skips the finished ones and the unfinished ones resume from their
checkpoints.  A run that fails is a row of the table with its error; it
does not stop the others.
"""

import contextlib
import csv
import dataclasses
import hashlib
import itertools
import json
import math
import os
import re
import signal
import sys
import threading
import typing

from .folder import folder_lock
from .params import ParameterError, RunParameters, _as_before
from .simulation import SimulationError, run_to_folder

PROGRAM = "tessaradyn-melt"
STUDY_FILE = "study.json"
RUNS_FOLDER = "runs"
RUNS_TABLE = "runs.csv"
MEANS_TABLE = "means.csv"
PLOTS_FOLDER = "plots"
SUMMARY_FILE = "summary.json"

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


# --- study definition --------------------------------------------------------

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


# --- one run on a worker -------------------------------------------------------

def _exclusive(folder):
    """Dask may start a task a second time while a first attempt it lost
    track of still runs; the run folder's lock keeps them apart (the
    second waits for the first, then finds its run finished)."""
    os.makedirs(folder, exist_ok=True)
    return folder_lock(folder, wait=True)


def finished_summary(folder, parameters=None):
    """The summary of a run that finished in `folder` (with these
    parameters when given, up to those that affect nothing: threads, skin,
    checkpoint interval), or None."""
    try:
        with open(os.path.join(folder, SUMMARY_FILE)) as handle:
            summary = json.load(handle)
        stored = RunParameters.from_stored(summary["parameters"])
    except (OSError, ValueError, KeyError, TypeError):
        return None
    if parameters is not None and not stored.same_results(RunParameters(**parameters)):
        return None
    return summary


def execute_run(parameters, folder):
    """The Dask task of one run: start it, or resume it from its checkpoint.

    A run that refuses its parameters or fails is an outcome (status
    'failed'); anything else raises, so that Dask retries it.
    """
    try:
        params = RunParameters.from_dict(parameters)
        with _exclusive(folder):
            summary = run_to_folder(params, folder, resume=True)
    except (ParameterError, SimulationError) as error:
        return {"status": "failed", "error": _one_line(error, named=False)}
    return {"status": "done", "error": "", "summary": summary}


def _one_line(error, named=True):
    """The first line of an error's message; unexpected errors keep their
    type's name in front."""
    text = str(error).strip().splitlines()
    text = text[0] if text else ""
    if not named and text:
        return text
    return "%s: %s" % (type(error).__name__, text) if text else type(error).__name__


# --- the engine ------------------------------------------------------------------

def available_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


class EngineError(RuntimeError):
    """The Dask cluster cannot be started or reached (one-line message)."""


# What starting or reaching a cluster raises when it cannot: ports taken or
# out of reach, addresses that do not parse, workers that do not come up.
_ENGINE_FAILURES = (OSError, RuntimeError, ValueError, TimeoutError)


def _worker_plugin_base():
    try:
        from distributed.diagnostics.plugin import WorkerPlugin
    except ImportError:
        return object
    return WorkerPlugin


class _LeaveInterruptsToTheStudy(_worker_plugin_base()):
    """Ctrl-C reaches the local workers too (one process group); they leave
    it to the sweep, which closes them, instead of each dying with a
    traceback of its own."""

    def setup(self, worker):
        if threading.current_thread() is threading.main_thread():
            signal.signal(signal.SIGINT, signal.SIG_IGN)


@contextlib.contextmanager
def local_client(workers=None, host="127.0.0.1", dashboard_port=8787, retries=3,
                 silence_logs=None):
    """A Dask client of a new LocalCluster: `workers` single-threaded worker
    processes (default: one per core available), scheduler and dashboard on
    `host` only.  dashboard_port None: no dashboard; 0: any free port.
    A worker that dies running a task counts as one of its `retries`."""
    import logging

    import dask
    from distributed import Client, LocalCluster

    workers = workers or available_cores()
    # Dask's own default dashboard address listens on every interface.
    # Without a dashboard the scheduler still serves its health routes: on
    # host too, and on any free port.
    dashboard = "%s:%d" % (host, dashboard_port or 0)
    settings = {
        "distributed.scheduler.allowed-failures": retries,
        # Dask's nanny makes glibc trim the heap at 64 KiB: a run frees and
        # takes back small arrays every step, and pays ~17% of its time
        # loop for it.  glibc's own threshold then applies.
        "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None,
        # The workers' statistical profiler samples the run's Python stack
        # every 10 ms: ~5% of a run's time loop.
        "distributed.worker.profile.enabled": False,
    }
    try:
        with dask.config.set(settings):
            cluster = LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, host=host,
                dashboard_address=dashboard, worker_dashboard_address=None,
                scheduler_kwargs={"dashboard": dashboard_port is not None},
                silence_logs=logging.WARNING if silence_logs is None else silence_logs)
    except _ENGINE_FAILURES as error:
        raise EngineError("cannot start a local Dask cluster on %s: %s"
                          % (host, _one_line(error)))
    try:
        with Client(cluster) as client:
            client.register_plugin(_LeaveInterruptsToTheStudy(), name="tessaradyn-sigint")
            yield client
    finally:
        cluster.close()


@contextlib.contextmanager
def remote_client(address, timeout=None):
    """A Dask client of an existing cluster; its security (TLS) and the
    connect timeout come from Dask's configuration unless given."""
    from distributed import Client

    try:
        client = Client(address, timeout=timeout) if timeout else Client(address)
    except TypeError as error:  # what Dask raises for tls:// without TLS settings
        raise EngineError("cannot connect to the Dask scheduler at %s: %s needs "
                          "Dask's TLS settings (distributed.comm.tls.ca-file, "
                          "distributed.comm.tls.client.cert and .key): %s"
                          % (address, address.split("://")[0] + "://", _one_line(error)))
    except _ENGINE_FAILURES as error:
        raise EngineError("cannot connect to the Dask scheduler at %s: %s"
                          % (address, _one_line(error)))
    with client:
        yield client


# --- the study ---------------------------------------------------------------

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


def _cost(parameters):
    """Relative length of a run, so that long runs start first."""
    natom = parameters.get("nchains", 1) * parameters.get("length", 1)
    return natom * parameters.get("steps", 1)


def run_study(study, folder, client, *, retries=3, progress=None, max_runs=MAX_RUNS):
    """Runs every member of `study` on `client` into `folder`/runs/NAME.

    Finished runs are not run again; unfinished ones resume.  progress is
    None (no display) or a callable progress(done, failed, total) called
    after each run.  Returns StudyResults in the study's run order.
    """
    from distributed import as_completed

    folder = str(folder)
    members = study.members(max_runs)
    save_definition(study, folder)
    outcomes = {}
    futures = {}
    existing = _listing(os.path.join(folder, RUNS_FOLDER))
    folders = {}
    for member in members:
        run_folder = folders[member.name] = member.folder(folder, existing)
        try:
            RunParameters.from_dict(member.parameters).validate()
        except ParameterError as error:
            outcomes[member.name] = {"status": "failed",
                                     "error": _one_line(error, named=False)}
            continue
        summary = finished_summary(run_folder, member.parameters)
        if summary is not None:
            outcomes[member.name] = {"status": "done", "error": "", "summary": summary,
                                     "skipped": True}
            continue
        future = client.submit(execute_run, member.parameters, run_folder,
                               key="tessaradyn-run-" + member.name, pure=False,
                               retries=retries, priority=_cost(member.parameters))
        futures[future] = member

    def report():
        if progress is not None:
            failed = sum(o["status"] != "done" for o in outcomes.values())
            progress(len(outcomes), failed, len(members))

    report()
    try:
        for future in as_completed(list(futures)):
            member = futures[future]
            if future.status == "finished":
                outcomes[member.name] = future.result()
            else:
                outcomes[member.name] = {"status": "failed",
                                         "error": _one_line(future.exception())}
            report()
    finally:
        for future in futures:
            future.release()
    return StudyResults(study, members, outcomes, folders)


# --- results ----------------------------------------------------------------------

def flatten(summary, prefix=""):
    """Scalar entries of a summary as flat name -> value (nested names joined
    with '_'); lists, the parameters and the file names are left out."""
    flat = {}
    for key, value in summary.items():
        if not prefix and key in ("parameters", "files"):
            continue
        name = prefix + str(key)
        if isinstance(value, dict):
            flat.update(flatten(value, name + "_"))
        elif isinstance(value, (bool, int, float, str)) or value is None:
            flat[name] = value
    return flat


def _number(value):
    return (isinstance(value, (int, float)) and not isinstance(value, bool)
            and math.isfinite(value))


class StudyResults:
    """The outcome of every run of a study, in the study's order."""

    def __init__(self, study, members, outcomes, folders):
        self.study = study
        self.members = members
        self.outcomes = outcomes
        self.folders = folders      # run name -> its folder

    @property
    def rows(self):
        """One dict per run: run, status, error, the parameters, the figures."""
        rows = []
        for member in self.members:
            outcome = self.outcomes.get(member.name, {"status": "not run", "error": ""})
            folder = self.folders.get(member.name, member.name)
            row = {"run": os.path.basename(folder), "status": outcome["status"],
                   "error": outcome.get("error", "")}
            row.update(member.parameters)
            row.update(flatten(outcome.get("summary") or {}))
            rows.append(row)
        return rows

    @property
    def failed(self):
        return [m.name for m in self.members
                if self.outcomes.get(m.name, {}).get("status") != "done"]

    @property
    def skipped(self):
        return [m.name for m in self.members if self.outcomes.get(m.name, {}).get("skipped")]

    def figure_names(self):
        """Numeric figures of the summaries, in first-seen order."""
        parameters = set(PARAMETER_TYPES)
        names = []
        for row in self.rows:
            for key, value in row.items():
                if key in parameters or key in ("run", "status", "error"):
                    continue
                if _number(value) and key not in names:
                    names.append(key)
        return names

    def means(self):
        """Per point of the study (all parameters but the seed): the mean of
        each figure over the seeds that finished, its standard error, and n."""
        points = {}
        swept = [name for name in self.study.swept if name != "seed"]
        for row in self.rows:
            if row["status"] != "done":
                continue
            key = tuple(row[name] for name in swept)
            points.setdefault(key, []).append(row)
        table = []
        figures = self.figure_names()
        for key, rows in points.items():
            entry = dict(zip(swept, key))
            entry["seeds"] = len(rows)
            for name in figures:
                values = [row[name] for row in rows if _number(row.get(name))]
                mean, error = mean_and_error(values)
                entry[name + "_mean"] = mean
                entry[name + "_sem"] = error
            table.append(entry)
        return table

    def write(self, folder):
        """runs.csv, means.csv and the plots into the study folder; returns
        the paths written."""
        folder = str(folder)
        paths = [os.path.join(folder, RUNS_TABLE), os.path.join(folder, MEANS_TABLE)]
        _write_csv(paths[0], self.rows)
        _write_csv(paths[1], self.means())
        paths += plot_study(self, os.path.join(folder, PLOTS_FOLDER))
        return paths


def mean_and_error(values):
    """Mean and standard error of the mean (nan with fewer than two values)."""
    n = len(values)
    if n == 0:
        return math.nan, math.nan
    mean = math.fsum(values) / n
    if n < 2:
        return mean, math.nan
    variance = math.fsum((v - mean) ** 2 for v in values) / (n - 1)
    return mean, math.sqrt(variance / n)


def _write_csv(path, rows):
    columns = []
    for row in rows:
        columns += [key for key in row if key not in columns]
    temporary = path + ".tmp"
    with open(temporary, "w", newline="") as handle:
        writer = csv.DictWriter(handle, fieldnames=columns, restval="")
        writer.writeheader()
        writer.writerows(rows)
    os.replace(temporary, path)


# --- plots ------------------------------------------------------------------------

# Figures plotted against each swept parameter, with their axis labels (in
# Lennard-Jones units).  The first name found in the summaries is used.
PLOTTED = [
    ("rg2", ("rg2_mean", "rg2_end"), "⟨Rg²⟩ (σ²)"),
    ("ree2", ("ree2_mean", "ree2_end"), "⟨Ree²⟩ (σ²)"),
    ("potential_energy", ("potential_energy_per_atom_mean",), "potential energy per atom (ε)"),
    ("kinetic_temperature", ("temperature_mean",), "kinetic temperature (ε/$k_\\mathrm{B}$)"),
]

# Axis labels of the swept parameters; any other is labelled by its name.
PARAMETER_AXES = {
    "nchains": "chains (nchains)",
    "length": "beads per chain (length)",
    "density": "number density (σ⁻³, σ⁻² in 2D)",
    "temperature": "target temperature (ε/$k_\\mathrm{B}$)",
    "friction": "Langevin friction (1/τ)",
    "dt": "time step dt (τ)",
    "rc": "Lennard-Jones cutoff rc (σ)",
    "skin": "Verlet-list skin (σ)",
    "steps": "steps",
    "heating": "heating steps",
}


def _ideal_chain_b2(line):
    """b² of the ideal chain <Ree²> = b² (N - 1) through one line of means
    against length: least squares, weighted by the errors over seeds where
    all of them are known."""
    name = next((n for n in ("ree2_mean", "ree2_end") if n + "_mean" in line[0]), None)
    if name is None:
        return None
    x = [entry["length"] - 1.0 for entry in line]
    y = [entry[name + "_mean"] for entry in line]
    errors = [entry[name + "_sem"] for entry in line]
    weights = ([1.0 / e ** 2 for e in errors]
               if all(_number(e) and e > 0 for e in errors) else [1.0] * len(x))
    denominator = math.fsum(w * xi * xi for w, xi in zip(weights, x))
    if denominator <= 0 or not all(_number(v) for v in y):
        return None
    return math.fsum(w * xi * yi for w, xi, yi in zip(weights, x, y)) / denominator


def _ideal_line(axes, line, stem, b2, colour):
    """Ideal chain: <Ree²> = b² (N - 1), <Rg²> = b² (N² - 1) / (6 N)."""
    low, high = line[0]["length"], line[-1]["length"]
    grid = [low + (high - low) * i / 50.0 for i in range(51)]
    if stem == "ree2":
        ys = [b2 * (n - 1.0) for n in grid]
    else:
        ys = [b2 * (n * n - 1.0) / (6.0 * n) for n in grid]
    axes.plot(grid, ys, color=colour, linestyle="--", linewidth=1,
              label="ideal chain, b² = %.3f σ² (fit to ⟨Ree²⟩)" % b2)


def _follows(means, x_name, name):
    """Whether each value of x_name comes with one value of name only."""
    seen = {}
    for entry in means:
        if seen.setdefault(entry[x_name], entry[name]) != entry[name]:
            return False
    return True


def _naming_order(study):
    """Parameter names in the order the study first names them: the grid's,
    then each entry of the list of runs in turn."""
    order = list(study.grid)
    for entry in study.runs:
        order += [name for name in entry if name not in order]
    return order


def _set_with(means, swept, x_name, order):
    """The parameters set together with x_name (each value of x comes with
    one value of theirs, and they vary): None when one of them that also
    fixes x is named before it, so that the study is plotted against that
    one instead; else their names."""
    rank = {name: k for k, name in enumerate(order)}
    together = []
    for name in swept:
        if name == x_name or len({repr(entry[name]) for entry in means}) < 2:
            continue
        if not _follows(means, x_name, name):
            continue
        if _follows(means, name, x_name) and \
                rank.get(name, len(rank)) < rank.get(x_name, len(rank)):
            return None
        together.append(name)
    return together


def plot_study(results, folder):
    """PNG plots of the plotted figures against each numeric swept parameter,
    error bars the standard errors over the seeds, one line per value of the
    other swept parameters; against chain length, <Rg²> and <Ree²> with the
    ideal-chain line; the kinetic temperature against the target with the
    line y = x.

    Parameters that a list of runs sets together (nchains with each length)
    are not varied on their own: the study is plotted against the one the
    entries name first, with the others' values under its axis, and not
    against the others."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    means = results.means()
    swept = [name for name in results.study.swept if name != "seed"]
    paths = []
    if not means:
        return paths
    seeds = "/".join(map(str, sorted({entry["seeds"] for entry in means})))
    order = _naming_order(results.study)
    for x_name in swept:
        if not all(_number(entry[x_name]) for entry in means):
            continue
        together = _set_with(means, swept, x_name, order)
        if together is None:
            continue
        # Parameters that follow x (a list of runs that sets nchains with
        # each length) do not split the points into lines.
        others = [name for name in swept if name != x_name
                  and not _follows(means, x_name, name)]
        lines = {}
        for entry in means:
            lines.setdefault(tuple(entry[name] for name in others), []).append(entry)
        if all(len(line) < 2 for line in lines.values()):
            continue
        for line in lines.values():
            line.sort(key=lambda entry: entry[x_name])
        for stem, names, label in PLOTTED:
            figure_name = next((n for n in names if n + "_mean" in means[0]), None)
            if figure_name is None:
                continue
            figure = Figure(figsize=(6.4, 4.4), dpi=100)
            FigureCanvasAgg(figure)
            axes = figure.add_subplot(1, 1, 1)
            for key, line in sorted(lines.items(), key=lambda item: repr(item[0])):
                xs = [entry[x_name] for entry in line]
                ys = [entry[figure_name + "_mean"] for entry in line]
                bars = [e if _number(e) else 0.0
                        for e in (entry[figure_name + "_sem"] for entry in line)]
                tag = ", ".join("%s %s" % (n, v) for n, v in zip(others, key)) or "measured"
                drawn = axes.errorbar(xs, ys, yerr=bars, marker="o", capsize=3, label=tag)
                b2 = _ideal_chain_b2(line) if x_name == "length" else None
                if b2 is not None and stem in ("ree2", "rg2") and len(line) > 1:
                    _ideal_line(axes, line, stem, b2, drawn[0].get_color())
            if stem == "kinetic_temperature" and x_name == "temperature":
                targets = sorted({entry[x_name] for entry in means})
                axes.plot(targets, targets, color="0.4", linestyle="--", linewidth=1,
                          label="y = x (the target)")
            x_label = PARAMETER_AXES.get(x_name, x_name)
            for name in together:
                points = sorted({(entry[x_name], entry[name]) for entry in means})
                x_label += "\n%s set with it: %s" % (
                    name, ", ".join("%s" % value for _, value in points))
            axes.set_xlabel(x_label)
            axes.set_ylabel(label)
            axes.set_title("mean over %s seeds; error bars: standard errors" % seeds,
                           fontsize="medium")
            if axes.get_legend_handles_labels()[0]:
                axes.legend(loc="best", fontsize="small")
            figure.tight_layout()
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, "%s_vs_%s.png" % (stem, x_name))
            figure.savefig(path)
            paths.append(path)
    return paths


# --- command line ------------------------------------------------------------------

def add_arguments(parser):
    """Options of `tessaradyn-melt sweep`."""
    parser.description = (
        "Run a study: every combination of --grid values (or each entry of the "
        "study file's runs), times the seeds, as Dask tasks on a local cluster "
        "(one single-threaded worker per core) or on an existing one.")
    parser.add_argument("study_file", nargs="?", metavar="STUDY",
                        help="study file (.toml or .json) with set, grid, runs and seeds")
    parser.add_argument("--grid", action="append", default=[], metavar="NAME=V1,V2,...",
                        help="sweep a run parameter over these values (repeat for a grid)")
    parser.add_argument("--set", action="append", default=[], metavar="NAME=VALUE",
                        dest="fixed", help="a run parameter the same for every run")
    parser.add_argument("--seeds", metavar="N|S1,S2,...",
                        help="seeds of each point: N for 1..N, or a list")
    parser.add_argument("--output", "-o", default="study-output",
                        help="study folder (on storage every worker sees)")
    parser.add_argument("--max-runs", type=int, default=MAX_RUNS, metavar="N",
                        help="refuse a study of more runs than this "
                             "(default: %s)" % _thousands(MAX_RUNS))
    engine = parser.add_argument_group("engine")
    engine.add_argument("--workers", type=int, default=None,
                        help="worker processes of the local cluster "
                             "(default: one per core available, %d here)" % available_cores())
    engine.add_argument("--host", default="127.0.0.1",
                        help="address the local scheduler and dashboard listen on")
    engine.add_argument("--dashboard-port", type=int, default=8787,
                        help="dashboard port of the local cluster (0: any free port)")
    engine.add_argument("--scheduler", metavar="ADDRESS",
                        help="use the existing Dask cluster at this address instead "
                             "(tcp://HOST:PORT or tls://HOST:PORT)")
    engine.add_argument("--retries", type=int, default=3,
                        help="times a run is started again after its worker died "
                             "or it raised an unexpected error")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")


def _error(message):
    print("%s: error: %s" % (PROGRAM, message), file=sys.stderr)


def study_from_args(args):
    """The study of the command line: the study file (or the one saved in
    the output folder when nothing else is given) with the options on top."""
    grid = dict(parse_assignment(text, "--grid", many=True) for text in args.grid)
    fixed = dict(parse_assignment(text, "--set", many=False) for text in args.fixed)
    seeds = None if args.seeds is None else parse_seeds(args.seeds, "--seeds")
    if args.study_file:
        base = Study.from_file(args.study_file)
    elif not (grid or fixed or seeds):
        base = load_definition(args.output)
        if base is None:
            raise StudyError("nothing to run: give a study file, --grid, --set or --seeds "
                             "(or an --output folder that holds a study)")
    else:
        base = Study()
    return base.merged(grid=grid, fixed=fixed, seeds=seeds)


class _ProgressBar:
    def __init__(self, enabled):
        self.bar = None
        self.enabled = enabled

    def __call__(self, done, failed, total):
        if self.bar is None:
            from tqdm import tqdm
            self.bar = tqdm(total=total, unit="run", dynamic_ncols=True, file=sys.stderr,
                            disable=None if self.enabled else True)
        self.bar.n = done
        self.bar.set_postfix_str("failed %d" % failed, refresh=False)
        self.bar.refresh()

    def close(self):
        if self.bar is not None:
            self.bar.close()


class _Stopped(BaseException):
    def __init__(self, signum):
        self.signum = signum
        self.name = signal.Signals(signum).name


def _stop_on_sigterm():
    """SIGTERM stops the study like Ctrl-C: the local cluster is closed
    and the command says what is kept.  Returns the previous handler."""
    if threading.current_thread() is not threading.main_thread():
        return None

    def stop(signum, frame):
        raise _Stopped(signum)
    return signal.signal(signal.SIGTERM, stop)


def main(args):
    """`tessaradyn-melt sweep`: returns the exit status."""
    try:
        if args.max_runs < 1:
            raise StudyError("--max-runs must be at least 1, got %d" % args.max_runs)
        study = study_from_args(args)
        members = study.members(args.max_runs)
    except (StudyError, ParameterError) as error:
        _error(error)
        return 2
    for wrong, message in (
            (args.workers is not None and args.workers < 1,
             "--workers must be at least 1, got %s" % args.workers),
            (args.workers is not None and args.scheduler is not None,
             "--workers sets the local cluster's size; the cluster at --scheduler "
             "has workers of its own"),
            (args.retries < 0, "--retries must be 0 or more, got %d" % args.retries),
            (not 0 <= args.dashboard_port <= 65535,
             "--dashboard-port must be a port number, got %d" % args.dashboard_port)):
        if wrong:
            _error(message)
            return 2
    try:
        import distributed  # noqa: F401
    except ImportError:
        _error('studies need Dask: install it with: pip install "Tessaradyn[sweep]" '
               '(from a source checkout: pip install ".[sweep]")')
        return 2
    try:
        save_definition(study, args.output)
    except OSError as error:
        _error("cannot use %r as the study folder: %s" % (args.output, error.strerror or error))
        return 2

    print("study: %d runs (%s) into %s"
          % (len(members), ", ".join(study.swept) or "one point", args.output), flush=True)
    if not args.scheduler and args.host not in ("127.0.0.1", "localhost", "::1"):
        print("%s: warning: the local cluster listens on %s without authentication: "
              "whoever reaches it can run code as you" % (PROGRAM, args.host),
              file=sys.stderr)
    progress = _ProgressBar(not args.no_progress)
    previous = _stop_on_sigterm()
    try:
        if args.scheduler:
            engine = remote_client(args.scheduler)
        else:
            engine = local_client(workers=args.workers, host=args.host,
                                  dashboard_port=args.dashboard_port, retries=args.retries)
        with engine as client:
            _describe(client, args)
            results = run_study(study, args.output, client, retries=args.retries,
                                progress=progress, max_runs=args.max_runs)
    except _Stopped as stop:
        progress.close()
        _error("stopped by %s: finished runs are kept, and unfinished ones resume from "
               "their checkpoints when the same command runs again" % stop.name)
        return 128 + stop.signum
    except KeyboardInterrupt:
        progress.close()
        _error("interrupted: finished runs are kept, and unfinished ones resume from "
               "their checkpoints when the same command runs again")
        return 130
    except EngineError as error:    # before any run: an unusable cluster
        progress.close()
        _error(error)
        return 2
    except OSError as error:  # the study folder went away or filled up
        progress.close()
        _error(_one_line(error))
        return 1
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)
    progress.close()
    try:
        paths = results.write(args.output)
    except OSError as error:
        _error("cannot write the results into %s: %s" % (args.output, _one_line(error)))
        return 1
    done = len(members) - len(results.failed)
    print("%d of %d runs finished (%d of them before), %d failed"
          % (done, len(members), len(results.skipped), len(results.failed)))
    for name in results.failed:
        print("  failed: %s: %s" % (name, results.outcomes.get(name, {}).get("error", "")))
    for path in paths:
        print("  wrote %s" % path)
    return 1 if results.failed else 0


def _describe(client, args):
    nthreads = client.nthreads()
    where = args.scheduler or "local cluster"
    print("Dask: %s, %d workers, %d threads"
          % (where, len(nthreads), sum(nthreads.values())), flush=True)
    try:
        link = client.dashboard_link
    except (KeyError, AttributeError):  # a scheduler without a dashboard
        link = None
    if link:
        print("dashboard: %s" % link, flush=True)
