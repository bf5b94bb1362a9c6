"""Observables of polymer melts: chain sizes, internal distances, bonds,
the radial distribution function and mean-square displacements.

Everything here works on unwrapped positions of chains stored one after
another (chain c is atoms c*length .. c*length+length-1).
`analyse_trajectory` reads a GSD trajectory, unwraps it and writes CSV
tables and PNG plots; `r2n_criterion` compares the chains' <R^2(n)>/n with
the model's equilibrium curve shipped in data/equilibrium_r2n.json.
"""

import contextlib
import csv
import json
import math
import os
from functools import lru_cache

import numpy as np

# The run's GSD log names (output.py), HOOMD's.
PRESSURE_LOG = "md/compute/ThermodynamicQuantities/pressure"
PRESSURE_TENSOR_LOG = "md/compute/ThermodynamicQuantities/pressure_tensor"

DATA_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data",
                         "equilibrium_r2n.json")

# A prepared or running melt is accepted when <R^2(n)>/n lies within this
# fraction of the equilibrium curve, or within BAND_ERRORS standard errors
# over the chains, for every n.
BAND_FRACTION = 0.05
BAND_ERRORS = 3.0

# Where the run logs each frame's time (output.LOG_TIME).
LOG_TIME = "tessaradyn/time"
# Image counts a run writes stay inside int32 by at least one.
MAX_IMAGE = 2 ** 31 - 2
# Bins of a histogram: g(r) and the bond lengths' (8 bytes each, a few
# arrays of them).
MAX_BINS = 1000000
# What analyse_trajectory may write into its folder.
ANALYSIS_FILES = ("chain_sizes.csv", "r2n.csv", "bonds.csv", "rdf.csv", "msd.csv",
                  "chain_sizes.png", "r2n.png", "bonds.png", "rdf.png", "msd.png",
                  "viscosity.csv", "viscosity.png")


# --- the equilibrium curve -----------------------------------------------------

@lru_cache(maxsize=None)
def equilibrium_data():
    with open(DATA_FILE) as f:
        return json.load(f)


def fit_r2n(n, coefficients):
    """The fitted form a + b/sqrt(n) + c/n of <R^2(n)>/n."""
    a, b, c = coefficients
    n = np.asarray(n, dtype=float)
    return a + b / np.sqrt(n) + c / n


def equilibrium_r2n(length, dim):
    """The model's equilibrium <R^2(n)>/n for n = 1..length-1 and its
    standard error: the measured curve of chains of this length where one
    was measured, else the freely-rotating fit (error 0)."""
    n = np.arange(1, length)
    for curve in equilibrium_data()["curves"]:
        if curve["dim"] == dim and curve["length"] == length:
            return np.array(curve["r2n"]), np.array(curve["stderr"])
    fit = equilibrium_data()["fits"][str(dim)]
    curve = fit_r2n(n, fit["coefficients"])
    curve[:1] = fit["bond_r2"]
    return curve, np.zeros(n.size)


# --- chain observables ---------------------------------------------------------

def as_chains(pos, nchains, length):
    pos = np.ascontiguousarray(pos, dtype=np.float64)
    if pos.ndim != 2 or pos.shape[0] != nchains * length:
        raise ValueError("positions of shape %s do not hold %d chains of %d beads"
                         % (pos.shape, nchains, length))
    return pos.reshape(nchains, length, pos.shape[1])


def internal_distances(chains):
    """Per chain, the mean over i of |r_{i+n} - r_i|^2 for n = 1..length-1:
    an array (nchains, length-1)."""
    nchains, length, _ = chains.shape
    out = np.empty((nchains, max(length - 1, 0)))
    for n in range(1, length):
        d = chains[:, n:] - chains[:, :-n]
        out[:, n - 1] = np.einsum("cik,cik->ci", d, d).mean(axis=1)
    return out


def radii_of_gyration2(chains):
    """Squared radius of gyration of every chain."""
    centred = chains - chains.mean(axis=1, keepdims=True)
    return np.einsum("cik,cik->c", centred, centred) / chains.shape[1]


def end_to_end2(chains):
    d = chains[:, -1] - chains[:, 0]
    return np.einsum("ck,ck->c", d, d)


def r2n_band(reference, stderr, reference_stderr):
    """Half-width of the band around the equilibrium curve, per n: 5% of
    the curve or three standard errors (the chains' and the curve's
    combined), whichever is wider.  A missing error (one chain) counts as
    zero, leaving the 5%."""
    reference = np.asarray(reference, dtype=float)
    stderr = np.asarray(stderr, dtype=float)
    return np.maximum(BAND_FRACTION * reference,
                      BAND_ERRORS * np.hypot(np.nan_to_num(stderr),
                                             np.asarray(reference_stderr, dtype=float)))


