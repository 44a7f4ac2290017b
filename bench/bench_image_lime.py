"""Image LIME per record: ImageLimeExplainer.explain on records with HDF5 image cells against the
LIME package's own LimeImageExplainer.explain_instance with the same settings and the same
segmentation function, in the same run; plus the share of the explainer's time spent outside
LIME's explain_instance (cell decoding, segmentation choice, response and outcome images).

Run: PYTHONPATH=$PWD:$PWD/platform_layer python3 bench/bench_image_lime.py
"""

import contextlib
import io
import os
import time
from unittest import mock

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import h5py
import numpy as np
import pandas as pd
from lime import lime_image
from vantel_metrics_plugin.metrics.explainability.entity.explain_config import ExplainConfig

from vantel_metrics_plugin.metrics.explainability.explainers.lime import image_lime_explainer

IMAGES = 10
SIZES = (64, 224)
PERTURBATIONS = 1000
CLASSES = 3
# Expected: the explainer's cost is LIME's own run; what it adds stays small.
RATIO_TARGET = 1.25
OUTSIDE_TARGET = 0.20


def make_image(size, rng):
    """A smooth colour image: a few Gaussian blobs per channel, 8-bit."""
    yy, xx = np.mgrid[0:size, 0:size] / size
    image = np.zeros((size, size, 3))
    for channel in range(3):
        for _ in range(4):
            cy, cx, width = rng.uniform(0, 1), rng.uniform(0, 1), rng.uniform(0.05, 0.3)
            image[..., channel] += np.exp(-((yy - cy) ** 2 + (xx - cx) ** 2) / width**2)
    image = image / image.max() * 255
    return image.astype(np.uint8)


def h5_cell(image):
    buffer = io.BytesIO()
    with h5py.File(buffer, "w") as f:
        f.create_dataset("data", data=image)
    return buffer.getvalue()


def make_scorer(seed):
    """A NumPy classifier: softmax of a fixed linear map of 4 x 4 block colour means."""
    weights = np.random.RandomState(seed).normal(size=(4 * 4 * 3, CLASSES))

    def probabilities(batch):
        n, h, w, c = batch.shape
        blocks = (
            batch[:, : h // 4 * 4, : w // 4 * 4]
            .reshape(n, 4, h // 4, 4, w // 4, c)
            .mean(axis=(2, 4))
        )
        logits = (blocks.reshape(n, -1) / 255.0) @ weights
        logits -= logits.max(axis=1, keepdims=True)
        e = np.exp(logits)
        return e / e.sum(axis=1, keepdims=True)

    def scoring_fn(batch, meta_values):
        p = probabilities(np.asarray(batch, dtype=float))
        return p.argmax(axis=1), p

    return probabilities, scoring_fn


class TimedLime(lime_image.LimeImageExplainer):
    """LIME's own explainer, timing its explain_instance."""

    inside = 0.0

    def explain_instance(self, *args, **kwargs):
        start = time.perf_counter()
        try:
            return super().explain_instance(*args, **kwargs)
        finally:
            TimedLime.inside += time.perf_counter() - start


def run(size, seed=0):
    rng = np.random.RandomState(seed)
    images = [make_image(size, rng) for _ in range(IMAGES)]
    probabilities, scoring_fn = make_scorer(seed)
    first = probabilities(np.stack(images).astype(float))
    frame = pd.DataFrame(
        {
            "image": [h5_cell(img) for img in images],
            "prediction": first.argmax(axis=1),
            "probability": first.tolist(),
        }
    )
    config = ExplainConfig(
        input_data_type="unstructured_image",
        problem_type="multiclass",
        features=["image"],
        metric_types=["lime"],
        parameters={"lime": {"perturbations_count": PERTURBATIONS}},
    )
    explainer = image_lime_explainer.ImageLimeExplainer(config)
    explainer.initialize()
    segmentations = [explainer._ImageLimeExplainer__get_segmentation_fn(img) for img in images]
    namespace = type("lime_image", (), {"LimeImageExplainer": TimedLime})

    ours = baseline = 0.0
    TimedLime.inside = 0.0
    for i, image in enumerate(images):
        # Interleaved per image, so a change of load hits both alike.
        start = time.perf_counter()
        with mock.patch.object(image_lime_explainer, "lime_image", namespace):
            answer = explainer.explain(frame.iloc[[i]], scoring_fn=scoring_fn)
        ours += time.perf_counter() - start
        assert "error" not in answer[0], answer

        reference = lime_image.LimeImageExplainer(
            verbose=False, random_state=8, feature_selection="auto"
        )
        start = time.perf_counter()
        with contextlib.redirect_stderr(io.StringIO()):  # its progress bar, drawn but not shown
            reference.explain_instance(
                image,
                classifier_fn=lambda b: scoring_fn(b, None)[1],
                labels=[int(first[i].argmax())],
                hide_color=0,
                batch_size=100,
                segmentation_fn=segmentations[i],
                num_samples=PERTURBATIONS,
            )
        baseline += time.perf_counter() - start
    outside = (ours - TimedLime.inside) / ours
    return ours / IMAGES, baseline / IMAGES, outside


def main():
    print(f"Image LIME, {IMAGES} images per size, {PERTURBATIONS} perturbations, NumPy scorer")
    for size in SIZES:
        ours, baseline, outside = run(size)
        print(
            f"  {size}x{size}x3: explainer {ours * 1000:8.1f} ms/record, LIME explain_instance "
            f"{baseline * 1000:8.1f} ms/record, ratio {ours / baseline:5.2f} (target <= {RATIO_TARGET}), "
            f"outside LIME {outside:5.1%} (target <= {OUTSIDE_TARGET:.0%})"
        )


if __name__ == "__main__":
    main()
