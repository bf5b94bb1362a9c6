"""Observables of a trajectory of molecules of any shape.

The analysis of `analysis.py` for melts that are not chains of one length
numbered one after another: polydisperse chains, rings, stars, combs.
The molecules are found from the bonds of the first frame chosen.  Per
frame: <Rg^2> over all molecules and over each shape, <Ree^2> of the
linear chains; over the frames: <R^2(n)>/n of the linear chains of each
length against the equilibrium curve of that length (rings and branched
molecules have none, and the results say so), the bond-length
distribution, g(r) and the MSDs of beads and molecule centres.
"""

import math
import os

import numpy as np

from .analysis import (TrajectoryError, _claim_folder, end_to_end2, equilibrium_r2n,
                       frame_arrays, internal_distances,
                       mean_square_displacement, r2n_band, radial_distribution,
                       time_axis, write_csv)
from .topology import Topology, make_whole, molecule_centres, molecule_rg2


def read_molecule_trajectory(path, first=0, last=None, stride=1):
    """Frames as unwrapped float64 positions of whole molecules: with the
    image flags, or (files whose flags are all zero) made whole along the
    bonds and followed from frame to frame by the minimum image of the hop
    of each molecule's lowest bead."""
    import gsd.hoomd

    try:
        trajectory = gsd.hoomd.open(name=os.fspath(path), mode="r")
    except (OSError, RuntimeError, ValueError) as error:
        raise TrajectoryError("cannot read %s as a GSD trajectory: %s" % (path, error))
    with trajectory:
        chosen = list(range(len(trajectory)))[first:last:stride]
        if not chosen:
            raise TrajectoryError("%s has no frames in the chosen range" % path)
        frame0 = trajectory[chosen[0]]
        box = np.asarray(frame0.configuration.box, dtype=float)
        dim = int(frame0.configuration.dimensions)
        l = float(box[0])
        if dim not in (2, 3) or np.any(box[1:dim] != l) or np.any(box[3:] != 0) or l <= 0:
            raise TrajectoryError("only cubic (square) boxes are supported, got %s"
                                  % box.tolist())
        natom = int(frame0.particles.N)
        bonds = np.asarray(frame0.bonds.group, dtype=np.int64).reshape(-1, 2)
        steps, positions, images, times = [], [], [], []
        for index in chosen:
            frame = trajectory[index]
            where = "frame %d" % index
            if int(frame.particles.N) != natom:
                raise TrajectoryError("the number of particles changes along the file")
            steps.append(int(frame.configuration.step))
            position, image, time = frame_arrays(frame, natom, dim, where, path)
            positions.append(position)
            images.append(image)
            times.append(time)
    topology = Topology(natom, bonds)
    pos, images = np.array(positions), np.array(images)
    if np.any(images != 0):
        pos += images * l
        unwrapped_by = "image flags"
    else:
        pos = np.array([make_whole(p, l, topology) for p in pos])
        lowest = np.array([atoms[0] for atoms in topology.members])
        hops = np.diff(pos[:, lowest], axis=0)
        shift = np.concatenate([np.zeros((1,) + hops.shape[1:]),
                                np.cumsum(-l * np.round(hops / l), axis=0)])
        pos += shift[:, topology.label]
        unwrapped_by = "bonds"
    return dict(steps=np.array(steps), l=l, dim=dim, topology=topology, pos=pos,
                time=None if None in times else np.array(times),
                unwrapped_by=unwrapped_by)


