"""Primitive-path analysis of a melt's frames (Everaers, Sukumaran, Grest,
Svaneborg, Sivasubramanian and Kremer, Science 303, 823 (2004)).

Each frame's chains are minimised to zero temperature (the compiled FIRE
minimiser, engine/primitive_path.h) with their ends fixed, no non-bonded
interaction within a chain, the Lennard-Jones repulsion (WCA, cutoff
2^(1/6)) between beads of different chains, and every bond a harmonic
spring of rest length zero, U = (K/2) r^2: each chain contracts to the
shortest path its neighbours let it take.  Of those primitive paths:

- L_pp, the contour length (the sum of the path's bond lengths);
- b_pp = <Ree^2> / <L_pp>, the primitive path's Kuhn length (a_pp in the
  paper: the tube diameter);
- N_e = (N - 1) <Ree^2> / <L_pp>^2 = b_pp / (<L_pp> / (N - 1)), the
  entanglement length: beads per Kuhn segment of the primitive path (the
  paper's estimator);
- N_e' = (N - 1) / (<L_pp^2> / <Ree^2> - 1), the modified estimator of Hoy,
  Foteinopoulou and Kroeger, Phys. Rev. E 80, 031803 (2009), which does not
  count a chain's straight stretches at its ends as entanglements: it is
  unbounded for straight paths and tends to N_e for long chains.

Errors: over the chains by the jackknife (one chain and all its frames
left out at a time), and over the frames (the spread of the frames'
estimates over sqrt(frames): frames closer than the chains' relaxation
time are not independent, and this error is then too small).
"""

import json
import math
import os

import numpy as np

from .analysis import (NotEqualChains, TrajectoryError, _claim_folder, _run_folder_lock,
                       read_trajectory, write_csv)

# The zero-length springs' stiffness: stiff enough that the tension
# (K times the final bond length, about 15 for K = 100 and the spacing of
# about 0.15 along the primitive paths of this model) dominates the thermal
# scale, soft enough that it presses no bead far into the repulsion of
# another chain (the repulsion reaches 100 at 0.89, and two beads at half a
# unit length, the narrowest gap a chain could pass, repel each other with
# about 4e5), so no chain is pulled through another.
BOND_K = 100.0
SKIN = 0.3
DT = 0.002
DT_MAX = 0.02
MAX_MOVE = 0.05
# Minimised until no free bead feels a force above this (units of
# epsilon / sigma; the springs' tension is about 20 at the end).  L_pp of
# a 64-bead melt at 1e-2, 1e-3, 1e-4 and 1e-5 agrees to 1e-4.
TOLERANCE = 1e-3
MAX_STEPS = 200000
CHUNK_STEPS = 2000

PPA_FILES = ("ppa_chains.csv", "ppa_frames.csv", "ppa_summary.json", "ppa.png", "ppa.gsd")


class PrimitivePaths:
    """The primitive paths of one frame and how the minimiser ended."""

    def __init__(self, paths, steps, max_force, energy, converged, builds):
        self.paths = paths
        self.steps = steps
        self.max_force = max_force
        self.energy = energy
        self.converged = converged
        self.builds = builds


def chain_table(nchains, length):
    """The bond table, molecule labels and fixed ends of nchains chains of
    length consecutive beads."""
    natom = nchains * length
    bondpairs = np.arange(1, natom + 1, dtype=np.int32)
    bondpairs[length - 1::length] = -1
    molecule = np.repeat(np.arange(nchains, dtype=np.int32), length)
    fixed = np.zeros(natom, dtype=np.uint8)
    fixed[::length] = 1
    fixed[length - 1::length] = 1
    return bondpairs, molecule, fixed


