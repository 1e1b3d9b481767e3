# SPDX-License-Identifier: MIT
"""ipcm: the inter-processor message facility from Python.

The application core (Linux) and the companion core (FreeRTOS) exchange
8-byte descriptors carrying a parameter or the position of a payload in a
shared pool; payloads are never copied. This package is the C++ interface
(ipcm.hpp) with Python's manners:

  Port         the port core's set-up; one per process. Everything below is
               opened from it and closed by its close(), in order.
  Buffer       one pool buffer, written in place (memoryview, view(),
               write()); sent whole, after which the receiving side owns it.
  AnonChannel  sends to ports 2..254; what arrives is queued by the
               library's receive thread (get(), try_get(), fileno(),
               `async for`), each message a Received owning its buffer.
  MsgChannel   whole descriptors: read() gives an owned Received,
               try_read() never waits, fileno() for selectors and asyncio.
  SysChannel   system information and the companion core's log text.

Every object is a context manager. Errors are OSError subclasses carrying
the library's errno (IpcmError, BufferUnavailable, NotOpen, TimedOut, ...);
an argument out of its range raises InvalidArgument, a ValueError too,
whose message names the argument, its range and the value given.
The library's log lines go to the logger "ipcm" (log_to_stdout() writes
them to sys.stdout instead, in order with print()). Whatever is left open is closed at the interpreter's
exit, so that no pool buffer stays held.

Example:

    import ipcm
    with ipcm.Port() as port, ipcm.AnonChannel(port) as anon:
        with port.buffer(6) as buf:
            buf.write(b"hello\\n")
            anon.send(2, 1, buf)

Under the simulator: ipcm_sim -- python3 app.py; ipcm.sim drives a run.
"""

import atexit as _atexit

try:
    from . import _ipcm
except ImportError as _e:
    import glob as _glob
    import os as _os
    _here = _os.path.dirname(_os.path.abspath(__file__))
    _why = ("is not built (no _ipcm*.so there)" if not _glob.glob(_os.path.join(_here, "_ipcm*.so"))
            else f"cannot be loaded ({_e})")
    raise ImportError(
        f"ipcm: the compiled extension ipcm._ipcm in {_here} {_why}. In a build tree, "
        "build it: cmake --build BUILD --target _ipcm (configured with python3-dev and "
        "pybind11-dev installed; scripts/run.sh builds it where they are); for an "
        "install, set PYTHONPATH=PREFIX/lib/python3/dist-packages (python3-ipcm "
        "installs where Python looks)") from None

from ._errors import (  # noqa: F401
    BadAddress, BufferUnavailable, Busy, InvalidArgument, IpcmError, NoData, NoMemory,
    NotOpen, Refused, ShortTransfer, TimedOut, WouldBlock,
)
from . import _ipcm
from ._ipcm import (  # noqa: F401
    MSG_LEN_MAX, AnonChannel, Buffer, Kind, MsgChannel, Port, Received,
    SysChannel, get_log_level, set_log_level, version,
)
from ._log import log_to_logging, log_to_stdout  # noqa: F401
from . import aio  # noqa: F401

__version__ = version()

__all__ = [
    "Port", "Buffer", "AnonChannel", "MsgChannel", "Received", "SysChannel",
    "Kind", "MSG_LEN_MAX", "version", "get_log_level", "set_log_level",
    "log_to_logging", "log_to_stdout", "aio",
    "IpcmError", "Refused", "ShortTransfer", "NotOpen", "NoMemory", "BadAddress", "Busy",
    "InvalidArgument", "NoData", "BufferUnavailable", "TimedOut", "WouldBlock",
]


def _aiter(self):
    return aio.messages(self)


MsgChannel.__aiter__ = _aiter
AnonChannel.__aiter__ = _aiter


def _at_exit():
    _ipcm._close_all()
    _ipcm._route_log(None)


log_to_logging()
_atexit.register(_at_exit)
