# SPDX-License-Identifier: MIT
# The control connection, the JSON report, the pytest plugin and the
# examples, each through runs of ipcm_sim that the tests start (the plugin's
# fixtures; --ipcm-sim names the runner). IPCM_EXAMPLES_SRC and
# IPCM_EXAMPLES_BIN name the examples' sources and built programs.
import os
import sys

import pytest

pytest_plugins = ["pytester"]


@pytest.fixture
def examples():
    src, bin_dir = os.environ.get("IPCM_EXAMPLES_SRC"), os.environ.get("IPCM_EXAMPLES_BIN")
    if not src or not bin_dir:
        pytest.skip("IPCM_EXAMPLES_SRC and IPCM_EXAMPLES_BIN name the examples")
    return src, bin_dir


@pytest.fixture
def python():
    """The interpreter of the tests, for Python programs under the runner."""
    return sys.executable
