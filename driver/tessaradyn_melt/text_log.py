"""Plain-text logs of one row per step (thermo.log, stress.log).

A log is started under a temporary name and moved into place, so a folder
never shows half a header; a continued run cuts its log back to the
checkpoint's step first (a row cut short by a kill has no line end and
goes too) and appends from there, so its file is that of a straight run.
"""

import os

from .durable import create_temporary, write_atomically


def row_step(line):
    """The step a row starts with (infinity for a line that is not a row)."""
    try:
        return int(line.split(None, 1)[0])
    except (ValueError, IndexError):
        return float("inf")


class TextLog:
    """The file of a log: opened anew with its header lines, or continued
    after the rows through keep_through_step."""

    def _open(self, path, header, keep_through_step=None):
        self.path = os.fspath(path)
        self.last_step = None
        if keep_through_step is not None and os.path.exists(self.path):
            self._cut(keep_through_step)
            self.file = open(self.path, "a")
            return
        fd, temporary = create_temporary(self.path)
        self.file = os.fdopen(fd, "w")
        os.replace(temporary, self.path)
        for line in header:
            self.file.write(line + "\n")
        self.file.flush()

    def _cut(self, last_step):
        with open(self.path) as file:
            lines = file.readlines()
        kept = [line for line in lines if line.startswith("#") or (
            line.endswith("\n") and row_step(line) <= last_step)]
        self._continued_header([line for line in kept if line.startswith("#")])
        rows = [line for line in kept if not line.startswith("#")]
        if rows:
            self.last_step = row_step(rows[-1])
        if kept != lines:
            text = "".join(kept).encode()
            write_atomically(self.path, lambda file: file.write(text))

    def _continued_header(self, comments):
        """What a log continued takes from its own header lines."""

    def sync(self):
        self.file.flush()
        os.fsync(self.file.fileno())

    def close(self):
        if self.file is not None:
            self.file.close()
            self.file = None
