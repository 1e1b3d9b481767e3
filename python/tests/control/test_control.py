# SPDX-License-Identifier: MIT
# The control connection of ipcm_sim --control: what a request does, what a
# malformed one gets, and that it never disturbs the run.
import json
import os
import socket
import stat
import subprocess

import pytest

from ipcm.sim import ControlError, Session

SLEEPER = ["sleep", "30"]

MALFORMED = [
    # (request line, answer's code, words of its error)
    ("", "bad_request", "not a flat JSON object"),
    ("garbage", "bad_request", "expected '{'"),
    ('{"op":"send"', "bad_request", "not a flat JSON object"),
    ('{"op":"send","node":{"x":1}}', "bad_request", "not a flat JSON object"),
    ('{"op":"hello"} {}', "bad_request", "not a flat JSON object"),
    ('{"op":"hello","op":"end"}', "bad_request", "not a flat JSON object"),
    ('{"v":2,"op":"hello"}', "bad_version", "version 1"),
    ('{"id":[1],"op":"hello"}', "bad_request", "not a flat JSON object"),
    ('{"id":1.5,"op":"hello"}', "bad_request", "id:"),
    ('{"node":"anon"}', "bad_request", "op: missing"),
    ('{"op":7}', "bad_request", "op: expected a string"),
    ('{"op":"explode"}', "bad_request", "unknown op 'explode'"),
    ('{"op":"hello","extra":1}', "bad_request", "unknown member 'extra'"),
    ('{"op":"send","node":"anon","port":2}', "bad_request", "needs node, port and msg_id"),
    ('{"op":"send","node":"mem","port":2,"msg_id":1,"param":1}', "bad_request", "carries no descriptors"),
    ('{"op":"send","node":"disk","port":2,"msg_id":1,"param":1}', "bad_request", "unknown node"),
    ('{"op":"send","node":"anon","port":256,"msg_id":1,"param":1}', "bad_request", "port:"),
    ('{"op":"send","node":"anon","port":2,"msg_id":128,"param":1}', "bad_request", "msg_id:"),
    ('{"op":"send","node":"anon","port":2,"msg_id":1,"param":4294967296}', "bad_request", "param:"),
    ('{"op":"send","node":"anon","port":2,"msg_id":1,"param":-2147483649}', "bad_request", "param:"),
    ('{"op":"send","node":"anon","port":2,"msg_id":1}', "bad_request", "give param, or a payload"),
    ('{"op":"send","node":"anon","port":2,"msg_id":1,"param":1,"msgid":2}', "bad_request", "unknown member 'msgid'"),
    ('{"op":"send","node":"anon","port":2,"msg_id":1,"param":1,"text":"x"}', "bad_request", "give param, or a payload"),
    ('{"op":"send","node":"anon","port":2,"msg_id":1,"text":"x","hex":"00"}', "bad_request", "give one payload"),
    ('{"op":"send","node":"anon","port":2,"msg_id":1,"hex":"0"}', "bad_request", "hex:"),
    ('{"op":"send","node":"anon","port":2,"msg_id":1,"hex":"zz"}', "bad_request", "hex:"),
    ('{"op":"send","node":"anon","port":2,"msg_id":1,"hex":"%s"}' % ("00" * 4096), "bad_request", "longer than 4095"),
    ('{"op":"fail"}', "bad_request", "needs fault"),
    ('{"op":"fail","fault":"fail-everything"}', "bad_request", "unknown fault"),
    ('{"op":"fail","fault":"fail-write"}', "bad_request", "needs node"),
    ('{"op":"fail","fault":"fail-write","node":"msg","value":9}', "bad_request", "is no RESULT"),
    ('{"op":"fail","fault":"fail-wait","node":"msg","value":0}', "bad_request", "is no ERRNO"),
    ('{"op":"fail","fault":"fail-write","node":"msg","count":0}', "bad_request", "is no COUNT"),
    ('{"op":"fail","fault":"fail-request","code":"x"}', "bad_request", "code:"),
    ('{"op":"fail","fault":"no-buffers","node":"msg"}', "bad_request", "unknown member 'node'"),
    ('{"op":"expect","kind":"both"}', "bad_request", "kind:"),
    ('{"op":"expect","timeout_ms":600001}', "bad_request", "timeout_ms:"),
    ('{"op":"capture","after":-1}', "bad_request", "after:"),
]


@pytest.fixture
def idle(ipcm_run):
    """A run whose program does nothing for a while."""
    return ipcm_run(SLEEPER)


@pytest.mark.parametrize("line,code,words", MALFORMED)
def test_a_malformed_request_gets_an_error_and_changes_nothing(idle, line, code, words):
    before = idle.session.accounts(), idle.session.capture()
    answer = idle.session.raw(line)
    assert answer["ok"] is False
    assert (answer["code"], words in answer["error"]) == (code, True), answer
    assert (idle.session.accounts(), idle.session.capture()) == before
    assert idle.session.hello()["v"] == 1  # the connection still serves
    assert idle.running


def test_the_id_comes_back_with_answer_and_error(idle):
    assert idle.session.raw('{"id":"a","op":"hello"}')["id"] == "a"
    assert idle.session.raw('{"id":9,"op":"nope"}')["id"] == 9


def test_a_request_too_long_is_refused_and_the_next_one_served(idle):
    big = '{"op":"hello","pad":"%s"}' % ("x" * 70000)
    assert idle.session.raw(big)["code"] == "too_long"
    assert idle.session.hello()["ok"]


