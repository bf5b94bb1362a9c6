"""The bare time loop around Tessaradyn, for scripts that bring their own setup.

Two chains of four beads in a periodic box, run at constant energy.  Every
array is float64 in Fortran order, so the module updates pos, vel and accel
in place; the tables are int32.  Works with Python 2.7 and Python 3.

    python examples/raw_loop.py
"""
from __future__ import print_function

import numpy as np

import Tessaradyn

l, rc, dt = 6.0, 2.5, 0.003

# Beads one bond length (1.0) apart along x; the chains 1.5 apart along y.
pos = np.array([[x, y, 0.0] for y in (0.0, 1.5) for x in (0.0, 1.0, 2.0, 3.0)],
               order="F")
natom = len(pos)

# Small random velocities with no net momentum.
vel = np.asfortranarray(np.random.RandomState(1).normal(0.0, 0.5, pos.shape))
vel -= vel.mean(axis=0)

# Each bead lists the next bead of its chain; chain ends list -1.
bondpairs = np.array([1, 2, 3, -1, 5, 6, 7, -1], dtype=np.int32)

# Row i lists the partners j > i, then -1.  A system this small can list
# every pair: the kernel skips those beyond rc.  Large systems want a
# neighbour list (tessaradyn_melt builds one).
ljpairs = np.full((natom, natom), -1, dtype=np.int32, order="F")
for i in range(natom):
    ljpairs[i, :natom - 1 - i] = np.arange(i + 1, natom)

# The step needs the forces at the starting positions in accel.
accel = np.zeros((natom, 3), order="F")
penergy, accel = Tessaradyn.calcenergyforces(pos, l, rc, accel, bondpairs, ljpairs)
kenergy = 0.5 * np.sum(vel * vel)

print("%6s %12s %12s %12s" % ("step", "potential", "kinetic", "total"))
print("%6d %12.6f %12.6f %12.6f" % (0, penergy, kenergy, penergy + kenergy))
for step in range(1, 2001):
    pos, vel, accel, kenergy, penergy = Tessaradyn.vvintegrate(
        pos, vel, accel, l, rc, dt, bondpairs, ljpairs)
    if step % 250 == 0:
        print("%6d %12.6f %12.6f %12.6f" % (step, penergy, kenergy, penergy + kenergy))
