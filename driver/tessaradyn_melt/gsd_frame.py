"""One frame of a GSD file (HOOMD schema) in, unwrapped positions out.

A HOOMD box is centred on the origin: its lower corner is -l/2, so a
frame's position p with image n is the kernel's coordinate
(p + l/2) + n * l, taken over as configuration.py describes.  A value
missing from a frame is the one of frame 0 (HOOMD's rule); velocities are
taken when some frame stores them, else the configuration has none.
"""

import os

import numpy as np

from .configuration import (Configuration, ConfigurationError, check_configuration,
                            check_one_bead, wrap_positions)


def _chunk(file, index, name):
    for frame in (index, 0):
        if file.chunk_exists(frame=frame, name=name):
            return file.read_chunk(frame=frame, name=name)
    return None


def read_gsd_frame(path, frame=None):
    """Frame `frame` (the last when None, counted from the end when
    negative) of the GSD file at path, as a Configuration."""
    import gsd.fl
    import gsd.hoomd

    path = os.fspath(path)
    try:
        trajectory = gsd.hoomd.open(name=path, mode="r")
    except (OSError, RuntimeError, ValueError) as error:
        raise ConfigurationError("%s: cannot read as a GSD file (%s)" % (path, error))
    with trajectory:
        total = len(trajectory)
        if total == 0:
            raise ConfigurationError("%s: the GSD file has no frames" % path)
        index = total - 1 if frame is None else frame
        if index < 0:
            index += total
        if not 0 <= index < total:
            raise ConfigurationError("%s: no frame %d (the file has %d frames, 0 to %d)"
                                     % (path, frame, total, total - 1))
        where = "%s, frame %d" % (path, index)
        try:
            snapshot = trajectory[index]
            raw = trajectory.file
            velocity = _chunk(raw, index, "particles/velocity")
        except (OSError, RuntimeError, ValueError, KeyError) as error:
            raise ConfigurationError("%s: damaged frame (%s)" % (where, error))
    config = _configuration(snapshot, velocity, where)
    config.frame = index
    return config


def _configuration(snapshot, velocity, where):
    box = np.asarray(snapshot.configuration.box, dtype=np.float64)
    dim = int(snapshot.configuration.dimensions)
    l = float(box[0])
    if dim not in (2, 3):
        raise ConfigurationError("%s: %d dimensions: only 2 and 3 are supported"
                                 % (where, dim))
    tilts = box[3:4] if dim == 2 else box[3:]
    if not (l > 0) or np.any(box[1:dim] != l) or np.any(tilts != 0):
        raise ConfigurationError("%s: the box %s is not cubic%s: only one periodic box "
                                 "of equal edges and no tilt is supported"
                                 % (where, box.tolist(), "" if dim == 3 else " (square)"))
    particles = snapshot.particles
    natom = int(particles.N)
    position = np.asarray(particles.position, dtype=np.float64).reshape(natom, 3)
    image = particles.image
    image = np.zeros((natom, 3), dtype=np.int64) if image is None \
        else np.asarray(image, dtype=np.int64).reshape(natom, 3)
    if dim == 2 and (np.any(position[:, 2] != 0) or np.any(image[:, 2] != 0)):
        raise ConfigurationError("%s: a 2D frame with beads off the plane z = 0" % where)
    try:
        pos, image = wrap_positions(position[:, :dim], -0.5 * l, l, image[:, :dim])
    except ValueError as error:
        raise ConfigurationError("%s: %s" % (where, error))

    types = list(particles.types or ["A"])
    typeid = np.zeros(natom, dtype=np.int64) if particles.typeid is None \
        else np.asarray(particles.typeid, dtype=np.int64)
    if typeid.size and (typeid.min() < 0 or typeid.max() >= len(types)):
        raise ConfigurationError("%s: a bead's type id has no type name" % where)
    mass = np.ones(natom) if particles.mass is None else np.asarray(particles.mass, float)
    masses = {}
    for t, name in enumerate(types):
        of_type = mass[typeid == t]
        if of_type.size:
            masses[name] = float(of_type[np.argmax(of_type != 1.0)])
    charge = None if particles.charge is None else np.asarray(particles.charge, float)
    check_one_bead(masses, charge, types, where)

    for kind in ("angles", "dihedrals", "impropers"):
        group = getattr(snapshot, kind)
        if group is not None and int(group.N or 0) > 0:
            raise ConfigurationError("%s: the frame has %d %s: the force field has "
                                     "bonds only" % (where, group.N, kind))
    nbond = int(snapshot.bonds.N or 0)
    bonds = np.zeros((0, 2), dtype=np.int64)
    if nbond:
        bonds = np.asarray(snapshot.bonds.group, dtype=np.int64).reshape(nbond, 2)
    vel = None
    if velocity is not None:
        vel = np.asarray(velocity, dtype=np.float64).reshape(natom, 3)[:, :dim].copy()
    config = Configuration(pos=pos, image=image, bonds=bonds, l=l, vel=vel,
                           types=types, typeid=typeid,
                           step=int(snapshot.configuration.step or 0), source=where)
    return check_configuration(config, where)


def write_unwrapped_gsd(path, frames, l, dim, bonds):
    """A GSD file of unwrapped positions (image flags zero) for readers
    that ignore image flags: frames are (step, positions) pairs in the
    coordinates of the box centred on the origin (a GSD frame's position +
    image * l); positions outside the box are left where they are."""
    import gsd.hoomd

    bonds = np.asarray(bonds, dtype=np.uint32).reshape(-1, 2)
    with gsd.hoomd.open(name=os.fspath(path), mode="w") as file:
        for step, pos in frames:
            natom = pos.shape[0]
            frame = gsd.hoomd.Frame()
            frame.configuration.step = int(step)
            frame.configuration.dimensions = dim
            frame.configuration.box = [l, l, l if dim == 3 else 0.0, 0.0, 0.0, 0.0]
            position = np.zeros((natom, 3), dtype=np.float32)
            position[:, :dim] = pos
            frame.particles.N = natom
            frame.particles.types = ["A"]
            frame.particles.typeid = np.zeros(natom, dtype=np.uint32)
            frame.particles.position = position
            frame.bonds.N = len(bonds)
            frame.bonds.types = ["A-A"]
            frame.bonds.typeid = np.zeros(len(bonds), dtype=np.uint32)
            frame.bonds.group = bonds
            file.append(frame)
