"""An equilibrated starting melt, after Auhl, Everaers, Grest, Kremer and
Plimpton, J. Chem. Phys. 119, 12718 (2003).

1. Every chain is a freely-rotating random walk whose bond length and
   bond-angle cosine are fitted to the model's measured <R^2(n)>, so the
   chains start with the right conformations on every length scale.
2. Pre-packing: Monte Carlo moves of whole chains (translations, rotations,
   reflections) that are kept only when they lower the variance of the
   bead count over coarse cells, so the melt starts without large density
   holes or heaps that the push-off would have to even out by moving beads
   far.
3. Push-off: Langevin dynamics (compiled: engine/push_off.h) with the
   model's bonds and the Lennard-Jones repulsion between the other pairs, its force capped at a
   value that grows slowly from far below the thermal scale, which
   separates overlapping beads while the chains keep their shape.  (A fast
   ramp swells the chains locally, and the swelling then spreads to longer
   distances for hundreds of time units.)  In 2D, where chains cannot pass
   each other once the repulsion is hard, bonds that cross are threaded
   apart while it is still soft.
4. Hand-over: a short Langevin run on the engine with the full potential,
   its time step growing to the production step.

The result is a `Melt` with unwrapped positions and Maxwell-Boltzmann
velocities.  Everything random comes from numpy.random.default_rng(seed)
(the compiled stages' counter-based noise from words drawn from it), and
no bit depends on the number of threads.
"""

import contextlib
import importlib
import math
import time

import numpy as np
from threadpoolctl import threadpool_limits

from .melt import (LayoutError, Melt, box_edge, chain_bonds, thermal_velocities)
from .analysis import equilibrium_data, equilibrium_r2n

# Bond of the force field: energy 0.5 * BOND_K * (r - 1)^2.
BOND_K = 3000.0

# The push-off repulsion is the Lennard-Jones force below its minimum
# (the purely repulsive WCA part), capped at a value that grows through the
# push-off: a cap is the same force for every overlap, however deep, so
# even coincident beads are pushed apart gently.
REPULSION_RANGE = 2.0 ** (1.0 / 6.0)

# Beads of unit diameter cannot be packed denser than close packing.
CLOSE_PACKING = {2: 2.0 / math.sqrt(3.0), 3: math.sqrt(2.0)}

# Coordinates of a box this large lose the resolution the force field needs.
MAX_BOX_EDGE = 1e9

# Edge of the coarse cells whose bead counts the pre-packing evens out.
PREPACK_CELL = 2.0


class PreparationError(RuntimeError):
    """The preparation could not bring the melt to the full potential."""


def check_parameters(nchains, length, density, dim, temperature, rc):
    """The box edge of the melt; LayoutError for parameters no melt can have."""
    for name, value in (("nchains", nchains), ("length", length)):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
            raise LayoutError("%s must be an integer, got %r" % (name, value))
    if nchains < 1 or length < 1:
        raise LayoutError("need at least one chain of at least one bead")
    if dim not in (2, 3):
        raise LayoutError("dim must be 2 or 3, got %r" % (dim,))
    natom = int(nchains) * int(length)
    if natom < 2:
        raise LayoutError("need at least two beads")
    if natom >= 2 ** 31:
        raise LayoutError("too many beads for 32-bit atom numbers: %d" % natom)
    if not (isinstance(density, (int, float, np.floating)) and math.isfinite(density)
            and density > 0.0):
        raise LayoutError("density must be positive and finite, got %r" % (density,))
    if density > CLOSE_PACKING[dim]:
        raise LayoutError(
            "density %g is above close packing of unit beads in %dD (%.4g)"
            % (density, dim, CLOSE_PACKING[dim]))
    if not (math.isfinite(temperature) and temperature >= 0.0):
        raise LayoutError("temperature must be zero or positive and finite")
    if not (math.isfinite(rc) and rc > 0.0):
        raise LayoutError("rc must be positive and finite")
    # natom / density in logarithms: no overflow for densities like 1e-320.
    l = math.exp((math.log(natom) - math.log(density)) / dim)
    if l > MAX_BOX_EDGE:
        raise LayoutError(
            "density %g is too low: the box edge would be %.3g" % (density, l))
    l = box_edge(natom, density, dim)
    if l <= 2.0 * rc:
        raise LayoutError(
            "the box edge %.4g is not larger than twice the cutoff %g: use more "
            "beads, a lower density or a shorter cutoff" % (l, rc))
    return l


# --- 1. random walks -------------------------------------------------------

