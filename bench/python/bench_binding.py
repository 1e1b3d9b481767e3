# SPDX-License-Identifier: MIT
"""The Python binding's benchmark: the loops of bench_python_baseline.cpp
through the ipcm package, under ipcm_sim with the echo on both channels
(bench/python/run.sh runs both, pinned); "loop" is an empty Python
function called the same way, the interpreter's own share. Prints "NAME NS_PER_MESSAGE" (the
median of 5 batches) and, when the malloc counter is preloaded (with
PYTHONMALLOC=malloc), "NAME allocs ALLOCATIONS_PER_MESSAGE"."""
import ctypes
import statistics
import sys
import time

import ipcm


def median_ns(n, once):
    batches = []
    for _ in range(5):
        t0 = time.perf_counter_ns()
        for _ in range(n):
            once()
        batches.append((time.perf_counter_ns() - t0) / n)
    return statistics.median(batches)


def main(n):
    ipcm.set_log_level(1)
    try:
        counter = ctypes.CDLL(None)
        arm, disarm = counter.ipcm_count_arm, counter.ipcm_count_disarm
        disarm.restype = ctypes.c_uint64
    except AttributeError:
        arm = disarm = None
    payload = b"x" * 64
    with ipcm.Port() as port, ipcm.MsgChannel(port) as msg, ipcm.AnonChannel(port) as anon:
        def msg_param():
            msg.write_param(3, 1, 7)
            msg.read().close()

        def msg_buffer():
            buf = port.buffer(64)
            buf.write(payload)
            msg.write(3, 1, buf)
            msg.read().close()

        def anon_param():
            anon.send_param(3, 1, 7)
            anon.get().close()

        def loop():  # the interpreter's own share: a call of a Python function
            pass

        for name, once in (("loop", loop), ("msg_param", msg_param), ("msg_buffer", msg_buffer),
                           ("anon_param", anon_param)):
            print(name, round(median_ns(n, once)), flush=True)
            if arm:
                once()  # anything made once (a method's cache) is made before
                arm()
                for _ in range(n):
                    once()
                print(name, "allocs", round(disarm() / n, 2), flush=True)


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 2000)
