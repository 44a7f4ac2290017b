"""The fair-score solver's ADMM iteration written out on NumPy, for checking the Spark forms."""

import numpy as np


def reference_admm(r, A, epsilon, criteria, rho, tolRel, tolAbs, iterMax):
    """The ADMM iteration written out on NumPy, with an exact Lasso step."""
    from sklearn.linear_model import Lasso

    r, A = np.asarray(r), np.asarray(A, dtype=float)
    n = len(r)
    if criteria == "MSP":
        pA = A.mean(axis=0)
        Fm = A / pA - 1
    else:
        k = A.shape[1] // 2
        q = np.column_stack([1 - r] * k + [r] * k)
        W = q * A
        pY, pAY = r.mean(), W.mean(axis=0)
        Fm = W / pAY - np.column_stack([(1 - r) / (1 - pY)] * k + [r / pY] * k)
    l, u, it = np.zeros(Fm.shape[1]), np.zeros(n), 0

    def cubic(c):
        a2, a1, a0 = -(2 * c + 1 / rho), c**2 + (c - 1) / rho, (c + r / rho) / rho
        p3, q2 = 3 * a1 - a2**2, (2 * a2**3 - 9 * a2 * a1 + 27 * a0) / 2
        rad = np.sqrt(-p3)
        return (2 * rad * np.cos((np.arccos(q2 / p3 / rad) - 2 * np.pi) / 3) - a2) / 3

    while True:
        mu = cubic(Fm @ l - u)
        lprev = l.copy()
        lasso = Lasso(alpha=epsilon / rho, fit_intercept=False, tol=1e-14, max_iter=10**6)
        l = lasso.fit(Fm, mu + u).coef_
        res_dual = rho / n * Fm @ (l - lprev)
        res_prim = mu - Fm @ l
        u = u + res_prim
        bound = tolAbs * np.sqrt(n)
        again = np.linalg.norm(res_prim) > bound + tolRel * np.linalg.norm(mu) or np.linalg.norm(
            res_dual
        ) > bound + tolRel * rho / n * np.linalg.norm(u)
        if not (again and it < iterMax):
            break
        it += 1
    if criteria == "MSP":
        return l / pA - l.sum(), it
    k = len(l) // 2
    lt = l / pAY
    lt[:k] -= l[:k].sum() / (1 - pY)
    lt[k:] -= l[k:].sum() / pY
    return lt, it
