"""The stress log and the Green-Kubo viscosity: the log of a stopped and
continued run byte for byte that of a straight run, the dynamics untouched
by its hook, the analysis against a synthetic stress of known
autocorrelation, and the refusals (one line, exit status 2, nothing
written)."""

import math
import os
import signal

import numpy as np
import pytest

from tessaradyn_melt import RunInterrupted, RunParameters, run_to_folder
from tessaradyn_melt.cli import main
from tessaradyn_melt.stress_log import StressLog, read_stress_log
from tessaradyn_melt import viscosity as gk

SMALL = dict(nchains=20, length=8, skin=0.3, threads=1, frame_every=20, report_every=10,
             checkpoint_every=50, heating=20)


def frame_states(path):
    import gsd.hoomd
    with gsd.hoomd.open(str(path), mode="r") as trajectory:
        return [(f.configuration.step, f.particles.position.tobytes(),
                 f.particles.velocity.tobytes()) for f in trajectory]


# ------------------------------------------------------- the stress log on disk

def stop_by_sigterm(parameters, folder, step):
    def terminate(sim):
        if sim.step == step:
            os.kill(os.getpid(), signal.SIGTERM)
    with pytest.raises(RunInterrupted):
        run_to_folder(parameters, folder, progress=terminate)


def stop_by_kill(parameters, folder, step, straight):
    """What a kill after `step` (a checkpoint) leaves: later rows of the
    straight run and half a row."""
    run_to_folder(parameters.replace(steps=step), folder)
    os.unlink(folder / "summary.json")
    later = [line for line in (straight / "stress.log").read_text().splitlines(True)
             if not line.startswith("#") and int(line.split()[0]) > step][:5]
    with open(folder / "stress.log", "a") as log:
        log.write("".join(later) + later[-1][:17])


@pytest.mark.parametrize("how, dim, engine, every", [
    ("sigterm off the grid", 3, "engine", 3),
    ("sigterm on the grid", 2, "engine", 3),
    ("extended", 3, "module", 7),
    ("killed between checkpoints", 3, "engine", 1),
    ("into another folder", 3, "engine", 4),
])
def test_the_stress_log_of_a_continued_run_is_that_of_a_straight_run(
        compiled_kernel, tmp_path, how, dim, engine, every):
    parameters = RunParameters(steps=230, dim=dim, engine=engine, stress_every=every,
                               **SMALL)
    straight = tmp_path / "straight"
    run_to_folder(parameters, straight)
    folder = tmp_path / "continued"
    if how.startswith("sigterm"):
        stop_by_sigterm(parameters, folder, 121 if "off" in how else 120)
    elif how == "extended":
        run_to_folder(parameters.replace(steps=131), folder)
    elif how == "into another folder":
        run_to_folder(parameters.replace(steps=150), tmp_path / "first")
        run_to_folder(parameters, folder, resume=True,
                      checkpoint=tmp_path / "first" / "checkpoint.npz")
    else:
        stop_by_kill(parameters, folder, 150, straight)
    run_to_folder(parameters, folder, resume=True)
    assert (folder / "stress.log").read_bytes() == (straight / "stress.log").read_bytes()
    facts, table = read_stress_log(folder / "stress.log")
    assert list(table["step"]) == list(range(0, 231, every))
    assert facts["dim"] == dim and facts["identity"] == parameters.identity()


@pytest.mark.parametrize("engine", ["engine", "module"])
def test_the_stress_log_is_the_pressure_tensor_and_leaves_the_dynamics_alone(
        compiled_kernel, tmp_path, engine):
    from tessaradyn_melt.output import read_thermo_log
    plain = RunParameters(steps=100, engine=engine, stress=True, **SMALL)
    run_to_folder(plain, tmp_path / "plain")
    run_to_folder(plain.replace(stress_every=1), tmp_path / "sampled")
    assert frame_states(tmp_path / "sampled" / "trajectory.gsd") == \
        frame_states(tmp_path / "plain" / "trajectory.gsd")
    thermo = read_thermo_log(tmp_path / "plain" / "thermo.log")
    _, table = read_stress_log(tmp_path / "sampled" / "stress.log")
    rows = np.searchsorted(table["step"], thermo["step"])
    for name in ("pxx", "pyy", "pzz", "pxy", "pxz", "pyz"):
        # The thermo log's 12 digits of the very same doubles.
        assert np.allclose(table[name][rows], thermo[name], rtol=1e-11, atol=1e-13)
    assert np.allclose(table["volume"], plain.box_edge ** 3, rtol=1e-12, atol=0)


# ------------------------------------------------------------- the analysis

def test_autocorrelation_by_fft_is_the_mean_of_lagged_products():
    x = np.random.default_rng(3).normal(size=37)
    direct = [np.mean(x[:x.size - k] * x[k:]) for k in range(20)]
    assert np.allclose(gk.autocorrelation(x, 19), direct, rtol=1e-12, atol=1e-15)


def ornstein_uhlenbeck(rng, n, a, variance, mean=0.0):
    x = np.empty(n)
    x[0] = rng.normal() * math.sqrt(variance)
    kicks = rng.normal(size=n) * math.sqrt(variance * (1 - a * a))
    for k in range(1, n):
        x[k] = a * x[k - 1] + kicks[k]
    return x + mean


