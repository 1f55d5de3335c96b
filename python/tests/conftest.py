# SPDX-License-Identifier: MIT
# The tests run against the simulated library (QUILLON_LIBRARY=.../libquillon_sim.so): one
# simulated headset per test process, started when the library loads.
import os
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))


def pytest_configure(config):
    for name in ("QUILLON_LIBRARY", "QUILLON_TOOL"):
        if not os.environ.get(name):
            raise pytest.UsageError(f"{name} must name the simulated library and the quillon tool")


@pytest.fixture(scope="session")
def image(tmp_path_factory):
    """A firmware image for the simulated headset, written by `quillon sfs build`."""
    path = tmp_path_factory.mktemp("image") / "fw.sfs"
    subprocess.run([os.environ["QUILLON_TOOL"], "sfs", "build", str(path), "headset", "version=0x30001", "seed=5"],
                   check=True, capture_output=True)
    return path
