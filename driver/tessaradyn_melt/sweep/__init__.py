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

The package, each layer importing only the ones below it:

- `cli`: `tessaradyn-melt sweep` (options, the study of the command line);
- `dask_run`: one run as a Dask task, the local and remote clients, `run_study`;
- `results`: `StudyResults`, the table of runs and the means over seeds;
- `plots`: the figures against the swept parameters;
- `study`: the definition (`Study`, run folder names, study files).
"""

from ..params import ParameterError, RunParameters
from ..run import run_to_folder
from ..simulation import SimulationError
from .cli import PROGRAM, add_arguments, main, study_from_args
from .dask_run import (SUMMARY_FILE, EngineError, available_cores, execute_run,
                       finished_summary, local_client, remote_client, run_study)
# _ideal_chain_b2 as well: the tests check the fit where they always found it.
from .plots import PARAMETER_AXES, PLOTTED, _ideal_chain_b2, plot_study  # noqa: F401
from .results import (MEANS_TABLE, PLOTS_FOLDER, RUNS_TABLE, StudyResults, flatten,
                      mean_and_error)
from .study import (MAX_NAME_BYTES, MAX_NESTING, MAX_RUNS, PARAMETER_TYPES,
                    RUNS_FOLDER, STUDY_DEFAULTS, STUDY_FILE, Study, StudyError, StudyRun,
                    legacy_digest, load_definition, parse_assignment, parse_seeds,
                    parse_value, run_name, save_definition)

__all__ = [
    "ParameterError", "RunParameters", "SimulationError", "run_to_folder",
    "PROGRAM", "add_arguments", "main", "study_from_args",
    "SUMMARY_FILE", "EngineError", "available_cores", "execute_run",
    "finished_summary", "local_client", "remote_client", "run_study",
    "PARAMETER_AXES", "PLOTTED", "plot_study",
    "MEANS_TABLE", "PLOTS_FOLDER", "RUNS_TABLE", "StudyResults", "flatten",
    "mean_and_error",
    "MAX_NAME_BYTES", "MAX_NESTING", "MAX_RUNS", "PARAMETER_TYPES", "RUNS_FOLDER",
    "STUDY_DEFAULTS", "STUDY_FILE", "Study", "StudyError", "StudyRun",
    "legacy_digest", "load_definition", "parse_assignment", "parse_seeds",
    "parse_value", "run_name", "save_definition",
]
