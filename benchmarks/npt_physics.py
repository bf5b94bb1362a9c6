"""The barostat's physics checks (docs/pressure.md, "Constant pressure"):

1. constant volume (Langevin) at densities 0.80 ... 0.90: the pressure
   with its blocked standard error, and the slope dP/drho at 0.85 from a
   weighted quadratic fit, hence the compressibility 1 / (rho dP/drho);
2. constant pressure at P0 = the measured pressure of density 0.85, from
   a melt prepared at 0.85 (SEEDS seeds), for each barostat setting of
   BAROSTATS (time tau, every k steps): the mean density (against 0.85)
   and the compressibility from the volume's fluctuations,
   Var(V) / (T <V>) (against 1); the first setting is the check, the
   others show the discretisation's bias at larger (beta / tau) k dt;
3. at the same P0, melts prepared at 0.7 (expanded) and at 1.0
   (compressed), barostat time 1 every 10 steps: the mean density over
   the second half of each run.

    python benchmarks/npt_physics.py [-o FOLDER] [--scale 1.0] [--workers 10]

Every run is single-threaded and runs in a process of its own; the
figures and docs/npt-physics.png come from FOLDER/report.json.  About 6
minutes on 10 free cores at --scale 1.
"""

import argparse
import concurrent.futures
import json
import os
import sys

import numpy as np

MELT = dict(nchains=40, length=10, skin=0.3, threads=1, heating=1000)
DENSITIES = (0.80, 0.825, 0.85, 0.875, 0.90)
SEEDS = (1, 2, 3)
# (barostat time, steps between rescalings): (beta / tau) k dt 3e-4,
# 1.5e-3 and 3e-4 at the default compressibility 0.05 and dt 0.003.
BAROSTATS = ((1.0, 2), (1.0, 10), (5.0, 10))


def run(folder, **values):
    from tessaradyn_melt import RunParameters, run_to_folder
    parameters = RunParameters(**dict(MELT, **values))
    summary = run_to_folder(parameters, folder, resume=True)
    return summary


