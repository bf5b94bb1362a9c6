"""The model's equilibrium <R^2(n)>/n from the runs of measure_equilibrium.py.

    python benchmarks/equilibrium_curve.py build/eq/*.npz [--write]
    python benchmarks/equilibrium_curve.py --plot docs/equilibrium_r2n.png   # the shipped curves

Per system (dim, length, chains per run): the Rouse time from the decay of
the end-to-end vector autocorrelation, the curve averaged over every run
after the first `--discard` Rouse times, its standard error from blocks of
two Rouse times (each block of each run one sample) or, with `--errors
runs`, from the spread of the runs' own means (independent runs), and a fit
of the freely-rotating chain form to the longest chains' curve.  Systems of
one length in two box sizes are compared (the finite-size check); the
largest box is the one kept.  With --write the result replaces
driver/tessaradyn_melt/data/equilibrium_r2n.json (records of
tessaradyn-melt runs: benchmarks/records_from_runs.py).
"""

import argparse
import collections
import datetime
import json
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(os.path.dirname(HERE), "driver", "tessaradyn_melt", "data",
                    "equilibrium_r2n.json")
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "driver"))
from tessaradyn_melt.analysis import fit_r2n  # noqa: E402


def ree_autocorrelation(ree, max_lag):
    """<R(t).R(t+lag)> / <R^2> over time origins and chains."""
    frames = ree.shape[0]
    acf = np.empty(max_lag)
    for lag in range(max_lag):
        acf[lag] = np.mean(np.sum(ree[:frames - lag] * ree[lag:], axis=-1))
    return acf / acf[0]


