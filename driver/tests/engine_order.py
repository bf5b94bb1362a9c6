"""The engine's order of operations written out in Python and NumPy: the
definition the compiled engine (engine/*.h) must meet bit for bit.

Every NumPy operation used here is element-wise (one IEEE rounding per
element), and every running sum is a Python loop or np.cumsum, which adds
strictly in sequence.
"""

import math

import numpy as np

MASK64 = (1 << 64) - 1
BLOCK_ATOMS = 128

# --------------------------------------------------------------- Philox4x64-10

M0, M1 = 0xD2E7470EE14C6C93, 0xCA5A826395121157
W0, W1 = 0x9E3779B97F4A7C15, 0xBB67AE8584CAA73B


def philox(counter, key):
    c0, c1, c2, c3 = counter
    k0, k1 = key
    for round_ in range(10):
        if round_:
            k0, k1 = (k0 + W0) & MASK64, (k1 + W1) & MASK64
        p0, p1 = M0 * c0, M1 * c2
        c0, c1, c2, c3 = ((p1 >> 64) ^ c1 ^ k0, p1 & MASK64,
                          (p0 >> 64) ^ c3 ^ k1, p0 & MASK64)
    return c0, c1, c2, c3


# ------------------------------------------------------------ normal transform

SQRT_HALF = float.fromhex("0x1.6a09e667f3bcdp-1")
LN2_HI = float.fromhex("0x1.62e42feep-1")
LN2_LO = float.fromhex("0x1.a39ef35793c76p-33")
HALF_PI = float.fromhex("0x1.921fb54442d18p+0")
LOG_SERIES = [1.0 / (2 * k + 1) for k in range(12)]
COS_SERIES = [(-1.0 if k % 2 else 1.0) * (1.0 / float(math.factorial(2 * k)))
              for k in range(9)]
SIN_SERIES = [(-1.0 if k % 2 else 1.0) * (1.0 / float(math.factorial(2 * k + 1)))
              for k in range(9)]


def engine_log(u):
    m, e = math.frexp(u)
    if m < SQRT_HALF:
        m, e = m + m, e - 1
    s = (m - 1.0) / (m + 1.0)
    z = s * s
    p = LOG_SERIES[11]
    for k in range(10, -1, -1):
        p = p * z + LOG_SERIES[k]
    return e * LN2_HI + (e * LN2_LO + (s + s) * p)


def engine_cos_sin(phi):
    t = phi * phi
    pc, ps = COS_SERIES[8], SIN_SERIES[8]
    for k in range(7, -1, -1):
        pc = pc * t + COS_SERIES[k]
        ps = ps * t + SIN_SERIES[k]
    return pc, phi * ps


def box_muller(x, y):
    u = float((x >> 11) + 1) * 2.0 ** -53
    r = math.sqrt(-2.0 * engine_log(u))
    w = float(y >> 11) * 2.0 ** -51
    q = math.floor(w)
    phi = ((w - q) - 0.5) * HALF_PI
    c, s = engine_cos_sin(phi)
    cq, sq = [(c, s), (-s, c), (-c, -s), (s, -c)][q]
    return r * cq, r * sq


def normals(words):
    return box_muller(words[0], words[1]) + box_muller(words[2], words[3])


def thermostat_normals(seed, stream, step, natom, half):
    """(natom, 4) normals of step `step`'s O half step `half`."""
    return np.array([normals(philox((i, step, half, 0), (seed, stream)))
                     for i in range(natom)])


# -------------------------------------------------------------- forces, energy

def round_half_away(q):
    a = np.abs(q)
    f = np.floor(a)
    return np.copysign(np.where(a - f >= 0.5, f + 1.0, f), q)


def displacements(pos, i, partners, l):
    """rij (len(partners), dim) from atom i and d2, summed axis after axis."""
    x = pos[partners] - pos[i]
    rij = x - round_half_away(x / l) * l
    d2 = np.zeros(len(partners))
    for a in range(pos.shape[1]):
        d2 = d2 + rij[:, a] * rij[:, a]
    return rij, d2


def running_sum(terms):
    """0.0 + t0 + t1 + ..., in sequence."""
    return float(np.cumsum(np.concatenate(([0.0], terms)))[-1])