def deciding_n(criterion):
    """The n the verdict of r2n_criterion rests on: where the deviation
    from the curve takes the largest share of its band (beyond it, when
    outside).  Returns a dict: n, deviation (relative to the curve), band
    (the half-width relative to the curve), set_by ("5%" or "three standard
    errors"); None without distances."""
    reference = np.asarray(criterion["reference"], dtype=float)
    if reference.size == 0:
        return None
    stderr = np.array([np.nan if v is None else v for v in criterion["stderr"]], dtype=float)
    allowed = r2n_band(reference, stderr, criterion["reference_stderr"])
    deviation = np.abs(np.asarray(criterion["r2n"], dtype=float) - reference)
    k = int(np.argmax(deviation / allowed))
    by_errors = allowed[k] > BAND_FRACTION * reference[k]
    return {"n": int(np.asarray(criterion["n"])[k]),
            "deviation": float(deviation[k] / reference[k]),
            "band": float(allowed[k] / reference[k]),
            "set_by": "three standard errors" if by_errors else "5%"}


def r2n_criterion(pos, nchains, length, dim):
    """<R^2(n)>/n of unwrapped chains against the equilibrium curve.

    Returns a dict: n, r2n (<R^2(n)>/n averaged over the chains), stderr
    (its standard error over the chains), reference, reference_stderr,
    max_relative_deviation, worst_n and within_band (True when every n lies
    within 5% of the reference or within three standard errors, the
    chains' and the reference's combined).
    """
    chains = as_chains(pos, nchains, length)
    if chains.shape[2] != dim:
        raise ValueError("positions have %d axes, not %d" % (chains.shape[2], dim))
    n = np.arange(1, length)
    per_chain = internal_distances(chains) / n
    r2n = per_chain.mean(axis=0)
    if nchains > 1:
        stderr = per_chain.std(axis=0, ddof=1) / math.sqrt(nchains)
    else:
        stderr = np.full(n.size, np.nan)      # one chain: no error, only the 5%
    reference, reference_stderr = equilibrium_r2n(length, dim)
    deviation = np.abs(r2n - reference)
    relative = deviation / reference
    allowed = r2n_band(reference, stderr, reference_stderr)
    worst = int(np.argmax(relative)) if n.size else None
    return {
        "n": n,
        "r2n": r2n,
        "stderr": stderr,
        "reference": reference,
        "reference_stderr": reference_stderr,
        "max_relative_deviation": float(relative[worst]) if n.size else 0.0,
        "worst_n": int(n[worst]) if n.size else None,
        "within_band": bool(np.all(deviation <= allowed)),
    }


def mean_square_displacement(positions):
    """MSD of every lag over all time origins, averaged over the particles:
    positions (frames, count, dim) unwrapped -> array (frames,), [0] = 0.

    The window average in O(frames log frames) by the FFT (S1 - 2 S2 of
    Calandrini et al.), in float64 and about each particle's mean position
    so that the large unwrapped coordinates do not cancel away the small
    displacements of short lags.
    """
    x = np.asarray(positions, dtype=np.float64)
    frames = x.shape[0]
    x = x - x.mean(axis=0)
    squares = np.einsum("tik,tik->t", x, x)                   # summed over particles
    origins = frames - np.arange(frames)
    # S1(m) = sum over t of x(t+m)^2 + x(t)^2, for t = 0..frames-m-1.
    total = 2.0 * squares.sum()
    s1 = np.empty(frames)
    for m in range(frames):
        if m:
            total -= squares[m - 1] + squares[frames - m]
        s1[m] = total
    spectrum = np.fft.rfft(x, n=2 * frames, axis=0)
    s2 = np.fft.irfft(np.sum(spectrum * spectrum.conj(), axis=(1, 2)), n=2 * frames)[:frames]
    msd = (s1 - 2.0 * s2) / (origins * x.shape[1])
    msd[0] = 0.0
    return np.maximum(msd, 0.0)


# --- trajectories ----------------------------------------------------------------

class TrajectoryError(ValueError):
    """The file is not a trajectory these observables can be taken from."""


class NotEqualChains(TrajectoryError):
    """The bonds do not make chains of one length numbered one after another
    (molecule_analysis takes such melts)."""


def chain_layout(natom, bond_group):
    """(nchains, length) of chains of consecutive atoms that the bond list
    joins, all of one length; TrajectoryError otherwise."""
    bond_group = np.asarray(bond_group, dtype=np.int64).reshape(-1, 2)
    lower, upper = bond_group.min(axis=1), bond_group.max(axis=1)
    if np.any(upper != lower + 1):
        raise NotEqualChains("bonds do not join consecutive atoms into chains")
    joined = np.zeros(natom, dtype=bool)      # joined[i]: atom i bonded to i+1
    joined[lower] = True
    ends = np.nonzero(~joined)[0]             # last atom of every chain
    lengths = np.diff(np.concatenate([[-1], ends]))
    if lengths.size == 0 or np.any(lengths != lengths[0]):
        raise NotEqualChains("chains of different lengths (%s)"
                              % ", ".join(str(x) for x in sorted(set(lengths.tolist()))))
    return int(lengths.size), int(lengths[0])


