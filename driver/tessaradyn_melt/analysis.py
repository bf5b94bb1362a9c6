"""Observables of polymer melts: chain sizes, internal distances, bonds,
the radial distribution function and mean-square displacements.

Everything here works on unwrapped positions of chains stored one after
another (chain c is atoms c*length .. c*length+length-1).
`analyse_trajectory` reads a GSD trajectory, unwraps it and writes CSV
tables and PNG plots; `r2n_criterion` compares the chains' <R^2(n)>/n with
the model's equilibrium curve shipped in data/equilibrium_r2n.json.
"""

import csv
import json
import math
import os
from functools import lru_cache

import numpy as np

DATA_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data",
                         "equilibrium_r2n.json")

# A prepared or running melt is accepted when <R^2(n)>/n lies within this
# fraction of the equilibrium curve, or within BAND_ERRORS standard errors
# over the chains, for every n.
BAND_FRACTION = 0.05
BAND_ERRORS = 3.0


# --- the equilibrium curve -----------------------------------------------------

@lru_cache(maxsize=None)
def equilibrium_data():
    with open(DATA_FILE) as f:
        return json.load(f)


def walk_parameters(dim):
    """(bond length, bond-angle cosine) of the freely-rotating chain fitted
    to the model's equilibrium <R^2(n)>."""
    fit = equilibrium_data()["fits"][str(dim)]
    return fit["bond"], fit["cosine"]


def freely_rotating_r2n(n, bond, cosine):
    """<R^2(n)>/n of a freely-rotating chain: b^2 [(1+c)/(1-c) -
    2c(1-c^n) / (n (1-c)^2)]."""
    n = np.asarray(n, dtype=float)
    c = cosine
    return bond * bond * ((1.0 + c) / (1.0 - c)
                          - 2.0 * c * (1.0 - c ** n) / (n * (1.0 - c) ** 2))


def equilibrium_r2n(length, dim):
    """The model's equilibrium <R^2(n)>/n for n = 1..length-1 and its
    standard error: the measured curve of chains of this length where one
    was measured, else the freely-rotating fit (error 0)."""
    n = np.arange(1, length)
    for curve in equilibrium_data()["curves"]:
        if curve["dim"] == dim and curve["length"] == length:
            return np.array(curve["r2n"]), np.array(curve["stderr"])
    bond, cosine = walk_parameters(dim)
    return freely_rotating_r2n(n, bond, cosine), np.zeros(n.size)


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
        stderr = np.full(n.size, np.inf)
    reference, reference_stderr = equilibrium_r2n(length, dim)
    deviation = np.abs(r2n - reference)
    relative = deviation / reference
    allowed = np.maximum(BAND_FRACTION * reference,
                         BAND_ERRORS * np.hypot(stderr, reference_stderr))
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
