"""Timing helper shared by the benchmarks."""
import time


def best_of(fn, repeats=3):
    """The shortest wall time of `repeats` calls of `fn`, in seconds."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)
