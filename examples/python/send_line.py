#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Sends its arguments, joined into one text line, to port 2 of the
companion core (its console), through a pool buffer written in place.

    ipcm_sim --strict -- python3 examples/python/send_line.py hello
"""
import sys

import ipcm


def main(words):
    line = (" ".join(words) or "hello") + "\n"
    data = line.encode()
    with ipcm.Port() as port, ipcm.AnonChannel(port) as anon:
        with port.buffer(len(data)) as buf:
            buf.view()[:] = data  # the pool memory itself, no copy on the way
            anon.send(2, 1, buf)  # the companion core owns the buffer now
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
