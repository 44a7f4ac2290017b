#!/usr/bin/env python3
"""Generates the sample credit-scoring table (seeded, so the committed file can be remade
byte for byte): applicants with protected attributes, a label, the model's prediction and its
class probabilities, written as CSV.

    python scripts/make_sample_data.py [--rows 3000] [--seed 7] [--out samples/credit_scoring.csv]
"""

import argparse
import os

import numpy as np
import pandas as pd

PURPOSES = ["car", "furniture", "education", "business", "repairs"]
HOUSING = ["own", "rent", "free"]


def make_table(rows, seed):
    rng = np.random.default_rng(seed)
    sex = rng.choice(["male", "female"], size=rows, p=[0.6, 0.4])
    age = np.clip(np.round(rng.gamma(6.0, 6.0, size=rows) + 18), 19, 75).astype(int)
    foreign_worker = rng.choice(["no", "yes"], size=rows, p=[0.85, 0.15])
    purpose = rng.choice(PURPOSES, size=rows, p=[0.35, 0.25, 0.1, 0.15, 0.15])
    housing = rng.choice(HOUSING, size=rows, p=[0.65, 0.25, 0.1])
    income = np.round(rng.lognormal(mean=10.4, sigma=0.45, size=rows), 2)
    employment_years = np.clip(np.round(rng.exponential(6.0, size=rows)), 0, 45).astype(int)
    duration_months = rng.choice([6, 12, 18, 24, 36, 48, 60], size=rows)
    credit_amount = np.round(income * rng.uniform(0.05, 0.9, size=rows), 2)
    existing_credits = rng.poisson(1.2, size=rows)

    # Repayment odds: the loan's burden and the applicant's stability, plus the biases the
    # fairness measures should find (sex, youth, foreign workers).
    burden = credit_amount / income * (duration_months / 24.0)
    logit = (
        1.6
        - 2.2 * burden
        + 0.06 * employment_years
        - 0.25 * existing_credits
        + 0.4 * (housing == "own")
        - 0.3 * (purpose == "business")
        - 0.45 * (sex == "female")
        - 0.5 * (age < 26)
        - 0.6 * (foreign_worker == "yes")
    )
    p_good = 1.0 / (1.0 + np.exp(-logit))
    label = np.where(rng.uniform(size=rows) < p_good, "good", "bad")
    # The model sees a noisy version of the same odds.
    model_logit = logit + rng.normal(0.0, 0.6, size=rows)
    prob_good = np.round(1.0 / (1.0 + np.exp(-model_logit)), 6)
    prob_bad = np.round(1.0 - prob_good, 6)
    prediction = np.where(prob_good >= 0.5, "good", "bad")

    return pd.DataFrame(
        {
            "record_id": ["app-{:05d}".format(i + 1) for i in range(rows)],
            "sex": sex,
            "age": age,
            "foreign_worker": foreign_worker,
            "purpose": purpose,
            "housing": housing,
            "income": income,
            "employment_years": employment_years,
            "duration_months": duration_months,
            "credit_amount": credit_amount,
            "existing_credits": existing_credits,
            "label": label,
            "prediction": prediction,
            # Probabilities of ["bad", "good"], as JSON text: CSV has no array type.
            "probability": ["[{:.6f}, {:.6f}]".format(b, g) for b, g in zip(prob_bad, prob_good)],
            # The probability of "good" alone, as a number: the score that the fair-score
            # transformer rescores.
            "probability_good": ["{:.6f}".format(g) for g in prob_good],
        }
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=7)
    default_out = os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "samples", "credit_scoring.csv"
    )
    parser.add_argument("--out", default=os.path.normpath(default_out))
    options = parser.parse_args()
    table = make_table(options.rows, options.seed)
    os.makedirs(os.path.dirname(os.path.abspath(options.out)), exist_ok=True)
    table.to_csv(options.out, index=False, lineterminator="\n")
    print("Wrote {} rows to {}".format(len(table), options.out))


if __name__ == "__main__":
    main()