def primitive_paths(chains, l, bond_k=BOND_K, tolerance=TOLERANCE, max_steps=MAX_STEPS,
                    threads=1, skin=SKIN):
    """The primitive paths of unwrapped chains (nchains, length, dim) in a
    periodic box of edge l, as a PrimitivePaths; the chains are left as
    they are."""
    from .prepare import _compiled

    chains = np.asarray(chains, dtype=np.float64)
    nchains, length, dim = chains.shape
    # A copy always: the minimiser works in place.
    pos = np.array(chains.reshape(nchains * length, dim), dtype=np.float64, order="F")
    bondpairs, molecule, fixed = chain_table(nchains, length)
    minimiser = _compiled("_primitive_path").PrimitivePath(
        pos, bondpairs, molecule, fixed, float(l), bond_k=float(bond_k), skin=float(skin),
        dt=DT, dt_max=DT_MAX, max_move=MAX_MOVE, threads=int(threads))
    while minimiser.step < max_steps and not minimiser.max_force <= tolerance:
        if minimiser.run(min(CHUNK_STEPS, max_steps - minimiser.step), tolerance) == 0:
            break
    return PrimitivePaths(np.ascontiguousarray(pos).reshape(nchains, length, dim),
                          minimiser.step, minimiser.max_force, minimiser.energy,
                          bool(minimiser.max_force <= tolerance), minimiser.builds)


def contour_lengths(paths):
    """The contour length of every path (nchains, length, dim)."""
    bonds = np.diff(paths, axis=1)
    return np.sqrt(np.einsum("cik,cik->ci", bonds, bonds)).sum(axis=1)


def _estimates(ree2, lpp, lpp2, length):
    """(b_pp, N_e, N_e') of the mean <Ree^2>, <L_pp> and <L_pp^2>."""
    kuhn = ree2 / lpp if lpp > 0 else math.nan
    classical = (length - 1) * ree2 / lpp ** 2 if lpp > 0 else math.nan
    excess = lpp2 / ree2 - 1.0 if ree2 > 0 else math.nan
    modified = (length - 1) / excess if excess > 0 else math.inf
    return kuhn, classical, modified


def entanglement_estimates(ree2, lpp, length):
    """L_pp, b_pp, N_e and N_e' with their errors from per-frame,
    per-chain arrays (frames, chains) of Ree^2 and L_pp."""
    ree2 = np.asarray(ree2, dtype=float)
    lpp = np.asarray(lpp, dtype=float)
    frames, nchains = ree2.shape
    # Per chain, over the frames.
    chain_ree2, chain_lpp, chain_lpp2 = ree2.mean(axis=0), lpp.mean(axis=0), (lpp ** 2).mean(axis=0)
    mean = (chain_ree2.mean(), chain_lpp.mean(), chain_lpp2.mean())
    values = _estimates(*mean, length)
    names = ("kuhn_length", "ne", "ne_modified")
    out = {"frames": frames, "chains": nchains, "length": length,
           "ree2": float(mean[0]), "lpp": float(mean[1]), "lpp2": float(mean[2]),
           "lpp_over_ree": float(mean[1] / math.sqrt(mean[0])) if mean[0] > 0 else math.nan}
    out.update({name: float(v) for name, v in zip(names, values)})

    def stderr(samples):
        samples = np.asarray(samples, dtype=float)
        if samples.size < 2 or not np.all(np.isfinite(samples)):
            return math.nan
        return float(samples.std(ddof=1) / math.sqrt(samples.size))

    # Over the chains: the jackknife of each estimate.
    if nchains > 1:
        total = np.array([chain_ree2.sum(), chain_lpp.sum(), chain_lpp2.sum()])
        left = [(total - np.array([chain_ree2[c], chain_lpp[c], chain_lpp2[c]])) / (nchains - 1)
                for c in range(nchains)]
        jack = np.array([_estimates(*m, length) for m in left])       # (chains, 3)
        for k, name in enumerate(names):
            column = jack[:, k]
            out[name + "_stderr_chains"] = (
                float(math.sqrt((nchains - 1) / nchains * np.sum((column - column.mean()) ** 2)))
                if np.all(np.isfinite(column)) else math.nan)
        out["lpp_stderr_chains"] = stderr(chain_lpp)
        out["ree2_stderr_chains"] = stderr(chain_ree2)
    else:
        for name in names + ("lpp", "ree2"):
            out[name + "_stderr_chains"] = math.nan
    # Over the frames: the frames' own estimates.
    per_frame = np.array([_estimates(r.mean(), p.mean(), (p ** 2).mean(), length)
                          for r, p in zip(ree2, lpp)]).reshape(frames, 3)
    for k, name in enumerate(names):
        out[name + "_stderr_frames"] = stderr(per_frame[:, k])
    out["lpp_stderr_frames"] = stderr(lpp.mean(axis=1))
    out["ree2_stderr_frames"] = stderr(ree2.mean(axis=1))
    out["per_frame"] = per_frame
    return out


