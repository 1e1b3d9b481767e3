# SPDX-License-Identifier: MIT
"""The library's log lines through Python's logging (logger "ipcm")."""

import logging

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


def log_to_logging():
    """Routes the library's log lines to the logger "ipcm" (done at import)."""
    _ipcm._route_log(_emit)


def log_to_stdout():
    """Routes the library's log lines back to standard output, its default."""
    _ipcm._route_log(None)
