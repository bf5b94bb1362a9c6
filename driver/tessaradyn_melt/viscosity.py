"""The shear viscosity of a run by Green-Kubo, from its stress log.

    eta = V / (k T) * integral_0^inf C(t) dt,     C(t) = <P_ab(0) P_ab(t)>

with V the mean volume and T the run's target temperature.  C is the
autocorrelation of the shear stress averaged over the off-diagonal
components: xy, xz, yz in 3D, xy in 2D.  With `normal`, over all
components of the traceless symmetric tensor P°_ab = P_ab - delta_ab tr P / d,

    C = (2 sum_{a<b} C_ab + sum_a C°_aa) / ((d + 2)(d - 1)),

which in an isotropic melt has the off-diagonal C in the mean (the
diagonal terms are the normal-stress differences, (P_xx - P_yy)/2 and
the like, of rotated axes) and uses all five (3D; two in 2D) independent
shear components.

The production samples (steps after the heating) are cut into `blocks`
equal blocks; in each, every component's autocorrelation is taken by FFT
(zero-padded, so no lag wraps around) as the mean of x(s) x(s + t) over
the block's pairs, up to the largest lag `max_lag`.  The components'
mean is not subtracted: it is zero in a melt at rest, and subtracting the
sample mean would lower the integral by about 2 t_max / T_block.  The
running integral is the trapezoid rule over the samples' interval.  The
estimate at each lag is the mean over the blocks, its error the standard
error of that mean; the viscosity is the running integral at max_lag.
"""

import math

import numpy as np

from .pressure import BOND_K, COMPONENTS

DEFAULT_BLOCKS = 10
# The shortest period of the bonds' vibrations: that of a chain's fastest
# mode, 2 pi / (2 sqrt(k)) for unit masses.  Samples further apart than
# half of it alias the vibration into the integral.
BOND_PERIOD = 2.0 * math.pi / (2.0 * math.sqrt(BOND_K))
# The default largest lag, as a share of a block.
DEFAULT_LAG_SHARE = 0.1


class ViscosityError(ValueError):
    """Stress samples that cannot give a viscosity: one line, naming why."""


def autocorrelation(series, max_lag):
    """Mean of x(s) x(s + k) over the len - k pairs, k = 0 .. max_lag, by FFT."""
    x = np.asarray(series, dtype=np.float64)
    n = x.size
    size = 1 << int(2 * n - 1).bit_length()         # no circular wrap-around
    spectrum = np.fft.rfft(x, size)
    sums = np.fft.irfft(spectrum * np.conj(spectrum), size)[:max_lag + 1]
    return sums / (n - np.arange(max_lag + 1))


def shear_components(table, dim, normal=False):
    """[(weight, series)] of the components whose weighted autocorrelations
    add up to C (see the module's text)."""
    names = COMPONENTS[dim]
    off = [table["p" + name] for name in names if name[0] != name[1]]
    if not normal:
        return [(1.0 / len(off), series) for series in off]
    diagonal = [table["p" + name] for name in names if name[0] == name[1]]
    trace = diagonal[0]
    for series in diagonal[1:]:
        trace = trace + series
    share = 1.0 / ((dim + 2) * (dim - 1))
    return ([(2.0 * share, series) for series in off]
            + [(share, series - trace / dim) for series in diagonal])


def running_integral(values, interval):
    """Trapezoid-rule integral from 0 to each sample."""
    out = np.zeros_like(values)
    out[1:] = np.cumsum(0.5 * interval * (values[1:] + values[:-1]))
    return out


def green_kubo(components, interval, prefactor, max_lag, blocks=DEFAULT_BLOCKS):
    """The running Green-Kubo integral from equally spaced samples.

    components: [(weight, series)]; interval: the samples' spacing in
    time; prefactor: V / (k T).  Returns a dict of arrays over the lags
    0 .. max_lag (lag_time, acf and acf_stderr, eta and eta_stderr) and
    the block length in samples."""
    n = len(components[0][1])
    block = n // blocks
    if not 1 <= max_lag < block:
        raise ViscosityError("the largest lag (%d samples) must be below a block (%d)"
                             % (max_lag, block))
    per_block_acf = np.zeros((blocks, max_lag + 1))
    for b in range(blocks):
        window = slice(b * block, (b + 1) * block)
        for weight, series in components:
            per_block_acf[b] += weight * autocorrelation(series[window], max_lag)
    per_block_eta = np.array([prefactor * running_integral(acf, interval)
                              for acf in per_block_acf])
    root = math.sqrt(blocks)
    return {"lag_time": interval * np.arange(max_lag + 1),
            "acf": per_block_acf.mean(axis=0),
            "acf_stderr": per_block_acf.std(axis=0, ddof=1) / root,
            "eta": per_block_eta.mean(axis=0),
            "eta_stderr": per_block_eta.std(axis=0, ddof=1) / root,
            "block_samples": block}


