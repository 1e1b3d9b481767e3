# SPDX-License-Identifier: MIT
# The ipcm package against the simulator of the run this process is in.
import asyncio
import errno
import gc
import logging
import selectors
import time

import pytest

import ipcm


# ---- Sends: every way out reaches the companion core intact.

def _buffer_of(port, data):
    buf = port.buffer(len(data))
    buf.view()[:] = data
    return buf


SENDS = [
    # (channel class, node, how, expected payload or parameter)
    (ipcm.AnonChannel, "anon", lambda ch, p: ch.send(9, 3, _buffer_of(p, b"in place")), b"in place"),
    (ipcm.AnonChannel, "anon", lambda ch, p: ch.send_bytes(9, 3, b"copied"), b"copied"),
    (ipcm.AnonChannel, "anon", lambda ch, p: ch.send_param(9, 3, 0xFFFFFFFF), 0xFFFFFFFF),
    (ipcm.MsgChannel, "msg", lambda ch, p: ch.write(9, 3, _buffer_of(p, b"\x00\xff" * 100)), b"\x00\xff" * 100),
    (ipcm.MsgChannel, "msg", lambda ch, p: ch.write_bytes(9, 3, bytearray(b"ba")), b"ba"),
    (ipcm.MsgChannel, "msg", lambda ch, p: ch.write_param(9, 3, 7), 7),
]


@pytest.mark.parametrize("cls,node,send,want", SENDS)
def test_send_reaches_the_companion_core(control, port, cls, node, send, want):
    with cls(port) as ch:
        send(ch, port)
    if isinstance(want, int):
        got = control.expect(node=node, port=9, msg_id=3, kind="param", timeout=5)
        assert got["param"] == want
    else:
        got = control.expect(node=node, port=9, msg_id=3, data=want, timeout=5)
        assert got["flushed"] is True


def test_msg_id_beyond_seven_bits_is_refused_not_truncated(port):
    with ipcm.MsgChannel(port) as ch:
        with pytest.raises(ValueError, match="msg_id"):
            ch.write_param(9, 200, 1)


# ---- Receives

def test_read_owns_the_buffer_until_close(control, port):
    with ipcm.MsgChannel(port) as ch:
        pos = control.send("msg", 4, 2, data=b"payload")
        msg = ch.read(timeout=5)
        assert (msg.port, msg.msg_id, msg.kind, msg.tobytes()) == (4, 2, ipcm.Kind.BUFFER, b"payload")
        view = msg.payload
        assert bytes(view) == b"payload"
        held = [h["pos"] for h in control.accounts()["held"]]
        assert pos in held
        msg.close()
        with pytest.raises(ValueError):
            view[0]
        assert pos not in [h["pos"] for h in control.accounts()["held"]]
        control.send("msg", 4, 2, param=12)
        with ch.read(timeout=5) as p:
            assert (p.is_param, p.param) == (True, 12)


def test_try_read_and_fileno_for_selectors(control, port):
    with ipcm.MsgChannel(port) as ch:
        assert ch.try_read() is None
        sel = selectors.DefaultSelector()
        sel.register(ch, selectors.EVENT_READ)
        control.send("msg", 1, 1, param=5)
        assert sel.select(timeout=5)
        with ch.try_read() as m:
            assert m.param == 5
        assert ch.try_read() is None
        sel.close()


def test_anonymous_messages_are_queued_in_order_and_a_full_queue_drops(control, port):
    with ipcm.AnonChannel(port, queue_size=2) as anon:
        assert anon.try_get() is None
        for i in range(5):  # more than the queue holds, none taken meanwhile
            control.send("anon", 6, i, data=bytes([i]) * (i + 1))
        for _ in range(500):
            if anon.dropped == 3:
                break
            time.sleep(0.01)
        assert anon.dropped == 3
        got = [anon.get(timeout=5) for _ in range(2)]
        assert [(m.port, m.msg_id, m.tobytes()) for m in got] == [(6, 0, b"\x00"), (6, 1, b"\x01\x01")]
        assert anon.try_get() is None
        view = got[0].payload
        for m in got:
            m.close()
        with pytest.raises(ValueError):
            view[0]
    # Every buffer is back: those taken, those dropped.
    assert [h for h in control.accounts()["held"] if not h["by_program"]] == []


def test_asyncio_reads_both_channels(control, port):
    async def main():
        with ipcm.MsgChannel(port) as ch, ipcm.AnonChannel(port) as anon:
            control.send("msg", 1, 1, text="m1")
            control.send("anon", 3, 1, param=99)
            async for m in ch:
                with m:
                    assert m.tobytes() == b"m1"
                break
            with await asyncio.wait_for(ipcm.aio.get(anon), 5) as got:
                assert got.param == 99
    asyncio.run(asyncio.wait_for(main(), 10))


