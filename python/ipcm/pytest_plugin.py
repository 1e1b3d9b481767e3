# SPDX-License-Identifier: MIT
"""The ipcm pytest plugin (entry point "ipcm" of the group pytest11).

Fixtures:
  ipcm_sim_path  the runner (--ipcm-sim=PATH, $IPCM_SIM, or ipcm_sim on PATH)
  ipcm_run       starts a program under the runner with a control
                 connection: ipcm_run(["./app", "x"], strict=True) gives an
                 ipcm.sim.Run; a program still running when the test ends
                 is ended (Run.end()).

When a test fails, the JSON report of each of its runs is attached to the
test's report (a section "ipcm_sim report").

Spread over workers (pytest-xdist, Debian's python3-pytest-xdist): every
run is a runner of its own with its own control socket and report in a
private temporary folder (mode 0700, under $TMPDIR), so tests can run at
once in any number of processes with nothing to set up:

  pytest -n 4                 # four workers on this machine
  pytest -n auto              # one per CPU it may use
  pytest -n 8 --dist=load     # a CI machine's share of the farm's jobs

Nothing is shared between runs but the runner's binary: a farm splits the
suite by test (pytest's own -k, or --dist and one job per machine), and
each machine's workers start their runs side by side. A run's report and
standard error come back with a failed test whichever worker ran it."""

import json

import pytest

from .sim import Run, find_runner


def pytest_addoption(parser):
    parser.getgroup("ipcm").addoption(
        "--ipcm-sim", action="store", default=None, metavar="PATH",
        help="the ipcm_sim runner for the ipcm_run fixture (default: $IPCM_SIM, or PATH)")


@pytest.fixture
def ipcm_sim_path(request):
    """The ipcm_sim runner the fixtures start."""
    try:
        return find_runner(request.config.getoption("--ipcm-sim"))
    except FileNotFoundError as e:
        pytest.skip(str(e))


@pytest.fixture
def ipcm_run(request, ipcm_sim_path):
    """A factory: ipcm_run(argv, strict=False, options=(), env=None, cwd=None)
    starts argv under the runner and gives its ipcm.sim.Run."""
    runs = []
    request.node._ipcm_runs = runs

    def start(argv, **kw):
        run = Run(argv, runner=ipcm_sim_path, **kw)
        runs.append(run)
        return run

    yield start
    # The test is over: a program still running is ended.
    for run in runs:
        run.end()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    runs = getattr(item, "_ipcm_runs", None)
    if not runs or not rep.failed or call.when != "call":
        return
    for i, run in enumerate(runs):
        run.end()
        text = json.dumps(run.report, indent=1) if run.report else "(no report)"
        if run.stderr:
            text += "\n-- runner's standard error --\n" + run.stderr.decode(errors="replace")
        rep.sections.append((f"ipcm_sim report {i + 1}: {' '.join(run.argv)}", text))
