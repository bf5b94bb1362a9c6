"""The push-off's order of operations (engine/push_off.h) written out in
Python and NumPy: the definition the compiled push-off must meet bit for
bit.

As in engine_order.py every NumPy operation here is element-wise and every
running sum adds strictly in sequence.  Each atom's repulsion partners are
all other atoms not bonded to it, in ascending order: the compiled list
holds every pair within reach in that order and skips the rest, so it gives
these bits.  In 2D every pair of bonds that share no bead is checked for a
crossing, in ascending (b, c): the compiled push-off checks only the pairs
whose midpoints lay within crossing_reach + skin at the list's last build,
which holds every pair that can cross while all bonds are shorter than
crossing_reach (the midpoints of crossing bonds lie within half the sum of
their lengths); the caller keeps its bonds that short.
"""

import math

import numpy as np

from engine_order import normals, philox, round_half_away, running_sum

REPULSION_RANGE2 = 1.2599210498948732  # 2^(1/3)


def bond_partners(bondpairs):
    """Each atom's bond partners in ascending order (an entry counted at
    both of its atoms)."""
    partners = [[] for _ in bondpairs]
    for i, j in enumerate(bondpairs):
        if j >= 0:
            partners[i].append(int(j))
            partners[j].append(i)
    return [sorted(p) for p in partners]


def minimum_image(x, l):
    return x - round_half_away(x / l) * l


def capped_forces(pos, bonded, l, cap, bond_k):
    """Steps 1 and 2 of the order: bonds, then the capped repulsion."""
    natom, dim = pos.shape
    forces = np.empty((natom, dim))
    for i in range(natom):
        mine = np.array(bonded[i], dtype=np.int64)
        rij = pos[mine] - pos[i]
        d2 = np.zeros(mine.size)
        for a in range(dim):
            d2 = d2 + rij[:, a] * rij[:, a]
        r = np.sqrt(d2)
        pull = (bond_k * (r - 1.0)) / np.maximum(r, 1e-12)
        bond_terms = pull[:, None] * rij

        others = np.array([j for j in range(natom) if j != i and j not in bonded[i]],
                          dtype=np.int64)
        rij = minimum_image(pos[others] - pos[i], l)
        d2 = np.zeros(others.size)
        for a in range(dim):
            d2 = d2 + rij[:, a] * rij[:, a]
        near = (d2 < REPULSION_RANGE2) & (d2 > 0.0)
        rij, d2 = rij[near], d2[near]
        q = 1.0 / d2
        q6 = (q * q) * q
        lj, capped = ((24.0 * q6) * (2.0 * q6 - 1.0)) * q, cap * np.sqrt(q)
        m = np.where(capped < lj, capped, lj)          # std::min(lj, capped)
        # f - m * rij is f + (-(m * rij)) exactly.
        repulsion_terms = -(m[:, None] * rij)
        for a in range(dim):
            forces[i, a] = running_sum(np.concatenate((bond_terms[:, a],
                                                       repulsion_terms[:, a])))
    return forces


def side(a, b, p):
    x = (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0])
    return 1.0 if x > 0.0 else (-1.0 if x < 0.0 else 0.0)


def crossing(pos, a, c, l, length, pull):
    """The threading pull of bonds a and c if they cross: (bead, lower, t,
    towards), else None."""
    shift = [l * round_half_even(float((pos[a, x] - pos[c, x]) / l)) for x in range(2)]
    p0, p1 = pos[a], pos[a + 1]
    q0 = [pos[c, x] + shift[x] for x in range(2)]
    q1 = [pos[c + 1, x] + shift[x] for x in range(2)]
    if not (side(p0, p1, q0) * side(p0, p1, q1) < 0.0
            and side(q0, q1, p0) * side(q0, q1, p1) < 0.0):
        return None
    ka, kc = a % length, c % length
    same = a // length == c // length
    big = float("inf")
    options = [big if same else length - 1 - ka, ka + 1, length - 1 - kc,
               big if same else kc + 1]
    choice = options.index(min(options))              # the first of the fewest
    mover_a = choice < 2
    bead = (a if mover_a else c) + (1 if choice % 2 == 0 else 0)
    lower = c if mover_a else a
    moving = [pos[bead, x] + (0.0 if mover_a else shift[x]) for x in range(2)]
    o0 = [pos[lower, x] + (shift[x] if mover_a else 0.0) for x in range(2)]
    o1 = [pos[lower + 1, x] + (shift[x] if mover_a else 0.0) for x in range(2)]
    along = [o1[x] - o0[x] for x in range(2)]
    dot = 0.0
    for x in range(2):
        dot = dot + (moving[x] - o0[x]) * along[x]
    norm2 = 0.0
    for x in range(2):
        norm2 = norm2 + along[x] * along[x]
    t = min(max(dot / max(norm2, 1e-12), 0.25), 0.75)
    towards = [(o0[x] + t * along[x]) - moving[x] for x in range(2)]
    length2 = 0.0
    for x in range(2):
        length2 = length2 + towards[x] * towards[x]
    scale = pull / max(math.sqrt(length2), 1e-12)
    return bead, lower, t, [towards[x] * scale for x in range(2)]


def round_half_even(q):
    """nearbyint in the default rounding mode."""
    return float(np.rint(q))


def add_threading_pulls(forces, pos, l, length, cap, settings):
    """Step 3 of the order (2D, cap >= uncrossing_from); returns the count."""
    pull = settings["uncrossing_pull"] * min(cap, settings["uncrossing_cap"])
    lower_beads = [b for b in range(pos.shape[0] - 1) if b % length != length - 1]
    count = 0
    for u, b in enumerate(lower_beads):
        for c in lower_beads[u + 1:]:
            if c - b <= 1:
                continue
            found = crossing(pos, b, c, l, length, pull)
            if found is None:
                continue
            bead, lower, t, towards = found
            for x in range(2):
                forces[bead, x] = forces[bead, x] + towards[x]
                forces[lower, x] = forces[lower, x] - (1.0 - t) * towards[x]
                forces[lower + 1, x] = forces[lower + 1, x] - t * towards[x]
            count += 1
    return count


def push_off(pos, vel, bondpairs, l, caps, length, settings):
    """The whole push-off of linear chains of `length` beads (numbered
    along each chain) on copies of pos and vel; returns (pos, vel, the
    crossings threaded apart at the last step)."""
    pos, vel = np.array(pos, dtype=np.float64), np.array(vel, dtype=np.float64)
    natom, dim = pos.shape
    bonded = bond_partners(bondpairs)
    h = 0.5 * settings["dt"]
    decay, noise = settings["decay"], settings["noise"]
    key = (settings["seed"], settings["stream"])

    def forces_at(cap):
        f = capped_forces(pos, bonded, l, cap, settings["bond_k"])
        count = 0
        if dim == 2 and cap >= settings["uncrossing_from"]:
            count = add_threading_pulls(f, pos, l, length, cap, settings)
        return f, count

    force, crossings = forces_at(caps[0])
    for n in range(1, len(caps)):
        xi = np.array([normals(philox((i, n, 0, 0), key))[:dim] for i in range(natom)])
        vel = vel + h * force
        pos = pos + h * vel
        vel = (vel * decay) + (noise * xi)
        pos = pos + h * vel
        force, crossings = forces_at(caps[n])
        vel = vel + h * force
    return pos, vel, crossings
