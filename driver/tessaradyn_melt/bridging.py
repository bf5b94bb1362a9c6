"""Double-bridging Monte Carlo moves on a melt of linear chains of one length.

A move takes two bonds p-p2 and q-q2 of two different chains, removes them
and bonds p-q and p2-q2 instead, so that each new chain has the original
length N: the side of p away from p2 and the side of q away from q2 hold N
beads together.  With p at place i of its chain (0 ... N - 1) and q at k,
the side of p holds i + 1 beads when p2 is at i + 1 and N - i when p2 is
at i - 1 (the same on either reading of the chain), so that the candidate
moves per pair (p, q) are the partners (p2, q2) at i + dp, k + dq with

    dp = +1, dq = +1:  i + k = N - 2      dp = +1, dq = -1:  k = i + 1
    dp = -1, dq = +1:  i = k + 1          dp = -1, dq = -1:  i + k = N

The melt stays monodisperse; chain ends move, chain interiors are
exchanged between chains (Karayiannis, Mavrantzas and Theodorou, PRL 88,
105503 (2002); Auhl, Everaers, Grest, Kremer and Plimpton, JCP 119, 12718
(2003)).

Detailed balance.  The candidate set C of a bond table holds every such
move whose four bonds (the two removed, the two made) are shorter than
REACH.  The reverse of a candidate is a candidate of the new table (the
same four bonds, the new chains of length N, the two new bonds on two
chains), so an attempt picks one candidate uniformly from C and accepts it
with probability

    min(1, exp(-dU / T) * |C| / |C'|)

where C' is the candidate set of the new table and dU the change of the
potential energy at the unchanged positions.  That is the Metropolis rule
for the proposal probability 1/|C| forward and 1/|C'| back, whose
stationary distribution over the bond tables (and, with the dynamics in
between, over the positions) is the Boltzmann one.  A move changes the
place of every bead of the two chains involved, so |C'| differs from |C|
by the candidates that touch those two chains.

dU: the harmonic bond energies (forcefield.h's grouping 1500 ((d - 1)
(d - 1))) of the two new bonds less those of the two old ones; when bonded
pairs are left out of the Lennard-Jones interaction (exclude_bonded), the
truncated and shifted Lennard-Jones energies of the two old pairs (now
non-bonded) less those of the two new ones as well.  With bonded pairs
in the Lennard-Jones sum, the pair energies do not change.  In the order
    dU = ((u(pq) + u(p2q2)) - u(pp2)) - u(qq2)   (bonds, then each LJ term
    added or taken in the same order: + lj(pp2) + lj(qq2) - lj(pq) - lj(p2q2)).

Random numbers.  Attempt a = 1 ... M of the stage after step s uses the
four words of Philox4x64-10 at counter (a, s, 0, 0) under the key (seed,
BRIDGING_STREAM): word 0 picks candidate floor(w0 |C| / 2**64) of C
sorted by (p, q, p2, q2) (p < q, p2 the partner of p), word 1 gives the
uniform u = (w1 >> 11) 2**-53, and the move is accepted when u < the
probability above, computed as (exp(-dU / T) * |C|) / |C'|.  Nothing
depends on the thread count, on the chains' numbering or on the direction
in which a chain is read: the bits of a stage are a function of the
positions, the bond table, the seed and the step.

Compiled.  Bridging(..., compiled=True), the default, runs the stage in
engine/bridging.h (tessaradyn_melt._bridging) in the order written here:
the same candidates in the same order, words, dU, probabilities and
decisions to the bit (its exp is std::exp, the glibc function math.exp
calls).  This file's NumPy stage is the reference, taken with
compiled=False or a visit callback.

Chain membership is the bond table.  The table lists each chain from its
lower end atom (atom c_t lists c_{t+1}), the same table the preparation
writes for chains numbered along their length; after the stage the atoms
of the new chains are shifted by whole box edges where a new bond crossed
the box, so that every chain is whole in the unwrapped positions (what
the frames' image flags and the analyses rely on).  A bead shifted so has
a jump of a box edge in its unwrapped trajectory.
"""

