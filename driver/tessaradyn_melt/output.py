"""What a run leaves on disk: a GSD trajectory, a thermo log, plots.

Every frame and every log row is handed to the operating system as soon as
it is written, so a run that is killed leaves files that hold everything up
to its last record.  A continued run first cuts both files back to the step
of its checkpoint, so they end up equal to those of a run that never
stopped.
"""

import os
import struct

import numpy as np

from .durable import create_temporary, fsync_folder, fsync_path
from .text_log import TextLog

# HOOMD's names for the quantities of its thermodynamic compute, so that
# tools reading HOOMD logs (gsd.hoomd.read_log and the like) find them.
LOG_STEP = "Simulation/timestep"
LOG_POTENTIAL = "md/compute/ThermodynamicQuantities/potential_energy"
LOG_KINETIC = "md/compute/ThermodynamicQuantities/kinetic_energy"
LOG_TEMPERATURE = "md/compute/ThermodynamicQuantities/kinetic_temperature"
LOG_TIME = "tessaradyn/time"
# The run's identity (RunParameters.identity()), ASCII bytes in the first
# frame of each file: whose trajectory it is.
LOG_IDENTITY = "tessaradyn/run_identity"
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


def _bond_group(bondpairs):
    """The (nbond, 2) uint32 bonds of a kernel bond table, in table order."""
    lower = np.nonzero(bondpairs != -1)[0]
    return np.column_stack([lower, bondpairs[lower]]).astype(np.uint32)


class Trajectory:
    """A GSD trajectory in the HOOMD schema: positions wrapped into the box
    with image flags, velocities, the bond topology and the step's energies
    and temperature in the frame's log."""

    def __init__(self, path, l, dim, bondpairs, *, keep_through_step=None,
                 identity=None):
        """A new file at path (replacing what is there); with
        keep_through_step, the existing file is kept up to that step and
        continued (a missing file starts anew).  identity, when given, is
        logged in the first frame of a new file."""
        import gsd.hoomd

        self.path = os.fspath(path)
        self.l = float(l)
        self.dim = dim
        self.identity = identity
        self.bond_group = _bond_group(bondpairs)
        if keep_through_step is not None and os.path.exists(self.path):
            cut_trajectory(self.path, keep_through_step)
            self.file = gsd.hoomd.open(name=self.path, mode="r+")
        else:
            # A new file made under a temporary name and renamed over path:
            # whatever was at path (a link included) is replaced, never
            # written through.
            fd, temporary = create_temporary(self.path)
            os.close(fd)
            self.file = gsd.hoomd.open(name=temporary, mode="w")
            os.replace(temporary, self.path)
        self.frames = len(self.file)
        self.last_step = None
        if self.frames:
            self.last_step = frame_step(self.file.file, self.frames - 1)

    def _frame(self, step, pos, vel, log, l=None):
        import gsd.hoomd

        # The frame's box: the run's, or at constant pressure the step's.
        l = self.l if l is None else float(l)
        natom = pos.shape[0]
        position, image = wrap_with_images(pos, l)
        velocity = np.zeros((natom, 3), dtype=np.float32)
        velocity[:, :self.dim] = vel

        frame = gsd.hoomd.Frame()
        frame.configuration.step = step
        frame.configuration.dimensions = self.dim
        edge_z = l if self.dim == 3 else 0.0
        frame.configuration.box = [l, l, edge_z, 0.0, 0.0, 0.0]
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
        if self.frames == 0 and self.identity is not None:
            frame.log[LOG_IDENTITY] = np.frombuffer(self.identity.encode("ascii"),
                                                    dtype=np.uint8)
        return frame

    def append(self, step, pos, vel, log=None, l=None, bondpairs=None):
        """Write the frame of `step` (in the box of edge l, when given) and
        hand it to the operating system; bondpairs, when given, is the bond
        table from this frame on (moves that reconnect chains change it)."""
        if bondpairs is not None:
            self.bond_group = _bond_group(bondpairs)
        self.file.append(self._frame(step, pos, vel, log or {}, l))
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


