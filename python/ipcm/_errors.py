# SPDX-License-Identifier: MIT
"""The exceptions of the ipcm package: OSError subclasses carrying the errno
the library gave, each message naming the call that failed."""

import errno as _errno

__all__ = [
    "IpcmError", "Refused", "ShortTransfer", "NotOpen", "NoMemory", "BadAddress",
    "Busy", "InvalidArgument", "NoData", "BufferUnavailable", "TimedOut",
    "WouldBlock", "error_for",
]


class IpcmError(OSError):
    """A call of the library failed; errno is what the library gave."""


class Refused(IpcmError):
    """The driver refused a request, a read or a write (errno 1). A node that
    cannot be opened raises IpcmError with the open's errno (ENOENT,
    EACCES, ...)."""


class ShortTransfer(IpcmError):
    """A descriptor moved short of its 8 bytes (EIO)."""


class NotOpen(IpcmError):
    """The channel or port is not open (EBADF)."""


class NoMemory(IpcmError):
    """Out of memory (ENOMEM)."""


class BadAddress(IpcmError):
    """An address lies outside the mapped window (EFAULT)."""


class Busy(IpcmError):
    """Already open in this process (EBUSY)."""


class InvalidArgument(IpcmError, ValueError):
    """An argument the library refuses (EINVAL); a ValueError too. The
    message names the call, the argument, its range and the value given:
    "MsgChannel.write_param: value: 0..4294967295 (32 bits on the wire),
    got 4294967296"; for a buffer no longer the caller's, whether it was
    sent or closed."""


class NoData(IpcmError):
    """Nothing read yet (ENODATA)."""


class BufferUnavailable(IpcmError):
    """The pool has no buffer to give (ENOBUFS)."""


class TimedOut(IpcmError, TimeoutError):
    """Nothing arrived in time (ETIMEDOUT)."""


class WouldBlock(IpcmError, BlockingIOError):
    """Nothing waits and the call would block (EAGAIN)."""


_BY_ERRNO = {
    1: Refused,
    _errno.EIO: ShortTransfer,
    _errno.EBADF: NotOpen,
    _errno.ENOMEM: NoMemory,
    _errno.EFAULT: BadAddress,
    _errno.EBUSY: Busy,
    _errno.EINVAL: InvalidArgument,
    _errno.ENODATA: NoData,
    _errno.ENOBUFS: BufferUnavailable,
    _errno.ETIMEDOUT: TimedOut,
    _errno.EAGAIN: WouldBlock,
}


def error_for(code, message):
    """The exception for the library's error `code`, with `message`."""
    return _BY_ERRNO.get(code, IpcmError)(code, message)
