"""`analyse --viscosity`: the Green-Kubo viscosity of a run (viscosity.py)
from the stress log beside its trajectory, as viscosity.csv and
viscosity.png, with the Rouse model's estimate where the melt is of equal
chains and its frames give their centres' diffusion."""

import os
from dataclasses import dataclass
from typing import Optional

import numpy as np

from . import viscosity as gk
from .analysis import TrajectoryError, write_csv

STRESS_LOG = "stress.log"


@dataclass(frozen=True)
class ViscosityOptions:
    blocks: int = gk.DEFAULT_BLOCKS
    max_lag_time: Optional[float] = None     # τ; default a tenth of a block
    normal: bool = False                     # also the normal-stress differences
    stress_log: Optional[str] = None         # default: stress.log beside the trajectory


@dataclass
class StressSamples:
    path: str
    facts: dict
    samples: dict
    max_lag: int
    options: ViscosityOptions


def read_stress_samples(trajectory, options):
    """The run's production stress samples, checked for the analysis
    asked (TrajectoryError, one line, otherwise).  Reads only."""
    from .stress_log import StressLogError, read_stress_log

    path = options.stress_log or os.path.join(
        os.path.dirname(os.path.abspath(os.fspath(trajectory))), STRESS_LOG)
    if not os.path.isfile(path):
        raise TrajectoryError(
            "no stress samples for the viscosity: %s is missing (run with "
            "--stress-every N to write them)" % path)
    try:
        facts, table = read_stress_log(path)
    except StressLogError as error:
        raise TrajectoryError(str(error))
    identity = _trajectory_identity(trajectory)
    if identity is not None and identity != facts["identity"]:
        raise TrajectoryError("the stress log %s is of another run (%s) than %s (%s)"
                              % (path, facts["identity"], trajectory, identity))
    try:
        samples, max_lag = gk.prepare(facts, table, path, options.blocks,
                                      options.max_lag_time)
    except gk.ViscosityError as error:
        raise TrajectoryError(str(error))
    return StressSamples(path, facts, samples, max_lag, options)


def _trajectory_identity(path):
    from .output import trajectory_facts
    try:
        return trajectory_facts(path)[2]
    except ValueError:
        return None      # the trajectory's own reader names what is wrong


def write_viscosity(output_dir, stress, results, plots=True):
    """viscosity.csv (and viscosity.png); returns the entries of the results."""
    o = stress.options
    result = gk.viscosity(stress.facts, stress.samples, stress.max_lag, o.blocks, o.normal)
    result["dim"] = stress.facts["dim"]
    rouse = results.get("rouse")
    csv_path = os.path.join(output_dir, "viscosity.csv")
    lag_steps = np.arange(result["lag_time"].size) * stress.facts["every"]
    write_csv(csv_path, ["lag_steps", "lag_time", "acf", "acf_stderr", "eta",
                         "eta_stderr"],
              [lag_steps, result["lag_time"], result["acf"], result["acf_stderr"],
               result["eta"], result["eta_stderr"]])
    files = dict(results.get("files", {}), viscosity=csv_path)
    if plots:
        png = os.path.join(output_dir, "viscosity.png")
        gk.plot(png, result, rouse, title="Green-Kubo viscosity, %s components, "
                "%d blocks of %.4g τ" % ("5 traceless" if o.normal and result["dim"] == 3
                                        else "2 traceless" if o.normal
                                        else "%d off-diagonal" % result["components"],
                                        o.blocks, result["block_samples"]
                                        * result["interval"]),
                length=results.get("length"))
        files["viscosity_plot"] = png
    scalars = {key: value for key, value in result.items()
               if not isinstance(value, np.ndarray)}
    return {"viscosity": scalars["viscosity"], "viscosity_stderr": scalars["viscosity_stderr"],
            "viscosity_details": scalars, "files": files}


def summary_rows(results):
    v = results["viscosity_details"]
    unit = "epsilon tau/sigma^%d" % v["dim"]
    rows = [("viscosity (Green-Kubo)", "%.4g +- %.2g %s: the running integral at t = %g "
             "tau, %d blocks of %g tau, %d stress samples every %g tau, %s" % (
                 v["viscosity"], v["viscosity_stderr"], unit, v["max_lag_time"],
                 v["blocks"], v["block_samples"] * v["interval"], v["samples"],
                 v["interval"], "all traceless components" if v["normal"]
                 else "off-diagonal components")),
            ("mean shear stress", "%.3g (zero in a melt at rest)" % v["mean_shear_stress"])]
    if v["aliasing_risk"]:
        rows.append(("WARNING", "samples every %g tau are further apart than half the "
                     "bonds' shortest period (%.3g tau): the bond vibration may alias into "
                     "the integral; sample more often" % (v["interval"], gk.BOND_PERIOD)))
    rouse = results.get("rouse")
    if rouse:
        rows.append(("Rouse estimate", "%.3g %s (rho zeta N b^2/(12 d); zeta %.3g from "
                     "D_cm %.3g, b^2 %.3g, tau_R %.4g tau)" % (
                         rouse["viscosity"], unit, rouse["monomer_friction"],
                         rouse["centre_diffusion"], rouse["bond_b2"], rouse["rouse_time"])))
    return rows


# ----------------------------------------------------------- the command line

def add_arguments(parser):
    group = parser.add_argument_group("viscosity")
    group.add_argument("--viscosity", action="store_true",
                       help="also the Green-Kubo shear viscosity from the run's stress "
                            "log (a run made with --stress-every N)")
    group.add_argument("--viscosity-blocks", type=_blocks, default=gk.DEFAULT_BLOCKS,
                       metavar="B", help="blocks of the production for the error "
                                         "(default: %d)" % gk.DEFAULT_BLOCKS)
    group.add_argument("--viscosity-max-lag", type=_time, default=None, metavar="T",
                       help="the largest lag of the integral, in tau (default: a tenth "
                            "of a block; at most half a block)")
    group.add_argument("--normal-stress", action="store_true",
                       help="average over all five (2D: two) components of the traceless "
                            "stress, the normal-stress differences with the off-diagonal")
    group.add_argument("--stress-log", default=None, metavar="FILE",
                       help="the stress log (default: stress.log beside the trajectory)")


def options_of(args):
    """ViscosityOptions of the parsed options; None without --viscosity
    (the other viscosity options are refused without it)."""
    if not args.viscosity:
        given = [flag for flag, value in (
            ("--viscosity-blocks", args.viscosity_blocks != gk.DEFAULT_BLOCKS),
            ("--viscosity-max-lag", args.viscosity_max_lag is not None),
            ("--normal-stress", args.normal_stress),
            ("--stress-log", args.stress_log is not None)) if value]
        if given:
            raise TrajectoryError("%s applies only with --viscosity" % given[0])
        return None
    return ViscosityOptions(blocks=args.viscosity_blocks,
                            max_lag_time=args.viscosity_max_lag,
                            normal=args.normal_stress, stress_log=args.stress_log)


def _blocks(text):
    import argparse
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("invalid integer: %r" % text)
    if value < 2:
        raise argparse.ArgumentTypeError("must be 2 or more, got %s" % text)
    return value


def _time(text):
    import argparse
    import math
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("invalid number: %r" % text)
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError("must be positive and finite, got %s" % text)
    return value
