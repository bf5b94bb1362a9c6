"""The one model every code in the comparison runs, and the melt it starts from.

Reduced Lennard-Jones units.  The codes that take SI-like units (OpenMM,
GROMACS) read them as nm, kJ/mol, amu and ps: then sigma = 1 nm,
epsilon = 1 kJ/mol, m = 1 amu and tau = sigma*sqrt(m/epsilon) = 1 ps, so
every number stays the same except the temperature, which those codes take
in kelvin: T = 1 epsilon/k_B is 1/k_B kelvin with k_B in kJ/(mol K).
"""

from dataclasses import dataclass

import numpy as np

# Boltzmann's constant in kJ/(mol K), the value OpenMM and GROMACS use.
BOLTZMANN_KJ_PER_MOL_K = 0.0083144626


@dataclass(frozen=True)
class Model:
    bond_k: float = 3000.0       # 1/2 k (r - r0)^2
    bond_r0: float = 1.0
    epsilon: float = 1.0
    sigma: float = 1.0
    rc: float = 2.5              # LJ truncated here and shifted to zero
    skin: float = 0.3
    dt: float = 0.003
    temperature: float = 1.0
    friction: float = 0.5        # Langevin, 1/tau
    thermo_every: int = 100
    seed: int = 12345

    @property
    def lj_shift(self):
        """The LJ energy at the cutoff, subtracted from every pair within it."""
        return lj_energy(self.rc, self.epsilon, self.sigma)

    @property
    def kelvin(self):
        return self.temperature / BOLTZMANN_KJ_PER_MOL_K


def lj_energy(r, epsilon=1.0, sigma=1.0):
    s6 = (sigma / r) ** 6
    return 4.0 * epsilon * (s6 * s6 - s6)


@dataclass
class MeltState:
    """A melt as the peers' inputs need it: positions (any images), velocities,
    the bonds as chain_bonds lays them out (atom i bonded to i + 1 inside a
    chain), the box edge and the chain layout."""
    pos: np.ndarray
    vel: np.ndarray
    bondpairs: np.ndarray
    l: float
    nchains: int
    length: int

    @property
    def natom(self):
        return self.pos.shape[0]

    def bonds(self):
        """(nbond, 2) array of 0-based bonded atoms, lower first."""
        lower = np.nonzero(self.bondpairs != -1)[0]
        return np.stack([lower, self.bondpairs[lower]], axis=1)

    def wrapped(self):
        """Positions in [0, l) and the image counts that undo the wrap."""
        images = np.floor(self.pos / self.l)
        wrapped = self.pos - images * self.l
        # Rounding can put a coordinate just below 0 at exactly l.
        over = wrapped >= self.l
        wrapped[over] -= self.l
        images[over] += 1
        return wrapped, images.astype(np.int64)

    def whole_chains(self):
        """Positions with every chain's first bead in [0, l) and the rest of
        the chain unwrapped from it (codes that want molecules whole)."""
        pos = self.pos.reshape(self.nchains, self.length, 3)
        shift = np.floor(pos[:, :1, :] / self.l) * self.l
        return (pos - shift).reshape(self.natom, 3)

    def save(self, path):
        np.savez(path, pos=self.pos, vel=self.vel, bondpairs=self.bondpairs,
                 l=self.l, nchains=self.nchains, length=self.length)

    @classmethod
    def load(cls, path):
        with np.load(path) as data:
            return cls(pos=np.array(data["pos"], dtype=np.float64),
                       vel=np.array(data["vel"], dtype=np.float64),
                       bondpairs=np.array(data["bondpairs"], dtype=np.int32),
                       l=float(data["l"]), nchains=int(data["nchains"]),
                       length=int(data["length"]))

    @classmethod
    def from_melt(cls, melt):
        return cls(pos=np.array(melt.pos, dtype=np.float64),
                   vel=np.array(melt.vel, dtype=np.float64),
                   bondpairs=np.array(melt.bondpairs, dtype=np.int32),
                   l=float(melt.l), nchains=int(melt.nchains), length=int(melt.length))