def reconnected_chains(natom, bond_groups):
    """Per frame the beads of every chain along it (bridging.Chains'
    canonical order) when the frames' bonds are not all the same and make
    chains of one length in every frame; None when the bonds stay the
    same along the file."""
    first = bond_groups[0]
    if all(np.array_equal(group, first) for group in bond_groups[1:]):
        return None
    from .bridging import BridgingError, Chains
    orders = []
    for group in bond_groups:
        try:
            orders.append(Chains.from_bonds(natom, group).canonical())
        except BridgingError as error:
            raise TrajectoryError("the bonds change along the file, into %s" % error)
    return orders


def unwrap_along_chains(wrapped, l, nchains, length):
    """Chains made whole from wrapped positions: every bead is put at the
    minimum image of its bond from the previous bead."""
    chains = wrapped.reshape(nchains, length, -1)
    bonds = np.diff(chains, axis=1)
    bonds -= l * np.round(bonds / l)
    whole = np.empty_like(chains)
    whole[:, 0] = chains[:, 0]
    whole[:, 1:] = chains[:, :1] + np.cumsum(bonds, axis=1)
    return whole.reshape(wrapped.shape)


def frame_arrays(frame, natom, dim, where, path):
    """A frame's positions and image flags as float64 (natom, dim) and its
    logged time (None if it logs none), refusing positions that are not
    finite and image flags at the 32-bit limit."""
    position = np.asarray(frame.particles.position, dtype=np.float64)[:, :dim]
    if not np.all(np.isfinite(position)):
        raise TrajectoryError("%s of %s holds positions that are not finite "
                              "numbers" % (where, path))
    image = frame.particles.image
    image = (np.zeros((natom, dim)) if image is None
             else np.asarray(image, dtype=np.float64)[:, :dim])
    if np.any(np.abs(image) > MAX_IMAGE):
        raise TrajectoryError("%s of %s holds image flags at the 32-bit limit "
                              "(%d): they count no real crossings of the box"
                              % (where, path, np.abs(image).max()))
    logged = frame.log.get(LOG_TIME)
    time = None if logged is None or np.size(logged) != 1 else float(np.ravel(logged)[0])
    return position, image, time


def read_trajectory(path, first=0, last=None, stride=1):
    """Frames of a HOOMD-schema GSD file as unwrapped float64 positions.

    Positions are unwrapped with the image flags.  Files whose image flags
    are all zero (or absent) are unwrapped along the chains, and the chains
    are then followed from frame to frame by the minimum image of the
    displacement of their first bead, which needs frames close enough
    that no bead moves half a box edge between two of them.

    Returns a dict: steps, time (the frames' logged times, None when the
    file logs none), l, dim, nchains, length, pos (frames, natom, dim),
    unwrapped_by ("image flags" or "bonds").
    """
    import gsd.hoomd

    try:
        trajectory = gsd.hoomd.open(name=os.fspath(path), mode="r")
    except (OSError, RuntimeError, ValueError) as error:
        raise TrajectoryError("cannot read %s as a GSD trajectory: %s" % (path, error))
    with trajectory:
        total = len(trajectory)
        chosen = list(range(total))[first:last:stride]
        if not chosen:
            raise TrajectoryError("%s has no frames in the chosen range (%d frames)"
                                  % (path, total))
        frame0 = trajectory[chosen[0]]
        box = np.asarray(frame0.configuration.box, dtype=float)
        dim = int(frame0.configuration.dimensions)
        l = float(box[0])
        if dim not in (2, 3) or np.any(box[1:dim] != l) or np.any(box[3:] != 0) or l <= 0:
            raise TrajectoryError("only cubic (square) boxes are supported, got %s"
                                  % box.tolist())
        natom = int(frame0.particles.N)
        bonds = [np.asarray(trajectory[index].bonds.group) for index in chosen]
        # Chains reconnected along the file (double bridging): each frame
        # read along its own chains.
        reconnected = reconnected_chains(natom, bonds)
        if reconnected is None:
            nchains, length = chain_layout(natom, frame0.bonds.group)
        else:
            nchains, length = reconnected[0].shape
        steps, positions, images, times, pressures, tensors = [], [], [], [], [], []
        edges = []      # each frame's box edge (at constant pressure they differ)
        for index in chosen:
            frame = trajectory[index]
            edges.append(float(np.asarray(frame.configuration.box, dtype=float)[0]))
            logged = frame.log or {}
            if PRESSURE_LOG in logged:
                pressures.append(float(np.asarray(logged[PRESSURE_LOG]).ravel()[0]))
                tensor = logged.get(PRESSURE_TENSOR_LOG)
                tensors.append(np.full(6, np.nan) if tensor is None
                               else np.asarray(tensor, dtype=np.float64).ravel()[:6])
            if int(frame.particles.N) != natom:
                raise TrajectoryError("the number of particles changes along the file")
            steps.append(int(frame.configuration.step))
            where = "frame %d (step %d)" % (index, steps[-1])
            position, image, time = frame_arrays(frame, natom, dim, where, path)
            positions.append(position)
            images.append(image)
            times.append(time)
    pos = np.array(positions)
    images = np.array(images)
    # Each frame in its own box, about the corner the run scales its box
    # from (a shift of nothing where the box stays).
    edges = np.array(edges)
    atom_pos = None
    if reconnected is not None:
        # The moves' runs write image flags that keep every chain whole.
        whole = pos + images * edges[:, None, None] + 0.5 * (edges - l)[:, None, None]
        pos = np.array([p[order.ravel()] for p, order in zip(whole, reconnected)])
        # A bead shifted by a box edge when its new chain was made whole
        # is followed by the minimum image of its hops between frames.
        hops = np.diff(whole, axis=0)
        hops -= edges[1:, None, None] * np.round(hops / edges[1:, None, None])
        atom_pos = np.concatenate([whole[:1], whole[:1] + np.cumsum(hops, axis=0)])
        _check_bonds(pos, l, nchains, length, [chosen, steps], path)
        unwrapped_by = "image flags"
    elif np.any(images != 0):
        pos += images * edges[:, None, None] + 0.5 * (edges - l)[:, None, None]
        _check_bonds(pos, l, nchains, length, [chosen, steps], path)
        unwrapped_by = "image flags"
    else:
        pos = np.array([unwrap_along_chains(p, edge, nchains, length)
                        for p, edge in zip(pos, edges)])
        starts = pos[:, ::length]                      # (frames, nchains, dim)
        hops = np.diff(starts, axis=0)
        shift = np.concatenate([np.zeros((1,) + starts.shape[1:]),
                                np.cumsum(-l * np.round(hops / l), axis=0)])
        pos += np.repeat(shift, length, axis=1)
        unwrapped_by = "bonds"
    time = None if any(t is None for t in times) else np.array(times)
    # The logged pressure where every chosen frame has it (runs from before
    # it have none).
    logged = len(pressures) == len(steps)
    return dict(steps=np.array(steps), time=time, l=l, box_edges=edges, dim=dim,
                nchains=nchains, length=length, pos=pos, unwrapped_by=unwrapped_by,
                atom_pos=atom_pos,
                pressure=np.array(pressures) if logged else None,
                pressure_tensor=np.array(tensors) if logged else None)


