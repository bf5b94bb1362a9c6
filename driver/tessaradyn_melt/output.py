"""What a run leaves on disk: a GSD trajectory, a thermo log, plots.

Every frame and every log row is handed to the operating system as soon as
it is written, so a run that is killed leaves files that hold everything up
to its last record.  A continued run first cuts both files back to the step
of its checkpoint, so they end up equal to those of a run that never
stopped.
"""

import os

import numpy as np

from .durable import fsync_folder, fsync_path, temporary_beside, write_atomically

# HOOMD's names for the quantities of its thermodynamic compute, so that
# tools reading HOOMD logs (gsd.hoomd.read_log and the like) find them.
LOG_STEP = "Simulation/timestep"
LOG_POTENTIAL = "md/compute/ThermodynamicQuantities/potential_energy"
LOG_KINETIC = "md/compute/ThermodynamicQuantities/kinetic_energy"
LOG_TEMPERATURE = "md/compute/ThermodynamicQuantities/kinetic_temperature"
LOG_TIME = "tessaradyn/time"
LOG_PRESSURE = "md/compute/ThermodynamicQuantities/pressure"
# Six components in HOOMD's order xx, xy, xz, yy, yz, zz.
LOG_PRESSURE_TENSOR = "md/compute/ThermodynamicQuantities/pressure_tensor"


def wrap_with_images(pos, l):
    """Positions in [-l/2, l/2) as float32 and the image counts, so that
    unwrapped = position + l/2 + image*l (GSD boxes are centred on the
    origin).  Two-dimensional positions get z = 0."""
    natom, dim = pos.shape
    image = np.floor(pos / l)
    if not np.all(np.abs(image) < 2 ** 31 - 1):
        raise ValueError("positions beyond 32-bit image counts of the box")
    wrapped = pos - image * l
    # Rounding may leave a coordinate a hair outside [0, l).
    high = wrapped >= l
    wrapped[high] -= l
    image[high] += 1
    low = wrapped < 0.0
    wrapped[low] += l
    image[low] -= 1
    position = np.zeros((natom, 3), dtype=np.float32)
    position[:, :dim] = wrapped - 0.5 * l
    # ... and float32 may round the edge itself up to l/2.
    edge = np.float32(0.5 * l)
    over = position[:, :dim] >= edge
    position[:, :dim][over] = -edge
    image[over] += 1
    images = np.zeros((natom, 3), dtype=np.int32)
    images[:, :dim] = image
    return position, images


