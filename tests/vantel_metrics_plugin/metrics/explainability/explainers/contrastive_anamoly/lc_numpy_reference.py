"""A plain NumPy run of likelihood compensation, the baseline the C++ routine must equal."""

import numpy as np


def gradient(x0, predict_proba, X_scales, N_grad, seed):
    rng = np.random.default_rng(seed)
    H = rng.normal(0, X_scales, (N_grad, len(x0)))
    fN = predict_proba(H + x0)
    tN = (fN - np.mean(fN)).reshape(-1, 1)
    eta2 = (X_scales**2).reshape(1, -1)
    return (H * tN / eta2).sum(axis=0) / N_grad


def soft_threshold(phi, mu):
    return np.sign(phi) * np.maximum(np.abs(phi) - mu, 0.0) + 0.0


def lc(
    Xtest,
    ytest,
    predict_proba,
    X_scales,
    sigma_yf,
    l2=0.1,
    l1_ratio=0.5,
    lr=0.05,
    lr_shrinkage=0.9,
    itr_max=50,
    err_th=1e-4,
    N_grad=500,
    delta_init_scale=1e-8,
    seed=1,
):
    """Returns (delta, epochs run); X_scales and sigma_yf as arrays, Xtest two-dimensional."""
    Xtest = np.asarray(Xtest, dtype=float)
    ytest = np.atleast_1d(np.asarray(ytest, dtype=float)).ravel()
    Ntest, M = Xtest.shape
    lam = 1 / sigma_yf**2
    delta0 = np.random.default_rng(seed).normal(0, delta_init_scale, M)
    delta = delta0.copy()
    delta_old = np.repeat(np.inf, M)
    objective_old = -np.inf
    G = np.zeros([M, Ntest])
    for itr in range(itr_max):
        X = Xtest + delta.reshape(1, -1)
        fN = predict_proba(X)
        ldy = (lam * (ytest - fN)).reshape(-1, 1)
        for n in range(Ntest):
            G[:, n] = gradient(X[n], predict_proba, X_scales, N_grad, seed)
        dPsi = G.dot(ldy).sum(axis=1) / (-1.0 * Ntest)
        phi = delta * (1 - lr * l2) - lr * dPsi
        delta = soft_threshold(phi, lr * l2 * l1_ratio)
        dy2 = (ytest - predict_proba(Xtest + delta.reshape(1, -1))) ** 2
        objective = (
            np.sum(lam * dy2) / (2 * Ntest)
            + 0.5 * l2 * np.sum(delta**2)
            + l2 * l1_ratio * np.sum(np.abs(delta))
            - 0.5 * np.log(2 * np.pi)
        )
        ddd = delta + delta0
        err_del = np.sqrt(np.sum((ddd - delta_old) ** 2) / np.sum(ddd**2))
        err_obs = np.abs(objective - objective_old) / np.abs(objective)
        if err_del <= err_th and err_obs <= err_th:
            break
        delta_old = delta.copy()
        objective_old = objective
        lr = lr * lr_shrinkage
    return delta, itr + 1
