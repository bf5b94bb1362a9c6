import importlib
import importlib.machinery
import os
import sys

import pytest

# Run against the package sources next to these tests.
SOURCES = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, SOURCES)


def _use_built_extension():
    """The sources hold no compiled extension: take the driver's own
    (`_neighbours`) from the first build or install of the package on the
    path, as `make` provides it."""
    import tessaradyn_melt
    from tessaradyn_melt import tables

    if tables._neighbours is not None:
        return
    package = os.path.join(SOURCES, "tessaradyn_melt")
    name = "_neighbours" + importlib.machinery.EXTENSION_SUFFIXES[0]
    for entry in sys.path:
        folder = os.path.join(os.path.abspath(entry or "."), "tessaradyn_melt")
        if folder != package and os.path.exists(os.path.join(folder, name)):
            tessaradyn_melt.__path__.append(folder)
            tables._neighbours = importlib.import_module("tessaradyn_melt._neighbours")
            return


_use_built_extension()


@pytest.fixture(scope="session")
def kernel():
    """The Tessaradyn module, whatever provides it."""
    return pytest.importorskip("Tessaradyn")


@pytest.fixture(scope="session")
def compiled_kernel(kernel):
    """The compiled Tessaradyn extension: needed where the bits matter."""
    path = getattr(kernel, "__file__", "") or ""
    if not path.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
        pytest.skip("Tessaradyn is not the compiled extension (%s)" % path)
    return kernel
