# SPDX-License-Identifier: MIT
# The binding's tests run inside one ipcm_sim run (this pytest process is
# its program) and script the companion core through that run's control
# connection, named by IPCM_CONTROL.
import os

import pytest

import ipcm
from ipcm.sim import Session


@pytest.fixture(scope="session")
def control():
    path = os.environ.get("IPCM_CONTROL")
    if not path:
        pytest.skip("run under ipcm_sim --control=PATH with IPCM_CONTROL=PATH")
    with Session(path) as s:
        yield s


@pytest.fixture
def port(control):
    """An open Port; at the end every buffer the program took is back."""
    control.clear_faults()
    with ipcm.Port() as p:
        yield p
    held = [h for h in control.accounts()["held"] if h["by_program"]]
    assert held == []