def test_faults_of_every_row_can_be_planned_and_cleared(idle):
    for fault, members in [("fail-open", {"node": "mem"}), ("fail-request", {"code": 0x4920, "count": 2}),
                           ("fail-write", {"node": "anon", "value": -5, "count": 1}),
                           ("fail-wait", {"node": "msg", "value": 4}), ("fail-read", {"node": "anon"}),
                           ("no-buffers", {})]:
        idle.session.fail(fault, **members)
    idle.session.hang_up("anon")
    idle.session.clear_faults()
    assert idle.session.send("anon", 3, 1, data=b"x") is not None  # the pool gives again


def test_sends_are_queued_and_accounted(idle):
    pos = idle.session.send("msg", 5, 1, data=b"\x00\x01")
    idle.session.send("anon", 6, 2, param=-1)
    acc = idle.session.accounts()
    assert acc["taken"] == 1 and acc["held"] == [{"pos": pos, "size": acc["held"][0]["size"],
                                                  "by_program": False, "queued": True}]
    events = idle.session.capture()
    assert [(e["node"], e["direction"], e["kind"], e.get("payload"), e.get("param")) for e in events] == [
        ("msg", "in", "buffer", "0001", None), ("anon", "in", "param", None, 0xFFFFFFFF)]
    assert idle.session.capture(after=events[0]["seq"]) == events[1:]


def test_expect_times_out_and_ends_with_the_program(ipcm_run):
    run = ipcm_run(["sleep", "0.5"])
    with pytest.raises(ControlError) as e:
        run.session.expect(port=1, timeout=0.05)
    assert e.value.code == "timed_out"
    with pytest.raises(ControlError) as e:
        run.session.expect(port=1, timeout=60)
    assert e.value.code in ("ended",)
    assert run.finish() == 0


def test_end_stops_the_program_and_says_so(idle):
    idle.session.end()
    assert idle.finish() == 128 + 15
    assert "ended by the control connection" in idle.report["cause"]


def test_the_socket_is_the_owners_only(idle):
    mode = os.stat(idle.control_path).st_mode
    assert stat.S_ISSOCK(mode) and stat.S_IMODE(mode) == 0o600


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to connect as another user")
def test_another_user_is_refused(idle):
    os.chmod(idle.control_path, 0o666)  # past the mode: the credentials still refuse
    os.chmod(os.path.dirname(idle.control_path), 0o755)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.setuid(65534)
            s = socket.socket(socket.AF_UNIX)
            s.connect(idle.control_path)
            # Refused at once, before any request.
            answer = json.loads(s.makefile().readline())
            code = 0 if answer["code"] == "refused" else 1
        except BaseException as e:
            os.write(2, repr(e).encode())
        finally:
            os._exit(code)
    assert os.waitpid(pid, 0)[1] == 0
    assert idle.session.hello()["ok"]


def test_a_path_that_is_no_socket_is_left_alone(tmp_path, ipcm_sim_path):
    keep = tmp_path / "file"
    keep.write_text("mine")
    r = subprocess.run([ipcm_sim_path, f"--control={keep}", "--", "true"], capture_output=True)
    assert r.returncode == 125 and b"not a socket" in r.stderr
    assert keep.read_text() == "mine"


def test_version_names_the_protocol_that_hello_answers(idle, ipcm_sim_path):
    out = subprocess.run([ipcm_sim_path, "--version"], capture_output=True, text=True,
                         check=True).stdout
    protocol = [line for line in out.splitlines() if line.startswith("control protocol ")]
    assert len(protocol) == 1, out
    assert protocol[0].split()[2] == str(idle.session.hello()["v"]), out


@pytest.mark.parametrize("how", ["session", "raw escaped", "raw as written"])
def test_a_text_is_the_same_bytes_however_it_is_sent(idle, how):
    text = "\u00e9t\u00e9 \u20ac"  # two characters of one byte, one of three (its UTF-8)
    want = b"\xe9t\xe9 \xe2\x82\xac"
    if how == "session":
        idle.session.send("anon", 4, 1, text=text)
    else:
        line = json.dumps({"v": 1, "op": "send", "node": "anon", "port": 4, "msg_id": 1,
                           "text": text}, ensure_ascii=how == "raw escaped")
        assert idle.session.raw(line)["ok"], line
    events = idle.session.capture()
    assert [bytes.fromhex(e["payload"]) for e in events] == [want], events


# Reads one message, then returns its buffer, each step told on standard
# output and followed by a wait for the file named by its argument, with no
# call into the library meanwhile.
READER = """
import os, sys, time
import ipcm
def wait_for(name):
    while not os.path.exists(name):
        time.sleep(0.01)
port = ipcm.Port()
msg = ipcm.MsgChannel(port)
received = msg.read(timeout=5)
print("read", len(received.tobytes()), flush=True)
wait_for(sys.argv[1] + ".1")
received.close()
print("returned", flush=True)
wait_for(sys.argv[1] + ".2")
"""


def test_answers_reflect_what_the_program_did_while_it_only_reads(ipcm_run, python, tmp_path):
    go = str(tmp_path / "go")
    run = ipcm_run([python, "-c", READER, go], strict=True)
    pos = run.session.send("msg", 1, 1, text="hello")
    assert run.process.stdout.readline() == b"read 5\n"
    [event] = [e for e in run.session.capture() if e["direction"] == "in"]
    assert event["delivered"] is True, event
    held = run.session.accounts()["held"]
    assert [(h["pos"], h["by_program"], h["queued"]) for h in held] == [(pos, True, False)]
    open(go + ".1", "w").close()
    assert run.process.stdout.readline() == b"returned\n"
    assert run.session.accounts()["held"] == []
    [event] = [e for e in run.session.capture() if e["direction"] == "in"]
    assert event["delivered"] is True, event
    open(go + ".2", "w").close()
    assert run.finish() == 0, run.stderr
