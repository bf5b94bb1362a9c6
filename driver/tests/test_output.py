import numpy as np
import pytest

from tessaradyn_melt.output import wrap_with_images


@pytest.mark.parametrize("dim", [2, 3])
def test_positions_wrap_into_the_centred_box_with_images_that_unwrap_them(dim):
    l = 5.731
    coordinates = [0.0, -0.0, l, -l, 0.5 * l, -1e-17, l - 1e-15, 3 * l + 0.2,
                   -7 * l - 0.1, 1234.5 * l, -2.5e6 * l]
    pos = np.array([[c] * dim for c in coordinates], order="F")
    position, image = wrap_with_images(pos, l)

    assert position.dtype == np.float32 and image.dtype == np.int32
    assert position.shape == image.shape == (len(coordinates), 3)
    half = np.float32(0.5 * l)
    assert np.all((position[:, :dim] >= -half) & (position[:, :dim] < half))
    unwrapped = position[:, :dim].astype(np.float64) + 0.5 * l + image[:, :dim] * l
    np.testing.assert_allclose(unwrapped, pos, rtol=1e-7, atol=1e-5)
    if dim == 2:
        assert np.all(position[:, 2] == 0.0) and np.all(image[:, 2] == 0)


@pytest.mark.parametrize("coordinate", [1e300, -np.inf, np.nan])
def test_positions_no_image_count_can_hold_are_refused(coordinate):
    pos = np.array([[0.0, 1.0, 2.0], [coordinate, 0.0, 0.0]], order="F")
    with pytest.raises(ValueError, match="32-bit image counts"):
        wrap_with_images(pos, 5.0)


@pytest.mark.parametrize("dim", [2, 3])
def test_coordinates_a_hair_off_a_multiple_of_the_box_get_the_right_image(dim):
    """Just below k*l, pos/l rounds to k and pos - k*l is a hair below 0,
    or pos - (k-1)*l rounds to l, or the float32 of the wrapped coordinate
    rounds to the edge l/2: each is moved into the box with its image."""
    rng = np.random.default_rng(11)
    edges = np.concatenate([[1.0, 3.0, 5.731, 2 ** 0.5 * 4], rng.uniform(2.9, 40.0, 40)])
    multiples = np.array([-3000, -17, -2, -1, 0, 1, 2, 3, 64, 999, 123456])
    cases = 0
    crossings = 0
    for l in edges:
        exact = multiples * l
        coordinates = np.concatenate([np.nextafter(exact, -np.inf), exact,
                                      np.nextafter(exact, np.inf),
                                      np.nextafter(np.nextafter(exact, -np.inf), -np.inf)])
        pos = np.zeros((coordinates.size, dim), order="F")
        pos[:, 0] = coordinates
        pos[:, -1] = coordinates[::-1]
        position, image = wrap_with_images(pos, l)
        half = np.float32(0.5 * l)
        assert np.all((position[:, :dim] >= -half) & (position[:, :dim] < half))
        unwrapped = position[:, :dim].astype(np.float64) + 0.5 * l + image[:, :dim] * l
        # Off by at most the float32 rounding of the wrapped coordinate (and
        # the float64 rounding of large unwrapped values): never by a box.
        tolerance = 2.0 ** -23 * l + 4 * np.spacing(np.abs(pos) + l)
        assert np.all(np.abs(unwrapped - pos) <= tolerance)
        crossings += np.count_nonzero(image[:, :dim] != np.floor(pos / l))
        cases += pos.size
    assert crossings > 0.05 * cases, "the cases never reach the rounding branches"


def _melts():
    """Chains drawn with the curve's own statistics, whose verdict goes
    each way: four of them scatter so much that three standard errors set
    the band at long distances; 400 swollen by 10% fail."""
    import math

    from tessaradyn_melt.analysis import equilibrium_r2n
    from tessaradyn_melt.prepare import freely_rotating_walks, shaping_matrix, walk_covariance

    rng = np.random.default_rng(5)
    reference, _ = equilibrium_r2n(32, 3)
    bond, cosine = math.sqrt(reference[0]), reference[1] / reference[0] - 1
    shaping = shaping_matrix(
        walk_covariance(freely_rotating_walks(2000, 32, 3, bond, cosine, rng)), reference)
    walks = np.einsum("ij,cjk->cik", shaping,
                      freely_rotating_walks(408, 32, 3, bond, cosine, rng))
    return [("few", walks[4:8]), ("many", 1.1 * walks[8:])]


@pytest.mark.parametrize("name, chains", _melts())
def test_the_plotted_band_is_the_band_the_verdict_uses(tmp_path, name, chains):
    """The R²(n)/n plot shades, per n, exactly the band r2n_criterion judges
    in (5% or three standard errors), and deciding_n names an n at which
    the verdict can be read off that band."""
    from tessaradyn_melt.analysis import deciding_n, r2n_criterion
    from tessaradyn_melt.output import plot_r2n

    nchains = chains.shape[0]
    criterion = r2n_criterion(chains.reshape(-1, 3), nchains, 32, 3)
    bands = plot_r2n(tmp_path / "r2n.png", [("melt", criterion["r2n"], criterion["stderr"])],
                     reference=criterion["reference"],
                     reference_stderr=criterion["reference_stderr"])
    assert (tmp_path / "r2n.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    lower, upper = bands["melt"]
    inside = (criterion["r2n"] >= lower) & (criterion["r2n"] <= upper)
    assert criterion["within_band"] == bool(np.all(inside))
    reference = criterion["reference"]
    wider = (upper - reference) > 0.05 * reference * (1 + 1e-12)
    if name == "few":
        assert criterion["within_band"] and wider.any()
        # Beyond 5% somewhere, inside all the same: the errors' part is drawn.
        assert np.any(np.abs(criterion["r2n"] / reference - 1) > 0.05)

    decided = deciding_n(criterion)
    k = decided["n"] - 1
    assert decided["set_by"] == ("three standard errors" if wider[k] else "5%")
    assert decided["band"] == pytest.approx((upper[k] - reference[k]) / reference[k])
    assert (decided["deviation"] <= decided["band"]) == criterion["within_band"]


def test_constant_energy_plot_gives_the_total_energy_an_axis_of_its_own(tmp_path,
                                                                         monkeypatch):
    """At constant energy the total's change since the end of heating is
    drawn on its own axis (on the energies' axis a drift of 1e-4 is a flat
    line); under Langevin dynamics there is no such axis."""
    from matplotlib.figure import Figure

    from tessaradyn_melt import output

    time = np.linspace(0.0, 3.0, 31)
    thermo = {"time": time, "potential_per_atom": -4.0 + 0.01 * np.sin(time),
              "kinetic_per_atom": 1.5 - 0.01 * np.sin(time),
              "total_per_atom": -2.5 + 1e-4 * time, "temperature": 1.0 + 0 * time}
    saved = []
    monkeypatch.setattr(Figure, "savefig", lambda figure, *a, **k: saved.append(figure))
    for ensemble in ("nve", "langevin"):
        output.plot_energies(tmp_path / "energy.png", thermo, heating_time=0.6,
                             ensemble=ensemble, target_temperature=1.0)
    nve, langevin = saved
    assert len(nve.axes) == 3 and len(langevin.axes) == 2
    change = nve.axes[1].lines[0]
    x, y = change.get_xdata(), change.get_ydata()
    assert x[0] == pytest.approx(0.6)
    np.testing.assert_allclose(y, 1e-4 * (x - 0.6), atol=1e-15)
    assert "τ" in nve.axes[-1].get_xlabel()