def _check_bonds(pos, l, nchains, length, frames, path):
    """Chains unwrapped by their image flags hold together: no bond spans
    half the box or more, which only damaged flags give."""
    if length < 2:
        return
    chains = pos.reshape(pos.shape[0], nchains, length, -1)
    span = np.abs(np.diff(chains, axis=2)).max(axis=(1, 2, 3))
    bad = np.nonzero(~(span < 0.5 * l))[0]
    if bad.size:
        index, step = frames[0][bad[0]], frames[1][bad[0]]
        raise TrajectoryError("frame %d (step %d) of %s: its image flags put bonded "
                              "beads %.4g apart along an axis, half the box or more: "
                              "the flags are damaged" % (index, step, path, span[bad[0]]))


def time_axis(data, dt=None):
    """The frames' times and the time step: the logged times (and the time
    step they imply) when the file logs them, else steps * dt.  A dt given
    that disagrees with the logged times is refused."""
    steps, logged = data["steps"], data["time"]
    if logged is None:
        if dt is None:
            raise TrajectoryError("the trajectory does not log its frames' times "
                                  "(%s): give the run's time step (--dt)" % LOG_TIME)
        return steps * dt, dt
    moving = steps != 0
    if not np.any(moving):
        return logged, dt
    implied = logged[moving] / steps[moving]
    logged_dt = float(implied[-1])
    if not (np.isfinite(logged_dt) and logged_dt > 0
            and np.allclose(implied, logged_dt, rtol=1e-9, atol=0)
            and np.all(logged[~moving] == 0)):
        raise TrajectoryError("the trajectory's logged times (%s) are not its steps "
                              "times one time step" % LOG_TIME)
    if dt is not None and not math.isclose(dt, logged_dt, rel_tol=1e-9):
        raise TrajectoryError("--dt %g disagrees with the time step %.6g of the "
                              "trajectory's logged times" % (dt, logged_dt))
    return logged, logged_dt


def radial_distribution(frames, l, dim, bins, r_max):
    """g(r) averaged over the frames (freud); returns (bin centres, g)."""
    import freud

    box = freud.box.Box.cube(l) if dim == 3 else freud.box.Box.square(l)
    rdf = freud.density.RDF(bins=bins, r_max=r_max)
    for pos in frames:
        points = np.zeros((pos.shape[0], 3), dtype=np.float32)
        points[:, :dim] = box.wrap(np.pad(pos, ((0, 0), (0, 3 - dim))))[:, :dim]
        rdf.compute(system=(box, points), reset=False)
    return np.asarray(rdf.bin_centers), np.asarray(rdf.rdf)


