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


def interleaved_medians(cases, repeat):
    """Median seconds of each case of the map `cases` (name -> function). Rounds interleave the
    cases, so a change of load on the machine hits the baseline and the measured computations
    alike; one warm-up call each comes first (code generation and first-use costs)."""
    import statistics

    for fn in cases.values():
        fn()
    samples = {name: [] for name in cases}
    for _ in range(repeat):
        for name, fn in cases.items():
            start = time.perf_counter()
            fn()
            samples[name].append(time.perf_counter() - start)
    return {name: statistics.median(values) for name, values in samples.items()}
