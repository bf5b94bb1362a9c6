"""A run described in a file: run.toml.

    tessaradyn-melt run.toml [options]

The file's keys are the run parameters (the options' names, `-` or `_`
alike: `steps = 50000`, `exclude_bonded = true`, `init = "start.gsd"`); an
option given on the command line overrides the file.  A relative `init`
path is taken from the file's folder.  Every run folder keeps the
run.toml of exactly what it ran (a start from a file with its absolute
path and the frame read), so `tessaradyn-melt melt-output/run.toml -o
again` runs it again, to the same bits.  Fields without a value (threads
left to the machine, the melt fields of a start from a file) are left out.
"""

import dataclasses
import json
import math
import os

from .durable import write_atomically
from .params import ParameterError, RunParameters

HEADER = ("# tessaradyn-melt run: the parameters of this run.  Run it again with\n"
          "#   tessaradyn-melt %s -o FOLDER\n")


def read_run_file(path):
    """The fields given in the run file at path, as a dict (keys checked,
    values as the file gives them; RunParameters validates them)."""
    import tomllib

    path = os.fspath(path)
    try:
        with open(path, "rb") as file:
            values = tomllib.load(file)
    except FileNotFoundError:
        raise ParameterError("no run file %s" % path)
    except IsADirectoryError:
        raise ParameterError("%s is a folder, not a run file" % path)
    except OSError as error:
        raise ParameterError("cannot read the run file %s: %s" % (path, error.strerror or error))
    except (tomllib.TOMLDecodeError, UnicodeDecodeError) as error:
        raise ParameterError("%s is not a TOML run file: %s" % (path, error))
    known = {field.name for field in dataclasses.fields(RunParameters)}
    fields = {}
    for key, value in values.items():
        name = key.replace("-", "_")
        if name not in known:
            raise ParameterError("%s: unknown run parameter %r" % (path, key))
        if isinstance(value, dict) or (isinstance(value, list) and name != "lengths"):
            raise ParameterError("%s: %s must be a single value" % (path, key))
        fields[name] = value
    if isinstance(fields.get("init"), str):
        folder = os.path.dirname(os.path.abspath(path))
        fields["init"] = os.path.join(folder, os.path.expanduser(fields["init"]))
    return fields


def toml_value(value):
    if isinstance(value, (list, tuple)):
        return "[%s]" % ", ".join(toml_value(item) for item in value)
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if not math.isfinite(value):
            return {math.inf: "inf", -math.inf: "-inf"}.get(value, "nan")
        text = repr(value)
        return text if any(c in text for c in ".en") else text + ".0"
    # JSON's escapes (\" \\ \n \uXXXX) are those of a TOML basic string.
    return json.dumps(str(value), ensure_ascii=False)


def run_file_text(params, name="run.toml"):
    from .initial import PREPARED_MELT
    from .params import BAROSTAT_FIELDS

    lines = [HEADER % name]
    for field in dataclasses.fields(params):
        value = getattr(params, field.name)
        if params.init is not None and field.name in PREPARED_MELT:
            continue        # the file's
        if params.ensemble != "npt" and field.name in BAROSTAT_FIELDS:
            continue        # the barostat's, of no other ensemble
        if value is not None:
            lines.append("%s = %s\n" % (field.name, toml_value(value)))
    return "".join(lines)


def write_run_file(path, params):
    text = run_file_text(params, os.path.join(os.path.basename(os.path.dirname(
        os.path.abspath(path))), os.path.basename(path))).encode()
    write_atomically(os.fspath(path), lambda file: file.write(text))


def merge(from_file, given):
    """The file's fields with the command line's over them.  A command line
    that names the melt's source (--init, or --nchains and the like) drops
    the file's other source."""
    from .initial import PREPARED_MELT

    merged = dict(from_file)
    if "init" in given:
        for name in PREPARED_MELT:
            merged.pop(name, None)
    if any(name in given for name in PREPARED_MELT):
        for name in ("init", "frame", "push_off"):
            merged.pop(name, None)
    if "lengths" in given:
        for name in ("nchains", "length", "dispersity"):
            merged.pop(name, None)
    if any(name in given for name in ("nchains", "length", "dispersity")):
        merged.pop("lengths", None)
    merged.update(given)
    return merged
