import json

import numpy as np
import pytest

from tessaradyn_melt.cli import main
from tessaradyn_melt.params import ParameterError, RunParameters
from tessaradyn_melt.polydisperse import chain_lengths, parse_lengths, schulz_zimm_lengths

from test_configuration import RUN


def test_schulz_zimm_lengths_have_the_mean_and_dispersity_asked_for():
    lengths = schulz_zimm_lengths(200000, 40.0, 1.5, seed=3)
    weight = (lengths ** 2).sum() / lengths.sum()
    assert lengths.mean() == pytest.approx(40.0, rel=0.01)
    assert weight / lengths.mean() == pytest.approx(1.5, rel=0.02)
    assert lengths.min() >= 2
    assert np.array_equal(lengths, schulz_zimm_lengths(200000, 40.0, 1.5, seed=3))
    params = RunParameters(nchains=30, length=12, dispersity=1.2, seed=5)
    assert params.natom == int(chain_lengths(params).sum())
    assert not np.array_equal(chain_lengths(params), chain_lengths(params.replace(seed=6)))


@pytest.mark.parametrize("fields, message", [
    (dict(lengths=(8, 0)), "lengths must be a list of positive integers"),
    (dict(lengths=(8, 16), dispersity=1.5), "not both"),
    (dict(dispersity=1.0), "dispersity must be a number above 1"),
    (dict(dispersity=1.5, init="x.gsd"), "not a start from a configuration file"),
])
def test_polydisperse_parameters_that_cannot_work_are_refused(fields, message):
    with pytest.raises(ParameterError, match=message):
        RunParameters(**fields).validate()


def test_chain_lengths_as_a_list():
    assert parse_lengths("8,16*3, 4") == (8, 16, 16, 16, 4)
    params = RunParameters(lengths=[8, 16, 16])
    assert (params.nchains, params.length, params.natom) == (3, None, 40)


def test_a_polydisperse_melt_is_prepared_each_length_on_its_curve(kernel, tmp_path, capsys):
    out = tmp_path / "poly"
    assert main(["--lengths", "6*12,10*12", "-o", str(out)] + RUN) == 0
    printed = capsys.readouterr().out
    assert "R²(n)/n, 12 chains of 6" in printed and "R²(n)/n, 12 chains of 10" in printed
    summary = json.loads((out / "summary.json").read_text())
    assert summary["natom"] == 192 and summary["parameters"]["nchains"] == 24
    groups = summary["r2n_by_length_start"]
    assert [(g["length"], g["chains"]) for g in groups] == [(6, 12), (10, 12)]
    assert all(g["r2n"]["within_band"] for g in groups)
    # The run file repeats it.
    assert "lengths = [6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 10," in (out / "run.toml").read_text()
    assert main(["--lengths", "6,10", "--nchains", "2", "-o", str(tmp_path / "x")]) == 2
    assert "--nchains cannot be given with it" in capsys.readouterr().err