# --- a trajectory ------------------------------------------------------------

def trajectory_of(target):
    """The GSD trajectory of a run folder or the file itself; TrajectoryError
    where there is none."""
    from .run import FILES

    target = os.fspath(target)
    if os.path.isdir(target):
        path = os.path.join(target, FILES["trajectory"])
        if not os.path.isfile(path):
            raise TrajectoryError("%s holds no trajectory (%s): the primitive path "
                                  "analysis takes a run folder's frames"
                                  % (target, FILES["trajectory"]))
        return path
    if not os.path.isfile(target):
        raise TrajectoryError("no run folder or trajectory file %r" % target)
    return target


def analyse_primitive_paths(target, output_dir, first=0, last=None, stride=1,
                            threads=None, bond_k=BOND_K, tolerance=TOLERANCE,
                            max_steps=MAX_STEPS, plots=True, overwrite=False):
    """The primitive-path analysis of the chosen frames of a run folder's
    (or a GSD file's) trajectory, as CSV tables, a JSON summary, a GSD file
    of the primitive paths and a picture of their mesh in output_dir.
    Every input is checked before anything is written.  Returns the
    figures as a dict."""
    path = trajectory_of(target)
    try:
        data = read_trajectory(path, first, last, stride)
    except NotEqualChains as error:
        raise TrajectoryError("%s: the primitive path analysis takes melts of linear "
                              "chains of one length numbered along the chains (%s)"
                              % (path, error))
    nchains, length, dim, l = data["nchains"], data["length"], data["dim"], data["l"]
    if dim != 3:
        raise TrajectoryError("%s is a %dD melt: the primitive path analysis is for 3D "
                              "melts, where chains entangle" % (path, dim))
    if length < 3:
        raise TrajectoryError("%s holds chains of %d beads: a primitive path needs a "
                              "bead between the fixed ends" % (path, length))
    if l < 2.0 * (1.122462048309373 + SKIN):
        raise TrajectoryError("%s: the box edge %.4g is too small for the minimiser's "
                              "neighbour list (at least %.4g)"
                              % (path, l, 2.0 * (1.122462048309373 + SKIN)))
    if threads is None:
        from .engine import default_engine_threads
        threads = default_engine_threads(nchains * length)
    with _run_folder_lock(output_dir):
        _claim_folder(output_dir, overwrite, PPA_FILES)
        return _analyse(path, data, output_dir, threads, bond_k, tolerance, max_steps, plots)


