#!/usr/bin/env python3
"""Trains a scikit-learn pipeline on the sample credit-scoring table and writes the Shapley job
files of the metrics job sample into samples/shap_job/ beside its model module (model.py, class
`Model`, which loads them): the pickled pipeline with the column types (model.pkl) and a small
background sample (background.csv). Feature and categorical columns come from the metrics job
sample.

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
    pipeline = Pipeline(
        [
            (
                "encode",
                ColumnTransformer(
                    [
                        ("categories", OneHotEncoder(handle_unknown="ignore"), categorical),
                        ("numbers", StandardScaler(), numeric),
                    ]
                ),
            ),
            ("classify", LogisticRegression(max_iter=1000)),
        ]
    ).fit(x, table[inner["label_column"]])

    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "model.pkl"), "wb") as handle:
        pickle.dump({"pipeline": pipeline, "dtypes": x.dtypes.astype(str).to_dict()}, handle)
    x.sample(n=args.background_rows, random_state=0).to_csv(
        os.path.join(args.out, "background.csv"), index=False
    )
    print(
        "Shapley job files written to {} (classes {}, training accuracy {:.3f})".format(
            args.out,
            [str(c) for c in pipeline.classes_],
            pipeline.score(x, table[inner["label_column"]]),
        )
    )


if __name__ == "__main__":
    main()