import math

import numpy as np

from .params import ParameterError

# Key of the moves' random numbers beside the seed: a stream of its own.
BRIDGING_STREAM = 0x425249444745  # "BRIDGE"

# Every bond of a candidate move, old and new, is shorter than this (σ).
# A harmonic bond (k = 3000) 0.1 σ longer than its rest length costs 15 kT
# at T = 1 (an acceptance of 3e-7): longer ones leave the candidates
# (which keeps the proposal symmetric) and save attempts.
REACH = 1.1

_TWO53 = 2.0 ** -53


class BridgingError(ParameterError):
    """A melt the moves cannot work on (not linear chains of one length)."""


def philox_words(counter, key):
    """The four words of Philox4x64-10 at counter (c0 >= 1, c1, c2, c3)
    under key (k0, k1), as the engine's philox() gives them."""
    c0, c1, c2, c3 = (int(c) for c in counter)
    k0, k1 = (int(k) for k in key)
    # NumPy's Philox increments word 0 of its counter before each block.
    generator = np.random.Philox(counter=np.array([c0 - 1, c1, c2, c3], dtype=np.uint64),
                                 key=np.array([k0, k1], dtype=np.uint64))
    return [int(w) for w in generator.random_raw(4)]


class Chains:
    """The chains of a bond table: beads[c] the atoms of chain c along it,
    chain_of[a] and place_of[a] the chain and place of atom a."""

    def __init__(self, beads, natom):
        self.beads = np.asarray(beads, dtype=np.int64)
        self.nchains, self.length = self.beads.shape
        self.natom = natom
        self.chain_of = np.full(natom, -1, dtype=np.int64)
        self.place_of = np.full(natom, -1, dtype=np.int64)
        self.chain_of[self.beads] = np.arange(self.nchains)[:, None]
        self.place_of[self.beads] = np.arange(self.length)[None, :]

    @classmethod
    def from_table(cls, bondpairs):
        """The chains of a bond table, each read from its lower end; a
        BridgingError unless every atom is on a linear chain of one length
        of two beads or more."""
        from .topology import bonds_of_table
        return cls.from_bonds(len(bondpairs), bonds_of_table(bondpairs))

    @classmethod
    def from_bonds(cls, natom, bonds):
        """The chains of natom atoms joined by bonds (pairs), as from_table."""
        from .topology import Topology

        topology = Topology(natom, np.asarray(bonds, dtype=np.int64).reshape(-1, 2))
        sizes = {atoms.size for atoms in topology.members}
        if set(topology.shapes) != {"linear"} or len(sizes) != 1 or min(sizes) < 2:
            raise BridgingError(
                "double bridging needs linear chains of one length (two beads or "
                "more), not %s" % topology.describe())
        chains = [topology.chain_order(m) for m in range(topology.count)]
        return cls(np.array(chains, dtype=np.int64), natom)

    def table(self):
        """The bond table: every chain from its lower end atom."""
        table = np.full(self.natom, -1, dtype=np.int32)
        for chain in self.beads:
            if chain[-1] < chain[0]:
                chain = chain[::-1]
            table[chain[:-1]] = chain[1:]
        return table

    def canonical(self):
        """beads with every chain from its lower end atom, the chains in
        the order of those atoms: the same for every numbering of the
        chains."""
        beads = _from_lower_end(self.beads)
        return beads[np.argsort(beads[:, 0])]

    def joined(self, move):
        """The chains after move (p, q, p2, q2): the chain of p-q in the
        slot of p's chain, that of p2-q2 in the slot of q's."""
        p, q, p2, q2 = (int(a) for a in move)
        a, b = self.chain_of[p], self.chain_of[q]
        i, k = self.place_of[p], self.place_of[q]
        p_side, p2_side = _split(self.beads[a], i, self.place_of[p2] > i)
        q_side, q2_side = _split(self.beads[b], k, self.place_of[q2] > k)
        beads = self.beads.copy()
        beads[a] = np.concatenate([p_side, q_side[::-1]])
        beads[b] = np.concatenate([p2_side, q2_side[::-1]])
        return Chains(beads, self.natom)


