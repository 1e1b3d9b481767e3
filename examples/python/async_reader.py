#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reads the message channel in an asyncio event loop beside a ticking
timer: the channel's descriptor is watched by the loop, no thread.

    async_reader.py [COUNT]

Prints COUNT messages (default 1), then ends; status 1 when none arrives
within 10 s.

    ipcm_sim --send=msg:1:0:text:hello -- python3 examples/python/async_reader.py 1
"""
import asyncio
import sys

import ipcm


async def tick(stop):
    ticks = 0
    while not stop.is_set():
        await asyncio.sleep(0.1)
        ticks += 1
    return ticks


async def read(channel, count):
    n = 0
    async for msg in channel:
        with msg:
            what = f"param {msg.param}" if msg.is_param else f"payload {msg.tobytes()!r}"
            print(f"port {msg.port} msg_id {msg.msg_id} {what}", flush=True)
        n += 1
        if n == count:
            return


async def main(count):
    with ipcm.Port() as port, ipcm.MsgChannel(port) as channel:
        stop = asyncio.Event()
        ticker = asyncio.create_task(tick(stop))
        try:
            await asyncio.wait_for(read(channel, count), timeout=10)
        except asyncio.TimeoutError:
            print("async_reader: nothing within 10 s", file=sys.stderr)
            return 1
        finally:
            stop.set()
            await ticker
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 1)))
