# SPDX-License-Identifier: MIT
"""Driving the simulator from a test: the control connection of a run of
ipcm_sim (Session) and a program started under the runner with one (Run).

    from ipcm.sim import Run
    with Run(["./app", "x"], strict=True) as run:
        run.session.send("anon", 5, 1, data=b"ping")
        reply = run.session.expect(port=5, timeout=2)
        run.session.fail("fail-write", node="anon", count=1)
        print(run.session.accounts())
    assert run.status == 0, run.report

The protocol (line-delimited JSON, versioned) is in control.md: installed
in share/doc/ipcm of the prefix (/usr/share/doc/ipcm/control.md from the
Debian packages), docs/control.md in the source tree; this
module needs neither the library nor the device nodes.
"""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time

__all__ = ["ControlError", "Session", "Run", "PROTOCOL_VERSION", "find_runner"]

PROTOCOL_VERSION = 1


class ControlError(Exception):
    """The simulator answered a request with an error.

    code: "bad_request", "bad_version", "timed_out", "ended", "no_buffer",
    "too_long" or "refused"; message: what it said; answer: the whole answer."""

    def __init__(self, op, answer):
        self.op = op
        self.answer = answer
        self.code = answer.get("code", "")
        self.message = answer.get("error", "")
        super().__init__(f"{op}: {self.code}: {self.message}")


def _payload(members, data=None, text=None):
    # text goes as the protocol's "text", so that one rule makes its bytes,
    # whoever sends it: U+0000..U+00FF one byte each (é is 0xe9), a higher
    # character its UTF-8. For a text's UTF-8, give data=text.encode().
    if data is not None and text is not None:
        raise ValueError("give data or text, not both")
    if data is not None:
        members["hex"] = bytes(data).hex()
    elif text is not None:
        members["text"] = str(text)


def event_bytes(event):
    """The payload of a descriptor event (an answer's "event", a capture's
    events) as bytes, b"" for a parameter message."""
    return bytes.fromhex(event.get("payload", ""))


class Session:
    """One control connection to a running ipcm_sim (--control=PATH).

    Every call is one request and its answer; an error answer raises
    ControlError. A context manager."""

    def __init__(self, path, timeout=10.0, alive=None):
        """Connects to the socket at `path`, retrying for `timeout` seconds
        while it is not there yet (and `alive()`, when given, is true)."""
        end = time.monotonic() + timeout
        while True:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                s.close()
                if time.monotonic() >= end or (alive is not None and not alive()):
                    raise
                time.sleep(0.01)
        self._sock = s
        self._file = s.makefile("rwb")
        self._id = 0

    def close(self):
        if self._file is not None:
            self._file.close()
            self._sock.close()
            self._file = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- The protocol

    def raw(self, line):
        """Sends one line as it is (str or bytes, without its newline) and
        returns the answer as a dict, error or not."""
        if isinstance(line, str):
            line = line.encode()
        self._file.write(line + b"\n")
        self._file.flush()
        answer = self._file.readline()
        if not answer:
            raise ConnectionError("the simulator closed the control connection")
        return json.loads(answer)

    def request(self, op, **members):
        """One request: op and its members; the answer's members, or
        ControlError."""
        self._id += 1
        req = {"v": PROTOCOL_VERSION, "id": self._id, "op": op}
        req.update({k: v for k, v in members.items() if v is not None})
        answer = self.raw(json.dumps(req))
        if not answer.get("ok"):
            raise ControlError(op, answer)
        return answer

    def hello(self):
        """The simulator's protocol version and name."""
        return self.request("hello")

    def send(self, node, port, msg_id, param=None, data=None, text=None):
        """Sends a parameter message (param) or a buffer message (data bytes,
        or text) to the program on node "anon" or "msg"; the pool position of
        a buffer message's payload, or None. A text's bytes are the control
        protocol's: U+0000..U+00FF one byte each ("été" is 3 bytes), a higher
        character its UTF-8; data=s.encode() sends a text's UTF-8."""
        members = {"node": node, "port": port, "msg_id": msg_id, "param": param}
        _payload(members, data, text)
        return self.request("send", **members).get("pos")

    def fail(self, fault, node=None, code=None, value=None, count=None):
        """Plans a fault of the fault table by its option's name, as
        ``ipcm_sim --help`` lists them under "Faults:" ("fail-open",
        "no-buffers", ...)."""
        self.request("fail", fault=fault, node=node, code=code, value=value, count=count)

    def hang_up(self, node):
        """The driver's side of every open descriptor of node goes away."""
        self.request("hang_up", node=node)

    def clear_faults(self):
        self.request("clear_faults")

    def accounts(self):
        """{"taken", "returned", "held": [{"pos", "size", "by_program",
        "queued"}], "violations": [...]} so far."""
        a = self.request("accounts")
        return {k: a[k] for k in ("taken", "returned", "held", "violations")}

    def capture(self, after=0):
        """The descriptors that crossed after seq `after`, both directions."""
        return self.request("capture", after=after)["events"]

    def console(self):
        """The lines the companion core's console (port 2) showed so far."""
        return self.request("console")["lines"]

    def expect(self, node=None, port=None, msg_id=None, kind=None, param=None, data=None,
               text=None, timeout=5.0, after=None):
        """Waits at most `timeout` seconds for a descriptor from the program
        with the given fields (after the one this session's previous expect
        matched) and returns it; ControlError "timed_out" or "ended" when
        none comes."""
        members = {"node": node, "port": port, "msg_id": msg_id, "kind": kind,
                   "param": param, "timeout_ms": int(timeout * 1000), "after": after}
        _payload(members, data, text)
        return self.request("expect", **members)["event"]

    def end(self):
        """Ends the program (SIGTERM to its group, SIGKILL 2 s later)."""
        self.request("end")