@pytest.mark.parametrize("dim, normal", [(3, False), (3, True), (2, False), (2, True)])
def test_green_kubo_recovers_the_integral_of_a_known_autocorrelation(tmp_path, dim, normal):
    """Off-diagonal stresses of C(t) = s2 a^(t/dt); diagonal ones of twice
    the variance about a pressure, which gives the traceless average the
    same C.  The viscosity is V/(kT) times the trapezoid sum of C to the
    largest lag: dt s2 (1/2 + a + ... + a^(K-1) + a^K/2)."""
    rng = np.random.default_rng(11 + dim)
    n, a, s2, temperature, dt, max_lag = 60000, math.exp(-0.1), 0.04, 1.5, 0.01, 80
    parameters = RunParameters(dim=dim, temperature=temperature, dt=dt, heating=0,
                               stress_every=1, steps=0, nchains=60, length=8)
    volume = parameters.box_edge ** dim
    names = {2: ("xx", "yy", "xy"), 3: ("xx", "yy", "zz", "xy", "xz", "yz")}[dim]
    series = [ornstein_uhlenbeck(rng, n, a, s2 if name[0] != name[1] else 2 * s2,
                                 0.0 if name[0] != name[1] else 3.0) for name in names]
    path = tmp_path / "stress.log"
    log = StressLog(path, parameters, "synthetic")
    for step in range(n):
        log.append(step + 1, volume, [x[step] for x in series])
    log.close()
    facts, table = read_stress_log(path)
    samples, lag = gk.prepare(facts, table, path, blocks=10, max_lag_time=max_lag * dt)
    result = gk.viscosity(facts, samples, lag, blocks=10, normal=normal)
    expected = volume / temperature * dt * s2 * (
        0.5 + sum(a ** k for k in range(1, max_lag)) + 0.5 * a ** max_lag)
    error = result["viscosity_stderr"]
    assert lag == max_lag and result["samples"] == n
    assert abs(result["viscosity"] - expected) < 3 * error
    assert 0.005 * expected < error < 0.1 * expected
    assert result["acf"][0] == pytest.approx(s2, rel=0.05)


# ---------------------------------------------------------------- refusals

@pytest.fixture(scope="module")
def short_runs(tmp_path_factory, compiled_kernel):
    folder = tmp_path_factory.mktemp("runs")
    run_to_folder(RunParameters(steps=400, stress_every=2, **SMALL), folder / "sampled")
    run_to_folder(RunParameters(steps=100, **SMALL), folder / "plain")
    return folder


def test_analyse_writes_the_viscosity_table_and_figure(short_runs, tmp_path, capsys):
    out = tmp_path / "analysis"
    status = main(["analyse", str(short_runs / "sampled" / "trajectory.gsd"), "-o", str(out),
                   "--viscosity", "--viscosity-blocks", "4", "--viscosity-max-lag", "0.06",
                   "--normal-stress"])
    assert status == 0
    text = capsys.readouterr().out
    assert "viscosity (Green-Kubo)" in text and "all traceless components" in text
    assert "WARNING" not in text, "every 2 steps resolves the bonds' vibration"
    assert "Rouse estimate" in text, "equal chains and equally spaced frames give D_cm"
    rows = np.loadtxt(out / "viscosity.csv", delimiter=",", skiprows=1, ndmin=2)
    assert rows.shape == (11, 6) and rows[-1, 1] == pytest.approx(0.06)
    assert rows[0, 4] == 0.0 and (out / "viscosity.png").stat().st_size > 0


@pytest.mark.parametrize("run, options, message", [
    ("plain", ["--viscosity"], "no stress samples for the viscosity: .*stress.log is "
     "missing \\(run with --stress-every N"),
    ("sampled", ["--viscosity", "--viscosity-max-lag", "0.5"],
     "the largest lag 0.5 tau is 83 samples .* half a block"),
    ("sampled", ["--viscosity", "--viscosity-blocks", "60"], "too few for 60 blocks"),
    ("sampled", ["--viscosity-max-lag", "0.1"], "--viscosity-max-lag applies only with "
     "--viscosity"),
    ("sampled", ["--viscosity", "--viscosity-blocks", "1"], "must be 2 or more"),
    ("sampled", ["--viscosity", "--stress-log", "PLAIN"], "is not a tessaradyn-melt stress"),
    ("sampled", ["--viscosity", "--stress-log", "OTHER"], "is of another run"),
])
def test_a_viscosity_that_cannot_be_had_is_refused_before_anything_is_written(
        short_runs, tmp_path, capsys, run, options, message):
    import re
    other = tmp_path / "other.log"
    lines = (short_runs / "sampled" / "stress.log").read_text().splitlines(True)
    other.write_text(lines[0] + lines[1].replace("identity=", "identity=x") + "".join(
        lines[2:]))
    options = [str(other) if o == "OTHER" else str(short_runs / "plain" / "thermo.log")
               if o == "PLAIN" else o for o in options]
    out = tmp_path / "analysis"
    status = main(["analyse", str(short_runs / run / "trajectory.gsd"), "-o", str(out)]
                  + options)
    error = capsys.readouterr().err
    assert status == 2 and error.count("\n") == 1
    assert error.startswith("tessaradyn-melt: error: ") and re.search(message, error), error
    assert not out.exists()


def test_a_bad_interval_or_a_foreign_stress_log_is_refused_before_the_run_writes(
        compiled_kernel, tmp_path, capsys):
    assert main(["run", "--stress-every", "0", "-o", str(tmp_path / "zero")]) == 2
    assert "stress_every must be a positive integer, got 0" in capsys.readouterr().err
    assert not (tmp_path / "zero").exists()

    parameters = RunParameters(steps=100, stress_every=5, **SMALL)
    folder = tmp_path / "run"
    run_to_folder(parameters, folder)
    log = folder / "stress.log"
    text = log.read_text().replace("identity=", "identity=x")
    log.write_text(text)
    before = {name: (folder / name).read_bytes() for name in os.listdir(folder)}
    with pytest.raises(Exception, match="stress log .* is of another run"):
        run_to_folder(parameters.replace(steps=200), folder, resume=True)
    assert {name: (folder / name).read_bytes() for name in os.listdir(folder)} == before
