"""Double-bridging hybrid MC/MD from deliberately wrong starts: does the
melt reach the model's equilibrium <R^2(n)>/n curve?

Each run prepares a melt of --nchains chains of --length beads whose walks
aim at the equilibrium curve times a factor (--starts: above 1 swollen,
below 1 compressed; the preparation's push-off then settles the beads as
usual), runs Langevin dynamics (the driver's defaults: density 0.85, T 1,
friction 0.5, dt 0.003) with double-bridging moves after every --every
steps and without them, and records <Ree^2> and <R^2(n)>/n of the current
chains every --sample steps.  The last --window of each run is averaged
(in blocks for a run's own error); the runs with moves are independent,
and the spread of their means gives the error of their combined curve.

    python benchmarks/bridging_equilibration.py --steps 60000 --every 10 \
        --out build/bridging --figure docs/double-bridging.png

Writes OUT/<start>-<moves>.npz per run and OUT/summary.json; the figure
shows <Ree^2> against time and <R^2(n)>/n of the final window against the
shipped curve and its errors.
"""

import argparse
import json
import math
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "driver"))

from tessaradyn_melt import prepare as preparation  # noqa: E402
from tessaradyn_melt.analysis import equilibrium_r2n, internal_distances  # noqa: E402
from tessaradyn_melt.bridging import Chains  # noqa: E402
from tessaradyn_melt.params import RunParameters  # noqa: E402
from tessaradyn_melt.simulation import Simulation  # noqa: E402


def prepared(nchains, length, factor, seed, threads):
    """A melt whose walks aim at factor times the equilibrium curve."""
    original = preparation.equilibrium_walks

    def aimed(nchains, length, dim, rng, swelling=None):
        swelling = preparation.push_off_swelling(length, dim) if swelling is None \
            else swelling
        return original(nchains, length, dim, rng, swelling=swelling / factor)

    preparation.equilibrium_walks = aimed
    try:
        return preparation.prepare_melt(nchains, length, 0.85, seed=seed, threads=threads)
    finally:
        preparation.equilibrium_walks = original


def chain_r2n(sim):
    """(<Ree^2>, per-chain R^2(n)/n (nchains, length - 1)) of the current chains."""
    beads = Chains.from_table(sim.bondpairs).canonical()
    chains = sim.pos[beads]
    r2 = internal_distances(chains)
    n = np.arange(1, chains.shape[1])
    ree2 = np.sum((chains[:, -1] - chains[:, 0]) ** 2, axis=1)
    return float(ree2.mean()), r2 / n


def one_run(melt, every, steps, sample, threads, seed):
    parameters = RunParameters(nchains=melt.nchains, length=melt.length, steps=steps,
                               heating=200, seed=seed, threads=threads,
                               double_bridging=every)
    sim = Simulation.from_melt(melt, parameters)
    times, ree2, r2n = [], [], []

    def record(s):
        r, per_chain = chain_r2n(s)
        times.append(s.step * s.dt)
        ree2.append(r)
        r2n.append(per_chain.mean(axis=0))

    record(sim)
    started = time.perf_counter()
    sim.run(steps, hooks=[(sample, record)])
    wall = time.perf_counter() - started
    counts = sim.records.bridging or {}
    return dict(time=np.array(times), ree2=np.array(ree2), r2n=np.array(r2n),
                wall=wall, bridging_seconds=sim.bridging.seconds if sim.bridging else 0.0,
                attempted=counts.get("attempted", 0), accepted=counts.get("accepted", 0),
                steps=steps)