def analyse_molecules(path, output_dir, first=0, last=None, stride=1, dt=None,
                      rdf_bins=200, rdf_max=None, bond_bins=100, plots=True,
                      overwrite=False):
    """The tables and plots of analyse_trajectory for any topology; returns
    the figures as a dict."""
    data = read_molecule_trajectory(path, first, last, stride)
    pos, l, dim, topology = data["pos"], data["l"], data["dim"], data["topology"]
    steps = data["steps"]
    time, dt = time_axis(data, dt)
    nframes = pos.shape[0]
    if rdf_max is not None and not (0 < rdf_max < 0.5 * l):
        raise TrajectoryError("rdf-max %g must be below half the box edge (%.6g)"
                              % (rdf_max, 0.5 * l))
    _claim_folder(output_dir, overwrite)
    out = lambda name: os.path.join(output_dir, name)   # noqa: E731
    files = {}

    shapes = np.array(topology.shapes)
    rg2 = np.array([molecule_rg2(p, topology) for p in pos])      # (frames, molecules)
    groups = topology.linear_groups()
    ree2 = {n: np.array([end_to_end2(p[beads]) for p in pos]) for n, beads in groups.items()}
    linear_ree2 = (np.concatenate(list(ree2.values()), axis=1) if ree2
                   else np.full((nframes, 0), math.nan))
    columns = [steps, time, rg2.mean(axis=1)]
    header = ["step", "time", "rg2"]
    for shape in sorted(set(topology.shapes)):
        header.append("rg2_" + shape.replace(" ", "_"))
        columns.append(rg2[:, shapes == shape].mean(axis=1))
    header.append("ree2_linear")
    columns.append(linear_ree2.mean(axis=1) if linear_ree2.shape[1]
                   else np.full(nframes, math.nan))
    write_csv(out("molecule_sizes.csv"), header, columns)
    files["molecule_sizes"] = out("molecule_sizes.csv")

    criteria = []
    for length, beads in groups.items():
        if length < 2:
            continue
        n = np.arange(1, length)
        per_chain = np.mean([internal_distances(p[beads]) for p in pos], axis=0) / n
        r2n = per_chain.mean(axis=0)
        count = len(beads)
        stderr = (per_chain.std(axis=0, ddof=1) / math.sqrt(count) if count > 1
                  else np.full(n.size, np.nan))
        reference, reference_stderr = equilibrium_r2n(length, dim)
        relative = np.abs(r2n - reference) / reference
        allowed = r2n_band(reference, stderr, reference_stderr)
        name = "r2n_N%d" % length
        write_csv(out(name + ".csv"), ["n", "r2n", "stderr", "equilibrium",
                                       "equilibrium_stderr"],
                  [n, r2n, stderr, reference, reference_stderr])
        files[name] = out(name + ".csv")
        worst = int(np.argmax(relative))
        criteria.append({"length": length, "chains": count, "n": n, "r2n": r2n,
                         "stderr": stderr, "reference": reference,
                         "max_relative_deviation": float(relative[worst]),
                         "worst_n": int(n[worst]),
                         "within_band": bool(np.all(np.abs(r2n - reference) <= allowed)),
                         "ree2": float(ree2[length].mean())})

    bond_lengths = np.zeros(0)
    if len(topology.bonds):
        d = pos[:, topology.bonds[:, 1]] - pos[:, topology.bonds[:, 0]]
        bond_lengths = np.sqrt(np.sum(d * d, axis=-1)).ravel()
        low, high = float(bond_lengths.min()), float(bond_lengths.max())
        span = max(high - low, 1e-6)
        density, edges = np.histogram(bond_lengths, bins=bond_bins,
                                      range=(low - 0.01 * span, high + 0.01 * span),
                                      density=True)
        write_csv(out("bonds.csv"), ["r_low", "r_high", "probability_density"],
                  [edges[:-1], edges[1:], density])
        files["bonds"] = out("bonds.csv")

    r_max = rdf_max if rdf_max is not None else min(4.0, 0.49 * l)
    r, g = radial_distribution(pos, l, dim, rdf_bins, r_max)
    write_csv(out("rdf.csv"), ["r", "g"], [r, g])
    files["rdf"] = out("rdf.csv")

    spacing = np.diff(steps)
    equally_spaced = nframes > 1 and np.all(spacing == spacing[0])
    results_msd = {}
    if equally_spaced:
        drift = pos.mean(axis=1, keepdims=True)
        msd_monomer = mean_square_displacement(pos - drift)
        centres = np.array([molecule_centres(p, topology) for p in pos])
        msd_centre = mean_square_displacement(centres - drift)
        lags = np.arange(nframes) * spacing[0]
        write_csv(out("msd.csv"), ["lag_steps", "lag_time", "monomer", "molecule_centre"],
                  [lags, lags * dt, msd_monomer, msd_centre])
        files["msd"] = out("msd.csv")
        results_msd = {"msd_monomer_last": float(msd_monomer[-1]),
                       "msd_molecule_centre_last": float(msd_centre[-1])}

    others = topology.count - sum(len(b) for n, b in groups.items() if n >= 2)
    note = None
    if not criteria:
        note = "no linear chains: the R²(n)/n criterion needs linear chains"
    elif others:
        note = ("%d molecules that are not linear chains have no equilibrium curve: "
                "the criterion is of the linear chains only" % others)
    results = {
        "frames": nframes, "atoms": topology.natom, "dim": dim, "box_edge": l,
        "molecules": topology.describe(), "topology": topology.summary(),
        "unwrapped_by": data["unwrapped_by"],
        "first_step": int(steps[0]), "last_step": int(steps[-1]),
        "rg2": float(rg2.mean()),
        "rg2_by_shape": {shape: float(rg2[:, shapes == shape].mean())
                         for shape in sorted(set(topology.shapes))},
        "ree2_linear": float(linear_ree2.mean()) if linear_ree2.size else None,
        "mean_bond_length": float(bond_lengths.mean()) if bond_lengths.size else math.nan,
        "r2n_by_length": [{k: v for k, v in c.items() if k not in ("n", "r2n", "stderr",
                                                                  "reference")}
                          for c in criteria],
        "criterion_note": note,
        "files": files,
    }
    results.update(results_msd)
    if plots:
        files.update(_plots(output_dir, criteria, r, g, dim))
    return results


