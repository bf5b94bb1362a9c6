"""A study's results: one row per run, the means over seeds, the CSV tables."""

import csv
import math
import os

from .plots import _number, plot_study
from .study import PARAMETER_TYPES

RUNS_TABLE = "runs.csv"
MEANS_TABLE = "means.csv"
PLOTS_FOLDER = "plots"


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
