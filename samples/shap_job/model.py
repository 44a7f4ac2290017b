"""The model of the metrics job sample, as the Shapley metric loads it on the driver and the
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
        """Predicted labels and the probabilities of the classes ["bad", "good"], in that order."""
        records = pd.DataFrame(frame).astype(self.dtypes)
        return self.model.predict(records), self.model.predict_proba(records)
