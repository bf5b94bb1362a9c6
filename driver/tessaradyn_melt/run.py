"""One whole run into a folder: the melt, the run, the trajectory, the
thermo log, checkpoints, summary and plots, continued from its checkpoint
on request.

`run_to_folder` is the one-run API of the command line and of studies;
the time loop it drives is `Simulation`'s (simulation.py).
"""

import json
import math
import os
import shutil
import signal
import tempfile
import threading
import time

from . import checkpoint as checkpoints
from .durable import SpecialFile, require_regular, write_atomically
from .folder import LOCK_FILE, check_path_name, folder_lock
from .integrators import integrator_class
from .params import ParameterError, RunParameters
from .simulation import (Simulation, SimulationError, check_continuable,
                         load_kernel)


class FolderInUse(ParameterError):
    """The output folder holds another run's outputs."""


class RunInterrupted(Exception):
    """A run stopped by SIGINT or SIGTERM after saving its state.

    `signal` is the signal's number, `step` the step of the checkpoint
    written (None when the run had not begun), `files` what is on disk."""

    def __init__(self, signum, step=None, files=None, checkpoint=None):
        self.signal = signum
        self.step = step
        self.files = files or {}
        self.checkpoint = checkpoint
        name = signal.Signals(signum).name
        if step is None:
            text = "interrupted by %s before the run began (nothing new was written)" % name
        else:
            text = "interrupted by %s at step %d" % (name, step)
        super().__init__(text)


def prepare(parameters, kernel=None, watcher=None):
    """The prepared melt of parameters: an equilibrated start (random walks,
    pre-packing, push-off) where the preparation is installed, else the
    lattice layout."""
    from .melt import LayoutError
    try:
        from .prepare import PreparationError, prepare_melt
    except ImportError:
        prepare_melt = None
        PreparationError = SimulationError
    p = parameters
    try:
        if not p.uniform_chains:
            from .polydisperse import chain_lengths, prepare_polydisperse_melt
            return prepare_polydisperse_melt(chain_lengths(p), p.density, dim=p.dim,
                                             temperature=p.temperature, seed=p.seed,
                                             rc=p.rc, kernel=kernel, threads=p.threads)
        if prepare_melt is not None:
            # --threads bounds the preparation too (its bits do not depend on it).
            return prepare_melt(p.nchains, p.length, p.density, dim=p.dim,
                                temperature=p.temperature, seed=p.seed, rc=p.rc,
                                kernel=kernel, watcher=watcher, threads=p.threads)
        from .melt import build_melt
        return build_melt(p.nchains, p.length, p.density, p.dim, p.temperature, p.seed)
    except LayoutError as error:
        raise ParameterError(str(error))
    except PreparationError as error:
        raise SimulationError("the melt could not be prepared: %s" % error)


# --------------------------------------------------------------- a whole run

FILES = {
    "trajectory": "trajectory.gsd",
    "thermo": "thermo.log",
    "checkpoint": "checkpoint.npz",
    "summary": "summary.json",
    "energy_plot": "energy.png",
    "r2n_plot": "r2n.png",
    "run_file": "run.toml",
    "stress": "stress.log",
}


def output_paths(folder):
    return {name: os.path.join(os.fspath(folder), file) for name, file in FILES.items()}


def prepare_folder(folder, overwrite=False):
    """Make the folder and make sure every output can be written there:
    nothing but a regular file where an output belongs."""
    folder = os.fspath(folder)
    if os.path.exists(folder) and not os.path.isdir(folder):
        raise ParameterError("cannot use %r as the output folder: it is not a folder"
                             % folder)
    try:
        os.makedirs(folder, exist_ok=True)
        # A file can be made, written and removed there.
        with tempfile.NamedTemporaryFile(dir=folder, prefix=".probe-"):
            pass
    except OSError as error:
        raise ParameterError("cannot use %r as the output folder: %s"
                             % (folder, error.strerror or error))
    for path in output_paths(folder).values():
        if os.path.isdir(path):
            raise ParameterError("cannot write %s: a folder of that name is in the way"
                                 % path)
        try:
            require_regular(path)
        except SpecialFile as error:
            raise ParameterError("cannot write %s" % error)
        if os.path.exists(path) and not os.access(path, os.W_OK):
            raise ParameterError("cannot write %s: permission denied" % path)


def remove_outputs(folder):
    for path in output_paths(folder).values():
        if os.path.isfile(path) or os.path.islink(path):
            os.unlink(path)


