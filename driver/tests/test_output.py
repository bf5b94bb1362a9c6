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
