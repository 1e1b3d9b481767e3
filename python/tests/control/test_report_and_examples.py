# SPDX-License-Identifier: MIT
# The JSON report, Python programs under the runner (the examples, and one
# that forgets to close anything), and the pytest plugin itself.
import json
import os
import subprocess
import sys

import pytest

FORGETFUL = """
import ipcm
port = ipcm.Port()
anon = ipcm.AnonChannel(port)
msg = ipcm.MsgChannel(port)
taken = port.buffer(64)
view = taken.view()
received = msg.read(timeout=5)
queued = anon.get(timeout=5)
print("read", received.tobytes().decode(), queued.param, flush=True)
"""

# Sends parameters 0..N-1 on port 3 of the anonymous channel, N its argument.
SENDER = """
import sys
import ipcm
with ipcm.Port() as port, ipcm.AnonChannel(port) as anon:
    for i in range(int(sys.argv[1])):
        anon.send_param(3, 1, i)
"""

# Without a control connection the runner keeps the first 1000 descriptors
# (both ways), the text report shows the first 20 it received.
RECORDS, SHOWN = 1000, 20


def test_send_line_shows_on_the_console_with_no_violation(ipcm_run, python, examples):
    src, _ = examples
    run = ipcm_run([python, os.path.join(src, "send_line.py"), "hello"], strict=True)
    assert run.finish() == 0, run.report
    assert run.report["console"] == ["hello"]
    assert run.report["violations"] == [] and run.report["accounts"]["held"] == []
    assert [e["text"] for e in run.received()] == ["hello\n"]


def test_a_program_that_closes_nothing_holds_nothing_at_exit(ipcm_run, python):
    run = ipcm_run([python, "-c", FORGETFUL], strict=True)
    run.session.send("msg", 1, 1, text="kept")
    run.session.send("anon", 3, 1, param=42)
    assert run.finish() == 0, run.report
    assert run.stdout.decode() == "read kept 42\n"
    assert run.report["accounts"]["held"] == [] and run.report["violations"] == []


@pytest.mark.parametrize("name,args,options,want", [
    ("listen.py", ["1", "10"], ["--send=anon:3:1:param:42"], "port 3 msg_id 1 param 42\n"),
    ("async_reader.py", ["1"], ["--send=msg:1:0:text:hello"], "port 1 msg_id 0 payload b'hello'\n"),
])
def test_examples(ipcm_run, python, examples, name, args, options, want):
    src, _ = examples
    run = ipcm_run([python, os.path.join(src, name)] + args, strict=True, options=options)
    assert run.finish() == 0, run.stderr
    assert run.stdout.decode() == want


def test_the_example_test_of_a_c_program_passes(pytester, examples, ipcm_sim_path):
    src, bin_dir = examples
    env = dict(os.environ, PING=os.path.join(bin_dir, "ping"))
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                        os.path.join(src, "test_ping.py"), f"--ipcm-sim={ipcm_sim_path}"],
                       capture_output=True, env=env, cwd=pytester.path)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    assert b"2 passed" in r.stdout


def test_report_format_json_is_one_document(tmp_path, ipcm_sim_path):
    report = tmp_path / "r.json"
    r = subprocess.run([ipcm_sim_path, "--strict", f"--report={report}", "--report-format=json",
                        "--send=anon:4:1:text:unread", "--", "true"], capture_output=True)
    assert r.returncode == 0
    doc = json.loads(report.read_text())
    assert (doc["format"], doc["version"], doc["status"], doc["cause"]) == ("ipcm-sim-report", 1, 0, "")
    assert doc["never_delivered"] == [{"pos": 0, "size": doc["accounts"]["held"][0]["size"]}]
    assert "ipcm_sim: no violations" in doc["lines"]
    assert doc["program"] == ["true"]


# Exits with its argument as its status, holding a pool buffer (a violation).
HOLDER = """
import os, sys
import ipcm
port = ipcm.Port()
kept = port.buffer(64)
os._exit(int(sys.argv[1]))
"""


