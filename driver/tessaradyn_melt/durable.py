"""Files that survive the process: atomic replacement and forced writes.

New files are made with O_CREAT | O_EXCL | O_NOFOLLOW: a name that is
taken, a symbolic link planted there included, is never written through.
"""

import os
import stat

from .params import ParameterError

NEW_FILE_FLAGS = (os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_WRONLY
                  | getattr(os, "O_CLOEXEC", 0))


def fsync_path(path):
    """Force the data of the file at path onto the disk."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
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


def create_new(path):
    """A new, empty file at path, opened for writing (a descriptor)."""
    return os.open(os.fspath(path), NEW_FILE_FLAGS, 0o644)


def create_temporary(path):
    """A new temporary file beside path: (descriptor, its path).  What holds
    the temporary's name already is left over from a process that was
    killed (or planted there): the name is removed, never followed."""
    temporary = temporary_beside(path)
    try:
        return create_new(temporary), temporary
    except FileExistsError:
        if stat.S_ISDIR(os.lstat(temporary).st_mode):
            raise
        os.unlink(temporary)
    return create_new(temporary), temporary


def write_atomically(path, write):
    """Call write(file) on a temporary file beside path, force it to disk
    and rename it over path: a reader sees the old file or the new one,
    never a part of either."""
    path = os.fspath(path)
    fd, temporary = create_temporary(path)
    try:
        with os.fdopen(fd, "wb") as file:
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


def require_regular(path):
    """Whether a file is at path; SpecialFile when what is there is not a
    regular file (a FIFO, a device, a folder), so that nothing opens it and
    hangs or writes into a device.  A link to a regular file is one."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return False
    if not stat.S_ISREG(mode):
        raise SpecialFile("%s: it is %s, not a regular file" % (path, _kind(mode)))
    return True


class SpecialFile(ParameterError):
    """A FIFO, device, socket or folder where a file belongs."""


def _kind(mode):
    for test, name in ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"),
                       (stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return name
    return "a special file"