class Trajectory:
    """A GSD trajectory in the HOOMD schema: positions wrapped into the box
    with image flags, velocities, the bond topology and the step's energies
    and temperature in the frame's log."""

    def __init__(self, path, l, dim, bondpairs, *, keep_through_step=None):
        """A new file at path; with keep_through_step, the existing file is
        kept up to that step and continued (a missing file starts anew)."""
        import gsd.hoomd

        self.path = os.fspath(path)
        self.l = float(l)
        self.dim = dim
        lower = np.nonzero(bondpairs != -1)[0]
        self.bond_group = np.column_stack([lower, bondpairs[lower]]).astype(np.uint32)
        mode = "w"
        if keep_through_step is not None and os.path.exists(self.path):
            cut_trajectory(self.path, keep_through_step)
            mode = "r+"
        self.file = gsd.hoomd.open(name=self.path, mode=mode)
        self.frames = len(self.file)
        self.last_step = None
        if self.frames:
            self.last_step = frame_step(self.file.file, self.frames - 1)

    def _frame(self, step, pos, vel, log):
        import gsd.hoomd

        natom = pos.shape[0]
        position, image = wrap_with_images(pos, self.l)
        velocity = np.zeros((natom, 3), dtype=np.float32)
        velocity[:, :self.dim] = vel

        frame = gsd.hoomd.Frame()
        frame.configuration.step = step
        frame.configuration.dimensions = self.dim
        edge_z = self.l if self.dim == 3 else 0.0
        frame.configuration.box = [self.l, self.l, edge_z, 0.0, 0.0, 0.0]
        frame.particles.N = natom
        frame.particles.types = ["A"]
        frame.particles.typeid = np.zeros(natom, dtype=np.uint32)
        frame.particles.position = position
        frame.particles.image = image
        frame.particles.velocity = velocity
        frame.bonds.N = len(self.bond_group)
        frame.bonds.types = ["A-A"]
        frame.bonds.typeid = np.zeros(len(self.bond_group), dtype=np.uint32)
        frame.bonds.group = self.bond_group
        for name, value in log.items():
            frame.log[name] = np.atleast_1d(np.asarray(value, dtype=np.float64))
        return frame

    def append(self, step, pos, vel, log=None):
        """Write the frame of `step` and hand it to the operating system."""
        self.file.append(self._frame(step, pos, vel, log or {}))
        self.file.flush()
        self.frames += 1
        self.last_step = step

    def sync(self):
        """Force what was written onto the disk (at checkpoints)."""
        self.file.flush()
        fsync_path(self.path)

    def close(self):
        if self.file is not None:
            self.file.close()
            self.file = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def frame_step(file, index):
    """Step of frame `index` of a gsd.fl file, read from its one chunk.
    (A frame whose step equals frame 0's does not store it again.)"""
    for frame in (index, 0):
        if file.chunk_exists(frame=frame, name="configuration/step"):
            return int(file.read_chunk(frame=frame, name="configuration/step")[0])
    return 0


def cut_trajectory(path, last_step):
    """Drop the frames after last_step from the GSD file at path (frames a
    killed run wrote after its last checkpoint)."""
    import gsd.hoomd

    with gsd.hoomd.open(name=path, mode="r") as old:
        steps = [frame_step(old.file, i) for i in range(len(old))]
        keep = sum(1 for step in steps if step <= last_step)
        if keep == len(steps):
            return
        temporary = temporary_beside(path)
        with gsd.hoomd.open(name=temporary, mode="w") as new:
            for i in range(keep):
                new.append(old[i])
        fsync_path(temporary)
    os.replace(temporary, path)
    fsync_folder(os.path.dirname(path))


class ThermoLog:
    """Plain-text table, one row per report: step, time, energies per atom,
    temperature, pressure, and with stress_dim the pressure tensor's
    components (pxx pyy pzz pxy pxz pyz; 2D pxx pyy pxy).  Columns are
    separated by blanks, comments start with #; the last comment line
    names the columns."""

    COLUMNS = ("step", "time", "potential_per_atom", "kinetic_per_atom",
               "total_per_atom", "temperature", "pressure")

    def __init__(self, path, natom, dt, *, keep_through_step=None, comment=None,
                 stress_dim=None):
        from .pressure import COMPONENTS
        self.path = os.fspath(path)
        self.natom = natom
        self.dt = dt
        self.last_step = None
        self.columns = self.COLUMNS + (tuple("p" + name for name in COMPONENTS[stress_dim])
                                       if stress_dim is not None else ())
        if keep_through_step is not None and os.path.exists(self.path):
            self._cut(keep_through_step)
            self.file = open(self.path, "a")
        else:
            self.file = open(self.path, "w")
            if comment:
                self.file.write("# %s\n" % comment)
            self.file.write("# " + " ".join(self.columns) + "\n")
            self.file.flush()

    def _cut(self, last_step):
        with open(self.path) as file:
            lines = file.readlines()
        kept = [line for line in lines
                if line.startswith("#") or (line.endswith("\n") and
                                            _row_step(line) <= last_step)]
        # A log continued keeps its columns (one from before the pressure
        # column goes on without it).
        for line in kept:
            words = line[1:].split() if line.startswith("#") else []
            if words[:2] == ["step", "time"]:
                self.columns = tuple(words)
        rows = [line for line in kept if not line.startswith("#")]
        if rows:
            self.last_step = _row_step(rows[-1])
        if kept != lines:
            text = "".join(kept).encode()
            write_atomically(self.path, lambda file: file.write(text))

    def append(self, step, penergy, kenergy, temperature, pressure=float("nan"),
               tensor=()):
        per_atom = 1.0 / self.natom
        values = ["%d" % step, "%.10g" % (step * self.dt), "%.12g" % (penergy * per_atom),
                  "%.12g" % (kenergy * per_atom), "%.12g" % ((penergy + kenergy) * per_atom),
                  "%.10g" % temperature, "%.12g" % pressure]
        values += ["%.12g" % value for value in tensor]
        self.file.write(" ".join(values[:len(self.columns)]) + "\n")
        self.file.flush()
        self.last_step = step

    def sync(self):
        self.file.flush()
        os.fsync(self.file.fileno())

    def close(self):
        if self.file is not None:
            self.file.close()
            self.file = None


