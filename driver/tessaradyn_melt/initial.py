"""A run started from a configuration of one's own (--init FILE).

The file's configuration becomes the melt the run starts from:

1. read (a GSD frame or a LAMMPS data file) and checked (configuration.py);
2. the molecules found from the bonds and the kernel's bond table built
   (topology.py);
3. the molecules made whole: unwrapped = position + image * l, or, in a
   file without image flags (all zero) whose bonds cross the box, made
   whole along the bonds; a bond still longer than half the box edge is
   refused, since the minimum image would take another image of it;
4. the forces of the start checked: a bead that the first step would move
   by more than MAX_START_DRIFT (overlapping beads, a bond stretched far)
   is refused, or with push_off the beads are pushed apart as the
   preparation does it, on this topology (prepare.push_off, then the
   hand-over to the full potential) and checked again;
5. the velocities: the file's, unless the push-off moved the beads or the
   file has none; then Maxwell-Boltzmann velocities at the run's
   temperature from its seed.

The kernel's coordinates are the unwrapped positions as float64.  A GSD
frame's float32 position p with image n becomes ((p + l/2) + n*l): the
same expression a script writes to start a Simulation from that frame.
"""

import hashlib
import math
import os

import numpy as np

from .configuration import ConfigurationError, read_configuration
from .melt import Melt, thermal_velocities
from .params import ParameterError
from .topology import Topology, TopologyError, bond_table, make_whole

# The largest distance the forces of the start may move a bead in the first
# step (0.5 * |F| * dt^2, unit masses), in sigma: two beads closer than
# about 0.63 sigma exceed it at dt = 0.003.
MAX_START_DRIFT = 0.1


class StartError(ParameterError):
    """A configuration the force field cannot start from (exit status 2)."""


def starting_melt(params, kernel=None):
    """The melt of params.init (frame params.frame) made ready to run, and
    params with the configuration's dim and the frame read filled in."""
    path = params.init
    try:
        config = read_configuration(path, params.frame)
    except ConfigurationError as error:
        raise StartError(str(error))
    where = config.source
    l, dim, natom = config.l, config.dim, config.natom
    reach = params.rc + params.skin
    if l < 2.0 * reach:
        raise StartError("%s: the box edge %.4g is smaller than twice rc + skin (%.4g): "
                         "use a shorter cutoff or skin" % (where, l, 2.0 * reach))
    try:
        bondpairs = bond_table(natom, config.bonds)
    except TopologyError as error:
        raise StartError("%s: %s" % (where, error))
    topology = Topology(natom, config.bonds)
    pos = _whole(config, topology, where)

    if kernel is None:
        from .simulation import load_kernel
        kernel = load_kernel(params.threads, natom)
    drift, worst = start_drift(pos, l, params.rc, bondpairs, params.dt, kernel,
                               params.exclude_bonded)
    vel = config.vel
    pushed = False
    if not drift <= MAX_START_DRIFT:
        if not params.push_off:
            raise StartError(
                "%s: the force field cannot start from this configuration: the forces "
                "on atom %d would move it %s sigma in the first step (beads overlap or "
                "a bond is stretched far); push them apart with --push-off"
                % (where, worst + 1, "%.3g" % drift if math.isfinite(drift) else "an "
                   "infinite distance"))
        pos = push_apart(pos, l, config.bonds, bondpairs, params, kernel)
        pushed = True
        drift, worst = start_drift(pos, l, params.rc, bondpairs, params.dt, kernel,
                                   params.exclude_bonded)
        if not drift <= MAX_START_DRIFT:
            raise StartError("%s: the push-off did not part the beads (atom %d would "
                             "still move %.3g sigma)" % (where, worst + 1, drift))
    if vel is None or pushed:
        rng = np.random.default_rng(params.seed)
        vel = thermal_velocities(natom, dim, params.temperature, rng)
    melt = Melt(pos=np.asfortranarray(pos), vel=np.asfortranarray(vel, dtype=np.float64),
                bondpairs=bondpairs, l=l, spacing=_mean_bond(pos, config.bonds),
                nchains=None, length=None)
    melt.report = {"source": where, "step": config.step, "types": config.describe_types(),
                   "topology": topology.summary(), "molecules": topology.describe(),
                   "velocities": "the file's" if config.vel is not None and not pushed
                   else "Maxwell-Boltzmann at the run's temperature",
                   "pushed_off": pushed, "sha256": file_sha256(path)}
    resolved = params.replace(init=os.path.abspath(path), frame=config.frame, dim=dim,
                              nchains=None, length=None, density=None)
    return melt, resolved


def file_sha256(path):
    """The SHA-256 of the file: which configuration the run started from."""
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _whole(config, topology, where):
    l = config.l
    pos = config.unwrapped()
    if not len(config.bonds):
        return pos
    a, b = config.bonds[:, 0], config.bonds[:, 1]
    spans = np.abs(pos[b] - pos[a]) >= 0.5 * l
    if np.any(spans) and not np.any(config.image):
        # No image flags: the molecules are whole along their bonds.
        pos = make_whole(pos, l, topology)
        spans = np.abs(pos[b] - pos[a]) >= 0.5 * l
    lengths = np.sqrt(np.sum((pos[b] - pos[a]) ** 2, axis=1))
    long = np.nonzero(np.any(spans, axis=1) | (lengths > 0.5 * l))[0]
    if long.size:
        k = int(long[0])
        raise StartError("%s: the bond of atoms %d and %d is %.4g long, more than half "
                         "the box edge %.4g (or its image flags disagree with it)"
                         % (where, a[k] + 1, b[k] + 1, lengths[k], l))
    return pos