# ---- Buffers and their views

def test_a_view_is_released_by_the_send(port):
    with ipcm.AnonChannel(port) as anon:
        buf = port.buffer(4)
        view = buf.view()
        view[:] = b"sent"
        anon.send(2, 1, buf)
        assert not buf.owned
        with pytest.raises(ValueError):
            view[0] = 1
        with pytest.raises(BufferError):
            memoryview(buf)


def test_a_send_while_memory_is_exported_is_refused(port):
    with ipcm.AnonChannel(port) as anon, port.buffer(4) as buf:
        held = memoryview(buf)
        with pytest.raises(BufferError):
            anon.send(2, 1, buf)
        assert buf.owned
        held.release()
        buf.write(b"ok\n")
        anon.send(2, 1, buf)


# ---- Errors: OSError subclasses with the library's errno, naming the call

def _no_buffers(control, port):
    control.fail("no-buffers")
    port.buffer(8)


def _refused_write(control, port):
    control.fail("fail-write", node="msg", value=-1, count=1)
    with ipcm.MsgChannel(port) as ch:
        ch.write_param(1, 1, 1)


def _read_closed(control, port):
    ch = ipcm.MsgChannel(port)
    ch.close()
    ch.read(timeout=0)


def _read_times_out(control, port):
    with ipcm.MsgChannel(port) as ch:
        ch.read(timeout=0.05)


def _anon_port_outside(control, port):
    with ipcm.AnonChannel(port) as anon:
        anon.send_param(255, 1, 1)


ERRORS = [
    (lambda c, p: ipcm.Port(), ipcm.Busy, errno.EBUSY, "Port"),
    (lambda c, p: p.buffer(ipcm.MSG_LEN_MAX + 1), ipcm.InvalidArgument, errno.EINVAL, "Port.buffer"),
    (_no_buffers, ipcm.BufferUnavailable, errno.ENOBUFS, "Port.buffer"),
    (_refused_write, ipcm.IpcmError, None, "MsgChannel.write_param"),
    (_read_closed, ipcm.NotOpen, errno.EBADF, "MsgChannel.read"),
    (_read_times_out, ipcm.TimedOut, errno.ETIMEDOUT, "MsgChannel.read"),
    (_anon_port_outside, ipcm.InvalidArgument, errno.EINVAL, "AnonChannel.send_param"),
]


@pytest.mark.parametrize("action,cls,code,call", ERRORS)
def test_errors(control, port, action, cls, code, call):
    with pytest.raises(cls) as e:
        action(control, port)
    control.clear_faults()
    assert isinstance(e.value, OSError)
    if code is not None:
        assert e.value.errno == code
    assert str(e.value).split("] ", 1)[-1].startswith(call + ":")


def test_timed_out_is_a_timeout_error():
    assert issubclass(ipcm.TimedOut, TimeoutError)
    assert issubclass(ipcm.WouldBlock, BlockingIOError)


# ---- Ownership: closing the Port closes what was opened from it, in order

def test_port_close_closes_everything_opened_from_it(control):
    port = ipcm.Port()
    anon, msg, sysch = ipcm.AnonChannel(port), ipcm.MsgChannel(port), ipcm.SysChannel(port)
    control.send("anon", 3, 1, text="queued")
    queued = anon.get(timeout=5)
    buf = port.buffer(16)
    view = buf.view()
    control.send("msg", 1, 1, text="held")
    received = msg.read(timeout=5)
    port.close()
    assert not any(x.is_open for x in (port, anon, msg, sysch))
    assert not buf.owned
    with pytest.raises(ValueError):
        view[0]
    assert len(queued) == 0
    with pytest.raises(ipcm.NotOpen):
        msg.read(timeout=0)
    del received
    gc.collect()
    assert [h for h in control.accounts()["held"] if not h["queued"]] == []
    ipcm.Port().close()  # the port core can be set up again


# ---- The log

def test_log_goes_to_logging_and_back_to_stdout(port, caplog, capsys):
    port.close()
    with caplog.at_level(logging.INFO, logger="ipcm"):
        ipcm.Port().close()  # the set-up logs the pool's place at info
    assert any(r.name == "ipcm" and r.levelno == logging.INFO and "pool" in r.getMessage()
               for r in caplog.records)
    ipcm.log_to_stdout()
    try:
        # On sys.stdout, between the prints made before and after the call
        # that logged them, whatever buffering sys.stdout has.
        capsys.readouterr()
        print("before")
        ipcm.Port().close()
        print("after")
        out = capsys.readouterr().out.splitlines()
    finally:
        ipcm.log_to_logging()
    assert out[0] == "before" and out[-1] == "after", out
    lines = out[1:-1]
    assert lines and all(line.startswith("<") and "]" in line for line in lines), out
    assert any(line.startswith("<info>[pool_get_param:") for line in lines), out
