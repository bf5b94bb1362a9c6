import importlib.machinery
import os
import sys

import pytest

# Run against the package sources next to these tests.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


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