# Beads of a generated walk keep this distance from the earlier beads of
# their chain (all but the two before them) where a few tries allow, so the
# push-off does not have to swell the chains to separate them.
WALK_EXCLUSION = 0.9
WALK_EXCLUSION_WINDOW = 64
WALK_TRIES = 20


def freely_rotating_walks(nchains, length, dim, bond, cosine, rng,
                          exclusion=WALK_EXCLUSION, compiled=True):
    """nchains walks of `length` beads, (nchains, length, dim), first bead
    at the origin: bonds of length `bond`, successive bonds at the fixed
    angle cosine `cosine`, the rotation about the previous bond uniform.

    With exclusion > 0 a bead that comes closer than that to one of the
    earlier beads of its chain (within WALK_EXCLUSION_WINDOW, the two
    before it excepted) is drawn again, up to WALK_TRIES times.

    compiled: the same walks, bit for bit, from engine/walks.h (the code
    below is its reference).
    """
    walks = np.zeros((nchains, length, dim))
    if length < 2:
        return walks
    sine = math.sqrt(max(0.0, 1.0 - cosine * cosine))
    if compiled and dim in (2, 3) and _compiled_draws(rng):
        with rng.bit_generator.lock:
            _compiled("_prepare").freely_rotating_walks(
                walks, rng.bit_generator.capsule, float(bond), float(cosine), sine,
                float(exclusion), WALK_EXCLUSION_WINDOW, WALK_TRIES)
        return walks
    direction = _random_unit_vectors(nchains, dim, rng)
    walks[:, 1] = bond * direction
    for k in range(2, length):
        trial_direction = direction
        pending = np.arange(nchains)
        for attempt in range(WALK_TRIES if exclusion > 0 else 1):
            d = direction[pending]
            if dim == 2:
                side = np.where(rng.random(pending.size) < 0.5, -1.0, 1.0)
                normal = np.column_stack([-d[:, 1], d[:, 0]]) * side[:, None]
            else:
                normal = _random_perpendicular(d, rng)
            new = cosine * d + sine * normal
            new /= np.linalg.norm(new, axis=1, keepdims=True)
            if attempt == 0:
                trial_direction = direction.copy()
            trial_direction[pending] = new
            walks[pending, k] = walks[pending, k - 1] + bond * new
            earlier = walks[pending, max(0, k - WALK_EXCLUSION_WINDOW):k - 2]
            if exclusion <= 0 or earlier.shape[1] == 0:
                break
            gap = walks[pending, k][:, None, :] - earlier
            close = np.any(np.einsum("cik,cik->ci", gap, gap) < exclusion * exclusion,
                           axis=1)
            pending = pending[close]
            if pending.size == 0:
                break
        direction = trial_direction
    return walks


# Mode shaping costs O(length^3) once per preparation; longer chains keep
# the plain freely-rotating walk.
MAX_SHAPED_LENGTH = 1024
SHAPING_SAMPLE_BEADS = 2 ** 17


def rouse_modes(length):
    """Orthonormal Rouse (cosine) modes of a chain: rows p = 0..length-1,
    Q[p, i] = sqrt((2 - [p == 0]) / N) cos(p pi (i + 1/2) / N)."""
    p = np.arange(length)[:, None]
    i = np.arange(length)[None, :]
    q = np.sqrt((2.0 - (p == 0)) / length) * np.cos(np.pi * p * (i + 0.5) / length)
    return q


def r2n_of_covariance(cov):
    """<R^2(n)>/n, n = 1..N-1, of chains whose bead positions have the
    covariance matrix cov (N x N, summed over the axes)."""
    length = cov.shape[0]
    diag = np.diag(cov)
    return np.array([np.mean(diag[m:] + diag[:-m] - 2.0 * np.diagonal(cov, m)) / m
                     for m in range(1, length)])


def walk_covariance(walks):
    """Covariance (summed over the axes) of the bead positions of walks
    (nchains, N, dim) that start at the origin."""
    flat = walks.transpose(0, 2, 1).reshape(-1, walks.shape[1])
    return flat.T @ flat / walks.shape[0]


