"""Fair-score fit on Spark: iterations, seconds per ADMM iteration, and one iteration as a ratio of
one pass (count()) over the same cached frame, for 10^4 to 10^6 rows, three groups, both criteria.
The fit's per-iteration cost comes from two capped fits that differ only in steps; its fixed cost
(set-up plus clean-up: a one-step fit less one step) is printed in passes too. count() of a cached
frame reads only the cached batches' row counts; "iter/sum" and "fixed/sum" set them against a
pass that reads the score column (its sum), the pass the targets count in. "solver/sum" is one
iteration of the module function solve_dual_ADMM_cubic, which runs its steps as Spark SQL.

Targets: at most 2 passes per iteration at 10^5 and 10^6 rows; fixed cost at most 5 passes.

Run: PYTHONPATH=.:platform_layer python3 bench/bench_solver.py [--sizes 10000,100000,1000000]
BENCH_MASTER picks the Spark master (default local[2]: the machine is shared).
"""

import argparse
import contextlib
import io
import os
import sys
import tempfile
import time

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)

from pyspark.sql import SparkSession  # noqa: E402
from pyspark.sql import functions as F  # noqa: E402
from timing import interleaved_medians  # noqa: E402

from brevic_spark_toolkit.fairness.algorithms.postprocessing import (  # noqa: E402
    fair_score_transformer as fst,
)
from brevic_spark_toolkit.fairness.algorithms.postprocessing.fair_score_transformer_helpers import (  # noqa: E402,E501
    rescore_solver as rs,
)

FairScoreTransformer = fst.FairScoreTransformer

EPSILON = 0.03


def biased_frame(spark, n):
    """Three groups (50/30/20 %) whose scores centre on 0.7, 0.45 and 0.3."""
    u = F.rand(seed=1)
    group = F.when(u < 0.5, "a").when(u < 0.8, "b").otherwise("c")
    base = F.when(group == "a", 0.7).when(group == "b", 0.45).otherwise(0.3)
    score = F.least(F.greatest(base + F.randn(seed=2) * 0.15, F.lit(0.02)), F.lit(0.98))
    return spark.range(n).select(score.alias("r"), group.alias("A"))


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="10000,100000,1000000")
    parser.add_argument("--cap", type=float, default=300.0, help="iterMax of the converging fit")
    parser.add_argument("--repeat", type=int, default=3, help="interleaved rounds of the timings")
    args = parser.parse_args()

    spark = (
        SparkSession.builder.master(os.environ.get("BENCH_MASTER", "local[2]"))
        .appName("bench-solver")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.driver.memory", "6g")
        .config("spark.sql.shuffle.partitions", "8")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    spark.sparkContext.setCheckpointDir(tempfile.mkdtemp(prefix="bench-solver-"))

    print(
        f"{'rows':>9} {'crit':>4} {'iters':>6} {'fit s':>8} {'s/iter':>8} {'count s':>8} "
        f"{'iter/count':>10} {'fixed/count':>11} {'sum s':>8} {'iter/sum':>8} {'target':>6} "
        f"{'fixed/sum':>9} {'target':>6} {'solver/sum':>10}"
    )
    # Warm-up: the first jobs of a session pay for JIT and code generation.
    with contextlib.redirect_stdout(io.StringIO()):
        FairScoreTransformer(EPSILON, "MSP", iterMax=3).fit(biased_frame(spark, 1000), "r", "A")
    for n in (int(s) for s in args.sizes.split(",")):
        df = biased_frame(spark, n).cache()
        df.count()
        for criteria in ("MSP", "MEO"):
            t = FairScoreTransformer(EPSILON, criteria, iterMax=args.cap)
            _, fit_s = timed(lambda: t.fit(df, "r", "A"))
            # Per-iteration cost without the set-up: two capped fits that differ only in steps
            # (the converging fit needs more than the larger cap); the fixed cost: a one-step fit
            # less one step. Interleaved, so that a change of load on the machine hits the
            # baselines and the fit alike.
            dfA, name, _ = rs.format_A(df, "A", False, criteria)

            def fit(cap):
                return lambda: FairScoreTransformer(EPSILON, criteria, iterMax=cap).fit(
                    df, "r", "A"
                )

            def solve(cap):
                return lambda: rs.solve_dual_ADMM_cubic(
                    dfA, "r", name, EPSILON, criteria, iterMax=cap, tolAbs=0, tolRel=0
                )

            with contextlib.redirect_stdout(io.StringIO()):
                times = interleaved_medians(
                    {
                        "count": df.count,
                        "sum": lambda: df.select(F.sum("r")).head(),
                        "fit2": fit(2),
                        "fit10": fit(10),
                        "fit0": fit(0),
                        "solve2": solve(2),
                        "solve10": solve(10),
                    },
                    args.repeat,
                )
            count_s, sum_s = times["count"], times["sum"]
            per_iter = (times["fit10"] - times["fit2"]) / 8
            solver_iter = (times["solve10"] - times["solve2"]) / 8
            fixed = times["fit0"] - per_iter
            note = "" if t.n_iter > 10 else "  (converged within 10 steps: s/iter understated)"
            print(
                f"{n:>9} {criteria:>4} {t.n_iter:>6} {fit_s:>8.2f} {per_iter:>8.3f} "
                f"{count_s:>8.3f} {per_iter / count_s:>10.1f} {fixed / count_s:>11.1f} "
                f"{sum_s:>8.3f} {per_iter / sum_s:>8.1f} {'<= 2':>6} {fixed / sum_s:>9.1f} "
                f"{'<= 5':>6} {solver_iter / sum_s:>10.1f}{note}",
                flush=True,
            )
        df.unpersist()
    spark.stop()


if __name__ == "__main__":
    main()
