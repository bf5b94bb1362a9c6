"""Figures of a run's summary as its text prints them."""


def figure(value, form):
    return "n/a" if value is None else form % value


def bound(summary, name):
    """' (a lower bound)' for an error whose blocking found no plateau."""
    converged = summary.get("standard_errors_converged", {}).get(name, True)
    return "" if converged else " (a lower bound: the run is short for its correlations)"