def forces_and_energy(pos, bondpairs, l, rc, exclude_bonded=False):
    """Forces (natom, dim) and potential energy in the engine's order; each
    atom's Lennard-Jones partners are all other atoms in ascending order
    (any list that holds the pairs within rc gives these bits)."""
    natom, dim = pos.shape
    rc2 = rc * rc
    ic2 = 1.0 / rc2
    ic6 = (ic2 * ic2) * ic2
    shift = ((ic6 * ic6) - ic6) * (-4.0)
    bonds = [[] for _ in range(natom)]
    for i, j in enumerate(bondpairs):
        if j >= 0:
            bonds[i].append(int(j))
            bonds[j].append(i)
    forces = np.empty((natom, dim), order="F")
    shares = np.empty(natom)
    for i in range(natom):
        partners = np.array(sorted(bonds[i]), dtype=np.int64)
        rij, d2 = displacements(pos, i, partners, l)
        d = np.sqrt(d2)
        dr0 = d - 1.0
        kdr0 = 3000.0 * dr0
        bond_force = (rij / d[:, None]) * kdr0[:, None]
        bond_energy = (dr0 * kdr0) * 0.5

        others = np.array([j for j in range(natom) if j != i
                           and not (exclude_bonded and j in bonds[i])], dtype=np.int64)
        rij_lj, d2_lj = displacements(pos, i, others, l)
        inside = ~(d2_lj > rc2)
        others, rij_lj, d2_lj = others[inside], rij_lj[inside], d2_lj[inside]
        id2 = 1.0 / d2_lj
        id6 = (id2 * id2) * id2
        id12 = id6 * id6
        factor = ((24.0 * id6) - (48.0 * id12)) * id2
        lj_energy = 4.0 * (id12 - id6)

        for a in range(dim):
            forces[i, a] = running_sum(np.concatenate(
                (bond_force[:, a], rij_lj[:, a] * factor)))
        upper_lj = lj_energy[others > i]
        interleaved = np.empty(2 * upper_lj.size)
        interleaved[0::2] = upper_lj
        interleaved[1::2] = shift
        shares[i] = running_sum(np.concatenate((bond_energy[partners > i], interleaved)))
    return forces, block_total(shares)


def block_total(shares):
    sums = [running_sum(shares[b:b + BLOCK_ATOMS])
            for b in range(0, len(shares), BLOCK_ATOMS)]
    return running_sum(np.array(sums))


def kinetic_energy(vel):
    k = np.zeros(vel.shape[0])
    for a in range(vel.shape[1]):
        k = k + vel[:, a] * vel[:, a]
    return 0.5 * block_total(k)


# ------------------------------------------------------------------- the step

def step(state, n, *, l, rc, dt, heating=0, temperature=1.0, langevin=None,
         exclude_bonded=False):
    """Step n of the state dict (pos, vel, accel, bondpairs) in place;
    returns (U, K).  langevin: None for NVE, else (c, sigma, seed, stream)."""
    pos, vel, accel = state["pos"], state["vel"], state["accel"]
    natom, dim = pos.shape
    thermostat = langevin is not None and n > heating
    half = 0.5 * dt
    drift = half * dt
    if thermostat:
        c, sigma, seed, stream = langevin
        xi = thermostat_normals(seed, stream, n, natom, 0)[:, :dim]
        vel[...] = (vel * c) + (xi * sigma)
    pos[...] = (pos + dt * vel) + drift * accel
    vel[...] = vel + half * accel
    accel[...], penergy = forces_and_energy(pos, state["bondpairs"], l, rc, exclude_bonded)
    vel[...] = vel + half * accel
    if thermostat:
        xi = thermostat_normals(seed, stream, n, natom, 1)[:, :dim]
        vel[...] = (vel * c) + (xi * sigma)
    kenergy = kinetic_energy(vel)
    if n <= heating:
        now = (2.0 * kenergy) / float(dim * (natom - 1))
        factor = math.sqrt(temperature / now) if now > 0.0 else 0.0
        vel[...] = vel * factor
        kenergy = kinetic_energy(vel)
    return penergy, kenergy