class _StopOnSignals:
    """SIGINT and SIGTERM ask the loop to stop after its current step
    (only in the main thread, where Python delivers signals).  Until the
    run has its first checkpoint there is nothing to save, and a signal
    ends it at once."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM)

    def __init__(self):
        self.received = None
        self.deferring = False
        self._previous = {}

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            for signum in self.SIGNALS:
                self._previous[signum] = signal.signal(signum, self._handle)
        return self

    def _handle(self, signum, frame):
        if not self.deferring:
            raise RunInterrupted(signum)
        if self.received is None:
            self.received = signum

    def __call__(self):
        return self.received is not None

    def __exit__(self, *exc):
        for signum, handler in self._previous.items():
            signal.signal(signum, handler)


def run_to_folder(params, folder, *, resume=False, overwrite=False, progress=None,
                  checkpoint=None, progress_every=1, preparation=None):
    """Run one whole run into folder; returns its summary (also summary.json).

    resume: continue from the folder's checkpoint (or from `checkpoint`, a
    path) when there is one; a finished run's stored summary is returned
    without running.  A checkpoint from another folder starts the folder,
    which must be new or empty, as a copy of that run and continues it.
    A folder that holds another run's outputs is refused unless overwrite,
    which replaces them.  The folder is locked while the run writes into
    it.  Nothing is removed, cut or replaced before the parameters, the
    kernel, the checkpoint and the trajectory have passed their checks.
    progress(simulation), when given, is called after every step whose
    number is a multiple of progress_every, and after the last;
    preparation, when given, is told of the preparation's stages (see
    prepare.Stages).  Raises
    ParameterError for bad parameters or an unusable folder (FolderLocked
    for one another writer holds), SimulationError for a run that blows up
    and RunInterrupted when SIGINT or SIGTERM stopped it (after writing a
    checkpoint to continue from).
    """
    params.validate()
    # The writers' libraries, before anything is written.
    import gsd.hoomd  # noqa: F401
    import matplotlib  # noqa: F401
    folder = check_path_name(folder, "the output folder")
    if checkpoint is not None:
        checkpoint = check_path_name(checkpoint, "the checkpoint")
    start = None
    if params.init is not None and not (resume and os.path.exists(
            checkpoint or output_paths(folder)["checkpoint"])):
        # The configuration file is read and checked before anything is written.
        from .initial import starting_melt
        start, params = starting_melt(params)
    # The thread count is the kernel's to accept, before anything is touched.
    kernel = load_kernel(params.threads, params.natom if start is None else start.natom)
    paths = output_paths(folder)
    created = not os.path.lexists(folder)
    try:
        prepare_folder(folder, overwrite)
        with folder_lock(folder):
            return _resume_or_start(params, folder, paths, resume, overwrite, progress,
                                    checkpoint, kernel, start, progress_every,
                                    preparation)
    except BaseException:
        # A run refused before it wrote anything leaves no empty folder.
        if created and os.path.isdir(folder) and not os.listdir(folder):
            os.rmdir(folder)
        raise


def _resume_or_start(params, folder, paths, resume, overwrite, progress, checkpoint,
                     kernel, start=None, progress_every=1, preparation=None):
    source = checkpoint or paths["checkpoint"]
    stored = None
    if resume and checkpoint is not None and os.path.lexists(checkpoint) \
            and not _same_folder(os.path.dirname(os.path.abspath(checkpoint)), folder):
        stored = _start_as_copy(params, checkpoint, folder, paths)
    elif resume and os.path.lexists(source):
        stored = checkpoints.load(source)
        try:
            check_continuable(stored.parameters, params, stored.step)
        except ParameterError:
            if not overwrite:
                raise
            stored = None
        else:
            check_continuation(stored, source, paths)
    if stored is not None:
        finished = _finished_summary(paths["summary"], params)
        if finished is not None and stored.step == params.steps:
            return finished
    else:
        existing = [path for path in paths.values() if os.path.lexists(path)]
        if existing and not overwrite:
            raise FolderInUse("%s already holds the outputs of a run (%s)" % (
                folder, ", ".join(os.path.basename(p) for p in existing)))

    with _StopOnSignals() as stop:
        return _run(params, folder, paths, stored, progress, stop, kernel, start,
                    progress_every, preparation)


def _same_folder(first, second):
    try:
        return os.path.samefile(first, second)
    except OSError:
        return False


def check_continuation(stored, source, paths):
    """Refuse to continue the checkpoint `stored` (read from source) into
    the folder of paths unless the folder's files are its run's and can be
    continued: the summary's and the trajectory's identity, the frames'
    atoms and steps, the files' kinds.  Reads only."""
    for name in ("trajectory", "thermo", "summary", "stress"):
        try:
            require_regular(paths[name])
        except SpecialFile as error:
            raise ParameterError("cannot continue %s" % error)
    try:
        if os.path.exists(paths["thermo"]):
            _check_thermo_rows(paths["thermo"])
    except (OSError, UnicodeDecodeError, ValueError) as error:
        raise ParameterError("cannot continue the thermo log %s (%s): move it aside to "
                             "go on with a new one" % (paths["thermo"], error))
    _check_stress_log(stored, paths["stress"])
    summary_identity = _summary_identity(paths["summary"])
    if summary_identity not in (None, stored.identity):
        raise _foreign(stored, source, summary_identity, paths["summary"])
    path = paths["trajectory"]
    if not os.path.exists(path):
        return

    def refuse(reason):
        return ParameterError(
            "cannot continue the trajectory %s (%s): move it aside to go on from the "
            "checkpoint of step %d with a new one" % (path, reason, stored.step))

    from .output import gsd_layout, trajectory_facts
    try:
        steps, atoms, identity = trajectory_facts(path)
    except ValueError as error:
        raise refuse(error)
    if identity not in (None, stored.identity):
        raise _foreign(stored, source, identity, path)
    natom = stored.pos.shape[0]
    wrong = [k for k, count in enumerate(atoms) if count != natom]
    if wrong:
        raise refuse("frame %d holds %d atoms, the run %d" % (wrong[0], atoms[wrong[0]],
                                                              natom))
    back = [k for k in range(1, len(steps)) if steps[k] <= steps[k - 1]]
    if back:
        raise refuse("frame %d is of step %d, after step %d" % (
            back[0], steps[back[0]], steps[back[0] - 1]))
    if any(step > stored.step for step in steps):
        # The frames after the checkpoint are cut from the file's layout.
        try:
            gsd_layout(path)
        except (ValueError, OSError) as error:
            raise refuse(error)


