"""The greedy prototype selection in plain NumPy/SciPy: the baseline of bench_protodash.py and
the reference of the selection's tests."""

import numpy as np
from scipy.optimize import minimize
from scipy.spatial.distance import cdist


def heuristic_set_selection(X, Y, m, sigma=2.0):
    """(weights, positions in Y, objective) of up to min(m, rows of Y) greedy steps."""
    X = np.asarray(X, dtype=float)
    Y = np.asarray(Y, dtype=float)
    if len(Y) == 0:
        raise ValueError("Y holds no rows")
    gamma = 1.0 / (2.0 * sigma**2)
    mu = np.exp(-gamma * cdist(X, Y, "sqeuclidean")).mean(axis=0)
    chosen, columns = [], []
    weights, objective = np.zeros(0), 0.0
    for _ in range(min(m, len(Y))):
        gradient = mu - (np.column_stack(columns) @ weights if columns else 0.0)
        gradient = np.where(np.isin(np.arange(len(Y)), chosen), -np.inf, gradient)
        j = int(np.argmax(gradient))
        if gradient[j] <= 0:
            break
        chosen.append(j)
        columns.append(np.exp(-gamma * cdist(Y, Y[j : j + 1], "sqeuclidean"))[:, 0])
        K = np.column_stack(columns)[chosen]
        mu_s = mu[chosen]
        result = minimize(
            lambda v, K=K, mu_s=mu_s: 0.5 * v @ K @ v - v @ mu_s,
            np.append(weights, 0.0),
            jac=lambda v, K=K, mu_s=mu_s: K @ v - mu_s,
            bounds=[(0, None)] * len(chosen),
            method="L-BFGS-B",
            options={"ftol": 1e-15, "gtol": 1e-12, "maxiter": 1000},
        )
        weights = result.x
        objective = float(weights @ mu_s - 0.5 * weights @ K @ weights)
    return weights, np.array(chosen, dtype=int), objective
