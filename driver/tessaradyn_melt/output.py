"""What a run leaves on disk: a GSD trajectory and an energy plot."""

import numpy as np


class Trajectory:
    """A GSD (HOOMD schema) trajectory of a melt with its bond topology.

    GSD boxes are centred on the origin, so positions are wrapped into
    [0, l) and shifted by -l/2.  Two-dimensional melts get z = 0 and a
    box of dimension 2.
    """

    def __init__(self, path, l, dim, bondpairs):
        import gsd.hoomd

        self.l = float(l)
        self.dim = dim
        self.file = gsd.hoomd.open(name=str(path), mode="w")
        lower = np.nonzero(bondpairs != -1)[0]
        self.bond_group = np.column_stack([lower, bondpairs[lower]]).astype(np.uint32)
        self.frames = 0

    def _frame(self, step, pos):
        import gsd.hoomd

        natom = pos.shape[0]
        position = np.zeros((natom, 3), dtype=np.float32)
        wrapped = np.mod(pos, self.l)
        wrapped[wrapped >= self.l] = 0.0
        position[:, :self.dim] = wrapped - 0.5 * self.l

        frame = gsd.hoomd.Frame()
        frame.configuration.step = step
        frame.configuration.dimensions = self.dim
        edge_z = self.l if self.dim == 3 else 0.0
        frame.configuration.box = [self.l, self.l, edge_z, 0.0, 0.0, 0.0]
        frame.particles.N = natom
        frame.particles.types = ["A"]
        frame.particles.typeid = np.zeros(natom, dtype=np.uint32)
        frame.particles.position = position
        frame.bonds.N = len(self.bond_group)
        frame.bonds.types = ["A-A"]
        frame.bonds.typeid = np.zeros(len(self.bond_group), dtype=np.uint32)
        frame.bonds.group = self.bond_group
        return frame

    def append(self, step, pos):
        self.file.append(self._frame(step, pos))
        self.frames += 1

    def close(self):
        self.file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def plot_energies(path, stats, title=None):
    """Energies per atom against time as a PNG; the equilibration is shaded."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    time = np.arange(stats.steps + 1) * stats.dt
    per_atom = 1.0 / stats.natom

    figure = Figure(figsize=(6.4, 4.0), dpi=100)
    FigureCanvasAgg(figure)
    axes = figure.add_subplot(1, 1, 1)
    axes.plot(time, stats.total_energy * per_atom, label="total", color="black")
    axes.plot(time, stats.penergy * per_atom, label="potential", color="tab:blue")
    axes.plot(time, stats.kenergy * per_atom, label="kinetic", color="tab:red")
    if stats.equilibration > 0:
        axes.axvspan(0.0, stats.equilibration * stats.dt, color="0.9",
                     label="equilibration (velocity rescaling)")
    axes.set_xlabel("time (LJ units)")
    axes.set_ylabel("energy per atom")
    if title:
        axes.set_title(title)
    axes.legend(loc="best", fontsize="small")
    figure.tight_layout()
    figure.savefig(str(path))
