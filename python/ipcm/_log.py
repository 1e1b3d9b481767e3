# SPDX-License-Identifier: MIT
"""The library's log lines through Python's logging (logger "ipcm") or
Python's standard output."""

import logging
import sys

from . import _ipcm

logger = logging.getLogger("ipcm")

# The library's line levels (err 1, warning 2, info 3, debug 4).
_LEVELS = {1: logging.ERROR, 2: logging.WARNING, 3: logging.INFO, 4: logging.DEBUG}
_PREFIXES = ("<err>", "<warning>", "<info>", "<debug>")


def _emit(level, line):
    text = line.rstrip("\n")
    for p in _PREFIXES:
        if text.startswith(p):
            text = text[len(p):]
            break
    logger.log(_LEVELS.get(level, logging.INFO), "%s", text)


def _write(level, line):
    out = sys.stdout
    if out is not None:  # no standard output at all (pythonw, closed)
        out.write(line)


def log_to_logging():
    """Routes the library's log lines to the logger "ipcm" (done at import)."""
    _ipcm._route_log(_emit)


def log_to_stdout():
    """Routes the library's log lines to Python's standard output, sys.stdout,
    as the library writes them ("<info>[function:line]message", one line
    each).

    A line goes through the same stream, and the same buffer, as print():
    the lines logged by a call are written before the call returns, in the
    order they were logged, so they stand between the prints made before and
    after it, whatever sys.stdout is (a terminal, a pipe, a file, a test's
    capture). The lines of the library's receive thread (a message refused
    with no handler, say) are written by a thread of the package as soon as
    the interpreter lets it run; ipcm calls made meanwhile write them first.
    When they reach the file descriptor is sys.stdout's affair, as for
    print(): sys.stdout.flush(), or python3 -u, for every line at once."""
    _ipcm._route_log(_write)
