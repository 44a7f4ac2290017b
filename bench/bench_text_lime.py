"""Text LIME per record: TextLimeExplainer.explain against the LIME package's own
LimeTextExplainer.explain_instance with the same settings (seed 7, 5000 perturbations, 10
features, bag of words), on 20 texts of 30 words and 20 of 150 words, with a TF-IDF + logistic
regression pipeline as the scorer; both runs in the same process, record by record interleaved.

Run: PYTHONPATH=$PWD:$PWD/platform_layer python3 bench/bench_text_lime.py
"""

import os
import statistics
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np
import pandas as pd
from lime.lime_text import LimeTextExplainer
from sklearn.feature_extraction.text import TfidfVectorizer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from vantel_metrics_plugin.metrics.explainability.entity.explain_config import ExplainConfig
from vantel_metrics_plugin.metrics.explainability.explainers.lime.text_lime_explainer import (
    TextLimeExplainer,
)

TEXTS = 20
LENGTHS = (30, 150)
PERTURBATIONS = 5000
# Expected: the explainer's cost is LIME's own run; what it adds stays small.
RATIO_TARGET = 1.25


def make_corpus(rng, count, length, vocabulary):
    return [" ".join(rng.choice(vocabulary, length)) for _ in range(count)]


def main():
    rng = np.random.default_rng(9)
    vocabulary = np.array([f"w{i}" for i in range(400)])
    train = make_corpus(rng, 600, 40, vocabulary)
    labels = [int(sum(int(w[1:]) % 3 == 0 for w in t.split()) > 13) for t in train]
    pipeline = make_pipeline(TfidfVectorizer(), LogisticRegression(max_iter=500)).fit(train, labels)

    def scoring_fn(frame, meta_values):
        probabilities = pipeline.predict_proba(frame["text"].tolist())
        return probabilities.argmax(axis=1), probabilities

    config = ExplainConfig(
        input_data_type="unstructured_text",
        problem_type="binary",
        features=["text"],
        metric_types=["lime"],
        parameters={"lime": {"perturbations_count": PERTURBATIONS}},
    )
    explainer = TextLimeExplainer(config)
    print(f"{'words':>6} {'ours s/record':>14} {'lime s/record':>14} {'ratio':>6} target")
    for length in LENGTHS:
        texts = make_corpus(rng, TEXTS, length, vocabulary)
        probabilities = pipeline.predict_proba(texts)
        frame = pd.DataFrame(
            {
                "text": texts,
                "prediction": probabilities.argmax(axis=1),
                "probability": list(probabilities),
            }
        )
        ours, theirs = [], []
        for n in range(TEXTS):
            record = frame.iloc[n : n + 1]
            label = int(probabilities[n].argmax())
            start = time.perf_counter()
            answer = explainer.explain(record, scoring_fn=scoring_fn)
            ours.append(time.perf_counter() - start)
            assert "predictions" in answer[0], answer
            start = time.perf_counter()
            LimeTextExplainer(random_state=7).explain_instance(
                texts[n],
                pipeline.predict_proba,
                num_features=10,
                labels=[label],
                num_samples=PERTURBATIONS,
            )
            theirs.append(time.perf_counter() - start)
        ratio = statistics.median(ours) / statistics.median(theirs)
        print(
            f"{length:>6} {statistics.median(ours):>14.3f} {statistics.median(theirs):>14.3f} {ratio:>6.2f} "
            f"<= {RATIO_TARGET}"
        )


if __name__ == "__main__":
    main()