def production_samples(facts, table, path):
    """The rows after the heating, checked to be one unbroken grid."""
    steps = table["step"]
    keep = steps > facts["heating"]
    steps = steps[keep]
    gaps = np.nonzero(np.diff(steps) != facts["every"])[0]
    if gaps.size:
        k = gaps[0]
        raise ViscosityError(
            "%s: the samples jump from step %d to step %d, the log's interval is %d "
            "steps: the Green-Kubo integral needs one unbroken series"
            % (path, steps[k], steps[k + 1], facts["every"]))
    return {name: values[keep] for name, values in table.items()}


def prepare(facts, table, path, blocks=DEFAULT_BLOCKS, max_lag_time=None):
    """Check that the samples can give a viscosity with these blocks and
    this largest lag (time), before anything is written; returns the
    production samples and the largest lag in samples."""
    if isinstance(blocks, bool) or not isinstance(blocks, int) or blocks < 2:
        raise ViscosityError("the viscosity's error needs at least 2 blocks, got %r"
                             % (blocks,))
    samples = production_samples(facts, table, path)
    n = samples["step"].size
    interval = facts["every"] * facts["dt"]
    block = n // blocks
    if block < 4:
        raise ViscosityError(
            "%s holds %d stress samples after the heating: too few for %d blocks "
            "(at least 4 samples each); run longer" % (path, n, blocks))
    if max_lag_time is None:
        max_lag = max(1, int(DEFAULT_LAG_SHARE * block))
    else:
        if not (max_lag_time > 0 and math.isfinite(max_lag_time)):
            raise ViscosityError("the largest lag must be positive, got %r"
                                 % (max_lag_time,))
        max_lag = int(round(max_lag_time / interval))
        if max_lag < 1 or max_lag > block // 2:
            raise ViscosityError(
                "the largest lag %g tau is %d samples of %g tau: it must be from 1 to half "
                "a block (%d samples, %g tau, of %d blocks)" % (
                    max_lag_time, max_lag, interval, block // 2,
                    (block // 2) * interval, blocks))
    return samples, max_lag


def viscosity(facts, samples, max_lag, blocks=DEFAULT_BLOCKS, normal=False):
    """The Green-Kubo result of checked production samples (see prepare)."""
    dim = facts["dim"]
    volume = float(np.mean(samples["volume"]))
    prefactor = volume / facts["temperature"]
    interval = facts["every"] * facts["dt"]
    components = shear_components(samples, dim, normal)
    result = green_kubo(components, interval, prefactor, max_lag, blocks)
    offdiagonal = [samples["p" + name] for name in COMPONENTS[dim] if name[0] != name[1]]
    result.update({
        "samples": int(samples["step"].size), "interval": interval, "blocks": blocks,
        "volume": volume, "temperature": facts["temperature"], "normal": bool(normal),
        "components": len(components),
        "viscosity": float(result["eta"][-1]),
        "viscosity_stderr": float(result["eta_stderr"][-1]),
        "max_lag_time": float(result["lag_time"][-1]),
        "run_time": float(samples["step"].size * interval),
        "aliasing_risk": bool(interval > 0.5 * BOND_PERIOD),
        # A check of the melt at rest: zero within the fluctuations.
        "mean_shear_stress": float(np.mean([np.mean(s) for s in offdiagonal])),
    })
    return result


# ------------------------------------------------------------ the Rouse model

def rouse_estimate(density, temperature, length, ree2, lag_time, msd_centre, dim):
    """The Rouse model's viscosity, the monomer friction taken from the
    chains' centre-of-mass diffusion:

        zeta = k T / (N D_cm),   b^2 = <Ree^2> / (N - 1),
        tau_R = zeta N^2 b^2 / (d pi^2 k T),
        eta_R = rho k T tau_R pi^2 / (12 N) = rho zeta N b^2 / (12 d)

    (eta_R = integral of G(t) = (rho k T / N) sum_p exp(-2 t p^2 / tau_R),
    the sum over p taken to infinity).  D_cm is the slope of the centres'
    mean-square displacement / (2 d) between a tenth and a third of the
    longest lag, a straight-line fit.  None when the lags are too few or
    the displacement does not grow."""
    lag_time = np.asarray(lag_time, dtype=float)
    msd_centre = np.asarray(msd_centre, dtype=float)
    if length < 2 or lag_time.size < 4:
        return None
    span = lag_time[-1]
    chosen = (lag_time >= 0.1 * span) & (lag_time <= span / 3.0)
    if np.count_nonzero(chosen) < 2:
        return None
    slope = np.polyfit(lag_time[chosen], msd_centre[chosen], 1)[0]
    if not slope > 0:
        return None
    diffusion = slope / (2.0 * dim)
    zeta = temperature / (length * diffusion)
    b2 = ree2 / (length - 1)
    tau = zeta * length ** 2 * b2 / (dim * math.pi ** 2 * temperature)
    eta = density * zeta * length * b2 / (12.0 * dim)
    return {"centre_diffusion": float(diffusion), "monomer_friction": float(zeta),
            "bond_b2": float(b2), "rouse_time": float(tau), "viscosity": float(eta),
            "fit_from_time": float(lag_time[chosen][0]),
            "fit_to_time": float(lag_time[chosen][-1])}


# ----------------------------------------------------------------- the figure

def rouse_running_integral(rouse, length, lag_time):
    """The Rouse model's running integral of G(t) = (rho k T / N) sum_p
    exp(-2 t / tau_p), tau_p = tau_R / p^2, p = 1 .. N - 1, scaled so that
    its limit is rouse["viscosity"] (the sum to infinity)."""
    p = np.arange(1, length)
    tau = rouse["rouse_time"] / p ** 2
    shares = tau * (1.0 - np.exp(-2.0 * np.asarray(lag_time)[:, None] / tau))
    return rouse["viscosity"] * shares.sum(axis=1) / (rouse["rouse_time"] * math.pi ** 2 / 6)


def plot(path, result, rouse=None, title=None, length=None):
    """The normalised autocorrelation and the running integral with its
    error band (and the Rouse model's, when given), over the lags on a
    logarithmic axis, as a PNG."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(6.4, 6.4), dpi=100)
    FigureCanvasAgg(figure)
    top, bottom = figure.subplots(2, 1, sharex=True)
    # Lag 0 has no place on the logarithmic axis.
    t, acf, eta, error = (result["lag_time"][1:], result["acf"][1:], result["eta"][1:],
                          result["eta_stderr"][1:])
    scale = result["acf"][0] if result["acf"][0] != 0 else 1.0
    spread = result["acf_stderr"][1:]
    top.plot(t, acf / scale, color="tab:blue", linewidth=0.8)
    top.fill_between(t, (acf - spread) / scale, (acf + spread) / scale, color="tab:blue",
                     alpha=0.2, linewidth=0)
    top.axhline(0.0, color="0.6", linewidth=0.8)
    top.set_ylabel("C(t) / C(0)")
    top.set_yscale("symlog", linthresh=1e-3)
    bottom.plot(t, eta, color="black", label="running Green-Kubo integral")
    bottom.fill_between(t, eta - error, eta + error, color="0.7", linewidth=0,
                        label="± standard error (%d blocks)" % result["blocks"])
    if rouse is not None:
        bottom.axhline(rouse["viscosity"], color="tab:red", linestyle="--", linewidth=1,
                       label="Rouse model (ζ from the chains' diffusion)")
        if length is not None:
            bottom.plot(t, rouse_running_integral(rouse, length, t), color="tab:red",
                        linewidth=1, label="its running integral")
    bottom.set_xscale("log")
    bottom.set_xlabel("lag t (τ)")
    bottom.set_ylabel("η(t) (ε τ / σ%s)" % ("³" if result.get("dim", 3) == 3 else "²"))
    bottom.legend(loc="upper left", fontsize="small")
    if title:
        top.set_title(title, fontsize="medium")
    figure.tight_layout()
    figure.savefig(path)