def start_drift(pos, l, rc, bondpairs, dt, kernel, exclude_bonded=False):
    """How far the forces at pos move a bead in one step: 0.5*|F|*dt^2 at
    its largest, and the bead."""
    from .tables import VerletList

    pos = np.asfortranarray(pos, dtype=np.float64)
    verlet = VerletList(l, rc, 0.0, bondpairs, exclude_bonded)
    verlet.build(pos)
    with np.errstate(all="ignore"):
        penergy, forces = kernel.calcenergyforces(
            pos, l, rc, np.zeros_like(pos, order="F"), bondpairs, verlet.ljpairs)
        size = np.sqrt(np.sum(forces * forces, axis=1))
    size = np.where(np.isfinite(size), size, np.inf)
    worst = int(np.argmax(size))
    return 0.5 * float(size[worst]) * dt * dt, worst


def push_apart(pos, l, bonds, bondpairs, params, kernel):
    """The preparation's push-off and hand-over on this topology."""
    from .prepare import PreparationError, push_off, settle

    rng = np.random.default_rng(params.seed)
    temperature = params.temperature if params.temperature > 0.0 else 1.0
    pos = push_off(pos, l, None, None, temperature, rng, bonds=bonds,
                   steps=PUSH_OFF_STEPS, dt=PUSH_OFF_DT.get(pos.shape[1], 0.004), skin=0.4,
                   ramp_share=0.75)
    try:
        return settle(pos, l, params.rc, temperature, rng, bondpairs, kernel=kernel)
    except PreparationError as error:
        raise StartError("the push-off did not give a configuration the force field "
                         "can run: %s" % error)


# Fewer steps than a prepared melt's push-off: the chains of a given
# configuration keep their shapes, only the overlaps must go.  Its own time
# step (the prepared melts' earlier one) and its ramp over three quarters
# of the steps.
PUSH_OFF_STEPS = 4000
PUSH_OFF_DT = {3: 0.008, 2: 0.004}


def _mean_bond(pos, bonds):
    if not len(bonds):
        return 0.0
    d = pos[bonds[:, 1]] - pos[bonds[:, 0]]
    return float(np.mean(np.sqrt(np.sum(d * d, axis=1))))


def describe(melt):
    """One line on what the run starts from."""
    report = getattr(melt, "report", None)
    if not report:
        return None
    return "%s (step %d): %s; %s; velocities: %s%s" % (
        report["source"], report["step"], report["molecules"] or "no bonds",
        report["types"], report["velocities"],
        "; pushed apart first" if report["pushed_off"] else "")


def run_report(simulation):
    """What the summary of a run from a configuration file adds: the start,
    the molecules, and the R^2(n)/n criteria per length of linear chain."""
    from .topology import Topology

    topology = Topology.from_table(simulation.bondpairs)
    start = simulation.records.start or {}
    end = simulation.chain_observables()
    return {
        "melt": topology.describe() or "%d unbonded beads" % simulation.natom,
        "topology": topology.summary(),
        "density": simulation.natom / simulation.l ** simulation.dim,
        "start": start.get("started_from"),
        "init_sha256": start.get("init_sha256"),
        "r2n_by_length_start": start.get("r2n_by_length"),
        "r2n_by_length_end": end.get("r2n_by_length"),
        "criterion_note": end.get("criterion_note"),
    }


def summary_rows(summary):
    """Rows of the printed summary for a run from a configuration file."""
    rows = []
    if summary.get("start"):
        rows.append(("started from", summary["start"]))
    groups = summary.get("r2n_by_length_end") or []
    if len(groups) > 1:
        for group in groups:
            r2n = group["r2n"]
            rows.append(("R²(n)/n, %d chain%s of %d" % (
                group["chains"], "s" if group["chains"] != 1 else "", group["length"]),
                         "largest deviation %.1f%% at n = %s; within the band: %s"
                         % (100 * r2n["max_relative_deviation"], r2n["worst_n"],
                            "yes" if r2n["within_band"] else "NO")))
    if summary.get("criterion_note"):
        rows.append(("R²(n)/n criterion", summary["criterion_note"]))
    return rows


# Options that describe a prepared melt, which a configuration file replaces.
PREPARED_MELT = ("nchains", "length", "density", "dim", "lengths", "dispersity")


def check_init_options(given):
    """Refuse options that a start from a file cannot take."""
    clash = [name for name in PREPARED_MELT if name in given]
    if clash:
        raise ParameterError("--init takes the melt from its file: --%s cannot be "
                             "given with it" % clash[0])


def console_melt(simulation):
    from .topology import Topology
    topology = Topology.from_table(simulation.bondpairs)
    return "%s, %dD, density %.4g" % (topology.describe() or "unbonded beads",
                                      simulation.dim,
                                      simulation.natom / simulation.l ** simulation.dim)
