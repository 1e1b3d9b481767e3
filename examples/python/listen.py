#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints what arrives on the anonymous channel: the library's receive
thread queues each message (no Python runs on it, nothing is copied) and
this thread takes them from the queue.

    listen.py [COUNT [SECONDS]]

Ends after COUNT messages (default 1) or when none arrives for SECONDS
(default 10, status 1).

    ipcm_sim --send=anon:3:1:param:42 -- python3 examples/python/listen.py 1
"""
import sys

import ipcm


def main(count=1, seconds=10.0):
    with ipcm.Port() as port, ipcm.AnonChannel(port) as anon:
        for _ in range(count):
            try:
                msg = anon.get(timeout=seconds)
            except ipcm.TimedOut:
                print(f"listen: nothing within {seconds} s", file=sys.stderr)
                return 1
            with msg:  # a buffer message's buffer goes back at the end
                if msg.is_param:
                    print(f"port {msg.port} msg_id {msg.msg_id} param {msg.param}")
                else:
                    print(f"port {msg.port} msg_id {msg.msg_id} payload {msg.tobytes()!r}")
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    args = sys.argv[1:]
    sys.exit(main(int(args[0]) if args else 1, float(args[1]) if len(args) > 1 else 10.0))
