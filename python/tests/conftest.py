# SPDX-License-Identifier: MIT
# The tests run against the simulated library (QUILLON_LIBRARY=.../libquillon_sim.so): one
# simulated headset per test process, started when the library loads. They import the binding
# from the source tree, or, with QUILLON_BINDING=installed, as installed (pip install ./python).
import os
import pathlib
import subprocess
import sys

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[1]
if os.environ.get("QUILLON_BINDING") != "installed":
    sys.path.insert(0, str(SOURCE))


def pytest_configure(config):
    for name in ("QUILLON_LIBRARY", "QUILLON_TOOL"):
        if not os.environ.get(name):
            raise pytest.UsageError(f"{name} must name the simulated library and the quillon tool")


def tool(*arguments):
    """Runs the quillon tool; returns its standard output."""
    return subprocess.run([os.environ["QUILLON_TOOL"], *map(str, arguments)], check=True, capture_output=True,
                          text=True).stdout


@pytest.fixture(scope="session")
def image(tmp_path_factory):
    """A firmware image for the simulated headset (version 0x30001), written by `quillon sfs build`."""
    path = tmp_path_factory.mktemp("image") / "fw.sfs"
    tool("sfs", "build", path, "headset", "version=0x30001", "seed=5")
    return path


def run_python(code, **environment):
    """Runs `code` in a new interpreter that imports the binding as the tests do."""
    env = dict(os.environ, **environment)
    if os.environ.get("QUILLON_BINDING") != "installed":
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(SOURCE), env.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
