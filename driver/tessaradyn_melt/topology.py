"""Any bonded topology: molecules found from the bonds, the kernel's bond
table, and the observables of molecules of any shape.

A molecule is a connected set of beads.  Its shape follows from its bead
and bond counts: a linear chain (n beads, n - 1 bonds, none joined to more
than two), a ring (n bonds, each bead joined to two), a branched molecule
(a tree with a bead joined to three or more: stars, combs) or a ring with
branches.  The kernel lists at most one bond under each atom, so only
molecules with at most as many bonds as beads fit in its table; others
are refused.

Observables: Rg^2 of every molecule; the end-to-end distance and
<R^2(n)>/n of the linear chains, in groups of equal length, each group
held to the equilibrium curve of its length.  Rings and branched
molecules have no equilibrium curve: no criterion is given for them.
"""

import heapq
import math

import numpy as np

SHAPES = ("linear", "ring", "branched", "branched ring")


class TopologyError(ValueError):
    """Bonds that the kernel's bond table cannot hold."""


def molecules_of(natom, bonds):
    """(count, label per atom): molecules numbered in the order of their
    lowest atom."""
    parent = np.arange(natom)

    def root(a):
        while parent[a] != a:
            parent[a] = parent[parent[a]]
            a = parent[a]
        return a

    for a, b in np.asarray(bonds, dtype=np.int64).reshape(-1, 2):
        ra, rb = root(a), root(b)
        if ra != rb:
            parent[max(ra, rb)] = min(ra, rb)
    roots = np.array([root(a) for a in range(natom)], dtype=np.int64)
    # Every root is the lowest atom of its molecule.
    _, label = np.unique(roots, return_inverse=True)
    return int(label.max()) + 1 if natom else 0, label.astype(np.int64)


def bond_table(natom, bonds):
    """The kernel's bond table (int32, one entry per atom) listing every
    bond once.

    Each bond goes under its lower atom when that gives no atom two bonds
    (linear chains numbered along their length: the table of chain_bonds).
    Otherwise leaves are peeled, lowest first: a bead with one bond left
    lists it; what remains are rings, each bead listing the next one round
    from the ring's lowest bead towards its lower neighbour."""
    bonds = np.asarray(bonds, dtype=np.int64).reshape(-1, 2)
    table = np.full(natom, -1, dtype=np.int32)
    lower, upper = bonds.min(axis=1), bonds.max(axis=1)
    if np.unique(lower).size == lower.size:
        table[lower] = upper
        return table
    neighbours = [set() for _ in range(natom)]
    for a, b in bonds:
        neighbours[a].add(int(b))
        neighbours[b].add(int(a))
    leaves = [a for a in range(natom) if len(neighbours[a]) == 1]
    heapq.heapify(leaves)
    while leaves:
        a = heapq.heappop(leaves)
        if len(neighbours[a]) != 1:
            continue
        b = neighbours[a].pop()
        table[a] = b
        neighbours[b].discard(a)
        if len(neighbours[b]) == 1:
            heapq.heappush(leaves, b)
    for start in range(natom):
        if not neighbours[start]:
            continue
        if any(len(neighbours[a]) > 2 for a in _component(neighbours, start)):
            raise TopologyError(
                "the molecule of atom %d has more bonds than beads: the bond table "
                "lists one bond per atom, which holds chains, rings, stars and combs "
                "but not molecules with two rings" % (start + 1))
        previous, here = None, start
        ahead = min(neighbours[start])
        while True:
            table[here] = ahead
            neighbours[here].discard(ahead)
            if previous is not None:
                neighbours[here].discard(previous)
            previous, here = here, ahead
            if here == start:
                neighbours[here].discard(previous)
                break
            rest = neighbours[here] - {previous}
            ahead = rest.pop() if rest else start
    return table


def _component(neighbours, start):
    seen, todo = {start}, [start]
    while todo:
        a = todo.pop()
        for b in neighbours[a]:
            if b not in seen:
                seen.add(b)
                todo.append(b)
    return seen


def bonds_of_table(bondpairs):
    """(nbond, 2) pairs (atom, listed partner) of a kernel bond table."""
    lower = np.nonzero(np.asarray(bondpairs) != -1)[0]
    return np.column_stack([lower, np.asarray(bondpairs)[lower]]).astype(np.int64)


