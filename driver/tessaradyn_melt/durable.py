"""Files that survive the process: atomic replacement and forced writes."""

import os


def fsync_path(path):
    """Force the data of the file at path onto the disk."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def fsync_folder(folder):
    """Make a rename inside folder durable."""
    try:
        fd = os.open(folder or ".", os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def temporary_beside(path):
    folder, name = os.path.split(os.fspath(path))
    return os.path.join(folder, "." + name + ".tmp")


def write_atomically(path, write):
    """Call write(file) on a temporary file beside path, force it to disk
    and rename it over path: a reader sees the old file or the new one,
    never a part of either."""
    path = os.fspath(path)
    temporary = temporary_beside(path)
    try:
        with open(temporary, "wb") as file:
            write(file)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    fsync_folder(os.path.dirname(path))