def _check_thermo_rows(path):
    """ValueError unless the complete rows of the thermo log at path are of
    increasing steps (a row cut short by a kill is dropped on the cut)."""
    last = None
    with open(path, encoding="utf-8") as file:
        for line in file:
            if line.startswith("#") or not line.endswith("\n"):
                continue
            try:
                step = int(line.split(None, 1)[0])
            except (ValueError, IndexError):
                continue
            if last is not None and step <= last:
                raise ValueError("a row of step %d after step %d" % (step, last))
            last = step


def _check_stress_log(stored, path):
    """Refuse a stress log that is another run's or whose rows are out of
    order (reads only)."""
    if not os.path.exists(path):
        return
    from .stress_log import StressLogError, check_rows, read_facts
    try:
        identity = read_facts(path)["identity"]
        check_rows(path)
    except (OSError, UnicodeDecodeError, StressLogError) as error:
        raise ParameterError("cannot continue the stress log %s (%s): move it aside to "
                             "go on with a new one" % (path, error))
    if identity != stored.identity:
        raise ParameterError(
            "the stress log %s is of another run (%s) than the checkpoint (%s): "
            "continue each run in its own folder" % (path, identity, stored.identity))


def _summary_identity(path):
    """The run identity a summary.json states (None for none or one that
    cannot be read: it is replaced at the end of the run)."""
    try:
        with open(path) as file:
            summary = json.load(file)
        if "identity" in summary:
            return str(summary["identity"])
        return RunParameters.from_stored(summary["parameters"]).identity()
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        return None


def _foreign(stored, source, identity, where):
    return ParameterError(
        "the checkpoint %s is of another run (%s, seed %d) than %s (%s): continue "
        "each run in its own folder" % (source, stored.identity, stored.parameters.seed,
                                        where, identity))