def _row_step(line):
    try:
        return int(line.split(None, 1)[0])
    except (ValueError, IndexError):
        return float("inf")


def read_thermo_log(path):
    """The thermo log as a dict of column arrays, named by its header (logs
    from before the pressure column have the first six columns)."""
    names = ThermoLog.COLUMNS[:6]
    with open(path) as file:
        for line in file:
            if not line.startswith("#"):
                break
            words = line[1:].split()
            if words[:2] == ["step", "time"]:
                names = tuple(words)
    rows = np.loadtxt(path, comments="#", ndmin=2)
    if rows.size == 0:
        rows = np.empty((0, len(names)))
    return {name: rows[:, k] for k, name in enumerate(names) if k < rows.shape[1]}


def plot_energies(path, thermo, heating_time=0.0, title=None):
    """Energies per atom and temperature against time as a PNG; the heating
    stage is shaded."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    time = thermo["time"]
    figure = Figure(figsize=(6.4, 5.6), dpi=100)
    FigureCanvasAgg(figure)
    energy, temperature = figure.subplots(2, 1, sharex=True,
                                          gridspec_kw={"height_ratios": [2, 1]})
    energy.plot(time, thermo["total_per_atom"], label="total", color="black")
    energy.plot(time, thermo["potential_per_atom"], label="potential", color="tab:blue")
    energy.plot(time, thermo["kinetic_per_atom"], label="kinetic", color="tab:red")
    temperature.plot(time, thermo["temperature"], color="tab:red")
    for axes in (energy, temperature):
        if heating_time > 0:
            axes.axvspan(0.0, heating_time, color="0.9",
                         label="heating (velocity rescaling)")
    energy.set_ylabel("energy per atom (ε)")
    temperature.set_ylabel("temperature (ε/k)")
    temperature.set_xlabel("time (τ)")
    if title:
        energy.set_title(title)
    energy.legend(loc="best", fontsize="small")
    figure.tight_layout()
    figure.savefig(os.fspath(path))


def plot_r2n(path, curves, reference=None, title=None):
    """<R^2(n)>/n against n for each (label, r2n) in curves, with the
    reference curve; a PNG."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(6.4, 4.0), dpi=100)
    FigureCanvasAgg(figure)
    axes = figure.add_subplot(1, 1, 1)
    for label, r2n in curves:
        r2n = np.asarray(r2n)
        axes.plot(np.arange(1, r2n.size + 1), r2n, label=label)
    if reference is not None:
        reference = np.asarray(reference)
        n = np.arange(1, reference.size + 1)
        axes.plot(n, reference, color="black", linestyle="--", label="equilibrium")
        axes.fill_between(n, 0.95 * reference, 1.05 * reference, color="0.85",
                          label="±5%")
    axes.set_xlabel("n (bonds along the chain)")
    axes.set_ylabel("⟨R²(n)⟩ / n (σ²)")
    if title:
        axes.set_title(title)
    axes.legend(loc="best", fontsize="small")
    figure.tight_layout()
    figure.savefig(os.fspath(path))