def block_means(values, blocks):
    usable = len(values) - len(values) % blocks
    return values[len(values) - usable:].reshape((blocks, -1) + values.shape[1:]).mean(axis=1)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--nchains", type=int, default=100)
    p.add_argument("--length", type=int, default=32)
    p.add_argument("--starts", default="1.6,0.6", help="walk aims: factors on the curve")
    p.add_argument("--every", type=int, default=10)
    p.add_argument("--steps", type=int, default=60000)
    p.add_argument("--sample", type=int, default=500)
    p.add_argument("--window", type=float, default=0.5, help="share of the run averaged")
    p.add_argument("--blocks", type=int, default=5)
    p.add_argument("--threads", type=int, default=None)
    p.add_argument("--no-control", action="store_true", help="skip the runs without moves")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--out", default="build/bridging")
    p.add_argument("--figure", default=None)
    p.add_argument("--summarise", action="store_true",
                   help="only summarise (and plot) the runs already in --out")
    a = p.parse_args()
    os.makedirs(a.out, exist_ok=True)

    reference, reference_stderr = equilibrium_r2n(a.length, 3)
    factors = [float(f) for f in a.starts.split(",")]
    results = {}
    if a.summarise:
        for name in sorted(os.listdir(a.out)):
            if name.endswith(".npz"):
                with np.load(os.path.join(a.out, name)) as stored:
                    run = dict(wall=math.nan, bridging_seconds=math.nan, attempted=0,
                               accepted=0)
                    run.update((k, stored[k] if stored[k].ndim else stored[k].item())
                               for k in stored.files)
                    results[name[:-4]] = run
        factors = []
    for index, factor in enumerate(factors):
        melt = prepared(a.nchains, a.length, factor, a.seed + index, a.threads)
        for every in ([a.every] if a.no_control else [a.every, None]):
            name = "start%.2g-%s" % (factor, "moves%d" % every if every else "md")
            run = one_run(melt, every, a.steps, a.sample, a.threads, a.seed + index)
            np.savez(os.path.join(a.out, name + ".npz"),
                     **{k: np.asarray(v) for k, v in run.items()})
            results[name] = run
            print("%s: <Ree^2> %.2f -> %.2f, %d of %d moves accepted, %.0f s (moves %.0f s)"
                  % (name, run["ree2"][0], run["ree2"][-1], run["accepted"],
                     run["attempted"], run["wall"], run["bridging_seconds"]), flush=True)

    # The final window of the runs with moves, in blocks.
    summary = {"command": " ".join(sys.argv), "nchains": a.nchains, "length": a.length,
               "every": a.every, "steps": a.steps, "runs": {}}
    moved = [name for name in results if "moves" in name]
    run_means = []
    for name, run in results.items():
        first = int(len(run["time"]) * (1 - a.window))
        blocks = block_means(run["r2n"][first:], a.blocks)
        ree_blocks = block_means(run["ree2"][first:], a.blocks)
        mean = blocks.mean(axis=0)
        stderr = blocks.std(axis=0, ddof=1) / math.sqrt(a.blocks)
        z = (mean - reference) / np.sqrt(stderr ** 2 + reference_stderr ** 2)
        summary["runs"][name] = {
            "ree2_start": float(run["ree2"][0]), "ree2_window": float(ree_blocks.mean()),
            "ree2_window_stderr": float(ree_blocks.std(ddof=1) / math.sqrt(a.blocks)),
            "r2n_last": float(mean[-1]), "r2n_last_stderr": float(stderr[-1]),
            "max_abs_z": float(np.max(np.abs(z))), "wall_seconds": run["wall"],
            "bridging_seconds": run["bridging_seconds"], "attempted": run["attempted"],
            "accepted": run["accepted"],
            "acceptance": run["accepted"] / run["attempted"] if run["attempted"] else None}
        if name in moved:
            run_means.append(blocks)
    summary["reference"] = {"ree2": float(reference[-1] * (a.length - 1)),
                            "r2n_last": float(reference[-1]),
                            "r2n_last_stderr": float(reference_stderr[-1])}
    if len(run_means) > 1:
        # The runs with moves are independent: their means and the error
        # from their spread (block errors of one run come out smaller than
        # the run-to-run spread).
        means = np.array([blocks.mean(axis=0) for blocks in run_means])
        combined = means.mean(axis=0)
        spread = means.std(axis=0, ddof=1) / math.sqrt(len(means))
        summary["moves_combined"] = {
            "runs": len(means), "r2n": combined.tolist(), "r2n_stderr": spread.tolist(),
            "z": ((combined - reference) / np.sqrt(spread ** 2 + reference_stderr ** 2)
                  ).tolist(),
            "r2n_last": float(combined[-1]), "r2n_last_stderr": float(spread[-1]),
            "ree2": float(combined[-1] * (a.length - 1)),
            "ree2_stderr": float(spread[-1] * (a.length - 1)),
            "max_abs_z": float(np.max(np.abs(combined - reference) / np.sqrt(
                spread ** 2 + reference_stderr ** 2)))}
    with open(os.path.join(a.out, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    print(json.dumps(summary, indent=1))
    if a.figure:
        plot(a.figure, results, reference, reference_stderr, a.window, a.blocks, summary)


def plot(path, results, reference, reference_stderr, window, blocks, summary):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
    n = np.arange(1, len(reference) + 1)
    for name, run in results.items():
        style = "-" if "moves" in name else ":"
        left.plot(run["time"], run["ree2"], style, label=name)
        first = int(len(run["time"]) * (1 - window))
        b = block_means(run["r2n"][first:], blocks)
        right.errorbar(n, b.mean(axis=0), b.std(axis=0, ddof=1) / math.sqrt(blocks),
                       fmt=style, capsize=2, label=name)
    left.axhline(summary["reference"]["ree2"], color="k", lw=1, label="equilibrium")
    left.set_xlabel("time (τ)")
    left.set_ylabel("⟨Ree²⟩ (σ²)")
    left.legend(fontsize=7)
    right.fill_between(n, reference - reference_stderr, reference + reference_stderr,
                       color="0.8", label="equilibrium ± error")
    right.plot(n, reference, "k", lw=1)
    right.set_xscale("log")
    right.set_xlabel("n")
    right.set_ylabel("⟨R²(n)⟩/n (σ²), last %d%% of each run" % int(100 * window))
    right.legend(fontsize=7)
    fig.suptitle("%d chains of %d beads, double bridging every %d steps"
                 % (summary["nchains"], summary["length"], summary["every"]))
    fig.tight_layout()
    fig.savefig(path, dpi=110)


if __name__ == "__main__":
    main()
