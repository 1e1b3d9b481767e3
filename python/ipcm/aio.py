# SPDX-License-Identifier: MIT
"""asyncio over the channels: their descriptors in the event loop, no thread."""

import asyncio

__all__ = ["messages", "read", "get"]


async def _ready(fileno):
    loop = asyncio.get_running_loop()
    fut = loop.create_future()
    loop.add_reader(fileno, lambda: fut.done() or fut.set_result(None))
    try:
        await fut
    finally:
        loop.remove_reader(fileno)


async def read(channel):
    """The next descriptor of a MsgChannel, waiting in the event loop."""
    while True:
        msg = channel.try_read()
        if msg is not None:
            return msg
        await _ready(channel.fileno())


async def get(channel):
    """The next message of an AnonChannel's queue, waiting in the event loop."""
    while True:
        msg = channel.try_get()  # NotOpen once closed
        if msg is not None:
            return msg
        await _ready(channel.fileno())


async def messages(channel):
    """`async for msg in messages(channel)`: every message of a MsgChannel or
    an AnonChannel, until it is closed."""
    take = get if hasattr(channel, "try_get") else read
    while channel.is_open:
        yield await take(channel)