def write_csv(path, header, columns):
    with open(path, "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(header)
        for row in zip(*columns):
            writer.writerow(["%.10g" % value for value in row])


def analyse_trajectory(path, output_dir, first=0, last=None, stride=1, dt=None,
                       rdf_bins=200, rdf_max=None, bond_bins=100, plots=True,
                       overwrite=False, viscosity=None):
    """Observables of a melt trajectory as CSV tables and PNG plots (see
    _analyse_trajectory).  Into a run's own folder the analysis writes
    only while it holds the folder's lock, as every writer there does.
    viscosity, when given (a ViscosityOptions), adds the Green-Kubo
    viscosity of the run's stress log (viscosity.csv and viscosity.png),
    checked before anything is written."""
    stress = None
    if viscosity is not None:
        from .viscosity_analysis import read_stress_samples
        stress = read_stress_samples(path, viscosity)
    with _run_folder_lock(output_dir):
        results = _analyse_trajectory(path, output_dir, first, last, stride, dt, rdf_bins,
                                      rdf_max, bond_bins, plots, overwrite,
                                      rouse_temperature=None if stress is None
                                      else stress.facts["temperature"])
        if stress is not None:
            from .viscosity_analysis import write_viscosity
            results.update(write_viscosity(output_dir, stress, results, plots))
        return results


def _analyse_trajectory(path, output_dir, first=0, last=None, stride=1, dt=None,
                        rdf_bins=200, rdf_max=None, bond_bins=100, plots=True,
                        overwrite=False, rouse_temperature=None):
    """Observables of a melt trajectory as CSV tables and PNG plots.

    Frames first..last (Python slice, every `stride`-th) are read; times
    are the ones the trajectory logs (`dt`, when given, must agree with
    them; it converts steps to time for files that log none).  Averages
    are over all chosen frames.  Every input is checked before anything is
    written; in a run's own folder, files already there are replaced only
    with overwrite (TrajectoryError otherwise).  Writes
    into output_dir: chain_sizes.csv (Rg^2, Ree^2 and the R^2(n)/n criterion
    per frame), r2n.csv (<R^2(n)>/n with the equilibrium curve), bonds.csv
    (bond-length distribution), rdf.csv (g(r)), msd.csv (monomer and
    chain-centre MSD, the drift of the whole melt removed) and a PNG plot of
    each.  Returns the figures as a dict.
    """
    for name, bins in (("rdf_bins", rdf_bins), ("bond_bins", bond_bins)):
        if isinstance(bins, bool) or not isinstance(bins, int) or not 1 <= bins <= MAX_BINS:
            raise TrajectoryError("%s must be an integer from 1 to %d, got %r"
                                  % (name.replace("_", "-"), MAX_BINS, bins))
    try:
        data = read_trajectory(path, first, last, stride)
    except NotEqualChains:
        # Polydisperse chains, rings, stars, combs: molecules from the bonds.
        from .molecule_analysis import analyse_molecules
        return analyse_molecules(path, output_dir, first, last, stride, dt, rdf_bins,
                                 rdf_max, bond_bins, plots, overwrite)
    pos, l, dim = data["pos"], data["l"], data["dim"]
    nchains, length = data["nchains"], data["length"]
    steps = data["steps"]
    time, dt = time_axis(data, dt)
    nframes, natom = pos.shape[:2]
    if rdf_max is not None and not (0 < rdf_max < 0.5 * l):
        raise TrajectoryError("rdf-max %g must be below half the box edge (%.6g)"
                              % (rdf_max, 0.5 * l))
    _claim_folder(output_dir, overwrite)
    out = lambda name: os.path.join(output_dir, name)   # noqa: E731
    files = {}

    chains = pos.reshape(nframes, nchains, length, dim)
    rg2 = np.array([radii_of_gyration2(c) for c in chains])          # (frames, chains)
    ree2 = np.array([end_to_end2(c) for c in chains])
    criteria = [r2n_criterion(p, nchains, length, dim) for p in pos]
    write_csv(out("chain_sizes.csv"),
              ["step", "time", "rg2", "ree2", "r2n_max_relative_deviation",
               "r2n_worst_n", "r2n_within_band"],
              [steps, time, rg2.mean(axis=1), ree2.mean(axis=1),
               [c["max_relative_deviation"] for c in criteria],
               [c["worst_n"] or 0 for c in criteria],
               [int(c["within_band"]) for c in criteria]])
    files["chain_sizes"] = out("chain_sizes.csv")

    # <R^2(n)>/n over the frames; its error over the chains' time averages.
    n = np.arange(1, length)
    per_chain = np.mean([internal_distances(c) for c in chains], axis=0) / n
    r2n = per_chain.mean(axis=0)
    stderr = (per_chain.std(axis=0, ddof=1) / math.sqrt(nchains) if nchains > 1
              else np.full(n.size, np.nan))
    reference, reference_stderr = equilibrium_r2n(length, dim)
    write_csv(out("r2n.csv"), ["n", "r2n", "stderr", "equilibrium", "equilibrium_stderr"],
              [n, r2n, stderr, reference, reference_stderr])
    files["r2n"] = out("r2n.csv")

    bond_vectors = np.diff(chains, axis=2)
    bond_lengths = np.sqrt(np.sum(bond_vectors ** 2, axis=-1)).ravel()
    if bond_lengths.size:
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

    # MSDs over equally spaced frames only: the lag is a number of frames.
    spacing = np.diff(steps)
    equally_spaced = nframes > 1 and spacing[0] > 0 and np.all(spacing == spacing[0])
    msd_monomer = msd_centre = None
    if equally_spaced:
        drift = pos.mean(axis=1, keepdims=True)
        if data.get("atom_pos") is None:
            msd_monomer = mean_square_displacement(pos - drift)
            msd_centre = mean_square_displacement(chains.mean(axis=2) - drift)
        else:
            # Reconnected chains have no centre that moves as one body.
            msd_monomer = mean_square_displacement(data["atom_pos"] - drift)
            msd_centre = np.full(nframes, np.nan)
        lags = np.arange(nframes) * spacing[0]
        write_csv(out("msd.csv"), ["lag_steps", "lag_time", "monomer", "chain_centre"],
                  [lags, lags * dt, msd_monomer, msd_centre])
        files["msd"] = out("msd.csv")

    pressure = data["pressure"]
    if pressure is not None:
        write_csv(out("pressure.csv"),
                  ["step", "time", "pressure", "pxx", "pxy", "pxz", "pyy", "pyz", "pzz"],
                  [steps, time, pressure] + list(data["pressure_tensor"].T))
        files["pressure"] = out("pressure.csv")

    last_criterion = criteria[-1]
    mean_criterion = {
        "max_relative_deviation": float(np.max(np.abs(r2n / reference - 1.0)))
        if n.size else 0.0}
    results = {
        "frames": nframes,
        "atoms": natom, "nchains": nchains, "length": length, "dim": dim, "box_edge": l,
        "unwrapped_by": data["unwrapped_by"],
        "first_step": int(steps[0]), "last_step": int(steps[-1]),
        "time_step": dt,
        "rg2": float(rg2.mean()),
        "rg2_stderr": _chain_stderr(rg2),
        "ree2": float(ree2.mean()),
        "ree2_stderr": _chain_stderr(ree2),
        "ree2_over_rg2": float(ree2.mean() / rg2.mean()) if rg2.mean() > 0 else math.nan,
        "mean_bond_length": float(bond_lengths.mean()) if bond_lengths.size else math.nan,
        "r2n_criterion_last_frame": {k: last_criterion[k] for k in
                                     ("max_relative_deviation", "worst_n", "within_band")},
        "r2n_last_frame_deciding_n": deciding_n(last_criterion),
        "r2n_max_relative_deviation_mean": mean_criterion["max_relative_deviation"],
        "r2n_within_band_frames": int(sum(c["within_band"] for c in criteria)),
        "files": files,
    }
    if pressure is not None:
        from .blocking import BlockingAccumulator
        record = BlockingAccumulator()
        for value in pressure:
            record.add(value)
        results["pressure"] = record.mean
        results["pressure_stderr"] = record.standard_error()
        results["pressure_stderr_converged"] = record.converged()
    if equally_spaced:
        results["msd_monomer_last"] = float(msd_monomer[-1])
        results["msd_chain_centre_last"] = float(msd_centre[-1])
        if rouse_temperature is not None:
            from .viscosity import rouse_estimate
            results["rouse"] = rouse_estimate(natom / l ** dim, rouse_temperature, length,
                                              float(ree2.mean()), lags * dt, msd_centre,
                                              dim)
    if plots:
        files.update(_plots(output_dir, time, rg2, ree2, n, r2n, stderr, reference,
                            reference_stderr, last_criterion, bond_lengths, r, g, dt, steps if equally_spaced else None,
                            msd_monomer, msd_centre, dim))
    return results


def _claim_folder(output_dir, overwrite, names=ANALYSIS_FILES):
    """Make the output folder; in a folder that holds a run, refuse to
    replace any of the files `names` there unless overwrite."""
    output_dir = os.fspath(output_dir)
    if os.path.exists(output_dir) and not os.path.isdir(output_dir):
        raise OutputError("cannot write the analysis to %s: it is not a folder"
                          % output_dir)
    try:
        os.makedirs(output_dir, exist_ok=True)
    except OSError as error:
        raise OutputError("cannot write the analysis to %s: %s"
                          % (output_dir, error.strerror or error))
    if overwrite or not _holds_a_run(output_dir):
        return
    taken = [name for name in names
             if os.path.lexists(os.path.join(output_dir, name))]
    if taken:
        raise OutputError("%s holds a run, and its %s would be replaced: analyse into "
                          "another folder (-o), or give --overwrite"
                          % (output_dir, ", ".join(taken)))


def _holds_a_run(folder):
    from .run import FILES

    return any(os.path.exists(os.path.join(folder, FILES[name]))
               for name in ("trajectory", "thermo", "checkpoint", "summary"))


@contextlib.contextmanager
def _run_folder_lock(output_dir):
    """The lock of output_dir while it holds a run (a run or restart that
    writes there refuses to start meanwhile, and the analysis is refused
    while one does); nothing for other folders."""
    from .folder import folder_lock
    from .params import ParameterError

    output_dir = os.fspath(output_dir)
    if not (os.path.isdir(output_dir) and _holds_a_run(output_dir)):
        yield
        return
    try:
        lock = folder_lock(output_dir)
        lock.__enter__()
    except ParameterError as error:      # FolderLocked, or no lock to be had
        raise OutputError(str(error))
    try:
        yield
    finally:
        lock.__exit__(None, None, None)


class OutputError(TrajectoryError):
    """The analysis cannot be written where it was asked to go."""


def _chain_stderr(values):
    """Standard error of the mean over chains of time-averaged values."""
    per_chain = values.mean(axis=0)
    if per_chain.size < 2:
        return math.nan
    return float(per_chain.std(ddof=1) / math.sqrt(per_chain.size))


def _plots(output_dir, time, rg2, ree2, n, r2n, stderr, reference, reference_stderr,
           last_criterion, bond_lengths, r, g, dt, steps, msd_monomer, msd_centre, dim):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    def figure():
        fig = Figure(figsize=(6.4, 4.0), dpi=100)
        FigureCanvasAgg(fig)
        return fig, fig.add_subplot(1, 1, 1)

    def save(fig, name):
        fig.tight_layout()
        path = os.path.join(output_dir, name)
        fig.savefig(path)
        return path

    files = {}
    fig, ax = figure()
    ax.plot(time, rg2.mean(axis=1), label=r"$\langle R_g^2\rangle$")
    ax.plot(time, ree2.mean(axis=1), label=r"$\langle R_{ee}^2\rangle$")
    ax.set_xlabel("time (τ)")
    ax.set_ylabel("mean-square size (σ²)")
    ax.legend(loc="best", fontsize="small")
    files["chain_sizes_plot"] = save(fig, "chain_sizes.png")

    if n.size:
        from .output import plot_r2n

        # The average over the frames, and the last frame with the band
        # its verdict (the summary's "last frame") was taken in.
        path = os.path.join(output_dir, "r2n.png")
        plot_r2n(path, [("average over the frames", r2n, stderr),
                        ("last frame", last_criterion["r2n"], last_criterion["stderr"])],
                 reference=reference, reference_stderr=reference_stderr,
                 title="%dD melt: %d chains of %d beads" % (dim, rg2.shape[1], n.size + 1))
        files["r2n_plot"] = path

        fig, ax = figure()
        ax.hist(bond_lengths, bins=100, density=True)
        ax.set_xlabel("bond length (σ)")
        ax.set_ylabel("probability density (1/σ)")
        files["bonds_plot"] = save(fig, "bonds.png")

    fig, ax = figure()
    ax.plot(r, g)
    ax.axhline(1.0, color="0.6", lw=0.8)
    ax.set_xlabel("r (σ)")
    ax.set_ylabel("g(r)")
    files["rdf_plot"] = save(fig, "rdf.png")

    if steps is not None:
        fig, ax = figure()
        lag_time = (steps - steps[0]) * dt
        ax.plot(lag_time[1:], msd_monomer[1:], label="monomers")
        ax.plot(lag_time[1:], msd_centre[1:], label="chain centres")
        if np.all(msd_monomer[1:] > 0) and np.all(msd_centre[1:] > 0):
            ax.set_xscale("log")
            ax.set_yscale("log")
        ax.set_xlabel("lag time (τ)")
        ax.set_ylabel("mean-square displacement (σ²)")
        ax.legend(loc="best", fontsize="small")
        files["msd_plot"] = save(fig, "msd.png")
    return files


# --- the `analyse` subcommand --------------------------------------------------------

PROGRAM = "tessaradyn-melt"


def add_arguments(parser):
    parser.add_argument("trajectory", metavar="TRAJ", help="GSD trajectory of a melt run")
    parser.add_argument("--output", "-o", default=None,
                        help="folder for the tables and plots (default: the "
                             "trajectory's folder, in a subfolder 'analysis')")
    parser.add_argument("--first", type=int, default=0,
                        help="first frame to use (negative: counted from the end)")
    parser.add_argument("--stride", type=_positive_int, default=1,
                        help="use every stride-th frame")
    parser.add_argument("--dt", type=_positive_float, default=None,
                        help="time step of the run (default: the one of the times "
                             "the trajectory logs; needed for files that log none)")
    parser.add_argument("--rdf-bins", type=_bins, default=200,
                        help="bins of the radial distribution function (at most %d)"
                             % MAX_BINS)
    parser.add_argument("--rdf-max", type=_positive_float, default=None,
                        help="largest r of g(r), below half the box edge "
                             "(default: 4 or just under half the box)")
    parser.add_argument("--overwrite", action="store_true",
                        help="replace files of a run's own folder given as --output")
    from .viscosity_analysis import add_arguments as add_viscosity_arguments
    add_viscosity_arguments(parser)
    parser.add_argument("--ppa", action="store_true",
                        help="the primitive path analysis (entanglement length) in place "
                             "of the other observables; TRAJ may be a run folder (see "
                             "docs/primitive-paths.md)")
    parser.add_argument("--threads", type=_positive_int, default=None,
                        help="threads of the primitive path analysis (default: one per "
                             "100 atoms, up to the CPUs); never changes the results")


def _positive_int(text):
    import argparse
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("invalid integer: %r" % text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be a positive integer, got %s" % text)
    return value


def _bins(text):
    import argparse
    value = _positive_int(text)
    if value > MAX_BINS:
        raise argparse.ArgumentTypeError("must be at most %d, got %s" % (MAX_BINS, text))
    return value


def _positive_float(text):
    import argparse
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("invalid number: %r" % text)
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError("must be positive and finite, got %s" % text)
    return value


def _deciding_text(decided, within):
    if not decided:
        return ""
    return "; the verdict rests on n = %d, %s its band (%.1f%% off, band +-%.1f%%, " \
        "set by %s)" % (decided["n"], "nearest the edge of" if within else "furthest outside",
                        100 * decided["deviation"], 100 * decided["band"], decided["set_by"])


def summary_lines(results):
    if "molecules" in results:
        from .molecule_analysis import summary_lines as molecule_lines
        lines = molecule_lines(results)
        if "viscosity" in results:
            from .viscosity_analysis import summary_rows
            lines += ["  %s  %s" % row for row in summary_rows(results)]
        return lines
    c = results["r2n_criterion_last_frame"]
    rows = [
        ("frames", "%d (steps %d to %d), unwrapped by %s"
         % (results["frames"], results["first_step"], results["last_step"],
            results["unwrapped_by"])),
        ("time step", "n/a" if results["time_step"] is None
         else "%g" % results["time_step"]),
        ("melt", "%d chains of %d beads, %dD, box edge %.4g"
         % (results["nchains"], results["length"], results["dim"], results["box_edge"])),
        ("<Rg^2>", "%.4f +- %.4f (mean +- standard error over the chains)"
         % (results["rg2"], results["rg2_stderr"])),
        ("<Ree^2>", "%.4f +- %.4f (mean +- standard error over the chains)"
         % (results["ree2"], results["ree2_stderr"])),
        ("<Ree^2>/<Rg^2>", "%.3f" % results["ree2_over_rg2"]),
        ("mean bond length", "%.4f" % results["mean_bond_length"]),
        ("R^2(n)/n, last frame", "%s: largest deviation %.1f%% at n = %s%s"
         % ("within the band" if c["within_band"] else "OUTSIDE the band",
            100 * c["max_relative_deviation"], c["worst_n"],
            _deciding_text(results.get("r2n_last_frame_deciding_n"), c["within_band"]))),
        ("R^2(n)/n, frame average", "largest deviation %.1f%%"
         % (100 * results["r2n_max_relative_deviation_mean"])),
        ("frames within the band", "%d of %d"
         % (results["r2n_within_band_frames"], results["frames"])),
    ]
    if "pressure" in results:
        rows.append(("pressure (frames)", "%.4f +- %.4f%s" % (
            results["pressure"], results["pressure_stderr"],
            "" if results["pressure_stderr_converged"]
            else " (a lower bound: too few frames for the correlations)")))
    if "viscosity" in results:
        from .viscosity_analysis import summary_rows
        rows += summary_rows(results)
    rows += sorted(results["files"].items())
    width = max(len(name) for name, _ in rows)
    return ["  %-*s  %s" % (width, name, value) for name, value in rows]


def main(args):
    """Runs the `analyse` subcommand; returns the exit status."""
    import sys

    if args.ppa:
        from .primitive_path import main as primitive_path_main
        return primitive_path_main(args)
    output = args.output
    if output is None:
        output = os.path.join(os.path.dirname(os.path.abspath(args.trajectory)), "analysis")
    if not os.path.isfile(args.trajectory):
        print("%s: error: no trajectory file %r" % (PROGRAM, args.trajectory), file=sys.stderr)
        return 2
    from .viscosity_analysis import options_of
    try:
        results = analyse_trajectory(args.trajectory, output, first=args.first,
                                     stride=args.stride, dt=args.dt,
                                     rdf_bins=args.rdf_bins, rdf_max=args.rdf_max,
                                     overwrite=args.overwrite, viscosity=options_of(args))
    except TrajectoryError as error:     # a bad input: nothing was written
        print("%s: error: %s" % (PROGRAM, error), file=sys.stderr)
        return 2
    except OSError as error:
        print("%s: error: cannot write the analysis to %r: %s"
              % (PROGRAM, output, error.strerror or error), file=sys.stderr)
        return 1
    print("Analysis of %s" % args.trajectory)
    for line in summary_lines(results):
        print(line)
    return 0