def _start_as_copy(params, checkpoint, folder, paths):
    """Continue the run of a checkpoint in another folder: check it there,
    then copy its checkpoint, trajectory and thermo log into folder, which
    must hold nothing yet."""
    present = sorted(name for name in os.listdir(folder) if name != LOCK_FILE)
    if present:
        raise ParameterError(
            "cannot continue %s into %s: the folder is not empty (%s); a run "
            "continues from another folder's checkpoint only into a new or empty "
            "folder" % (checkpoint, folder, ", ".join(present[:4])
                        + (", ..." if len(present) > 4 else "")))
    origin = os.path.dirname(os.path.abspath(checkpoint))
    origin_paths = output_paths(origin)
    with folder_lock(origin, required=False):
        stored = checkpoints.load(checkpoint)
        check_continuable(stored.parameters, params, stored.step)
        check_continuation(stored, checkpoint, origin_paths)
        copies = [(checkpoint, paths["checkpoint"])] + [
            (origin_paths[name], paths[name]) for name in ("trajectory", "thermo", "stress")
            if os.path.exists(origin_paths[name])]
        for original, copy in copies:
            with open(original, "rb") as source:
                write_atomically(copy, lambda file: shutil.copyfileobj(source, file))
    return stored


def _finished_summary(path, params):
    try:
        with open(path) as file:
            summary = json.load(file)
        # Summaries from before the engine are the module's runs.
        stored = RunParameters.from_stored(summary["parameters"])
    except (OSError, ValueError, KeyError, TypeError):
        return None
    if stored.same_results(params):
        return summary
    return None


def _run(params, folder, paths, stored, progress, stop, kernel, start=None,
         progress_every=1, preparation=None):
    from .output import ThermoLog, Trajectory

    if stored is None:
        melt = start if start is not None else prepare(params, kernel, preparation)
        simulation = Simulation.from_melt(melt, params, kernel=kernel)
        simulation.preparation_seconds = melt.preparation_seconds
        simulation.records.start = simulation.chain_observables()
        if getattr(start, "report", None):
            from .initial import describe
            simulation.records.start["started_from"] = describe(start)
            simulation.records.start["init_sha256"] = start.report["sha256"]
        # Everything has passed its checks: only now the earlier run's
        # outputs (when overwriting) make way.
        remove_outputs(folder)
        # The step-0 checkpoint comes first: no output exists without one.
        simulation.save_checkpoint(paths["checkpoint"])
        keep = None
    else:
        simulation = Simulation.from_checkpoint(stored, parameters=params, kernel=kernel)
        keep = stored.step
        # The summary of the run so far stays until this one replaces it.
    # What this run runs, to run it again (continued: with its steps now).
    from .runfile import write_run_file
    write_run_file(paths["run_file"], params)
    # From here on a signal stops the run at the next step, with a checkpoint.
    stop.deferring = True

    trajectory = thermo = stress = None
    try:
        try:
            trajectory = Trajectory(paths["trajectory"], simulation.l, simulation.dim,
                                    simulation.bondpairs, keep_through_step=keep,
                                    identity=params.identity())
        except RuntimeError as error:     # gsd's word for a damaged file
            raise ParameterError(
                "cannot continue the trajectory %s (%s): move it aside to go on "
                "from the checkpoint of step %d with a new one"
                % (paths["trajectory"], error, simulation.step))
        thermo = ThermoLog(paths["thermo"], simulation.natom, simulation.dt,
                           keep_through_step=keep, comment=_thermo_comment(params),
                           stress_dim=simulation.dim if params.stress else None,
                           box=simulation.barostat is not None)
        # A new file (a new run, or one whose files were moved aside) opens
        # with the state the run starts from.
        if trajectory.last_step is None:
            _write_frame(trajectory, simulation)
        if thermo.last_step is None:
            _write_thermo(thermo, simulation)
        hooks = [(params.frame_every, lambda sim: _write_frame(trajectory, sim)),
                 (params.report_every, lambda sim: _write_thermo(thermo, sim))]
        if params.stress_every is not None:
            from .stress_log import StressLog
            stress = StressLog(paths["stress"], params, params.identity(),
                               keep_through_step=keep)
            _write_stress(stress, simulation)
            hooks.append((params.stress_every, lambda sim: _write_stress(stress, sim)))

        def save(sim):
            for record in (trajectory, thermo, stress):
                if record is not None:
                    record.sync()
            sim.save_checkpoint(paths["checkpoint"])

        hooks.append((params.checkpoint_every, save))
        if progress is not None:
            hooks.append((progress_every, progress))

        first_step = simulation.step
        if progress is not None:
            progress(simulation)
        started = time.perf_counter()
        simulation.run(params.steps - simulation.step, hooks, stop=stop)
        wall = time.perf_counter() - started
        if progress is not None and simulation.step % progress_every:
            progress(simulation)

        if stop.received is not None and simulation.step < params.steps:
            save(simulation)
            for record in (trajectory, thermo, stress):
                if record is not None:
                    record.close()
            raise RunInterrupted(stop.received, simulation.step,
                                 files=_file_report(paths, trajectory),
                                 checkpoint=paths["checkpoint"])

        if trajectory.last_step != simulation.step:
            _write_frame(trajectory, simulation)
        if thermo.last_step != simulation.step:
            _write_thermo(thermo, simulation)
        save(simulation)
        frames = trajectory.frames
    finally:
        for record in (trajectory, thermo, stress):
            if record is not None:
                record.close()

    summary = _summary(params, simulation, simulation.step - first_step, wall)
    if simulation.bridging is not None:
        summary["bridging"] = dict(simulation.bridging.state(),
                                   every=simulation.bridging_every,
                                   acceptance=simulation.bridging.acceptance(),
                                   seconds=simulation.bridging.seconds)
    if not params.uniform_chains:
        from .initial import run_report
        summary.update(run_report(simulation))
    summary["files"] = {"trajectory": paths["trajectory"], "frames": frames,
                        "thermo_log": paths["thermo"], "checkpoint": paths["checkpoint"],
                        "summary": paths["summary"], "run_file": paths["run_file"]}
    if stress is not None:
        summary["files"]["stress_log"] = paths["stress"]
    written, summary["plot_errors"] = _plots(params, paths, summary)
    summary["files"].update((name, paths[name]) for name in written)
    text = (json.dumps(summary, indent=2, allow_nan=True) + "\n").encode()
    write_atomically(paths["summary"], lambda file: file.write(text))
    return summary


