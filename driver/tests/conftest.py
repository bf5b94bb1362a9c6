import importlib.machinery
import importlib.util
import os
import sys

import pytest

# Run against the package sources next to these tests.
SOURCES = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, SOURCES)


def _use_built_extension():
    """The sources hold no compiled extension: load the driver's own
    (`_neighbours`) from the first build or install of the package on the
    path, as `make` provides it."""
    package = os.path.join(SOURCES, "tessaradyn_melt")
    pattern = "_neighbours" + importlib.machinery.EXTENSION_SUFFIXES[0]
    if os.path.exists(os.path.join(package, pattern)):
        return
    for entry in sys.path:
        path = os.path.join(os.path.abspath(entry or "."), "tessaradyn_melt", pattern)
        if not path.startswith(package) and os.path.exists(path):
            name = "tessaradyn_melt._neighbours"
            spec = importlib.util.spec_from_file_location(name, path)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            sys.modules[name] = module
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
