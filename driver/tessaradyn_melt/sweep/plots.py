"""A study's plots: the figures against each swept parameter."""

import math
import os

# Figures plotted against each swept parameter, with their axis labels (in
# Lennard-Jones units).  The first name found in the summaries is used.
PLOTTED = [
    ("rg2", ("rg2_mean", "rg2_end"), "⟨Rg²⟩ (σ²)"),
    ("ree2", ("ree2_mean", "ree2_end"), "⟨Ree²⟩ (σ²)"),
    ("potential_energy", ("potential_energy_per_atom_mean",), "potential energy per atom (ε)"),
    ("kinetic_temperature", ("temperature_mean",), "kinetic temperature (ε/$k_\\mathrm{B}$)"),
    # Constant pressure (--ensemble npt): the equation of state.
    ("density", ("density_mean",), "mean number density (σ⁻³, σ⁻² in 2D)"),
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
    "pressure": "target pressure (ε/σ³, ε/σ² in 2D)",
}


def _number(value):
    return (isinstance(value, (int, float)) and not isinstance(value, bool)
            and math.isfinite(value))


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
            if figure_name is None or not any(_number(entry[figure_name + "_mean"])
                                              for entry in means):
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