def _analyse(path, data, output_dir, threads, bond_k, tolerance, max_steps, plots):
    import time as clock

    nchains, length, l = data["nchains"], data["length"], data["l"]
    steps = data["steps"]
    frames = data["pos"].reshape(len(steps), nchains, length, 3)
    out = lambda name: os.path.join(output_dir, name)   # noqa: E731
    ree2, lpp, runs, paths = [], [], [], []
    started = clock.perf_counter()
    for step, chains in zip(steps, frames):
        result = primitive_paths(chains, l, bond_k, tolerance, max_steps, threads)
        if not (math.isfinite(result.max_force) and np.all(np.isfinite(result.paths))):
            raise TrajectoryError("step %d of %s: the minimisation lost finite positions "
                                  "(beads of two chains on top of each other?)" % (step, path))
        ends = result.paths[:, -1] - result.paths[:, 0]
        ree2.append(np.einsum("ck,ck->c", ends, ends))
        lpp.append(contour_lengths(result.paths))
        runs.append(result)
        paths.append(result.paths)
    seconds = clock.perf_counter() - started
    ree2, lpp = np.array(ree2), np.array(lpp)
    results = entanglement_estimates(ree2, lpp, length)
    per_frame = results.pop("per_frame")

    files = {}
    index = np.repeat(np.arange(len(steps)), nchains)
    write_csv(out("ppa_chains.csv"), ["frame", "step", "chain", "ree2", "lpp"],
              [index, steps[index], np.tile(np.arange(nchains), len(steps)),
               ree2.ravel(), lpp.ravel()])
    files["ppa_chains"] = out("ppa_chains.csv")
    write_csv(out("ppa_frames.csv"),
              ["step", "ree2", "lpp", "lpp2", "kuhn_length", "ne", "ne_modified",
               "minimiser_steps", "max_force", "converged"],
              [steps, ree2.mean(axis=1), lpp.mean(axis=1), (lpp ** 2).mean(axis=1),
               per_frame[:, 0], per_frame[:, 1], per_frame[:, 2],
               [r.steps for r in runs], [r.max_force for r in runs],
               [int(r.converged) for r in runs]])
    files["ppa_frames"] = out("ppa_frames.csv")

    from .gsd_frame import write_unwrapped_gsd
    bonds = np.array([(c * length + i, c * length + i + 1) for c in range(nchains)
                      for i in range(length - 1)])
    write_unwrapped_gsd(out("ppa.gsd"), [(int(s), p.reshape(-1, 3)) for s, p in
                                         zip(steps, paths)], l, 3, bonds)
    files["ppa_gsd"] = out("ppa.gsd")

    results.update({
        "trajectory": path, "first_step": int(steps[0]), "last_step": int(steps[-1]),
        "box_edge": l, "bond_k": bond_k, "tolerance": tolerance,
        "minimiser_steps": [int(r.steps) for r in runs],
        "max_force": max(float(r.max_force) for r in runs),
        "converged_frames": int(sum(r.converged for r in runs)),
        "threads": int(threads), "seconds": seconds,
    })
    if plots:
        files["ppa_plot"] = plot_mesh(out("ppa.png"), frames[-1], paths[-1], l,
                                      "%d chains of %d beads, step %d"
                                      % (nchains, length, steps[-1]))
    results["files"] = files
    with open(out("ppa_summary.json"), "w") as f:
        json.dump(_plain(results), f, indent=1, sort_keys=True)
        f.write("\n")
    files["ppa_summary"] = out("ppa_summary.json")
    return results


def _plain(value):
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and not math.isfinite(value):
        return str(value)
    return value