@pytest.mark.parametrize("exits,cause", [
    (0, "violations found under --strict"),
    # The program's own status, whatever it is, is its own.
    (121, "exited with status 121"),
    (3, "exited with status 3"),
])
def test_the_json_cause_under_strict_names_what_failed_the_run(tmp_path, ipcm_sim_path, python,
                                                               exits, cause):
    report = tmp_path / "r.json"
    r = subprocess.run([ipcm_sim_path, "--strict", f"--report={report}", "--report-format=json",
                        "--", python, "-c", HOLDER, str(exits)], capture_output=True)
    doc = json.loads(report.read_text())
    assert (r.returncode, doc["status"]) == (exits or 121, exits or 121), r.stderr.decode()
    assert doc["violations"], doc
    if exits:
        assert doc["cause"] == f"{python} {cause}", doc["cause"]
    else:
        assert doc["cause"] == cause, doc["cause"]


@pytest.mark.parametrize("sent", [0, SHOWN + 5, RECORDS + 25])
def test_the_json_report_counts_what_it_does_not_list(tmp_path, ipcm_sim_path, python, sent):
    report = tmp_path / "r.json"
    r = subprocess.run([ipcm_sim_path, "--strict", f"--report={report}", "--report-format=json",
                        "--", python, "-c", SENDER, str(sent)], capture_output=True)
    assert r.returncode == 0, r.stderr.decode()
    doc = json.loads(report.read_text())
    assert [e["param"] for e in doc["received"]] == list(range(min(sent, RECORDS)))
    assert doc["received_total"] == sent
    # The text report's total, where it gives one, is the same count.
    in_all = [l for l in doc["lines"] if l.endswith(" descriptors received in all")]
    assert in_all == ([f"ipcm_sim: ... {sent} descriptors received in all"] if sent > SHOWN else [])


def test_the_plugin_attaches_the_report_to_a_failure(pytester, ipcm_sim_path):
    pytester.makepyfile(test_fails="""
        def test_fails(ipcm_run):
            run = ipcm_run(["sleep", "0.1"])
            run.session.send("anon", 4, 1, text="for the report")
            assert False
    """)
    r = pytester.runpytest_subprocess(f"--ipcm-sim={ipcm_sim_path}", "-p", "no:cacheprovider")
    r.assert_outcomes(failed=1)
    out = r.stdout.str()
    assert "ipcm_sim report 1: sleep 0.1" in out and '"never_delivered"' in out


def test_the_plugin_spreads_runs_over_workers(pytester, ipcm_sim_path):
    pytest.importorskip("xdist", reason="pytest-xdist (python3-pytest-xdist) is not installed")
    # Eight tests, each a run of its own with its own control socket: each
    # sees its own message only, whichever worker runs it.
    pytester.makepyfile(test_spread="""
        import pytest

        @pytest.mark.parametrize("n", range(8))
        def test_one_run(ipcm_run, n):
            run = ipcm_run(["sleep", "10"], strict=True)
            run.session.send("anon", 4, 1, param=n)
            events = run.session.capture()
            assert [e["param"] for e in events] == [n]
            run.end()
            assert run.report["program"] == ["sleep", "10"]
    """)
    r = pytester.runpytest_subprocess(f"--ipcm-sim={ipcm_sim_path}", "-p", "no:cacheprovider",
                                      "-n", "4")
    r.assert_outcomes(passed=8)
    assert "4 workers" in r.stdout.str() or "gw3" in r.stdout.str(), r.stdout.str()


def test_a_package_without_its_extension_says_what_to_build(tmp_path, python):
    import ipcm
    copy = tmp_path / "ipcm"
    copy.mkdir()
    for name in os.listdir(os.path.dirname(ipcm.__file__)):
        if name.endswith(".py"):
            (copy / name).write_bytes(open(os.path.join(os.path.dirname(ipcm.__file__), name), "rb").read())
    r = subprocess.run([python, "-c", "import ipcm"], capture_output=True, text=True,
                       env=dict(os.environ, PYTHONPATH=str(tmp_path)))
    assert r.returncode != 0
    last = r.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: ipcm: the compiled extension ipcm._ipcm in "), r.stderr
    assert "is not built" in last, last
    assert "cmake --build BUILD --target _ipcm" in last and "PYTHONPATH=" in last, last
    assert "partially initialized" not in last, last
