# SPDX-License-Identifier: MIT
"""A pytest test of a small C program (ping.c) whose companion core is
scripted through the simulator's control connection, with the fixtures of
the ipcm pytest plugin:

    PING=build/main/examples/python/ping \\
        pytest examples/python/test_ping.py --ipcm-sim=build/main/sim/ipcm_sim
"""
import os

import pytest


@pytest.fixture
def ping():
    path = os.environ.get("PING")
    if not path:
        pytest.skip("give the ping program in PING")
    return path


def test_replies_are_printed_and_nothing_is_held(ipcm_run, ping):
    run = ipcm_run([ping, "one", "two"], strict=True)
    for word in ("one", "two"):
        asked = run.session.expect(node="msg", port=5, text=word, timeout=5)
        assert asked["flushed"]
        run.session.send("msg", 5, 1, text=word.upper())
    assert run.finish() == 0
    assert run.stdout.decode().splitlines() == ["reply: ONE", "reply: TWO"]
    assert run.report["violations"] == []
    assert run.report["accounts"]["held"] == []


def test_a_refused_send_fails_the_program(ipcm_run, ping):
    run = ipcm_run([ping, "one", "two"])
    run.session.expect(port=5, text="one")
    # The second word's write is refused by the driver, once.
    run.session.fail("fail-write", node="msg", value=-1, count=1)
    run.session.send("msg", 5, 1, param=7)
    assert run.finish() == 1
    assert run.stdout.decode().splitlines() == ["reply: param 7"]
    assert "sending 'two' failed" in run.stderr.decode()
    # Its buffer went back to the pool: nothing is held.
    assert run.report["accounts"]["held"] == []
    assert [e["text"] for e in run.received(kind="buffer")] == ["one"]