def _from_lower_end(beads):
    """Each chain (row) read from its lower end atom."""
    return np.where((beads[:, -1] < beads[:, 0])[:, None], beads[:, ::-1], beads)


def _split(chain, i, partner_after):
    """The two sides of chain cut between place i and its partner (at i + 1
    when partner_after, else i - 1), each read towards the cut."""
    if partner_after:
        return chain[:i + 1], chain[i + 1:][::-1]
    return chain[i:][::-1], chain[:i]


def squared_distances(pos, l, first, second):
    """|minimum image of pos[second] - pos[first]|^2 per pair, the
    kernel's minimum image (round half away from zero) and sum order."""
    d = pos[second] - pos[first]
    d = d - _round_half_away(d / l) * l
    d2 = np.zeros(d.shape[0])
    for axis in range(d.shape[1]):
        d2 = d2 + d[:, axis] * d[:, axis]
    return d2


def _round_half_away(x):
    return np.copysign(np.floor(np.abs(x) + 0.5), x)


def bond_energies(d2):
    """forcefield.h's bond_energy: 1500 ((sqrt(d2) - 1)(sqrt(d2) - 1))."""
    t = np.sqrt(d2) - 1.0
    return (t * t) * 1500.0


def lj_energies(d2, rc):
    """The truncated, shifted Lennard-Jones pair energy (zero beyond rc):
    4 (r^-12 - r^-6) then the shift, as the kernel adds them."""
    ic2 = 1.0 / (rc * rc)
    ic6 = (ic2 * ic2) * ic2
    shift = ((ic6 * ic6) - ic6) * (-4.0)
    id2 = 1.0 / d2
    id6 = (id2 * id2) * id2
    e = (((id6 * id6) - id6) * 4.0) + shift
    return np.where(d2 > rc * rc, 0.0, e)


class ClosePairs:
    """The pairs of atoms closer than reach (close_pairs), and those of
    given atoms."""

    def __init__(self, pairs, natom):
        self.pairs = pairs
        ends = pairs.T.ravel()
        self._order = np.argsort(ends, kind="stable") % max(len(pairs), 1)
        self._start = np.searchsorted(ends[np.argsort(ends, kind="stable")],
                                      np.arange(natom + 1))

    def of_atoms(self, atoms):
        """The pairs with an atom among atoms, each once, in order."""
        chosen = [self._order[self._start[a]:self._start[a + 1]] for a in atoms]
        index = np.unique(np.concatenate(chosen)) if chosen else np.zeros(0, dtype=np.int64)
        return self.pairs[index]


def close_pairs(pos, l, reach):
    """(pairs (m, 2) with p < q, their squared distances) of every pair of
    atoms closer than reach, sorted."""
    from scipy.spatial import cKDTree

    natom, dim = pos.shape
    wrapped = pos - np.floor(pos / l) * l
    # Rounding can leave l itself, which the tree refuses.
    wrapped[(wrapped >= l) | (wrapped < 0)] = 0.0
    tree = cKDTree(wrapped, boxsize=l)
    found = tree.query_pairs(reach * (1.0 + 1e-9) + 1e-12, output_type="ndarray")
    found = np.sort(found.astype(np.int64), axis=1)
    d2 = squared_distances(pos, l, found[:, 0], found[:, 1])
    keep = d2 < reach * reach
    found, d2 = found[keep], d2[keep]
    order = np.lexsort((found[:, 1], found[:, 0]))
    return found[order], d2[order]


