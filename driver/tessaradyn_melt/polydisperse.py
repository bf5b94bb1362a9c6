"""Polydisperse melts of linear chains: the lengths, and their preparation.

The lengths are given as a list (`lengths`, one per chain, in the order of
the chains) or drawn from a Schulz-Zimm distribution (`dispersity` D > 1
with `nchains` chains of mean length `length`): the number distribution
P(N) ~ N^(k-1) exp(-k N / mean), k = 1/(D - 1), whose weight-average over
number-average length is D.  The draws are Gamma(k, mean/k) from a
generator of their own keyed by the seed, rounded to the nearest integer
and at least 2.

The preparation is the monodisperse one (prepare.py), length by length:
the random walks of each length are aimed at the equilibrium curve of
that length, all chains are pre-packed together, pushed off with their
bonds and handed over to the full potential.
"""

import numpy as np

# Second word of the lengths' generator seed: a stream apart from the
# preparation's, which uses the seed alone.
LENGTHS_STREAM = 0x535A      # "SZ"


def schulz_zimm_lengths(nchains, mean, dispersity, seed):
    k = 1.0 / (dispersity - 1.0)
    rng = np.random.default_rng([seed, LENGTHS_STREAM])
    draws = rng.gamma(k, mean / k, size=nchains)
    return np.maximum(2, np.rint(draws)).astype(np.int64)


def chain_lengths(params):
    """The chain lengths of params' melt (an int64 array, chain by chain)."""
    if params.lengths is not None:
        return np.array(params.lengths, dtype=np.int64)
    if params.dispersity is not None:
        return schulz_zimm_lengths(params.nchains, params.length, params.dispersity,
                                   params.seed)
    return np.full(params.nchains, params.length, dtype=np.int64)


def parse_lengths(text):
    """'8,16*3,32' -> (8, 16, 16, 16, 32)."""
    import argparse

    lengths = []
    for part in text.split(","):
        value, _, count = part.strip().partition("*")
        try:
            value, count = int(value), int(count) if count else 1
        except ValueError:
            raise argparse.ArgumentTypeError(
                "invalid chain lengths %r: write them as 8,16,32 or 16*10,32*5" % text)
        if count < 1:
            raise argparse.ArgumentTypeError("invalid repeat count in %r" % text)
        lengths += [value] * count
    return tuple(lengths)


def linear_bonds(lengths):
    """(nbond, 2) bonds of linear chains of these lengths one after another."""
    starts = np.concatenate([[0], np.cumsum(lengths)[:-1]])
    lower = np.concatenate([start + np.arange(n - 1) for start, n in zip(starts, lengths)])
    return np.column_stack([lower, lower + 1]).astype(np.int64)


def prepare_polydisperse_melt(lengths, density, dim=3, temperature=1.0, seed=0, rc=2.5,
                              kernel=None, threads=None):
    """A melt of linear chains of the given lengths, ready for production."""
    from .melt import LayoutError, Melt, thermal_velocities
    from .prepare import check_parameters, equilibrium_walks, prepack, push_off, settle
    from .topology import bond_table

    lengths = np.asarray(lengths, dtype=np.int64)
    if lengths.size == 0 or lengths.min() < 1:
        raise LayoutError("chain lengths must be positive")
    natom = int(lengths.sum())
    l = check_parameters(1, natom, density, dim, temperature, rc)
    rng = np.random.default_rng(seed)
    chains = [None] * lengths.size
    for length in np.unique(lengths):
        which = np.nonzero(lengths == length)[0]
        walks = equilibrium_walks(which.size, int(length), dim, rng)
        for k, walk in zip(which, walks):
            chains[k] = walk
    for chain in chains:
        chain += rng.uniform(0.0, l, size=dim)
    prepack(chains, l, rng)
    pos = np.concatenate(chains)

    bonds = linear_bonds(lengths)
    bondpairs = bond_table(natom, bonds)
    settle_temperature = temperature if temperature > 0.0 else 1.0
    pos = push_off(pos, l, None, None, settle_temperature, rng, bonds=bonds, threads=threads)
    pos = settle(pos, l, rc, settle_temperature, rng, bondpairs, kernel=kernel,
                 threads=threads)
    vel = thermal_velocities(natom, dim, temperature, rng)
    d = pos[bonds[:, 1]] - pos[bonds[:, 0]]
    mean_bond = float(np.mean(np.sqrt(np.sum(d * d, axis=1)))) if len(bonds) else 0.0
    return Melt(pos=np.asfortranarray(pos), vel=vel, bondpairs=bondpairs, l=l,
                spacing=mean_bond, nchains=None, length=None)

