"""The package as setup.py builds it."""

import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.mark.skipif(not os.path.exists(os.path.join(ROOT, "setup.py")),
                    reason="needs the source checkout")
def test_build_folder_holds_the_current_modules_only(tmp_path):
    # A build folder of an earlier version: sweep was a module, now a package.
    package = tmp_path / "tessaradyn_melt"
    package.mkdir()
    (package / "sweep.py").write_text("raise ImportError('the old module')\n")
    (package / "_neighbours.so").write_bytes(b"built")   # not a module: kept
    subprocess.run([sys.executable, "setup.py", "-q", "build_py", "--build-lib",
                    str(tmp_path)], cwd=ROOT, check=True, capture_output=True)
    assert not (package / "sweep.py").exists()
    assert (package / "_neighbours.so").read_bytes() == b"built"
    for name in ("sweep/__init__.py", "sweep/study.py", "simulation.py", "cli.py"):
        assert (package / name).is_file(), name