class Topology:
    """The molecules of natom beads joined by bonds."""

    def __init__(self, natom, bonds):
        self.natom = natom
        self.bonds = np.asarray(bonds, dtype=np.int64).reshape(-1, 2)
        self.count, self.label = molecules_of(natom, self.bonds)
        order = np.argsort(self.label, kind="stable")
        sizes = np.bincount(self.label, minlength=self.count)
        self.members = np.split(order, np.cumsum(sizes)[:-1])
        degree = np.bincount(self.bonds.ravel(), minlength=natom)
        bond_count = np.bincount(self.label[self.bonds[:, 0]], minlength=self.count) \
            if len(self.bonds) else np.zeros(self.count, dtype=np.int64)
        self.shapes = []
        for m, atoms in enumerate(self.members):
            n, b, most = atoms.size, int(bond_count[m]), int(degree[atoms].max())
            if b == n - 1:
                self.shapes.append("linear" if most <= 2 else "branched")
            elif b == n and most == 2:
                self.shapes.append("ring")
            else:
                self.shapes.append("branched ring")
        self._neighbours = None

    @classmethod
    def from_table(cls, bondpairs):
        return cls(len(bondpairs), bonds_of_table(bondpairs))

    def neighbours(self):
        if self._neighbours is None:
            self._neighbours = [[] for _ in range(self.natom)]
            for a, b in self.bonds:
                self._neighbours[a].append(int(b))
                self._neighbours[b].append(int(a))
        return self._neighbours

    def chain_order(self, m):
        """Beads of linear molecule m along the chain, from its lower end."""
        atoms = self.members[m]
        if atoms.size == 1:
            return atoms
        neighbours = self.neighbours()
        start = min(a for a in atoms if len(neighbours[a]) == 1)
        order, previous = [start], None
        while len(order) < atoms.size:
            here = order[-1]
            ahead = [b for b in neighbours[here] if b != previous]
            previous = here
            order.append(ahead[0])
        return np.array(order, dtype=np.int64)

    def linear_groups(self):
        """{length: (k, length) array of the beads of the k linear chains of
        that length, each along the chain}, lengths of two beads or more."""
        groups = {}
        for m, shape in enumerate(self.shapes):
            if shape == "linear" and self.members[m].size > 1:
                groups.setdefault(int(self.members[m].size), []).append(self.chain_order(m))
        return {length: np.array(chains) for length, chains in sorted(groups.items())}

    def summary(self):
        """Counts of the molecules by shape and size, for people and JSON."""
        kinds = {}
        for m, shape in enumerate(self.shapes):
            kinds.setdefault(shape, []).append(int(self.members[m].size))
        return {"molecules": self.count, "beads": self.natom, "bonds": len(self.bonds),
                "shapes": {shape: {"count": len(sizes), "beads_min": min(sizes),
                                   "beads_max": max(sizes),
                                   "beads_mean": sum(sizes) / len(sizes)}
                           for shape, sizes in kinds.items()}}

    def describe(self):
        parts = []
        for shape, info in self.summary()["shapes"].items():
            noun = {"linear": "linear chain", "ring": "ring", "branched":
                    "branched molecule", "branched ring": "branched ring"}[shape]
            plural = "s" if info["count"] != 1 else ""
            if info["beads_min"] == info["beads_max"]:
                parts.append("%d %s%s of %d" % (info["count"], noun, plural,
                                               info["beads_min"]))
            else:
                parts.append("%d %s%s of %d to %d (mean %.4g)" % (
                    info["count"], noun, plural, info["beads_min"], info["beads_max"],
                    info["beads_mean"]))
        return ", ".join(parts)


def make_whole(pos, l, topology):
    """Positions with every molecule made whole along its bonds: each bead
    at the minimum image of its bond from the bead reached before it,
    starting at the molecule's lowest bead (breadth first)."""
    whole = np.array(pos, dtype=np.float64)
    neighbours = topology.neighbours()
    placed = np.zeros(topology.natom, dtype=bool)
    for atoms in topology.members:
        start = int(atoms[0])
        placed[start] = True
        queue = [start]
        for a in queue:
            for b in neighbours[a]:
                if not placed[b]:
                    d = pos[b] - pos[a]
                    d -= l * np.round(d / l)
                    whole[b] = whole[a] + d
                    placed[b] = True
                    queue.append(b)
    return whole


def molecule_rg2(pos, topology):
    """Rg^2 of every molecule of unwrapped positions."""
    rg2 = np.empty(topology.count)
    for m, atoms in enumerate(topology.members):
        beads = pos[atoms]
        centred = beads - beads.mean(axis=0)
        rg2[m] = np.einsum("ik,ik->", centred, centred) / atoms.size
    return rg2


def molecule_centres(pos, topology):
    return np.array([pos[atoms].mean(axis=0) for atoms in topology.members])


def molecule_observables(pos, topology, dim):
    """<Rg^2> over the molecules, and per length of linear chain its
    <Ree^2> and R^2(n)/n criterion; `r2n` is the criterion when the linear
    chains all have one length; `criterion_note` says where there is none."""
    from .analysis import end_to_end2, r2n_criterion

    groups = []
    for length, beads in topology.linear_groups().items():
        chains = pos[beads]
        criterion = r2n_criterion(chains.reshape(-1, dim), len(beads), length, dim)
        groups.append({"length": length, "chains": len(beads),
                       "ree2": float(np.mean(end_to_end2(chains))),
                       "r2n": {k: _plain(v) for k, v in criterion.items()}})
    others = topology.count - sum(g["chains"] for g in groups)
    note = None
    if not groups:
        note = "no linear chains: the R²(n)/n criterion needs linear chains"
    elif others:
        note = ("%d molecules that are not linear chains (rings, branched or single "
                "beads) have no equilibrium curve: the criterion is of the linear "
                "chains only" % others)
    linear_ree2 = [g["ree2"] * g["chains"] for g in groups]
    chains = sum(g["chains"] for g in groups)
    return {"rg2": float(np.mean(molecule_rg2(pos, topology))),
            "ree2": float(sum(linear_ree2) / chains) if chains else None,
            "r2n": groups[0]["r2n"] if len(groups) == 1 else None,
            "r2n_by_length": groups, "criterion_note": note}


def _plain(value):
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, float) and not math.isfinite(value):
        return value
    return value