def _plots(output_dir, criteria, r, g, dim):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    files = {}
    if criteria:
        figure = Figure(figsize=(6.4, 4.0), dpi=100)
        FigureCanvasAgg(figure)
        axes = figure.add_subplot(1, 1, 1)
        for c in criteria:
            line = axes.errorbar(c["n"], c["r2n"], yerr=c["stderr"], fmt="o", ms=3,
                                 label="N = %d (%d chains)" % (c["length"], c["chains"]))
            axes.plot(c["n"], c["reference"], "-", color=line[0].get_color(), lw=0.8)
        axes.set_xlabel("n (beads apart along the chain)")
        axes.set_ylabel(r"$\langle R^2(n)\rangle / n$")
        axes.set_title("linear chains; lines: equilibrium (%dD)" % dim)
        axes.legend(loc="best", fontsize="small")
        figure.tight_layout()
        files["r2n_plot"] = os.path.join(output_dir, "r2n.png")
        figure.savefig(files["r2n_plot"])
    figure = Figure(figsize=(6.4, 4.0), dpi=100)
    FigureCanvasAgg(figure)
    axes = figure.add_subplot(1, 1, 1)
    axes.plot(r, g)
    axes.axhline(1.0, color="0.6", lw=0.8)
    axes.set_xlabel("r")
    axes.set_ylabel("g(r)")
    figure.tight_layout()
    files["rdf_plot"] = os.path.join(output_dir, "rdf.png")
    figure.savefig(files["rdf_plot"])
    return files


def summary_lines(results):
    rows = [
        ("frames", "%d (steps %d to %d), unwrapped by %s"
         % (results["frames"], results["first_step"], results["last_step"],
            results["unwrapped_by"])),
        ("melt", "%s, %dD, box edge %.4g" % (results["molecules"], results["dim"],
                                            results["box_edge"])),
        ("<Rg^2>", "%.4f" % results["rg2"]
         + "".join("; %s %.4f" % item for item in results["rg2_by_shape"].items())),
    ]
    if results["ree2_linear"] is not None:
        rows.append(("<Ree^2> (linear)", "%.4f" % results["ree2_linear"]))
    rows.append(("mean bond length", "%.4f" % results["mean_bond_length"]))
    for c in results["r2n_by_length"]:
        rows.append(("R^2(n)/n, N = %d" % c["length"], "%s: largest deviation %.1f%% at "
                     "n = %d (%d chains)" % ("within the band" if c["within_band"]
                                             else "OUTSIDE the band",
                                             100 * c["max_relative_deviation"],
                                             c["worst_n"], c["chains"])))
    if results["criterion_note"]:
        rows.append(("R^2(n)/n criterion", results["criterion_note"]))
    rows += sorted(results["files"].items())
    width = max(len(name) for name, _ in rows)
    return ["  %-*s  %s" % (width, name, value) for name, value in rows]
