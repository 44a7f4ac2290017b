#!/usr/bin/env python3
"""Trains a scikit-learn pipeline on the sample credit-scoring table and writes the Shapley job
files of the metrics job sample into samples/shap_job/ beside its model module (model.py, class
`Model`, which loads them): the pickled pipeline with the column types (model.pkl) and a small
background sample (background.csv). Feature and categorical columns come from the metrics job
sample. A pickled pipeline loads only under the scikit-learn that wrote it, so the version is
recorded beside it (model.pkl.version); --if-outdated writes the files only when model.pkl is
missing or was made with another version.

    python scripts/make_shap_job_files.py [--if-outdated] [--table samples/credit_scoring.csv]
        [--job samples/metrics_job.json] [--out samples/shap_job] [--background-rows 10]
"""

import argparse
import json
import os
import pickle

import pandas as pd
import sklearn
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
MODEL = "model.pkl"
VERSION = MODEL + ".version"


def made_by():
    return "scikit-learn {}\n".format(sklearn.__version__)


def up_to_date(out):
    try:
        with open(os.path.join(out, VERSION), encoding="utf-8") as handle:
            recorded = handle.read()
    except FileNotFoundError:
        return False
    return recorded == made_by() and os.path.isfile(os.path.join(out, MODEL))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--table", default=os.path.join(ROOT, "samples", "credit_scoring.csv"))
    parser.add_argument("--job", default=os.path.join(ROOT, "samples", "metrics_job.json"))
    parser.add_argument("--out", default=os.path.join(ROOT, "samples", "shap_job"))
    parser.add_argument("--background-rows", type=int, default=10)
    parser.add_argument(
        "--if-outdated",
        action="store_true",
        help="only when model.pkl is missing or made with another scikit-learn version",
    )
    args = parser.parse_args()
    if args.if_outdated and up_to_date(args.out):
        return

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
    # The version goes first and comes back last: an interrupted run leaves no model that
    # passes for current.
    version_path = os.path.join(args.out, VERSION)
    if os.path.exists(version_path):
        os.remove(version_path)
    with open(os.path.join(args.out, MODEL), "wb") as handle:
        pickle.dump({"pipeline": pipeline, "dtypes": x.dtypes.astype(str).to_dict()}, handle)
    x.sample(n=args.background_rows, random_state=0).to_csv(
        os.path.join(args.out, "background.csv"), index=False
    )
    with open(version_path, "w", encoding="utf-8") as handle:
        handle.write(made_by())
    print(
        "Shapley job files written to {} for {} (classes {}, training accuracy {:.3f})".format(
            args.out,
            made_by().strip(),
            [str(c) for c in pipeline.classes_],
            pipeline.score(x, table[inner["label_column"]]),
        )
    )


if __name__ == "__main__":
    main()
