#!/usr/bin/env python3
"""Trains a scikit-learn pipeline on the sample credit-scoring table and writes the Shapley job
files of the metrics job sample into samples/shap_job/: the model module (model.py, class
`Model` with `scoring_fn`), the pickled pipeline (model.pkl) and a small background sample
(background.csv). Feature and categorical columns come from the metrics job sample.

    python3 scripts/make_shap_job_files.py [--table samples/credit_scoring.csv]
        [--job samples/metrics_job.json] [--out samples/shap_job] [--background-rows 10]
"""
import argparse
import json
import os
import pickle

import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

MODEL_MODULE = '''"""The model of the metrics job sample, as the Shapley metric loads it on the driver and the
Spark workers: built with the path of the shipped model file."""
import pickle

import pandas as pd


class Model:
    def __init__(self, path):
        with open(path, "rb") as handle:
            saved = pickle.load(handle)
        self.model = saved["pipeline"]
        self.dtypes = saved["dtypes"]

    def scoring_fn(self, frame):
        """Predicted labels and the probabilities of the classes {classes}."""
        records = pd.DataFrame(frame).astype(self.dtypes)
        return self.model.predict(records), self.model.predict_proba(records)
'''


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--table", default=os.path.join(ROOT, "samples", "credit_scoring.csv"))
    parser.add_argument("--job", default=os.path.join(ROOT, "samples", "metrics_job.json"))
    parser.add_argument("--out", default=os.path.join(ROOT, "samples", "shap_job"))
    parser.add_argument("--background-rows", type=int, default=10)
    args = parser.parse_args()

    with open(args.job, encoding="utf-8") as handle:
        inner = json.load(handle)["metric_configuration"]
    features = inner["feature_columns"]
    categorical = [c for c in features if c in (inner.get("categorical_columns") or [])]
    numeric = [c for c in features if c not in categorical]

    table = pd.read_csv(args.table)
    x = table[features]
    pipeline = Pipeline([
        ("encode", ColumnTransformer([
            ("categories", OneHotEncoder(handle_unknown="ignore"), categorical),
            ("numbers", StandardScaler(), numeric)])),
        ("classify", LogisticRegression(max_iter=1000)),
    ]).fit(x, table[inner["label_column"]])

    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "model.pkl"), "wb") as handle:
        pickle.dump({"pipeline": pipeline, "dtypes": x.dtypes.astype(str).to_dict()}, handle)
    classes = json.dumps([str(c) for c in pipeline.classes_])
    with open(os.path.join(args.out, "model.py"), "w", encoding="utf-8") as handle:
        handle.write(MODEL_MODULE.format(classes=classes))
    x.sample(n=args.background_rows, random_state=0).to_csv(
        os.path.join(args.out, "background.csv"), index=False)
    print("Shapley job files written to {} (training accuracy {:.3f})".format(
        args.out, pipeline.score(x, table[inner["label_column"]])))


if __name__ == "__main__":
    main()