def trajectory_facts(path):
    """(steps, atoms, identity) of the GSD file at path: each frame's step
    and particle count, and the run identity logged in its first frame
    (None when it has none).  Raises ValueError for a file gsd cannot read."""
    import gsd.fl

    try:
        with gsd.fl.open(name=os.fspath(path), mode="r") as file:
            steps = [frame_step(file, i) for i in range(file.nframes)]
            atoms = [_frame_value(file, i, "particles/N") for i in range(file.nframes)]
            identity = None
            if file.nframes and file.chunk_exists(frame=0, name="log/" + LOG_IDENTITY):
                data = file.read_chunk(frame=0, name="log/" + LOG_IDENTITY)
                identity = bytes(np.asarray(data, dtype=np.uint8)).decode("ascii", "replace")
    except (RuntimeError, OSError, KeyError) as error:
        raise ValueError(str(error) or type(error).__name__)
    return steps, atoms, identity


def _frame_value(file, index, name):
    """A one-value chunk of frame index, from frame 0 where the frame does
    not repeat it (0, the schema's default, where neither has it)."""
    for frame in (index, 0):
        if file.chunk_exists(frame=frame, name=name):
            return int(file.read_chunk(frame=frame, name=name)[0])
    return 0


def cut_trajectory(path, last_step):
    """Drop the frames after last_step from the GSD file at path (frames a
    killed run wrote after its last checkpoint, and the bytes of a frame
    it was writing).  The kept frames are
    copied chunk by chunk, as they are stored and in the order they were
    written, so the file is byte for byte the one the run had written when
    it reached them, and the continued file that of a run never stopped."""
    import gsd.fl

    path = os.fspath(path)
    if not needs_cut(path, last_step):
        return
    with gsd.fl.open(name=path, mode="r") as old:
        steps = [frame_step(old, i) for i in range(old.nframes)]
        keep = sum(1 for step in steps if step <= last_step)
        order = chunk_order(path, keep)
        fd, temporary = create_temporary(path)
        os.close(fd)
        try:
            with gsd.fl.open(name=temporary, mode="w", application=old.application,
                             schema=old.schema,
                             schema_version=old.schema_version) as new:
                for frame in range(keep):
                    for name in order[frame]:
                        new.write_chunk(name, old.read_chunk(frame=frame, name=name))
                    new.end_frame()
                    # The writer flushes every frame: so does the copy, which
                    # lays out the index as the writer did.
                    new.flush()
            fsync_path(temporary)
            os.replace(temporary, path)
        except BaseException:
            try:
                os.unlink(temporary)
            except OSError:
                pass
            raise
    fsync_folder(os.path.dirname(path))


# GSD 2 file layer: a 256-byte header (magic, index location and entries,
# name list location and entries, versions, ...), index entries of 32 bytes
# (frame, N, location, M, name id, type, flags), the name list as
# NUL-terminated names in id order in entries of 64 bytes.
GSD_MAGIC = 0x65DF65DF65DF65DF
_HEADER = struct.Struct("<QQQQQII")
_ENTRY = struct.Struct("<QQqIHBB")
_NAME_BYTES = 64
# Bytes per value of the file layer's types 1 to 11 (uint8 ... double, char).
_TYPE_BYTES = {1: 1, 2: 2, 3: 4, 4: 8, 5: 1, 6: 2, 7: 4, 8: 8, 9: 4, 10: 8, 11: 1}


def _read_exactly(file, at, size):
    file.seek(at)
    data = file.read(size)
    if len(data) != size:
        raise ValueError("the file ends inside its index or name list")
    return data


def gsd_layout(path):
    """(entries, names, end) of a GSD 2 file: its index entries as (frame,
    location, name) in the order of the index, the chunk names, and the end
    of what the header and the index account for; bytes beyond it are left
    by a writer killed while it flushed.  ValueError for a file that is not
    a GSD 2 file or whose index does not hold together."""
    with open(path, "rb") as file:
        try:
            magic, index, count, names_at, names_count, _, version = _HEADER.unpack(
                _read_exactly(file, 0, _HEADER.size))
        except (struct.error, ValueError):
            raise ValueError("not a GSD file")
        if magic != GSD_MAGIC or version >> 16 != 2:
            raise ValueError("not a GSD 2 file")
        table = _read_exactly(file, index, count * _ENTRY.size)
        names = _read_exactly(file, names_at, names_count * _NAME_BYTES).split(b"\0")
    names = [name.decode("utf-8", "replace")
             for name in names[:names.index(b"") if b"" in names else len(names)]]
    end = max(index + count * _ENTRY.size, names_at + names_count * _NAME_BYTES)
    entries = []
    for frame, n, location, m, name, kind, _ in _ENTRY.iter_unpack(table):
        if location == 0:
            continue
        if name >= len(names) or kind not in _TYPE_BYTES:
            raise ValueError("an index entry names chunk %d of type %d" % (name, kind))
        entries.append((frame, location, names[name]))
        end = max(end, location + n * m * _TYPE_BYTES[kind])
    return entries, names, end