def shaping_matrix(cov, target, iterations=30):
    """A linear map of chain positions, M = Q^T diag(s) Q on the Rouse modes,
    that gives chains with the position covariance cov the target
    <R^2(n)>/n on the scales beyond the bond angle.

    Mode p spans about n_p = N/p bonds; its amplitude is scaled by the
    square root of target/current at n_p, repeatedly, starting from the
    unshaped chains.  The centre of mass (p = 0) and the two shortest
    scales (n_p < 3, set by the bond length and angle) are left alone.
    """
    length = cov.shape[0]
    q = rouse_modes(length)
    n = np.arange(1, length)
    n_p = length / np.arange(1, length)
    free = n_p >= 3.0
    scales = np.ones(length)
    for _ in range(iterations):
        matrix = q.T @ (scales[:, None] * q)
        current = r2n_of_covariance(matrix @ cov @ matrix.T)
        ratio = np.interp(n_p, n, target / current)
        scales[1:][free] *= np.sqrt(ratio[free])
    return q.T @ (scales[:, None] * q)


def _random_unit_vectors(count, dim, rng):
    v = rng.standard_normal((count, dim))
    norm = np.linalg.norm(v, axis=1, keepdims=True)
    while np.any(norm < 1e-12):       # vanishingly rare: draw again
        small = norm[:, 0] < 1e-12
        v[small] = rng.standard_normal((int(small.sum()), dim))
        norm = np.linalg.norm(v, axis=1, keepdims=True)
    return v / norm


def _random_perpendicular(direction, rng):
    """Unit vectors perpendicular to the unit rows of `direction`, uniform
    in azimuth."""
    v = rng.standard_normal(direction.shape)
    v -= np.sum(v * direction, axis=1, keepdims=True) * direction
    norm = np.linalg.norm(v, axis=1, keepdims=True)
    bad = norm[:, 0] < 1e-9
    if np.any(bad):
        return np.where(bad[:, None], _random_perpendicular(direction, rng), v / np.where(
            bad[:, None], 1.0, norm))
    return v / norm


def _random_rotation(dim, rng):
    """A uniformly random proper rotation matrix (QR of a Gaussian matrix)."""
    q, r = np.linalg.qr(rng.standard_normal((dim, dim)))
    q *= np.sign(np.diag(r))
    if np.linalg.det(q) < 0:
        q[:, 0] = -q[:, 0]
    return q


def _random_rotations(gaussians):
    """_random_rotation of each of a stack of Gaussian matrices (k, dim, dim)."""
    q, r = np.linalg.qr(gaussians)
    q *= np.sign(np.diagonal(r, axis1=-2, axis2=-1))[:, None, :]
    flip = np.linalg.det(q) < 0
    q[flip, :, 0] = -q[flip, :, 0]
    return q


def swelling_key(length, dim):
    """Key of the stored push-off swelling of chains of this length."""
    return "%dD N=%d" % (dim, length)


def push_off_swelling(length, dim):
    """How much the push-off and hand-over change <R^2(n)>/n, n = 1..length-1,
    where it was measured for this dimension and length (see
    data/equilibrium_r2n.json); else none."""
    swelling = equilibrium_data().get("swelling", {}).get(swelling_key(length, dim))
    n = np.arange(1, length)
    if not swelling:
        return np.ones(n.size)
    return np.interp(n, swelling["n"], swelling["factor"])


def equilibrium_walks(nchains, length, dim, rng, swelling=None, compiled=True):
    """Random walks (nchains, length, dim) whose <R^2(n)>/n, once the
    push-off has changed it by the stored factor (none in 3D; in 2D the
    threading apart of crossing chains compacts them), is the model's
    equilibrium curve.

    The bond length and angle of a freely-rotating walk take n = 1 and 2
    from the target; the Rouse-mode shaping gives it the longer scales.
    compiled: the walks drawn by engine/walks.h (the same bits).
    """
    if length < 2:
        return np.zeros((nchains, length, dim))
    # The shaping's matrix products on one BLAS thread: on several, the
    # library splits long sums by the machine's core count, and the walks
    # of long chains (from about 500 beads) would differ in their last bits
    # from machine to machine.  On a busy machine it is also the faster.
    with threadpool_limits(1, user_api="blas"):
        return _equilibrium_walks(nchains, length, dim, rng, swelling, compiled)


