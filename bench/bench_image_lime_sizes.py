"""Image LIME per image size: wall time and peak memory of one ImageLimeExplainer.explain record
with the default settings (1000 perturbations, quickshift then slic), each size in a fresh
process; the basis of the accepted image size. The baseline is the same record at 224 x 224 x 3,
measured in the same run.

Run: PYTHONPATH=$PWD:$PWD/platform_layer python3 bench/bench_image_lime_sizes.py [sizes...]
"""

import os
import subprocess
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

SIZES = (224, 512, 768)

ONE_RECORD = """
import resource, sys, time
sys.path.insert(0, {bench!r})
import numpy as np, pandas as pd
from bench_image_lime import h5_cell, make_image, make_scorer
from vantel_metrics_plugin.metrics.explainability.entity.explain_config import ExplainConfig
from vantel_metrics_plugin.metrics.explainability.explainers.lime.image_lime_explainer import (
    ImageLimeExplainer,
)
size = {size}
image = make_image(size, np.random.RandomState(0))
probabilities, scoring_fn = make_scorer(0)
first = probabilities(image[None].astype(float))
frame = pd.DataFrame({{"image": [h5_cell(image)], "prediction": first.argmax(axis=1),
                      "probability": first.tolist()}})
config = ExplainConfig(input_data_type="unstructured_image", problem_type="multiclass",
                       features=["image"], metric_types=["lime"], parameters={{"lime": {{}}}})
start = time.perf_counter()
answer = ImageLimeExplainer(config).explain(frame, scoring_fn=scoring_fn)
elapsed = time.perf_counter() - start
assert "error" not in answer[0], answer
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(elapsed, peak)
"""


def measure(size):
    code = ONE_RECORD.format(bench=os.path.dirname(os.path.abspath(__file__)), size=size)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    seconds, megabytes = out.stdout.split()[-2:]
    return float(seconds), float(megabytes)


def main():
    sizes = [int(s) for s in sys.argv[1:]] or SIZES
    print("Image LIME, one record per size, defaults (1000 perturbations, quickshift/slic)")
    base, _ = measure(224)
    for size in sizes:
        seconds, megabytes = measure(size)
        print(
            f"  {size}x{size}x3: {seconds:7.1f} s, ratio to 224x224x3 {seconds / base:6.1f}, "
            f"peak memory {megabytes:7.0f} MB"
        )


if __name__ == "__main__":
    main()