def chunk_order(path, frames):
    """Names of the chunks of each of the first `frames` frames of a GSD 2
    file, in the order their data lie in the file (the order they were
    written; the index itself is sorted by name)."""
    order = {frame: [] for frame in range(frames)}
    for frame, location, name in gsd_layout(path)[0]:
        if frame in order:
            order[frame].append((location, name))
    return [[name for _, name in sorted(order[frame])] for frame in range(frames)]


def needs_cut(path, last_step):
    """Whether the GSD file at path holds more than its frames up to
    last_step: later frames, or bytes a killed writer left after them."""
    import gsd.fl

    with gsd.fl.open(name=os.fspath(path), mode="r") as file:
        steps = [frame_step(file, i) for i in range(file.nframes)]
    if any(step > last_step for step in steps):
        return True
    try:
        return os.path.getsize(path) > gsd_layout(path)[2]
    except ValueError:      # a layout this code does not know: nothing to cut
        return False


class ThermoLog(TextLog):
    """Plain-text table, one row per report: step, time, energies per atom,
    temperature, pressure, with box the box edge (box_edge, at constant
    pressure), and with stress_dim the pressure tensor's components (pxx
    pyy pzz pxy pxz pyz; 2D pxx pyy pxy).  Columns are
    separated by blanks, comments start with #; the last comment line
    names the columns."""

    COLUMNS = ("step", "time", "potential_per_atom", "kinetic_per_atom",
               "total_per_atom", "temperature", "pressure")

    def __init__(self, path, natom, dt, *, keep_through_step=None, comment=None,
                 stress_dim=None, box=False):
        from .pressure import COMPONENTS
        self.natom = natom
        self.dt = dt
        self.columns = (self.COLUMNS + (("box_edge",) if box else ())
                        + (tuple("p" + name for name in COMPONENTS[stress_dim])
                           if stress_dim is not None else ()))
        header = (["# %s" % comment] if comment else []) + ["# " + " ".join(self.columns)]
        self._open(path, header, keep_through_step)

    def _continued_header(self, comments):
        # A log continued keeps its columns (one from before the pressure
        # column goes on without it).
        for line in comments:
            words = line[1:].split()
            if words[:2] == ["step", "time"]:
                self.columns = tuple(words)

    def append(self, step, penergy, kenergy, temperature, pressure=float("nan"),
               tensor=(), box_edge=None):
        per_atom = 1.0 / self.natom
        values = ["%d" % step, "%.10g" % (step * self.dt), "%.12g" % (penergy * per_atom),
                  "%.12g" % (kenergy * per_atom), "%.12g" % ((penergy + kenergy) * per_atom),
                  "%.10g" % temperature, "%.12g" % pressure]
        if box_edge is not None:
            values.append(repr(float(box_edge)))
        values += ["%.12g" % value for value in tensor]
        self.file.write(" ".join(values[:len(self.columns)]) + "\n")
        self.file.flush()
        self.last_step = step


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


# Axis labels in Lennard-Jones units.
TEMPERATURE_UNIT = "%s (ε/$k_\\mathrm{B}$)"


