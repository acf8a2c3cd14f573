"""The memory bandwidth that the machine's cores share: numpy.copyto of
64 MiB per thread, five times, on 1 to all cores, read and write counted.
The in-memory structure tensor's stages stream their slabs through memory,
so that this bounds how much they gain from the cores.

    python benchmarks/bandwidth.py
"""

import os
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

WORDS = 16 << 20


def copies(pair):
    source, target = pair
    for _ in range(5):
        np.copyto(target, source)


def main():
    cores = len(os.sched_getaffinity(0))
    for threads in sorted({1, 2, 4, 8, cores} & set(range(1, cores + 1))):
        pairs = [(np.ones(WORDS, np.float32), np.empty(WORDS, np.float32)) for _ in range(threads)]
        for _, target in pairs:
            # Faulted in first: the copies measure the memory, not the kernel.
            target.fill(0)
        with ThreadPoolExecutor(threads) as pool:
            start = time.perf_counter()
            list(pool.map(copies, pairs))
            seconds = time.perf_counter() - start
        moved = threads * 5 * 2 * WORDS * 4
        print(f"{threads:3d} threads: {moved / seconds / 1e9:.1f} GB/s (read + write)")


if __name__ == "__main__":
    main()