def _thermo_comment(params):
    # No parameters here: a continued run may extend steps; summary.json
    # and the checkpoint hold them.
    return ("tessaradyn-melt thermo log: time in tau, energies per atom in "
            "epsilon, temperature in epsilon/k, pressure and stress in "
            "epsilon/sigma^dim (%s)" % params.ensemble)


def _log_values(simulation):
    from .output import (LOG_KINETIC, LOG_POTENTIAL, LOG_PRESSURE, LOG_PRESSURE_TENSOR,
                         LOG_STEP, LOG_TEMPERATURE, LOG_TIME)
    from .pressure import hoomd_tensor
    pressure, tensor = simulation.pressure()
    return {LOG_STEP: simulation.step, LOG_TIME: simulation.step * simulation.dt,
            LOG_POTENTIAL: simulation.penergy, LOG_KINETIC: simulation.kenergy,
            LOG_TEMPERATURE: simulation.temperature, LOG_PRESSURE: pressure,
            LOG_PRESSURE_TENSOR: hoomd_tensor(tensor, simulation.dim)}


def _write_frame(trajectory, simulation):
    try:
        trajectory.append(simulation.step, simulation.pos, simulation.vel,
                          _log_values(simulation), l=simulation.l,
                          bondpairs=simulation.bondpairs)
    except ValueError as error:
        raise SimulationError("the run became unstable by step %d (%s): use a "
                              "smaller time step" % (simulation.step, error))


def _write_thermo(thermo, simulation):
    pressure, tensor = simulation.pressure()
    # The record samples the report grid only: the row of a last step off
    # the grid is not one a longer run would have, so a run extended from
    # its checkpoint reports what a straight run reports.
    every = simulation.parameters.report_every if simulation.parameters else 1
    if simulation.in_production and simulation.step % every == 0:
        simulation.records.add_pressure(simulation.step, pressure)
    thermo.append(simulation.step, simulation.penergy, simulation.kenergy,
                  simulation.temperature, pressure, tensor,
                  box_edge=simulation.l if simulation.barostat is not None else None)


def _write_stress(stress, simulation):
    """The stress log's row of this step, when it is on its grid (the
    engine is asked for the tensor only then)."""
    if stress.due(simulation.step):
        stress.append(simulation.step, simulation.l ** simulation.dim,
                      simulation.pressure()[1])


def _file_report(paths, trajectory):
    files = {"trajectory": "%s (%d frames)" % (paths["trajectory"], trajectory.frames),
             "thermo_log": paths["thermo"], "checkpoint": paths["checkpoint"]}
    if os.path.exists(paths["stress"]):
        files["stress_log"] = paths["stress"]
    return files