def find_runner(path=None):
    """The ipcm_sim to use: `path`, $IPCM_SIM, or the one on PATH."""
    found = path or os.environ.get("IPCM_SIM") or shutil.which("ipcm_sim")
    if not found:
        raise FileNotFoundError("ipcm_sim not found: give its path (--ipcm-sim, IPCM_SIM)")
    return found


class Run:
    """A program under ipcm_sim with a control connection and a JSON report.

    argv: the program and its arguments; strict: --strict; options: more
    options of the runner (["--echo=msg"]). The program's standard output
    and the runner's standard error are kept (stdout, stderr) unless
    `capture` is false. A context manager: its end finishes the run."""

    def __init__(self, argv, runner=None, strict=False, options=(), env=None, cwd=None,
                 capture=True, connect_timeout=10.0):
        self._dir = tempfile.mkdtemp(prefix="ipcm-run-")  # mode 0700: the owner's only
        self.control_path = os.path.join(self._dir, "control.sock")
        self.report_path = os.path.join(self._dir, "report.json")
        self.argv = [str(a) for a in argv]
        cmd = [find_runner(runner), f"--control={self.control_path}",
               f"--report={self.report_path}", "--report-format=json"]
        if strict:
            cmd.append("--strict")
        cmd += list(options) + ["--"] + self.argv
        self.command = cmd
        out = subprocess.PIPE if capture else None
        self.process = subprocess.Popen(cmd, stdout=out, stderr=out, env=env, cwd=cwd)
        self.status = None
        self.stdout = self.stderr = None
        self._report = None
        try:
            self.session = Session(self.control_path, connect_timeout,
                                   alive=lambda: self.process.poll() is None)
        except OSError:
            self.finish()
            raise RuntimeError(f"ipcm_sim did not open its control socket: {self.stderr!r}")

    @property
    def running(self):
        return self.process.poll() is None

    def finish(self, timeout=30):
        """Waits for the program's end (at most `timeout` seconds, then ends
        it) and returns the runner's exit status."""
        if self.status is not None:
            return self.status
        if getattr(self, "session", None) is not None:
            self.session.close()
        try:
            out, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.terminate()
            out, err = self.process.communicate()
        self.stdout, self.stderr = out, err
        self.status = self.process.returncode
        try:
            with open(self.report_path) as f:
                self._report = json.load(f)
        except (OSError, ValueError):
            self._report = None
        shutil.rmtree(self._dir, ignore_errors=True)
        return self.status

    def end(self, timeout=30):
        """Ends the program now and finishes the run."""
        if self.running:
            try:
                self.session.end()
            except (OSError, ControlError):
                pass
        return self.finish(timeout)

    @property
    def report(self):
        """The runner's JSON report (after finish()), or None."""
        return self._report

    def received(self, **match):
        """What the companion core received from the program so far, as
        events, those whose fields equal `match` (port=2, kind="param", ...);
        from the report once the run is finished."""
        if self.status is None:
            events = [e for e in self.session.capture() if e["direction"] == "out"]
        else:
            events = (self._report or {}).get("received", [])
        return [e for e in events if all(e.get(k) == v for k, v in match.items())]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.finish()