def _equilibrium_walks(nchains, length, dim, rng, swelling, compiled):
    if swelling is None:
        swelling = push_off_swelling(length, dim)
    target = equilibrium_r2n(length, dim)[0] / swelling
    bond = math.sqrt(target[0])
    cosine = target[1] / target[0] - 1.0 if length > 2 else 0.0
    walks = freely_rotating_walks(nchains, length, dim, bond, cosine, rng, compiled=compiled)
    if 3 < length <= MAX_SHAPED_LENGTH:
        # The shaping is fitted to the walks' ensemble, estimated from a
        # large sample of their own, not to the few chains of this melt.
        # (The covariance and the mode map stay on NumPy: their products
        # are BLAS's, whose summation order is the library's own.)
        sample = max(nchains, SHAPING_SAMPLE_BEADS // length)
        cov = walk_covariance(freely_rotating_walks(sample, length, dim, bond,
                                                    cosine, rng, compiled=compiled))
        walks = np.einsum("ij,cjk->cik", shaping_matrix(cov, target), walks)
    return walks


# --- 2. pre-packing --------------------------------------------------------

class CellCounts:
    """Bead counts over a grid of coarse cells of the periodic box."""

    def __init__(self, l, dim, natom, cell=PREPACK_CELL):
        # Never more cells than a few per bead, whatever the box.
        most = max(1, int((4.0 * natom) ** (1.0 / dim)))
        self.per_edge = max(1, min(int(l / cell), most))
        self.scale = self.per_edge / l
        self.dim = dim
        self.strides = self.per_edge ** np.arange(dim)
        self.counts = np.zeros(self.per_edge ** dim, dtype=np.int64)

    def cells(self, points):
        index = np.floor(points * self.scale).astype(np.int64) % self.per_edge
        return index @ self.strides

    def add(self, cells, sign):
        np.add.at(self.counts, cells, sign)

    def change_of_sum_of_squares(self, old, new):
        """How sum(count^2) changes when beads move from cells old to new."""
        cells = np.concatenate([old, new])
        weights = np.concatenate([-np.ones(old.size), np.ones(new.size)])
        unique, inverse = np.unique(cells, return_inverse=True)
        delta = np.bincount(inverse, weights=weights)
        n = self.counts[unique]
        return float(np.sum((n + delta) ** 2 - n * n))


def prepack(chains, l, rng, sweeps=30, compiled=True):
    """Move whole chains so as to even out the coarse-grained density.

    Zero-temperature Monte Carlo: a random translation, rotation about the
    centre or reflection through it is kept when it does not raise the sum
    of squared cell counts.  Chains are moved in place; returns the
    relative variance of the cell counts before and after.  chains is an
    array (nchains, length, dim) or a list of (length_k, dim) arrays.

    compiled: the same moves, bit for bit, with the draws and the
    accept-or-reject compiled (engine/prepack.h) and each sweep's trial
    positions formed by NumPy for all chains at once; the loop below is its
    reference.
    """
    nchains, dim = len(chains), chains[0].shape[-1]
    grid = CellCounts(l, dim, sum(len(chain) for chain in chains))
    if grid.counts.size < 2 or nchains < 2:
        return 0.0, 0.0
    cells = [grid.cells(chain) for chain in chains]
    for c in cells:
        grid.add(c, 1)
    before = _relative_variance(grid.counts)
    if compiled and _compiled_draws(rng) and all(
            chain.dtype == np.float64 for chain in chains):
        _compiled_prepack(chains, grid, np.concatenate(cells), rng, sweeps)
        return before, _relative_variance(grid.counts)
    for sweep in range(sweeps):
        accepted = 0
        for k in rng.permutation(nchains):
            chain = chains[k]
            centre = chain.mean(axis=0)
            move = rng.integers(3)
            if move == 0:
                trial = chain + rng.uniform(-PREPACK_CELL, PREPACK_CELL, dim)
            elif move == 1:
                trial = centre + (chain - centre) @ _random_rotation(dim, rng).T
            else:
                trial = 2.0 * centre - chain
            new = grid.cells(trial)
            if grid.change_of_sum_of_squares(cells[k], new) <= 0.0:
                grid.add(cells[k], -1)
                grid.add(new, 1)
                cells[k] = new
                chains[k] = trial
                accepted += 1
        if accepted == 0:
            break
    return before, _relative_variance(grid.counts)


def _compiled_prepack(chains, grid, cells, rng, sweeps):
    """prepack's sweeps on the chains' beads in one (natom, dim) array."""
    prepare = _compiled("_prepare")
    nchains, dim = len(chains), grid.dim
    lengths = np.array([len(chain) for chain in chains], dtype=np.int64)
    starts = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    array = isinstance(chains, np.ndarray)
    pos = np.ascontiguousarray(chains.reshape(-1, dim) if array else np.concatenate(chains))
    groups = [(length, np.nonzero(lengths == length)[0]) for length in np.unique(lengths)]
    moved, nonempty = np.zeros(nchains, dtype=bool), lengths > 0
    trial = np.empty_like(pos)
    for sweep in range(sweeps):
        order = rng.permutation(nchains)
        with rng.bit_generator.lock:
            moves, shifts, gaussians = prepare.prepack_moves(
                rng.bit_generator.capsule, nchains, dim, PREPACK_CELL)
        _trial_positions(pos, starts, groups, order, moves, shifts, gaussians, trial)
        before = pos.copy() if not array else None
        accepted = prepare.prepack_sweep(order, starts, trial, pos, cells, grid.counts,
                                         grid.strides, grid.scale, grid.per_edge)
        if not array and nonempty.any():
            moved[nonempty] |= np.logical_or.reduceat(np.any(pos != before, axis=1),
                                                      starts[:-1][nonempty])
        if accepted == 0:
            break
    if array:
        if not np.shares_memory(pos, chains):
            chains[...] = pos.reshape(chains.shape)
    else:
        for k in np.nonzero(moved)[0]:
            chains[k] = pos[starts[k]:starts[k + 1]].copy()


def _trial_positions(pos, starts, groups, order, moves, shifts, gaussians, trial):
    """Each chain's trial position of this sweep into trial (as pos), formed
    as prepack's loop forms it from the chain as the sweep found it: chains
    of one length at a time, each kind of move for all of them at once
    (NumPy gives the same bits for a stack of chains as for each alone)."""
    nchains, dim = starts.size - 1, pos.shape[1]
    move_of = np.empty(nchains, dtype=np.int64)
    move_of[order] = moves
    shift_of = np.zeros((nchains, dim))
    shift_of[order[moves == 0]] = shifts
    rotation_of = np.zeros((nchains, dim, dim))
    if gaussians.shape[0]:
        rotation_of[order[moves == 1]] = _random_rotations(gaussians)
    for length, members in groups:
        whole = members.size == nchains      # one length: the arrays' own views
        if whole:
            x = pos.reshape(nchains, length, dim)
            t = trial.reshape(nchains, length, dim)
        else:
            rows = starts[members][:, None] + np.arange(length)
            x = pos[rows]
            t = np.empty_like(x)
        move = move_of[members]
        kind = np.flatnonzero(move == 0)
        t[kind] = x[kind] + shift_of[members[kind]][:, None, :]
        kind = np.flatnonzero(move == 1)
        chain = x[kind]
        centre = chain.mean(axis=1)[:, None, :]
        t[kind] = centre + (chain - centre) @ rotation_of[members[kind]].transpose(0, 2, 1)
        kind = np.flatnonzero(move == 2)
        chain = x[kind]
        centre = chain.mean(axis=1)[:, None, :]
        t[kind] = 2.0 * centre - chain
        if not whole:
            trial[rows] = t


_DRAWS_AGREE = {}


def _compiled_draws(rng):
    """Whether the compiled stages' draws continue this generator's stream
    as its own methods do: a NumPy Generator, and the NumPy whose random
    library the module was built with drawing as the running one does
    (checked once on a sample of moves)."""
    if not isinstance(rng, np.random.Generator):
        return False
    kind = type(rng.bit_generator)
    if kind not in _DRAWS_AGREE:
        try:
            ours, theirs = (np.random.Generator(kind(20270101)) for _ in range(2))
            moves, shifts, gaussians = _compiled("_prepare").prepack_moves(
                ours.bit_generator.capsule, 64, 3, PREPACK_CELL)
            expected_moves, expected_shifts, expected_gaussians = [], [], []
            for _ in range(64):
                move = theirs.integers(3)
                expected_moves.append(move)
                if move == 0:
                    expected_shifts.append(theirs.uniform(-PREPACK_CELL, PREPACK_CELL, 3))
                elif move == 1:
                    expected_gaussians.append(theirs.standard_normal((3, 3)))
            _DRAWS_AGREE[kind] = bool(
                np.array_equal(moves, expected_moves)
                and np.array_equal(shifts, np.reshape(expected_shifts, (-1, 3)))
                and np.array_equal(gaussians, np.reshape(expected_gaussians, (-1, 3, 3)))
                and np.array_equal(ours.integers(3, size=8), theirs.integers(3, size=8))
                and np.array_equal(ours.bit_generator.random_raw(2),
                                   theirs.bit_generator.random_raw(2)))
        except (PreparationError, TypeError, ValueError):
            _DRAWS_AGREE[kind] = False
    return _DRAWS_AGREE[kind]


def _relative_variance(counts):
    mean = counts.mean()
    return float(counts.var() / mean) if mean > 0 else 0.0


# --- 3. push-off ------------------------------------------------------

# Two bonds can cross only when their midpoints are closer than a bond length.
CROSSING_REACH = 1.3
# The pull that threads a crossing chain back, in units of the force cap,
# and the cap beyond which it stops growing.
UNCROSSING_PULL = 3.0
UNCROSSING_CAP = 30.0
# Below this cap chains still pass through each other by themselves: threading
# the hundreds of passing crossings of that stage compacts the chains (by 28%
# at n = 31 for 32-bead chains), from it on only the few dozen that would
# lock in are left.
UNCROSSING_FROM = 8.0


# Keys of the preparation's counter-based noise beside its seed word.
PUSH_OFF_STREAM = 0x505553484F4646     # "PUSHOFF"
HAND_OVER_STREAM = 0x48414E444F564552  # "HANDOVER"
# The longest stretch the compiled stages run without a look at signals
# and progress.
CHUNK_SECONDS = 0.05


def _compiled(name):
    try:
        return importlib.import_module("tessaradyn_melt." + name)
    except ImportError:
        raise PreparationError("the compiled engine (tessaradyn_melt.%s) is not installed: "
                               "reinstall the package" % name)


def push_off_caps(steps, caps=(0.3, 300.0), ramp_share=0.75, power=1.0):
    """The force cap of each step 0..steps: growing from caps[0] to caps[1]
    over the first ramp_share of the steps, then held.  Its logarithm grows
    as (k / ramp)^power: geometrically for power 1, longer at the soft caps
    (where the chains still pass through each other) for power > 1."""
    ramp = max(1, int(ramp_share * steps))
    k = np.minimum(np.arange(steps + 1), ramp)
    if power == 1.0:
        growth = (caps[1] / caps[0]) ** (1.0 / ramp)
        return caps[0] * growth ** k
    return caps[0] * (caps[1] / caps[0]) ** ((k / ramp) ** power)


def _chunked(advance, total, run_steps, step_seconds_guess=1e-4):
    """Calls run_steps(k) in chunks of about CHUNK_SECONDS until `total`
    steps are done, telling advance(done) after each chunk; a signal is
    seen between chunks."""
    done, chunk = 0, max(1, int(CHUNK_SECONDS / step_seconds_guess))
    while done < total:
        started = time.perf_counter()
        k = min(chunk, total - done)
        run_steps(k)
        done += k
        advance(done)
        elapsed = time.perf_counter() - started
        chunk = max(1, min(100000, int(k * CHUNK_SECONDS / elapsed) if elapsed > 0
                           else 2 * chunk))


# Steps and time step of the push-off by dimension, and the share of the
# steps over which the cap grows (then held).  In 3D 49.5 time units, the
# ramp over 44.5 of them (docs/preparation.md has the figures): the earlier
# ramp of 30 and hold of 10 time units left the chains 2.3% swollen at
# n = 8 and 3.9% at n = 16 after 60 time units of relaxation, a ramp of 60
# and a hold of 20 time units 1.2% shrunk at n = 8; a longer hold at the
# last cap swells them.  Over 80 seeds it leaves the chains within 0.1%
# of the curve for n <= 10 after 60 time units; a ramp that stays longer
# at the soft caps (RAMP_POWER 1.5) shrinks them by 1% at n = 8, 3,000
# steps (45 time units) leave them 0.4% swollen at n = 8 and 1.2-1.5% at
# n = 20-31 (48 seeds, about one standard error).  The step is bounded by the bonds
# (MAX_PUSH_OFF_DT, 0.0183; omega dt = 1.64 at 0.015 for a chain's
# stiffest bond mode; BAOAB keeps a harmonic bond's distribution at any
# stable step).  The 2D melts keep the slow ramp of 80 time units (20 per
# decade) that the threading apart of crossing chains was made with.
PUSH_OFF = {3: (3300, 0.015), 2: (20000, 0.004)}
# BAOAB is stable while omega dt < 2 for every mode, and the stiffest
# bond mode of a straight stretch of chain has omega = 2 sqrt(BOND_K)
# (unit masses): at a longer step the bonds blow up, and the push-off
# crawls on with its list rebuilt at every step (the default melt at 0.02:
# 5 steps a second instead of 1,600, from step 150 on).
MAX_PUSH_OFF_DT = 1.0 / math.sqrt(BOND_K)
RAMP_SHARE = {3: 0.9, 2: 0.75}
RAMP_POWER = {3: 1.0, 2: 1.0}


# The skin of the push-off's neighbour list by dimension (changes no
# result: the list holds every pair within reach; in 3D a wider skin saves
# builds, which cost more than the longer rows).
PUSH_OFF_SKIN = {3: 0.6, 2: 0.4}
# The cap the push-off starts from (far below the thermal scale: the chains
# still pass through each other) and the one it ends at.
FIRST_CAP, LAST_CAP = 0.3, 300.0


def push_off(pos, l, nchains, length, temperature, rng, steps=None,
             caps=None, dt=None, friction=2.0, threads=None, advance=None,
             skin=None, bonds=None, ramp_share=None, ramp_power=1.0):
    """Langevin dynamics (BAOAB, unit masses) of the melt while the force
    cap grows geometrically (for ramp_power 1) from caps[0] to caps[1]
    (FIRST_CAP, LAST_CAP) over the first RAMP_SHARE of the steps
    (push_off_caps); returns the new positions.  A time step not below
    MAX_PUSH_OFF_DT raises PreparationError.
    Compiled (engine/push_off.h, whose order fixes every bit: the same for
    any thread count); its noise is keyed by a word drawn from rng.

    The default ramp (PUSH_OFF) is slow enough for the chains' local
    conformations to follow, where a ramp of 10 to 1000 over 6 time units
    once left walks aimed at the curve swollen by 8% at n = 8 and 17% at
    n = 31.  The hand-over brings in the rest of the potential.  bonds,
    (nbond, 2) atom pairs, give another topology than nchains linear chains
    of `length` (nchains and length are then not used, and 2D crossings are
    not threaded apart: that needs chains numbered along their length)."""
    natom, dim = pos.shape
    steps = PUSH_OFF[dim][0] if steps is None else steps
    dt = PUSH_OFF[dim][1] if dt is None else dt
    caps = (FIRST_CAP, LAST_CAP) if caps is None else caps
    skin = PUSH_OFF_SKIN.get(dim, 0.4) if skin is None else skin
    ramp_share = RAMP_SHARE.get(dim, 0.75) if ramp_share is None else ramp_share
    if not dt < MAX_PUSH_OFF_DT:
        raise PreparationError("the push-off's time step %r is not below the bonds' "
                               "stability limit %.4g" % (dt, MAX_PUSH_OFF_DT))
    kT = max(temperature, 0.0)
    decay = math.exp(-friction * dt)
    noise = math.sqrt((1.0 - decay * decay) * kT)
    seed = int(rng.integers(0, 2 ** 63))
    pos = np.array(pos, dtype=np.float64, order="F")
    vel = np.asfortranarray(rng.standard_normal(pos.shape) * math.sqrt(kT))
    if threads is None:
        threads = _default_threads(natom)
    if bonds is None:
        table, uncrossing_from = chain_bonds(nchains, length), UNCROSSING_FROM
    else:
        from .topology import bond_table
        table, length, uncrossing_from = bond_table(natom, bonds), 1, math.inf
    melt = _compiled("_prepare").PushOff(
        pos, vel, table, l, push_off_caps(steps, caps, ramp_share, ramp_power), length,
        dt, decay, noise, seed=seed, stream=PUSH_OFF_STREAM, threads=int(threads), skin=skin,
        bond_k=BOND_K, crossing_reach=CROSSING_REACH, uncrossing_from=uncrossing_from,
        uncrossing_pull=UNCROSSING_PULL, uncrossing_cap=UNCROSSING_CAP)
    _chunked(advance or (lambda done: None), steps, melt.run, 1e-7 * natom)
    return pos


def _default_threads(natom):
    from .engine import default_engine_threads
    return default_engine_threads(natom)


# --- 4. hand-over to the full potential --------------------------------------

# The hand-over's (dt, steps) by dimension.  The 2D melts keep the longer
# relaxation at the production step: with 300 steps there their
# <R^2(n)>/n came out a further 1-2% high at n = 8-16.
HAND_OVER = {3: ((0.0005, 100), (0.001, 100), (0.002, 100), (0.003, 300)),
             2: ((0.0005, 200), (0.001, 200), (0.002, 200), (0.003, 1000))}


def settle(pos, l, rc, temperature, rng, bondpairs, kernel=None, schedule=None,
           friction=1.0, skin=0.4, threads=None, advance=None):
    """Langevin runs (OBABO) on the compiled engine with the full potential,
    the time step growing through `schedule` ((dt, steps), ...); returns the
    positions.  The engine's noise is keyed by a word drawn from rng, its
    steps counted on through the stages.  (`kernel` is not used: the
    engine shares the kernel's physics.)"""
    engine = _compiled("_engine")
    natom = pos.shape[0]
    if schedule is None:
        schedule = HAND_OVER[pos.shape[1]]
    pos = np.array(pos, dtype=np.float64, order="F")
    vel = np.asfortranarray(rng.standard_normal(pos.shape) * math.sqrt(temperature))
    accel = np.zeros_like(pos, order="F")
    skin = min(skin, 0.5 * l - rc) if 0.5 * l > rc else 0.0
    seed = int(rng.integers(0, 2 ** 63))
    if threads is None:
        threads = _default_threads(natom)
    advance = advance or (lambda done: None)
    step = 0
    for dt, steps in schedule:
        decay = math.exp(-0.5 * friction * dt)
        noise = math.sqrt((1.0 - decay * decay) * temperature)
        run = engine.Engine(pos, vel, accel, bondpairs, l, rc, skin, dt, ensemble="langevin",
                            damping=decay, noise=noise, seed=seed, stream=HAND_OVER_STREAM,
                            step=step, threads=int(threads))

        def run_steps(k, run=run, dt=dt):
            u, kin = run.run(k)
            if len(u) < k or not math.isfinite(float(u[-1] + kin[-1])):
                raise PreparationError(
                    "the hand-over to the full potential became unstable "
                    "(time step %g)" % dt)

        first = step
        _chunked(lambda done: advance(first + done), steps, run_steps, 3e-7 * natom)
        step += steps
        # One engine's list at a time: the next one is built from scratch.
        del run, run_steps
    return pos


# --- the whole preparation ---------------------------------------------------

class Stages:
    """The preparation's stages, timed, each announced to a watcher (an
    object with start(name, total), advance(done) and finish(name,
    seconds), e.g. the command line's progress bar)."""

    NAMES = ("walks", "pre-packing", "push-off", "hand-over")

    def __init__(self, watcher=None):
        self.watcher = watcher
        self.seconds = {}

    @contextlib.contextmanager
    def stage(self, name, total=1):
        watcher = self.watcher
        started = time.perf_counter()
        if watcher is not None:
            watcher.start(name, total)
        yield watcher.advance if watcher is not None else (lambda done: None)
        self.seconds[name] = time.perf_counter() - started
        if watcher is not None:
            watcher.finish(name, self.seconds[name])


def prepare_melt(nchains, length, density, dim=3, temperature=1.0, seed=0, rc=2.5,
                 kernel=None, threads=None, watcher=None, push_off_steps=None,
                 hand_over=None, compiled=True):
    """A melt of nchains linear chains of `length` beads at the given
    number density, ready for a production run with the full potential.
    Its bits depend on the arguments alone, never on `threads` (default:
    the engine's choice for the melt's size) or on `compiled` (False: the
    walks and the pre-packing by their NumPy reference, slower).  The
    seconds of each stage are in the melt's `preparation_seconds`."""
    l = check_parameters(nchains, length, density, dim, temperature, rc)
    nchains, length = int(nchains), int(length)
    natom = nchains * length
    stages = Stages(watcher)
    rng = np.random.default_rng(seed)
    with stages.stage("walks"):
        chains = equilibrium_walks(nchains, length, dim, rng, compiled=compiled)
        chains += rng.uniform(0.0, l, size=(nchains, 1, dim))
    with stages.stage("pre-packing"):
        prepack(chains, l, rng, compiled=compiled)
    pos = chains.reshape(natom, dim)

    bondpairs = chain_bonds(nchains, length)
    settle_temperature = temperature if temperature > 0.0 else 1.0
    if push_off_steps is None:
        push_off_steps = PUSH_OFF[dim][0]
    if hand_over is None:
        hand_over = HAND_OVER[dim]
    with stages.stage("push-off", push_off_steps) as advance:
        pos = push_off(pos, l, nchains, length, settle_temperature, rng,
                       steps=push_off_steps, threads=threads, advance=advance,
                       ramp_power=RAMP_POWER[dim])
    with stages.stage("hand-over", sum(steps for _, steps in hand_over)) as advance:
        pos = settle(pos, l, rc, settle_temperature, rng, bondpairs, kernel=kernel,
                     schedule=hand_over, threads=threads, advance=advance)

    vel = thermal_velocities(natom, dim, temperature, rng)
    lower = np.nonzero(bondpairs != -1)[0]
    mean_bond = (float(np.mean(np.linalg.norm(pos[lower + 1] - pos[lower], axis=1)))
                 if lower.size else 0.0)
    return Melt(pos=np.asfortranarray(pos), vel=vel, bondpairs=bondpairs, l=l,
                spacing=mean_bond, nchains=nchains, length=length,
                preparation_seconds=dict(stages.seconds))
