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
