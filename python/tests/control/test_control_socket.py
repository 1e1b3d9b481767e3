# SPDX-License-Identifier: MIT
# The control socket under misuse: connections one after another past the
# number served at once, a client that never reads, the program under test
# knocking on its own run's socket, and a path already taken.
import json
import os
import select
import socket
import subprocess
import time

import pytest

SLEEPER = ["sleep", "30"]


@pytest.fixture
def idle(ipcm_run):
    """A run whose program does nothing for a while."""
    return ipcm_run(SLEEPER)


def _hello_or_refusal(path):
    """The answer to a hello on a new connection, or the refusal the server
    sends instead of serving it."""
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(path)
        try:
            s.sendall(b'{"op":"hello"}\n')
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused and closed already: its line is still there
        return json.loads(s.makefile().readline())


def test_connections_one_after_another_are_served_past_the_limit(idle):
    # Four times the connections served at once, one after another: each
    # one's place is free again once it has closed (which the server sees
    # a little later: a refusal for too many is waited out, for a bound).
    for n in range(4 * 16):
        for _ in range(1000):
            answer = _hello_or_refusal(idle.control_path)
            if answer.get("error") != "too many connections":
                break
            time.sleep(0.01)
        assert answer["ok"], (n, answer)
    assert idle.session.hello()["ok"]


def test_a_client_that_never_reads_holds_neither_the_run_nor_its_end(tmp_path, ipcm_run):
    go = tmp_path / "go"
    os.mkfifo(go)
    run = ipcm_run(["sh", "-c", f'read x < "{go}"'])
    client = socket.socket(socket.AF_UNIX)
    client.connect(run.control_path)
    client.setblocking(False)
    # Requests until the server no longer takes them: it is blocked on
    # answers nobody reads (a socket full for a moment is only a server
    # behind; one that stays full for seconds is a server held).
    while True:
        try:
            client.send(b'{"op":"hello"}\n' * 256)
        except BlockingIOError:
            if not select.select([], [client], [], 2.0)[1]:
                break
    with open(go, "w") as f:
        f.write("go\n")
    try:
        status = run.process.wait(timeout=120)
    except subprocess.TimeoutExpired:
        run.process.kill()
        pytest.fail("the runner outlived its program, held by a client that does not read")
    finally:
        client.close()
    assert status == 0
    assert run.finish() == 0 and run.report["cause"] == ""


# The program under test finds its run's socket where a program can (the
# runner's command line) and asks.
PEEK = r"""
import json, os, socket
args = open(f"/proc/{os.getppid()}/cmdline", "rb").read().split(b"\0")
path = next(a for a in args if a.startswith(b"--control=")).split(b"=", 1)[1].decode()
s = socket.socket(socket.AF_UNIX)
s.connect(path)
try:
    s.sendall(b'{"op":"end"}\n')
except (BrokenPipeError, ConnectionResetError):
    pass
print(s.makefile().readline().strip())
"""


@pytest.mark.parametrize("by_program", [False, True])
def test_the_program_under_test_cannot_use_its_runs_socket(ipcm_run, python, by_program):
    options = ["--control-by-program"] if by_program else []
    run = ipcm_run([python, "-c", PEEK], options=options)
    status = run.finish()
    answer = json.loads(run.stdout.decode().strip().splitlines()[-1])
    if by_program:
        # Admitted on request: its "end" is served.
        assert answer["ok"], answer
        assert "ended by the control connection" in run.report["cause"]
    else:
        assert status == 0, run.stderr
        assert answer["code"] == "refused" and "program under test" in answer["error"], answer
        assert run.report["cause"] == ""


def test_a_socket_left_there_is_replaced_only_when_it_is_ours_and_unserved(
        tmp_path, ipcm_sim_path):
    def unserved():  # bound, never listened on: what an ended run leaves
        path = tmp_path / "s"
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(str(path))
        return path

    def of_another_user():
        path = unserved()
        os.chown(path, 65534, 65534)
        return path

    def unreachable():  # the connect fails with EACCES, not ECONNREFUSED
        path = unserved()
        os.chmod(path, 0)
        return path

    cases = [(unserved, 0, b"")]
    if os.geteuid() == 0:
        cases.append((of_another_user, 125, b"a socket of another user"))
    else:
        cases.append((unreachable, 125, b"cannot tell whether a run listens there"))
    for make, status, words in cases:
        path = make()
        r = subprocess.run([ipcm_sim_path, f"--control={path}", "--", "true"],
                           capture_output=True)
        assert r.returncode == status and words in r.stderr, (make.__name__, r.stderr)
        # Kept, unless replaced (and then removed at the run's end).
        assert path.exists() == (status != 0), make.__name__
        if path.exists():
            os.chmod(path, 0o600)
            path.unlink()
