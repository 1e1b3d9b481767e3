# SPDX-License-Identifier: MIT
# Errors a user can act on: every argument out of its range is refused the
# same way (InvalidArgument, a ValueError with EINVAL, "call: name: range,
# got value"), and a buffer that is no longer the caller's says why.
import errno

import pytest

import ipcm


def _msg(port, f):
    with ipcm.MsgChannel(port) as ch:
        f(ch)


def _anon(port, f):
    with ipcm.AnonChannel(port) as ch:
        f(ch)


RANGES = [
    # (what is called, the message's tail)
    (lambda p: _msg(p, lambda ch: ch.write_param(1, 1, 2**32)),
     "MsgChannel.write_param: value: 0..4294967295 (32 bits on the wire), got 4294967296"),
    (lambda p: _msg(p, lambda ch: ch.write_param(1, 1, -1)),
     "MsgChannel.write_param: value: 0..4294967295 (32 bits on the wire), got -1"),
    (lambda p: _msg(p, lambda ch: ch.write_param(256, 1, 1)),
     "MsgChannel.write_param: port: 0..255, got 256"),
    (lambda p: _msg(p, lambda ch: ch.write_param(-1, 1, 1)),
     "MsgChannel.write_param: port: 0..255, got -1"),
    (lambda p: _msg(p, lambda ch: ch.write_bytes(1, 128, b"x")),
     "MsgChannel.write_bytes: msg_id: 0..127 (7 bits on the wire), got 128"),
    (lambda p: _msg(p, lambda ch: ch.write_bytes(1, 1, bytes(4096))),
     "MsgChannel.write_bytes: data: 0..4095 bytes (the largest buffer, MSG_LEN_MAX), got 4096"),
    (lambda p: _msg(p, lambda ch: ch.read(timeout=-1)),
     "MsgChannel.read: timeout: 0..1e9 seconds, or None, got -1.0"),
    (lambda p: _anon(p, lambda ch: ch.send_param(255, 1, 1)),
     "AnonChannel.send_param: port: 2..254 (the anonymous channel's ports), got 255"),
    (lambda p: _anon(p, lambda ch: ch.send_param(3, -5, 1)),
     "AnonChannel.send_param: msg_id: 0..127 (7 bits on the wire), got -5"),
    (lambda p: _anon(p, lambda ch: ch.send_param(3, 1, 2**64)),
     "AnonChannel.send_param: value: 0..4294967295 (32 bits on the wire), got 18446744073709551616"),
    (lambda p: _anon(p, lambda ch: ch.send(1, 1, p.buffer(1))),
     "AnonChannel.send: port: 2..254 (the anonymous channel's ports), got 1"),
    (lambda p: ipcm.AnonChannel(p, queue_size=0),
     "AnonChannel: queue_size: 1 or more, got 0"),
    (lambda p: p.buffer(4096),
     "Port.buffer: size: 0..4095 (the largest buffer, MSG_LEN_MAX), got 4096"),
    (lambda p: p.buffer(-1),
     "Port.buffer: size: 0..4095 (the largest buffer, MSG_LEN_MAX), got -1"),
    (lambda p: p.buffer(4).write(b"x", -1),
     "Buffer.write: offset: 0..4 (the buffer's size), got -1"),
    (lambda p: p.buffer(4).write(b"abc", 2),
     "Buffer.write: 3 bytes at offset 2 run past the buffer's 4"),
]


@pytest.mark.parametrize("call,tail", RANGES)
def test_an_argument_out_of_range_names_its_range_and_value(port, call, tail):
    with pytest.raises(ipcm.InvalidArgument) as e:
        call(port)
    assert isinstance(e.value, ValueError)
    assert e.value.errno == errno.EINVAL
    assert str(e.value).endswith(tail)


def _sent(port, anon):
    buf = port.buffer(4)
    buf.write(b"one\n")
    anon.send(2, 1, buf)
    return buf


def _closed(port, anon):
    buf = port.buffer(4)
    buf.close()
    return buf


GONE = [
    # (how the buffer stopped being the caller's, what is tried, the message)
    (_sent, lambda anon, msg, buf: anon.send(2, 1, buf), "AnonChannel.send: the buffer was sent already"),
    (_sent, lambda anon, msg, buf: msg.write(2, 1, buf), "MsgChannel.write: the buffer was sent already"),
    (_sent, lambda anon, msg, buf: buf.write(b"x"), "Buffer.write: the buffer was sent already"),
    (_closed, lambda anon, msg, buf: anon.send(2, 1, buf), "AnonChannel.send: the buffer was closed"),
    (_closed, lambda anon, msg, buf: buf.write(b"x"), "Buffer.write: the buffer was closed"),
]


@pytest.mark.parametrize("make,use,says", GONE)
def test_a_buffer_no_longer_yours_says_why(port, make, use, says):
    with ipcm.AnonChannel(port) as anon, ipcm.MsgChannel(port) as msg:
        buf = make(port, anon)
        with pytest.raises(ipcm.InvalidArgument) as e:
            use(anon, msg, buf)
        assert says in str(e.value)
        assert "take a new one with Port.buffer()" in str(e.value)
        with pytest.raises(BufferError, match=says.split(": ", 1)[1]):
            memoryview(buf)
