import json
import math

import numpy as np
import pytest

from tessaradyn_melt.blocking import BlockingAccumulator


def ar1(phi, count, seed):
    """x[i] = phi x[i-1] + e[i], unit normal e: its mean has the standard
    error sqrt((1 + phi) / ((1 - phi) (1 - phi^2) count))."""
    noise = np.random.default_rng(seed).standard_normal(count)
    series = np.empty(count)
    series[0] = noise[0] / math.sqrt(1 - phi * phi)
    for i in range(1, count):
        series[i] = phi * series[i - 1] + noise[i]
    return series, math.sqrt((1 + phi) / ((1 - phi) * (1 - phi * phi) * count))


@pytest.mark.parametrize("phi, count", [(0.0, 20000), (0.9, 100000), (0.99, 200000)])
def test_standard_error_of_correlated_series_matches_the_exact_one(phi, count):
    series, exact = ar1(phi, count, seed=int(phi * 100))
    accumulator = BlockingAccumulator()
    for value in series:
        accumulator.add(value)
    assert accumulator.converged()
    assert accumulator.standard_error() == pytest.approx(exact, rel=0.25)
    assert accumulator.mean == pytest.approx(series.mean(), rel=1e-12, abs=1e-12)
    assert accumulator.variance == pytest.approx(series.var(ddof=1), rel=1e-9)


def test_a_series_short_for_its_correlation_time_is_not_converged():
    series, exact = ar1(0.999, 20000, seed=5)
    accumulator = BlockingAccumulator()
    for value in series:
        accumulator.add(value)
    assert not accumulator.converged()


def test_state_through_json_continues_to_the_same_figures():
    series, _ = ar1(0.5, 5001, seed=2)
    whole, first = BlockingAccumulator(), BlockingAccumulator()
    for value in series:
        whole.add(value)
    for value in series[:2345]:
        first.add(value)
    second = BlockingAccumulator(json.loads(json.dumps(first.state())))
    for value in series[2345:]:
        second.add(value)
    assert second.state() == whole.state()
    assert second.standard_error() == whole.standard_error()


def test_standard_errors_have_the_spread_of_the_means_over_many_series():
    """400 AR(1) series (phi 0.9, 8,192 samples): the standard errors
    average to the exact one of the mean's distribution (finite-length
    variance, slightly underestimated by blocking), and the mean +- 1.96
    standard errors covers the true mean 0 in about 95% of the series."""
    from scipy.signal import lfilter

    phi, count, series = 0.9, 8192, 400
    lags = np.arange(1, count)
    exact = math.sqrt((1 + 2 * np.sum((1 - lags / count) * phi ** lags))
                      / ((1 - phi * phi) * count))
    rng = np.random.default_rng(3)
    ratios, covered = [], 0
    for _ in range(series):
        noise = rng.standard_normal(count)
        noise[0] /= math.sqrt(1 - phi * phi)          # a stationary start
        accumulator = BlockingAccumulator()
        for value in lfilter([1.0], [1.0, -phi], noise).tolist():
            accumulator.add(value)
        error = accumulator.standard_error()
        ratios.append(error / exact)
        covered += abs(accumulator.mean) < 1.96 * error
    assert 0.93 < np.mean(ratios) < 1.02
    assert 0.92 < covered / series < 0.98