class Bridging:
    """Double-bridging stages of a melt: `stage(pos, step)` makes
    `attempts` attempts at the positions pos (which it does not move
    during the attempts) and returns whether any move was accepted."""

    def __init__(self, bondpairs, l, *, temperature, seed, rc, exclude_bonded,
                 attempts=None, reach=REACH, state=None, compiled=True):
        self.chains = Chains.from_table(bondpairs)
        if self.chains.nchains < 2:
            raise BridgingError("double bridging needs two chains or more")
        self.l = float(l)
        self.temperature = float(temperature)
        self.seed = int(seed)
        self.rc = float(rc)
        self.exclude_bonded = bool(exclude_bonded)
        self.attempts = self.chains.nchains if attempts is None else int(attempts)
        self.reach = float(reach)
        state = state or {}
        self.attempted = int(state.get("attempted", 0))
        self.accepted = int(state.get("accepted", 0))
        self.empty = int(state.get("empty", 0))    # attempts with no candidate
        self.seconds = 0.0
        # The compiled stage (engine/bridging.h: the same candidates, words,
        # bits and decisions); compiled=False runs this file's reference.
        self.compiled = bool(compiled)
        # Threads of the compiled stage's list build (never a result).
        self.threads = 1

    def state(self):
        return {"attempted": self.attempted, "accepted": self.accepted,
                "empty": self.empty}

    def table(self):
        return self.chains.table()

    def acceptance(self):
        return self.accepted / self.attempted if self.attempted else None

    # ----------------------------------------------------------- candidates

    def candidates(self, chains, pos, pairs, only=None):
        """The candidate moves of `chains` as rows (p, q, p2, q2), sorted;
        with only (two chain numbers), those touching those chains.  pairs
        is a ClosePairs."""
        of = chains.chain_of
        found = pairs.pairs if only is None else pairs.of_atoms(chains.beads[only].ravel())
        p, q = found[:, 0], found[:, 1]
        keep = of[p] != of[q]
        p, q = p[keep], q[keep]
        n = chains.length
        # The four partner choices (dp, dq) of every pair at once.
        dp = np.repeat(np.array([1, 1, -1, -1]), len(p))
        dq = np.repeat(np.array([1, -1, 1, -1]), len(p))
        p, q = np.tile(p, 4), np.tile(q, 4)
        i, k = chains.place_of[p], chains.place_of[q]
        side_p = np.where(dp > 0, i + 1, n - i)
        side_q = np.where(dq > 0, k + 1, n - k)
        ok = (side_p + side_q == n) & (i + dp >= 0) & (i + dp < n) \
            & (k + dq >= 0) & (k + dq < n)
        p, q, i, k, dp, dq = (x[ok] for x in (p, q, i, k, dp, dq))
        p2 = chains.beads[of[p], i + dp]
        q2 = chains.beads[of[q], k + dq]
        # Each move is found from both of its new bonds: kept from the
        # lower pair.
        low, high = np.minimum(p2, q2), np.maximum(p2, q2)
        first = (p < low) | ((p == low) & (q < high))
        p, q, p2, q2, low, high = (x[first] for x in (p, q, p2, q2, low, high))
        reach2 = self.reach ** 2
        close = (squared_distances(pos, self.l, low, high) < reach2) \
            & (squared_distances(pos, self.l, np.minimum(p, p2), np.maximum(p, p2)) < reach2) \
            & (squared_distances(pos, self.l, np.minimum(q, q2), np.maximum(q, q2)) < reach2)
        moves = np.column_stack([p, q, p2, q2])[close]
        order = np.lexsort((moves[:, 3], moves[:, 2], moves[:, 1], moves[:, 0]))
        return moves[order]

    def energy_change(self, pos, move):
        """dU of a move at pos (the module's docstring gives the order)."""
        p, q, p2, q2 = move
        first, second = np.array([[p, p2, p, q], [q, q2, p2, q2]])
        d2 = squared_distances(pos, self.l, np.minimum(first, second),
                               np.maximum(first, second))
        u = bond_energies(d2)
        du = ((u[0] + u[1]) - u[2]) - u[3]
        if self.exclude_bonded:
            lj = lj_energies(d2, self.rc)
            du = (((du + lj[2]) + lj[3]) - lj[0]) - lj[1]
        return float(du)

    def probability(self, du, count, count_new):
        """exp(-dU / T) |C| / |C'| (T = 0: 1 for dU <= 0, else 0, times the
        ratio)."""
        if self.temperature > 0:
            boltzmann = math.exp(min(-du / self.temperature, 700.0))
        else:
            boltzmann = 1.0 if du <= 0 else 0.0
        return (boltzmann * count) / count_new

    # ----------------------------------------------------------------- stage

    def outcome(self, chains, pos, pairs, moves, pick):
        """(probability, chains after, which of moves touch its two chains,
        the candidates of the new chains) of the candidate moves[pick]."""
        move = moves[pick]
        joined = chains.joined(move)
        touched = np.array([chains.chain_of[move[0]], chains.chain_of[move[1]]])
        local = np.isin(chains.chain_of[moves[:, 0]], touched) \
            | np.isin(chains.chain_of[moves[:, 1]], touched)
        fresh = self.candidates(joined, pos, pairs, only=touched)
        count_new = len(moves) - int(local.sum()) + len(fresh)
        chance = self.probability(self.energy_change(pos, move), len(moves), count_new)
        return chance, joined, local, fresh

    def stage(self, pos, step, visit=None):
        """The attempts of the stage after `step` at positions pos; returns
        the number of moves accepted (the caller then takes the new table
        and shifts, make_whole).  visit(chains), when given, sees the
        chains after every attempt."""
        import time
        started = time.perf_counter()
        if self.compiled and visit is None:
            accepted = self._compiled_stage(pos, step)
            self.seconds += time.perf_counter() - started
            return accepted
        pairs = ClosePairs(close_pairs(pos, self.l, self.reach)[0], len(pos))
        chains = self.chains
        moves = self.candidates(chains, pos, pairs)
        accepted = 0
        key = (self.seed, BRIDGING_STREAM)
        # Until a move is accepted the table and so every candidate's
        # outcome stay the same: each is worked out once.
        outcomes = {}
        for attempt in range(1, self.attempts + 1):
            self.attempted += 1
            count = len(moves)
            if count == 0:
                self.empty += 1
                continue
            words = philox_words((attempt, step, 0, 0), key)
            pick = (words[0] * count) >> 64
            if pick not in outcomes:
                outcomes[pick] = self.outcome(chains, pos, pairs, moves, pick)
            chance, joined, local, fresh = outcomes[pick]
            if (words[1] >> 11) * _TWO53 < chance:
                chains = joined
                moves = np.concatenate([moves[~local], fresh])
                order = np.lexsort((moves[:, 3], moves[:, 2], moves[:, 1], moves[:, 0]))
                moves = moves[order]
                outcomes = {}
                accepted += 1
            if visit is not None:
                visit(chains)
        self.chains = chains
        self.accepted += accepted
        self.seconds += time.perf_counter() - started
        return accepted

    def _compiled_stage(self, pos, step):
        """stage() in engine/bridging.h."""
        from . import _bridging

        # The Python stage's Philox key and counter words are uint64.
        seed, step = int(np.uint64(self.seed)), int(np.uint64(step))
        beads, attempted, accepted, empty = _bridging.stage(
            pos, self.chains.beads, self.l, self.temperature, self.rc, self.reach,
            self.exclude_bonded, seed, BRIDGING_STREAM, step, self.attempts,
            threads=self.threads)
        if accepted:
            self.chains = Chains(beads, self.chains.natom)
        self.attempted += attempted
        self.accepted += accepted
        self.empty += empty
        return accepted

    def make_whole(self, pos, only=None):
        """Shift, in place, the beads of every chain that a bond crosses
        the box into by whole box edges so that each chain is whole in
        the unwrapped positions (from its lower end atom on); beads whose
        shift is zero keep their bits.  only: the chains (their slots in
        beads) to look at; the others must be whole already."""
        beads = self.chains.canonical() if only is None else \
            _from_lower_end(self.chains.beads[np.asarray(only, dtype=np.int64)])
        bonds = pos[beads[:, 1:]] - pos[beads[:, :-1]]        # (chains, N - 1, dim)
        images = _round_half_away(bonds / self.l)
        shifts = np.cumsum(images, axis=1)
        moved = np.nonzero(np.any(shifts != 0, axis=2))
        if moved[0].size:
            atoms = beads[:, 1:][moved]
            pos[atoms] = pos[atoms] - shifts[moved] * self.l
        return moved[0].size