def rouse_time(runs, discard_time):
    """1/e time of the end-to-end vector autocorrelation, over all runs."""
    acfs = []
    for run in runs:
        t = run["time"]
        keep = t > discard_time
        ree = run["ree"][keep].astype(float)
        acfs.append(ree_autocorrelation(ree, max(2, min(ree.shape[0] // 3, 20000))))
    lag = min(a.size for a in acfs)
    acf = np.mean([a[:lag] for a in acfs], axis=0)
    sample = float(np.diff(runs[0]["time"][:2])[0])
    below = np.nonzero(acf < math.exp(-1.0))[0]
    if below.size == 0:
        # Not yet decayed to 1/e: extrapolate the exponential from the last lag.
        return -sample * (acf.size - 1) / math.log(acf[-1]), acf, sample
    k = below[0]
    # Linear interpolation of log(acf) between the two samples around 1/e.
    y0, y1 = math.log(acf[k - 1]), math.log(acf[k])
    return sample * (k - 1 + (-1.0 - y0) / (y1 - y0)), acf, sample


def plot(path, curves, fits):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(7.0, 4.2), dpi=100)
    FigureCanvasAgg(figure)
    axes = figure.add_subplot(1, 1, 1)
    for c in curves:
        axes.errorbar(c["n"], c["r2n"], yerr=c["stderr"], fmt="o-", ms=3, lw=0.8,
                      capsize=2, label="%dD, N = %d, density %g %s" % (
                          c["dim"], c["length"], c["density"],
                          "σ⁻³" if c["dim"] == 3 else "σ⁻²"))
    # The fit extends the 3D curve to other lengths; the 2D curves turn down
    # towards the chain ends, which that form does not follow.
    if "3" in fits:
        n = np.arange(2, max([64] + [c["length"] for c in curves]))
        axes.plot(n, fit_r2n(n, fits["3"]["coefficients"]), "k:", lw=0.8)
        if n[-1] > 100:
            axes.set_xscale("log")
    axes.set_xlabel("n (bonds apart along the chain)")
    axes.set_ylabel("⟨R²(n)⟩ / n (σ²)")
    axes.set_title("equilibrium internal distances (T = 1 ε/$k_\\mathrm{B}$, rc = 2.5 σ)\n"
                   "dotted: the 3D fit; error bars: standard errors", fontsize="medium")
    axes.legend(loc="lower right", fontsize="small")
    figure.tight_layout()
    figure.savefig(path)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("files", nargs="*",
                   help="runs of measure_equilibrium.py; none: plot the shipped curves")
    p.add_argument("--discard", type=float, default=3.0,
                   help="Rouse times dropped at the start of every run")
    p.add_argument("--discard-time", type=float,
                   help="time dropped at the start of every run instead (needed for "
                        "runs with double-bridging moves)")
    p.add_argument("--errors", choices=("blocks", "runs"), default="blocks",
                   help="standard errors from blocks of two Rouse times or from "
                        "the independent runs' means")
    p.add_argument("--write", action="store_true")
    p.add_argument("--plot", help="PNG of the curves (docs/equilibrium_r2n.png)")
    p.add_argument("--data", default=DATA, help="the JSON file --write replaces")
    a = p.parse_args()
    if not a.files:
        if a.write or not a.plot:
            p.error("without runs there is only the shipped curves' --plot")
        shipped = json.load(open(a.data))
        plot(a.plot, shipped["curves"], shipped["fits"])
        return

    systems = collections.defaultdict(list)
    for name in a.files:
        d = dict(np.load(name))
        d["file"] = os.path.basename(name)
        systems[(int(d["dim"]), int(d["length"]), int(d["nchains"]))].append(d)

    curves = []
    for (dim, length, _), runs in sorted(systems.items()):
        bridged = max(int(r.get("double_bridging", 0)) for r in runs)
        if bridged and a.discard_time is None:
            # The moves hand chain ends from chain to chain: the end-to-end
            # vector of a chain number decays by the moves, not by the
            # chain's own relaxation, and gives no Rouse time to drop.
            raise SystemExit("%dD N=%d: runs with double-bridging moves need --discard-time"
                             % (dim, length))
        # First estimate with half of every run dropped, then the real one.
        tau, _, _ = rouse_time(runs, 0.5 * min(r["time"][-1] for r in runs))
        tau, acf, sample = rouse_time(runs, a.discard * tau if a.discard_time is None
                                      else a.discard_time)
        start = a.discard * tau if a.discard_time is None else a.discard_time
        block = max(1, int(round(2.0 * tau / sample)))
        n = np.arange(1, length)
        blocks, run_means = [], []
        total_time = 0.0
        for run in runs:
            keep = run["time"] > start
            r2n = run["r2n"][keep].mean(axis=1) / n      # chain mean per sample
            total_time += run["time"][-1] - start
            for b in range(r2n.shape[0] // block):
                blocks.append(r2n[b * block:(b + 1) * block].mean(axis=0))
            run_means.append(r2n.mean(axis=0))
        blocks, run_means = np.array(blocks), np.array(run_means)
        samples = run_means if a.errors == "runs" else blocks
        if len(samples) < 2:
            raise SystemExit("%dD N=%d: fewer than two %s to take an error from"
                             % (dim, length, a.errors))
        mean = samples.mean(axis=0)
        stderr = samples.std(axis=0, ddof=1) / math.sqrt(len(samples))
        ree2_runs = [np.mean(np.sum(r["ree"][r["time"] > start].astype(float) ** 2, axis=-1))
                     for r in runs]
        rg2_runs = [np.mean(r["rg2"][r["time"] > start]) for r in runs]
        ree2, rg2 = np.mean(ree2_runs), np.mean(rg2_runs)

        def run_error(values):
            return float(np.std(values, ddof=1) / math.sqrt(len(values))) if len(values) > 1 \
                else float("nan")
        run0 = runs[0]
        curve = dict(
            dim=dim, length=length, density=float(run0["density"]),
            temperature=float(run0["temperature"]), rc=float(run0["rc"]),
            dt=float(run0["dt"]), friction=float(run0["friction"]),
            chains_per_run=int(run0["nchains"]), runs=len(runs),
            seeds=[int(r["seed"]) for r in runs],
            rouse_time=tau, discarded_rouse_times=start / tau, discarded_time=start,
            double_bridging=bridged,
            measured_time=total_time, measured_rouse_times=total_time / tau,
            blocks=len(blocks), block_time=block * sample, errors=a.errors,
            ree2=float(ree2), rg2=float(rg2),
            ree2_stderr=run_error(ree2_runs), rg2_stderr=run_error(rg2_runs),
            n=n.tolist(), r2n=mean.tolist(), stderr=stderr.tolist())
        curves.append(curve)
        print("%dD N=%d: %d runs x %d chains%s, %s %.0f, measured %.0f time units "
              "(%.1f of those), <Ree^2> %.3f +- %.3f <Rg^2> %.4f +- %.4f ratio %.2f"
              % (dim, length, len(runs), run0["nchains"],
                 ", double bridging every %d steps" % bridged if bridged else "",
                 "end-to-end decay time" if bridged else "Rouse time", tau, total_time,
                 total_time / tau, ree2, curve["ree2_stderr"], rg2, curve["rg2_stderr"],
                 ree2 / rg2))
        for k in range(length - 1):
            print("  n=%2d  %.4f +- %.4f" % (n[k], mean[k], stderr[k]))

    # Finite-size check: one length in two box sizes; the largest box stays.
    kept = {}
    for c in curves:
        key = (c["dim"], c["length"])
        other = kept.get(key)
        if other is not None:
            small, large = sorted((c, other), key=lambda c: c["chains_per_run"])
            diff = np.array(small["r2n"]) - np.array(large["r2n"])
            sigma = diff / np.hypot(small["stderr"], large["stderr"])
            k = int(np.argmax(np.abs(sigma)))
            print("%dD N=%d: %d against %d chains: largest difference %+.2f%% at n=%d "
                  "(%+.1f sigma); <Ree^2> %+.2f%%"
                  % (key[0], key[1], small["chains_per_run"], large["chains_per_run"],
                     100 * diff[k] / large["r2n"][k], k + 1, sigma[k],
                     100 * (small["ree2"] / large["ree2"] - 1)))
            c = large
        kept[key] = c
    curves = [kept[key] for key in sorted(kept)]
    if a.write:
        # Curves of lengths not measured again stay as they were, and the
        # fits are made again from the longest chains of the whole set.
        old = json.load(open(a.data)) if os.path.exists(a.data) else json.load(open(DATA))
        curves = sorted(curves + [c for c in old["curves"] if (c["dim"], c["length"]) not in kept],
                        key=lambda c: (c["dim"], c["length"]))

    fits = {}
    for dim in (2, 3):
        chosen = [c for c in curves if c["dim"] == dim]
        if not chosen:
            continue
        c = max(chosen, key=lambda c: c["length"])
        n, y, e = np.array(c["n"]), np.array(c["r2n"]), np.array(c["stderr"])
        # a + b/sqrt(n) + c/n, weighted by the errors, from n = 2 (n = 1 is
        # the bond alone and is taken from the measured curve directly).
        basis = np.column_stack([np.ones(n.size), n ** -0.5, 1.0 / n])[1:]
        coefficients, *_ = np.linalg.lstsq(basis / e[1:, None], y[1:] / e[1:], rcond=None)
        residual = fit_r2n(n[1:], coefficients) / y[1:] - 1.0
        fits[str(dim)] = dict(form="a + b/sqrt(n) + c/n for n >= 2; n = 1 from the "
                                   "measured curve", coefficients=coefficients.tolist(),
                              bond_r2=float(y[0]), fitted_to_length=c["length"],
                              max_relative_residual=float(np.max(np.abs(residual))))
        print("%dD fit to N=%d: a %.4f b %.4f c %.4f, worst residual %.2f%%"
              % (dim, c["length"], *coefficients, 100 * np.max(np.abs(residual))))
        for other in chosen:
            m = np.array(other["n"])
            ref = fit_r2n(m, coefficients)
            ref[0] = y[0]
            dev = np.array(other["r2n"]) / ref - 1.0
            print("   N=%d against the fit: worst %.2f%% at n=%d"
                  % (other["length"], 100 * np.max(np.abs(dev)), m[np.argmax(np.abs(dev))]))

    if a.plot:
        plot(a.plot, curves, fits)
    if a.write:
        result = dict(
            description=(
                "Equilibrium <R^2(n)>/n of the bead-spring model (harmonic bonds "
                "k=3000 r0=1, truncated shifted LJ with bonded pairs included, unit "
                "masses) from long OBABO Langevin runs (benchmarks/"
                "measure_equilibrium.py from the lattice, or tessaradyn-melt runs of "
                "prepared melts through benchmarks/records_from_runs.py; benchmarks/"
                "equilibrium_curve.py). Per curve: the first discarded_time of every "
                "run (discarded_rouse_times Rouse times) is dropped; runs of long "
                "chains with double_bridging > 0 had double-bridging moves after "
                "every that many steps; stderr is the standard error "
                "over blocks of two Rouse times (errors = blocks) or over the "
                "independent runs' means (errors = runs). fits: a + b/sqrt(n) + c/n fitted to "
                "the longest chains, the equilibrium curve of lengths not measured. "
                "swelling: per \"<dim>D N=<length>\", a factor on <R^2(n)>/n that "
                "the preparation's walks divide their aim by to offset the push-off "
                "(benchmarks/calibrate_preparation.py); empty where none is needed."),
            made=datetime.date.today().isoformat(),
            curves=curves, fits=fits, swelling=old.get("swelling", {}))
        # A fit to a curve not measured again stays to the bit (while that
        # curve is still the longest of its dimension).
        for dim, fit in old.get("fits", {}).items():
            if (int(dim), fit["fitted_to_length"]) not in kept and \
                    fits.get(dim, {}).get("fitted_to_length") == fit["fitted_to_length"]:
                fits[dim] = fit
        with open(a.data, "w") as f:
            json.dump(result, f, indent=1)
        print("wrote", a.data)


if __name__ == "__main__":
    main()