def _summary(params, simulation, steps_here, wall):
    records = simulation.records
    variance, variance_error = records.temperature_variance()
    natom = simulation.natom
    dof = simulation.degrees_of_freedom(params.steps)
    energy = simulation.penergy + simulation.kenergy
    own = integrator_class(params.ensemble).summary_entries(params, records, energy,
                                                             natom, dof)
    end = simulation.chain_observables()
    start = records.start or {}
    own_only = {name: value for name, value in own.items()
                if name not in ("temperature_canonical_variance", "energy_drift_per_atom",
                                "relative_energy_drift")}
    wall_share = (lambda seconds: seconds / wall if wall > 0 else 0.0)
    return {
        "parameters": params.to_dict(),
        "identity": params.identity(),
        "finished": True,
        "natom": natom,
        "box_edge": simulation.l,
        "step": simulation.step,
        "production_steps": params.steps - params.heating,
        "kernel": simulation.kernel_name,
        "threads": simulation.threads,
        "steps_this_session": steps_here,
        "preparation_seconds": simulation.preparation_seconds,
        "wall_seconds": wall,
        "steps_per_second": steps_here / wall if wall > 0 else None,
        "ns_per_atom_step": 1e9 * wall / (steps_here * natom) if steps_here else None,
        "verlet_builds": simulation.list_builds,
        "kernel_share": wall_share(simulation.kernel_seconds),
        "neighbour_share": wall_share(simulation.neighbour_seconds),
        "degrees_of_freedom": dof,
        "temperature_samples": records.temperature.count,
        "temperature_mean": _finite(records.temperature.mean),
        "temperature_standard_error": _finite(records.temperature.standard_error()),
        "temperature_variance": _finite(variance),
        "temperature_variance_standard_error": _finite(variance_error),
        "temperature_canonical_variance": own["temperature_canonical_variance"],
        "potential_energy_per_atom_mean": _finite(records.potential.mean),
        "potential_energy_per_atom_standard_error": _finite(
            records.potential.standard_error()),
        "pressure_samples": records.pressure.count,
        "pressure_mean": _finite(records.pressure.mean),
        "pressure_standard_error": _finite(records.pressure.standard_error()),
        "standard_errors_converged": records.errors_converged(),
        "energy_drift_per_atom": own["energy_drift_per_atom"],
        "relative_energy_drift": own["relative_energy_drift"],
        "final_total_energy_per_atom": energy / natom,
        "rg2_start": start.get("rg2"), "ree2_start": start.get("ree2"),
        "rg2_end": end["rg2"], "ree2_end": end["ree2"],
        "r2n_start": start.get("r2n"), "r2n_end": end["r2n"],
        **own_only,
    }


def _finite(value):
    return value if value is not None and math.isfinite(value) else None


def _plots(params, paths, summary):
    """Draw the plots; a plot that fails is reported, never fatal: the
    run's data are on disk already.  Returns the plots written and the
    problems."""
    from .output import plot_energies, plot_r2n, read_thermo_log

    written, errors = [], []
    if params.uniform_chains:
        title = "%d chains of %d beads, density %g, T %g, %s" % (
            params.nchains, params.length, params.density, params.temperature,
            params.ensemble)
    else:
        title = "%s, T %g, %s" % (summary["melt"], params.temperature, params.ensemble)
    try:
        plot_energies(paths["energy_plot"], read_thermo_log(paths["thermo"]),
                      heating_time=params.heating * params.dt, title=title,
                      ensemble=params.ensemble, target_temperature=params.temperature,
                      natom=summary["natom"], dim=params.dim)
        written.append("energy_plot")
    except Exception as error:      # matplotlib or the disk: say so, go on
        errors.append("energy plot: %s" % error)
    start, end = summary["r2n_start"], summary["r2n_end"]
    if end is not None:
        try:
            curves = [("start", start["r2n"], start["stderr"])] if start else []
            curves.append(("step %d (%g τ)" % (summary["step"], summary["step"] * params.dt),
                           end["r2n"], end["stderr"]))
            plot_r2n(paths["r2n_plot"], curves, reference=end.get("reference"),
                     reference_stderr=end.get("reference_stderr"), title=title)
            written.append("r2n_plot")
        except Exception as error:
            errors.append("R²(n)/n plot: %s" % error)
    return written, errors