def plot_mesh(path, chains, paths, l, title, highlighted=4):
    """The primitive-path mesh of one frame: every path, each put whole into
    the box by the periodic image of its centre (left), and a few chains
    with their primitive paths (right)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from mpl_toolkits.mplot3d.art3d import Line3DCollection

    fig = Figure(figsize=(11.0, 5.2), dpi=110)
    FigureCanvasAgg(fig)
    colours = np.array([(0.12, 0.47, 0.71), (1.0, 0.5, 0.05), (0.17, 0.63, 0.17),
                        (0.84, 0.15, 0.16), (0.58, 0.4, 0.74), (0.55, 0.34, 0.29),
                        (0.89, 0.47, 0.76), (0.5, 0.5, 0.5), (0.74, 0.74, 0.13),
                        (0.09, 0.75, 0.81)])   # matplotlib's tab10
    half = 0.5 * l
    shift = -l * np.round(paths.mean(axis=1) / l)                 # (chains, 3)
    placed = paths + shift[:, None, :]
    ax = fig.add_subplot(1, 2, 1, projection="3d")
    ax.set_box_aspect((1, 1, 1))
    segments = np.stack([placed[:, :-1], placed[:, 1:]], axis=2).reshape(-1, 2, 3)
    colour = np.repeat(colours[np.arange(len(paths)) % len(colours)], paths.shape[1] - 1, axis=0)
    ax.add_collection3d(Line3DCollection(segments, colors=colour, linewidths=0.8))
    for axis in (ax.set_xlim, ax.set_ylim, ax.set_zlim):
        axis(-half - 0.25 * l, half + 0.25 * l)
    ax.set_title("primitive-path mesh (%s)" % title, fontsize="small")
    ax.set_xlabel("x (σ)")
    ax.set_ylabel("y (σ)")
    ax.set_zlabel("z (σ)")

    ax = fig.add_subplot(1, 2, 2, projection="3d")
    ax.set_box_aspect((1, 1, 1))
    chosen = np.linspace(0, len(paths) - 1, min(highlighted, len(paths))).astype(int)
    for k, c in enumerate(chosen):
        colour = colours[k % len(colours)]
        ax.plot(*(chains[c] + shift[c]).T, color=colour, lw=0.6, alpha=0.45)
        ax.plot(*placed[c].T, color=colour, lw=2.0)
        ax.scatter(*placed[c][[0, -1]].T, color=colour, s=12)
    shown = np.concatenate([(chains[c] + shift[c]) for c in chosen])
    centre, reach = 0.5 * (shown.max(axis=0) + shown.min(axis=0)), 0.5 * np.ptp(shown, axis=0).max()
    for axis, middle in zip((ax.set_xlim, ax.set_ylim, ax.set_zlim), centre):
        axis(middle - reach, middle + reach)
    ax.set_title("%d chains (thin) and their primitive paths (thick)" % len(chosen),
                 fontsize="small")
    ax.set_xlabel("x (σ)")
    ax.set_ylabel("y (σ)")
    ax.set_zlabel("z (σ)")
    fig.tight_layout()
    fig.savefig(path)
    return path


# --- the `analyse --ppa` subcommand -------------------------------------------------

def summary_lines(results):
    length = results["length"]

    def pm(name, fmt="%.4g"):
        value = results[name]
        chains, frames = results[name + "_stderr_chains"], results[name + "_stderr_frames"]
        text = fmt % value
        return "%s +- %s (chains) +- %s (frames)" % (text, fmt % chains, fmt % frames)

    bonds = "; N - 1 = %d" % (length - 1)
    rows = [
        ("frames", "%d (steps %d to %d)" % (results["frames"], results["first_step"],
                                            results["last_step"])),
        ("melt", "%d chains of %d beads, box edge %.4g"
         % (results["chains"], length, results["box_edge"])),
        ("minimiser", "%s of %d frames converged (largest force %.2g, tolerance %.2g), "
         "%d to %d steps, %.1f s on %d threads"
         % (results["converged_frames"], results["frames"], results["max_force"],
            results["tolerance"], min(results["minimiser_steps"]),
            max(results["minimiser_steps"]), results["seconds"], results["threads"])),
        ("<Ree^2>", pm("ree2")),
        ("<L_pp>", pm("lpp") + "; <L_pp>/sqrt(<Ree^2>) %.3f" % results["lpp_over_ree"]),
        ("b_pp = <Ree^2>/<L_pp>", pm("kuhn_length")),
        ("N_e = (N-1)<Ree^2>/<L_pp>^2", pm("ne", "%.3g") + bonds),
        ("N_e modified", pm("ne_modified", "%.3g")),
    ]
    rows += sorted(results["files"].items())
    width = max(len(name) for name, _ in rows)
    return ["  %-*s  %s" % (width, name, value) for name, value in rows]


def main(args):
    """`tessaradyn-melt analyse --ppa TARGET`; returns the exit status."""
    import sys

    from .analysis import PROGRAM

    target = args.trajectory
    output = args.output
    if output is None:
        folder = target if os.path.isdir(target) else os.path.dirname(os.path.abspath(target))
        output = os.path.join(folder, "analysis")
    try:
        results = analyse_primitive_paths(target, output, first=args.first,
                                          stride=args.stride, threads=args.threads,
                                          overwrite=args.overwrite)
    except TrajectoryError as error:
        print("%s: error: %s" % (PROGRAM, error), file=sys.stderr)
        return 2
    except OSError as error:
        print("%s: error: cannot write the analysis to %r: %s"
              % (PROGRAM, output, error.strerror or error), file=sys.stderr)
        return 1
    print("Primitive path analysis of %s" % results["trajectory"])
    for line in summary_lines(results):
        print(line)
    return 0
