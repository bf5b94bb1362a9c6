"""The virial pressure and the pressure tensor of a state.

    P_ab = (K_ab + W_ab) / V,   K_ab = sum_i v_ia v_ib (unit masses),
    W_ab = sum over pairs of (r_i - r_j)_a f_b   (f the pair's force on i),
    P    = (P_xx + P_yy + P_zz) / dim            (added in that order)

over the bonds and the Lennard-Jones pairs within rc, V = l^dim.  The
kinetic tensor counts every atom's velocity as it stands at the step (no
correction for the momentum the thermostat leaves or the heating stage
removes), so P = (2K + W) / (dim V) with K the run's kinetic energy.

The engine computes K_ab and W_ab in its fixed order (engine/virial.h),
only when asked: at report and frame steps.  The module's loop
(`--engine module`) has them from `virial_from_table`, the same sums over
its pair table in NumPy: the same physics to rounding, not the engine's
bits.

Components come in the order xx, yy, zz, xy, xz, yz (2D: xx, yy, xy).
"""

import numpy as np

COMPONENTS = {1: ("xx",), 2: ("xx", "yy", "xy"),
              3: ("xx", "yy", "zz", "xy", "xz", "yz")}
# Bond constants of kernel/forcefield.h.
BOND_K, BOND_R0 = 3000.0, 1.0


def component_axes(dim):
    return [("xyz".index(name[0]), "xyz".index(name[1])) for name in COMPONENTS[dim]]


def pressure_of(pair, kinetic, l, dim):
    """(P, tensor) from the pair and kinetic sums (components as above)."""
    volume = float(l) ** dim
    tensor = tuple((float(k) + float(w)) / volume for k, w in zip(kinetic, pair))
    trace = 0.0
    for a in range(dim):
        trace = trace + tensor[a]
    return trace / dim, tensor


def hoomd_tensor(tensor, dim):
    """The six components in HOOMD's order xx, xy, xz, yy, yz, zz (zeros
    for the axes a 2D box lacks)."""
    full = dict(zip(COMPONENTS[dim], tensor))
    return np.array([full.get(name, 0.0) for name in ("xx", "xy", "xz", "yy", "yz", "zz")],
                    dtype=np.float64)


def _minimum_image(d, l):
    return d - np.round(d / l) * l


def virial_from_table(pos, vel, l, rc, bondpairs, ljpairs):
    """(pair, kinetic) sums from the module's tables: bonds as bondpairs
    lists them (one entry, one bond) and the pairs of the Verlet table
    (row i's partners j > i up to its first -1) within rc."""
    pos = np.asarray(pos, dtype=np.float64)
    vel = np.asarray(vel, dtype=np.float64)
    dim = pos.shape[1]
    axes = component_axes(dim)

    bonded = np.nonzero(bondpairs != -1)[0]
    rij = _minimum_image(pos[bondpairs[bonded]] - pos[bonded], l)
    d = np.sqrt(np.sum(rij * rij, axis=1))
    force = (rij / d[:, None]) * (BOND_K * (d - BOND_R0))[:, None]
    terms = [(-rij, force)]

    rows, columns = np.nonzero(ljpairs != -1)
    if rows.size:
        i, j = rows, ljpairs[rows, columns].astype(np.int64)
        rij = _minimum_image(pos[j] - pos[i], l)
        d2 = np.sum(rij * rij, axis=1)
        inside = d2 <= rc * rc
        rij, d2 = rij[inside], d2[inside]
        id2 = 1.0 / d2
        id6 = id2 * id2 * id2
        factor = (24.0 * id6 - 48.0 * id6 * id6) * id2
        terms.append((-rij, rij * factor[:, None]))

    pair = tuple(float(sum(np.sum(r[:, a] * f[:, b]) for r, f in terms)) for a, b in axes)
    kinetic = tuple(float(np.sum(vel[:, a] * vel[:, b])) for a, b in axes)
    return pair, kinetic
