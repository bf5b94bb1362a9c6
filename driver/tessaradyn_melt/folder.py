"""A run's folder is its own: one writer at a time, and names that the
file system can hold.

Every writer of a run folder (a run, a restart, a member of a study) holds
an exclusive flock on the folder's lock file while it works; a second
writer is refused, naming the holder's pid, or waits for it when asked
to.  The lock file is removed when the lock is released; whoever took the
lock on a file that has meanwhile been removed takes it again on the new
one, so two writers never hold locks on two different files.
"""

import contextlib
import errno
import fcntl
import os
import sys
import threading
import time

from .params import ParameterError

LOCK_FILE = ".lock"


class FolderLocked(ParameterError):
    """Another process (or thread) is writing into the folder."""


class _Unlockable(ParameterError):
    """No lock file can be made in the folder."""


# The folders this thread holds, so that a writer that took the lock may
# call another that takes it again (a study's member calls run_to_folder).
_held = threading.local()


def _held_folders():
    if not hasattr(_held, "folders"):
        _held.folders = {}
    return _held.folders


@contextlib.contextmanager
def folder_lock(folder, wait=False, required=True):
    """Hold the exclusive lock of folder (which must exist) while the block
    runs.  wait=False refuses a folder locked by someone else with
    FolderLocked; wait=True waits for the lock.  required=False is for
    readers: a folder where no lock file can be made (read-only) is read
    without one."""
    folder = os.fspath(folder)
    key = _folder_key(folder)
    held = _held_folders()
    if key in held:
        held[key] += 1
        try:
            yield
        finally:
            held[key] -= 1
        return
    path = os.path.join(folder, LOCK_FILE)
    try:
        fd = _acquire(path, folder, wait)
    except _Unlockable:
        if required:
            raise
        yield
        return
    held[key] = 1
    try:
        yield
    finally:
        del held[key]
        try:
            os.unlink(path)
        except OSError:
            pass
        os.close(fd)     # releases the lock


def _folder_key(folder):
    status = os.stat(folder)
    return status.st_dev, status.st_ino


def _acquire(path, folder, wait):
    flags = os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0)
    while True:
        try:
            fd = os.open(path, flags, 0o644)
        except OSError as error:
            raise _Unlockable("cannot lock the folder %s: %s"
                                 % (folder, error.strerror or error))
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
        except OSError as error:
            holder = _holder(fd)
            os.close(fd)
            if error.errno in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES):
                raise FolderLocked(
                    "%s is in use by another run (pid %s): wait for it to end, "
                    "or stop it" % (folder, holder))
            raise ParameterError("cannot lock the folder %s: %s"
                                 % (folder, error.strerror or error))
        # The holder before us may have removed the file as it let go:
        # then this lock is on a file nobody else will find.
        try:
            same = os.path.samestat(os.fstat(fd), os.lstat(path))
        except FileNotFoundError:
            same = False
        if same:
            break
        os.close(fd)
    os.ftruncate(fd, 0)
    os.write(fd, b"%d\n" % os.getpid())
    return fd


# A writer writes its pid just after it takes the lock: a writer refused in
# that moment waits this long for the pid to name.
HOLDER_WAIT = 2.0


def _holder(fd):
    deadline = time.monotonic() + HOLDER_WAIT
    while True:
        try:
            text = os.pread(fd, 32, 0).decode("ascii", "replace").strip()
        except OSError:
            return "unknown"
        if text.isdigit():
            return text
        if time.monotonic() >= deadline:
            return "unknown"
        time.sleep(0.005)


def check_path_name(path, what):
    """path as a str whose name the file system's encoding can hold;
    ParameterError before anything is written otherwise (a name with
    bytes that are not UTF-8 reaches Python as lone surrogates, which
    libraries such as gsd cannot encode)."""
    path = os.fsdecode(os.fspath(path))
    encoding = sys.getfilesystemencoding()
    try:
        path.encode(encoding)
    except UnicodeEncodeError:
        raise ParameterError("cannot use %s %s: the name is not valid %s"
                             % (what, ascii(path), encoding))
    return path