def second_half_density(folder, natom):
    """Mean density and its blocked standard error over the second half of
    the run's thermo rows."""
    from tessaradyn_melt.blocking import BlockingAccumulator
    from tessaradyn_melt.output import read_thermo_log
    thermo = read_thermo_log(os.path.join(folder, "thermo.log"))
    steps, edges = thermo["step"], thermo["box_edge"]
    half = steps > steps[-1] / 2
    volume = BlockingAccumulator()
    for edge in edges[half]:
        volume.add(edge ** 3)
    mean, error = volume.mean, volume.standard_error()
    return natom / mean, natom * error / mean ** 2, steps, natom / edges ** 3


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-o", "--output", default="npt-physics")
    parser.add_argument("--scale", type=float, default=1.0,
                        help="run lengths times this (1: 300,000 steps at constant "
                             "volume, 300,000 per seed at constant pressure)")
    parser.add_argument("--workers", type=int, default=10)
    args = parser.parse_args()
    out = os.path.abspath(args.output)
    os.makedirs(out, exist_ok=True)
    long = int(300000 * args.scale)
    short = int(100000 * args.scale)
    pool = concurrent.futures.ProcessPoolExecutor(args.workers)

    nvt = {rho: pool.submit(run, os.path.join(out, "nvt-%g" % rho), density=rho,
                            steps=long, report_every=20, frame_every=long)
           for rho in DENSITIES}
    pressures = {rho: (job.result()["pressure_mean"], job.result()["pressure_standard_error"])
                 for rho, job in nvt.items()}
    p0 = pressures[0.85][0]
    print("constant volume:", pressures, flush=True)

    npt = dict(ensemble="npt", pressure=p0, report_every=20)
    at = {(tau, k, seed): pool.submit(
        run, os.path.join(out, "npt-0.85-tau%g-k%d-seed%d" % (tau, k, seed)), seed=seed,
        density=0.85, steps=long, frame_every=long, barostat_time=tau, barostat_every=k,
        **npt) for tau, k in BAROSTATS for seed in SEEDS}
    starts = {rho: pool.submit(run, os.path.join(out, "npt-from-%g" % rho), density=rho,
                               steps=short, frame_every=short, barostat_time=1.0,
                               barostat_every=10, **npt)
              for rho in (0.7, 1.0)}

    # The slope at 0.85 of the weighted quadratic through the NVT points.
    x = np.array(DENSITIES) - 0.85
    y = np.array([pressures[rho][0] for rho in DENSITIES])
    e = np.array([pressures[rho][1] for rho in DENSITIES])
    coefficients, covariance = np.polyfit(x, y, 2, w=1.0 / e, cov="unscaled")
    slope, slope_error = coefficients[1], float(np.sqrt(covariance[1, 1]))
    beta_nvt = 1.0 / (0.85 * slope)
    beta_nvt_error = beta_nvt * slope_error / slope

    settings = {}
    for tau, k in BAROSTATS:
        summaries = [at[tau, k, seed].result() for seed in SEEDS]
        rho = np.array([s["density_mean"] for s in summaries])
        rho_e = np.array([s["density_standard_error"] for s in summaries])
        beta = np.array([s["compressibility"] for s in summaries])
        beta_e = np.array([s["compressibility_standard_error"] for s in summaries])
        settings["tau %g, every %d" % (tau, k)] = {
            "barostat_time": tau, "barostat_every": k,
            "density_by_seed": list(zip(rho.tolist(), rho_e.tolist())),
            "density_mean": [float(rho.mean()), float(np.sqrt(np.sum(rho_e ** 2)) / rho.size)],
            "compressibility_by_seed": list(zip(beta.tolist(), beta_e.tolist())),
            "compressibility_from_fluctuations": [
                float(beta.mean()), float(np.sqrt(np.sum(beta_e ** 2)) / beta.size)],
            "steps_per_second": [s["steps_per_second"] for s in summaries]}
    natom = summaries[0]["natom"]
    ends = {}
    for start, job in starts.items():
        job.result()
        ends[start] = second_half_density(os.path.join(out, "npt-from-%g" % start), natom)

    report = {
        "melt": MELT, "steps_constant_volume": long, "steps_constant_pressure": long,
        "steps_from_expanded_and_compressed": short,
        "pressure_by_density": {str(k): v for k, v in pressures.items()},
        "target_pressure": p0,
        "slope_at_0.85": [slope, slope_error],
        "compressibility_from_slope": [beta_nvt, beta_nvt_error],
        "constant_pressure": settings,
        "steps_per_second_constant_volume": [job.result()["steps_per_second"]
                                             for job in nvt.values()],
        "second_half_density": {str(k): list(v[:2]) for k, v in ends.items()},
    }
    with open(os.path.join(out, "report.json"), "w") as file:
        json.dump(report, file, indent=2)
    json.dump(report, sys.stdout, indent=2)
    print()
    plot(report, ends, os.path.join(out, "npt-physics.png"))


def plot(report, ends, path):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(10, 4), dpi=100)
    FigureCanvasAgg(figure)
    eos, relax = figure.subplots(1, 2)
    rho = [float(k) for k in report["pressure_by_density"]]
    p = [v[0] for v in report["pressure_by_density"].values()]
    e = [v[1] for v in report["pressure_by_density"].values()]
    eos.errorbar(rho, p, yerr=e, fmt="o", color="black", capsize=3,
                 label="constant volume (± standard error)")
    check = next(iter(report["constant_pressure"].values()))
    density, error = check["density_mean"]
    eos.errorbar([density], [report["target_pressure"]], xerr=[error], fmt="s",
                 color="tab:red", capsize=3, label="constant pressure: mean density")
    eos.set_xlabel("number density (σ⁻³)")
    eos.set_ylabel("pressure (ε/σ³)")
    eos.legend(fontsize="small")
    eos.set_title("40 chains of 10, T = 1", fontsize="medium")
    for start, (mean, err, steps, trace) in ends.items():
        relax.plot(steps * 0.003, trace, linewidth=0.7,
                   label="from %g: second half %.4f ± %.4f" % (start, mean, err))
    relax.axhline(0.85, color="black", linestyle="--", linewidth=1)
    relax.set_xlabel("time (τ)")
    relax.set_ylabel("density (σ⁻³)")
    relax.set_title("at P0 = %.4f" % report["target_pressure"], fontsize="medium")
    relax.legend(fontsize="small")
    figure.tight_layout()
    figure.savefig(path)


if __name__ == "__main__":
    main()