def plot_energies(path, thermo, heating_time=0.0, title=None, ensemble=None,
                  target_temperature=None, natom=None, dim=3):
    """Energies per atom and the kinetic temperature (against its target,
    when given) over time as a PNG; the heating stage is shaded.  At constant energy (ensemble "nve") the total energy's
    change since the end of heating gets an axis of its own: on the scale
    of the potential and kinetic energies its conservation cannot be
    seen."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    time = thermo["time"]
    total = thermo["total_per_atom"]
    conserved = ensemble == "nve" and time.size > 0
    # At constant pressure, the density (natom / box edge^dim) under the energies.
    density = "box_edge" in thermo and natom is not None
    panels = 2 + conserved + density
    figure = Figure(figsize=(6.4, 5.6 + 1.8 * (panels - 2)), dpi=100)
    FigureCanvasAgg(figure)
    axes = figure.subplots(panels, 1, sharex=True,
                           gridspec_kw={"height_ratios": [2] + [1] * (panels - 1)})
    energy, temperature = axes[0], axes[-1]
    energy.plot(time, total, label="total", color="black")
    energy.plot(time, thermo["potential_per_atom"], label="potential", color="tab:blue")
    energy.plot(time, thermo["kinetic_per_atom"], label="kinetic", color="tab:red")
    if conserved:
        after = np.nonzero(time >= heating_time)[0]
        start = after[0] if after.size else 0
        change = axes[1]
        change.plot(time[start:], total[start:] - total[start], color="black")
        change.axhline(0.0, color="0.6", linewidth=0.8)
        change.set_ylabel("change of the total\nenergy per atom (ε)")
        change.set_title("constant energy: the total's change since t = %.4g τ, the end "
                         "of heating" % time[start], fontsize="small", loc="right")
        change.ticklabel_format(axis="y", style="sci", scilimits=(-3, 3))
    if density:
        box = axes[1 + conserved]
        box.plot(time, natom / thermo["box_edge"] ** dim, color="tab:green")
        box.set_ylabel("density (σ⁻³)" if dim == 3 else "density (σ⁻²)")
    temperature.plot(time, thermo["temperature"], color="tab:red", label="measured")
    if target_temperature is not None:
        temperature.axhline(target_temperature, color="black", linestyle="--",
                            linewidth=1, label="target")
        temperature.legend(loc="best", fontsize="small")
    for panel in axes:
        if heating_time > 0:
            panel.axvspan(0.0, heating_time, color="0.9",
                          label="heating (velocity rescaling)")
    energy.set_ylabel("energy per atom (ε)")
    temperature.set_ylabel(TEMPERATURE_UNIT % "kinetic temperature")
    temperature.set_xlabel("time (τ)")
    if title:
        energy.set_title(title)
    energy.legend(loc="best", fontsize="small")
    figure.tight_layout()
    figure.savefig(os.fspath(path))


def plot_r2n(path, curves, reference=None, title=None, reference_stderr=None):
    """<R^2(n)>/n against n for each curve in curves, with the reference
    curve; a PNG.  A curve is (label, r2n) or (label, r2n, stderr); with its
    standard errors it gets error bars and the band its verdict uses (5% or
    three standard errors, per n; see analysis.r2n_band), without them the
    5% band is drawn.  Returns the bands drawn: label -> (lower, upper)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    from .analysis import BAND_FRACTION, r2n_band

    figure = Figure(figsize=(6.4, 4.4), dpi=100)
    FigureCanvasAgg(figure)
    axes = figure.add_subplot(1, 1, 1)
    if reference is not None:
        reference = np.asarray(reference, dtype=float)
        n = np.arange(1, reference.size + 1)
        if reference_stderr is None:
            reference_stderr = np.zeros(reference.size)
        axes.plot(n, reference, color="black", linestyle="--", label="equilibrium")
    plain_band = False
    bands = {}
    for index, curve in enumerate(curves):
        label, r2n = curve[0], np.asarray(curve[1], dtype=float)
        stderr = np.asarray(curve[2], dtype=float) if len(curve) > 2 else None
        colour = "C%d" % index
        k = np.arange(1, r2n.size + 1)
        if stderr is None:
            axes.plot(k, r2n, color=colour, label=label)
            plain_band = True
            continue
        axes.errorbar(k, r2n, yerr=stderr, color=colour, marker="o", markersize=2.5,
                      linewidth=1, capsize=2, label="%s (± standard error)" % label)
        if reference is not None:
            allowed = r2n_band(reference, stderr, reference_stderr)
            bands[label] = (reference - allowed, reference + allowed)
            axes.fill_between(n, reference - allowed, reference + allowed, color=colour,
                              alpha=0.12, linewidth=0,
                              label="band of %s (5%% or 3 standard errors)" % label)
            axes.plot(n, reference + allowed, color=colour, linewidth=0.6, alpha=0.6)
            axes.plot(n, reference - allowed, color=colour, linewidth=0.6, alpha=0.6)
    if reference is not None and plain_band:
        bands["±5%"] = ((1 - BAND_FRACTION) * reference, (1 + BAND_FRACTION) * reference)
        axes.fill_between(n, *bands["±5%"], color="0.85", label="±5%")
    axes.set_xlabel("n (bonds apart along the chain)")
    axes.set_ylabel("⟨R²(n)⟩ / n (σ²)")
    if title:
        axes.set_title(title, fontsize="medium")
    axes.legend(loc="upper center", bbox_to_anchor=(0.5, -0.17), fontsize="small")
    figure.tight_layout()
    figure.savefig(os.fspath(path), bbox_inches="tight")    # the legend below the axes
    return bands
