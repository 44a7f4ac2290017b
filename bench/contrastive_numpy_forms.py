"""Plain NumPy/pandas forms of the two contrastive searches: the baselines of
bench_contrastive.py, which checks that the library's searches give identical results."""

import numpy as np
import pandas as pd
from scipy.stats import rankdata


def categorical_to_real(columns, column_counts):
    lookup = {}
    for col in columns:
        counts = column_counts[col]
        max_value = max(counts.values())
        lookup[col] = {k: abs(v - max_value) / (max_value - 1.0) for k, v in counts.items()}
    return lookup


def compute_sd_counts(sd, columns, column_counts, cat_var_lookup):
    for col in columns:
        counts = column_counts[col]
        total = 0
        weighted = 0
        for k, n in counts.items():
            total += n
            weighted += cat_var_lookup[col][k] * n
        avg = weighted / total
        dev = 0
        for k, n in counts.items():
            dev += n * abs(cat_var_lookup[col][k] - avg)
        sd[col] = np.sqrt(dev / total)
    return sd


def get_arg_max(probabilities):
    return [int(np.argmax(row)) for row in probabilities]


class NumpyPertinence:
    def __init__(
        self,
        model,
        base_value,
        categorical_counts,
        sd,
        lb,
        ub,
        data_size,
        max_iter=50,
        init_const=100,
        kappa=1.0,
        beta=0.1,
        q=50,
        lr=0.01,
        debug=False,
    ):
        self.model = model
        self.categorical_columns = list(categorical_counts.keys())
        self.numeric_columns = [
            i for i in range(len(base_value)) if i not in self.categorical_columns
        ]
        self.sd = sd
        self.UB, self.LB = ub, lb
        self.data_size = data_size
        self.mu = 1 / data_size
        self.max_iter, self.q, self.init_const = max_iter, q, init_const
        self.kappa, self.beta, self.lr = float(kappa), float(beta), float(lr)
        self.cat_var_lookup = categorical_to_real(self.categorical_columns, categorical_counts)
        self.sd = compute_sd_counts(
            sd, self.categorical_columns, categorical_counts, self.cat_var_lookup
        )
        self.base_value = np.resize(
            self.convert_to_numeric(np.array(base_value, dtype=object)), (1, data_size)
        )
        self.random_state = np.random.RandomState(5)

    def convert_to_numeric(self, test):
        flat = np.ravel(test)
        for col in self.categorical_columns:
            flat[col] = self.cat_var_lookup[col][flat[col]]
        return flat.astype(np.float64)

    def convert_from_numeric(self, test):
        flat = np.ravel(test)
        out = [None] * flat.size
        for col in self.categorical_columns:
            values = np.array(list(self.cat_var_lookup[col].values()))
            keys = list(self.cat_var_lookup[col].keys())
            out[col] = keys[int(np.argmin(np.abs(values - flat[col])))]
        for col in self.numeric_columns:
            out[col] = float(flat[col])
        return out

    def elasticnet_norm(self, x):
        return np.linalg.norm(x) + self.beta * np.linalg.norm(x, 1)

    def ISTA(self, x):
        y = x.copy()
        y[x > self.beta] = x[x > self.beta] - self.beta
        y[x < -self.beta] = x[x < -self.beta] + self.beta
        band = (x <= self.beta) & (x >= -self.beta)
        y[band] = self.base_value[band]
        return y

    def projection_operator(self, x, delta, mode):
        base = np.resize(self.base_value, x.shape)
        if mode == "pp":
            low = x <= base
            delta[low & (delta > base)] = base[low & (delta > base)]
            delta[low & (delta < x)] = x[low & (delta < x)]
            high = x > base
            delta[high & (delta < base)] = base[high & (delta < base)]
            delta[high & (delta > x)] = x[high & (delta > x)]
        elif mode == "pn":
            low = x <= base
            delta[low & (delta > 0)] = 0
            idx = low & (delta < self.LB - x)
            delta[idx] = (self.LB - x)[idx]
            high = x > base
            delta[high & (delta < 0)] = 0
            idx = high & (delta > self.UB - x)
            delta[idx] = (self.UB - x)[idx]
        return delta

    def predict_points(self, data):
        rows = np.array([self.convert_from_numeric(p) for p in data], dtype=object)
        probs, _ = self.model.predict(rows)
        return probs

    def feature_importance(self, x, ref_data):
        diff = np.abs(x - ref_data).astype(float)
        imp = np.zeros_like(diff)
        nz = self.sd != 0
        imp[:, nz] = diff[:, nz] / self.sd[nz]
        ranks = None
        if np.sum(imp) != 0:
            ranks = rankdata(-(imp / np.sum(imp)).ravel(), method="dense")
        return imp.ravel(), ranks

    def model_evaluation(self, x, x_probs, mode, target_label, const, orig_data):
        tmp = x_probs.copy()
        tmp[:, target_label] = 0
        if mode == "pp":
            margin = np.log(np.max(tmp, axis=1) + 1e-10) - np.log(x_probs[:, target_label] + 1e-10)
            ref = self.base_value
        else:
            margin = np.log(x_probs[:, target_label] + 1e-10) - np.log(np.max(tmp, axis=1) + 1e-10)
            ref = orig_data
        loss1 = const * np.maximum(margin, -self.kappa)
        loss2 = np.array([np.sum(np.square(c - ref)) for c in x])
        return loss1 + loss2

    def gradient_estimation(self, mu, x, d, mode, target_label, const, orig_data):
        perturbed, dirs = [], []
        for _ in range(self.q):
            u = self.random_state.normal(0, 10, d)
            u = u / np.linalg.norm(u)
            dirs.append(u)
            perturbed.append(x + mu * np.resize(u, x.shape))
        probs = self.predict_points([x] + perturbed)
        f_tmp = self.model_evaluation(perturbed, probs[1:], mode, target_label, const, orig_data)
        f_0 = self.model_evaluation(x, probs[0:1], mode, target_label, const, orig_data)
        grad = ((f_tmp - f_0) * np.array(dirs).T).T
        grad /= mu
        return d * np.sum(grad.reshape(self.q, d), axis=0) / self.q

    def _score(self, point, target_label):
        probs, _ = self.model.predict(
            np.array(self.convert_from_numeric(point), dtype=object).reshape(1, -1)
        )
        tmp = probs.copy()
        tmp[0, target_label] = 0
        margin = np.log(probs[0, target_label] + 1e-10) - np.log(np.max(tmp) + 1e-10)
        return probs, margin

    def get_pp(self, test_data, target_label):
        delta = self.base_value.reshape(1, self.data_size)
        y = delta
        best_x, best_norm = test_data, self.elasticnet_norm(test_data)
        other_point = other_class = other_prob = other_imp = None
        for i in range(self.max_iter):
            old = delta
            step = self.lr * (1 - i / self.max_iter) ** 0.5
            grad = self.gradient_estimation(
                mu=self.mu,
                x=y,
                d=self.data_size,
                mode="pp",
                target_label=target_label,
                const=self.init_const,
                orig_data=test_data,
            )
            tmp = y - step * grad
            delta = self.projection_operator(test_data, self.ISTA(tmp - self.base_value), "pp")
            y = self.projection_operator(test_data, delta + (i / (i + 3)) * (delta - old), "pp")
            probs, margin = self._score(delta, target_label)
            cls = get_arg_max(probs)[0]
            if cls != target_label:
                other_point, other_class, other_prob = delta, cls, float(np.max(probs[0]))
            if margin >= self.kappa and self.elasticnet_norm(delta) < best_norm:
                best_x, best_norm = delta, self.elasticnet_norm(delta)
        if other_point is not None:
            other_imp = self.feature_importance(other_point, test_data)[0].tolist()
            other_point = self.convert_from_numeric(other_point)
        return {
            "pp": self.convert_from_numeric(best_x),
            "pp-feature-importance": self.feature_importance(best_x, test_data)[0].tolist(),
            "closest-point-to-pp-with-different-class": other_point,
            "different-class": other_class,
            "feature-imp-closest-point": other_imp,
            "different-class-probability": other_prob,
        }

    def get_pn(self, test_data, target_label):
        delta = self.base_value.reshape(1, self.data_size)
        y = delta
        best_x, best_norm = test_data, self.elasticnet_norm(test_data)
        found, pn_class, pn_prob = False, None, None
        for i in range(self.max_iter):
            old = delta
            step = self.lr * (1 - i / self.max_iter) ** 0.5
            grad = self.gradient_estimation(
                mu=self.mu,
                x=y + test_data,
                d=self.data_size,
                mode="pn",
                target_label=target_label,
                const=self.init_const,
                orig_data=test_data,
            )
            delta = self.projection_operator(test_data, self.ISTA(y - step * grad), "pn")
            y = self.projection_operator(test_data, delta + (i / (i + 3)) * (delta - old), "pn")
            probs, margin = self._score(test_data + delta, target_label)
            if -margin >= self.kappa and self.elasticnet_norm(delta) < best_norm:
                best_x, best_norm = delta + test_data, self.elasticnet_norm(delta)
                pn_class, pn_prob, found = get_arg_max(probs)[0], float(np.max(probs[0])), True
        if not found:
            return {
                "pn": None,
                "pn-class": None,
                "pn-probability": None,
                "pn-feature-importance": None,
            }
        return {
            "pn": self.convert_from_numeric(best_x),
            "pn-class": pn_class,
            "pn-probability": pn_prob,
            "pn-feature-importance": self.feature_importance(best_x, test_data)[0].tolist(),
        }

    def explain(self, test_data, mode="both"):
        row = np.resize(np.array(test_data, dtype=object), (1, self.data_size))
        probs, _ = self.model.predict(row)
        target = get_arg_max(probs)[0]
        numeric = np.resize(self.convert_to_numeric(row), (1, self.data_size))
        if mode == "pp":
            return self.get_pp(numeric, target)
        if mode == "pn":
            return self.get_pn(numeric, target)
        return {**self.get_pp(numeric, target), **self.get_pn(numeric, target)}


class NumpyLoneFeatureCounterfactual:
    INTERVALS, DECIMALS, MAX_RECURSION = 10, 3, 15

    def __init__(
        self, model, base_values, categorical_counts, standard_devs, lower_bounds, upper_bounds
    ):
        self.model = model
        self.feature_columns = model.transaction.config.features
        self.categorical_columns = model.transaction.config.categorical_features
        self.categorical_counts = categorical_counts
        self.lower_bounds, self.upper_bounds = lower_bounds, upper_bounds

    def _grid(self, value, lb, ub):
        if type(value) is int:
            grid = np.unique(np.linspace(lb, ub, self.INTERVALS, dtype=np.int64))
        else:
            grid = np.unique(np.round(np.linspace(lb, ub, self.INTERVALS), self.DECIMALS))
        return grid, grid[np.argsort(np.abs(grid - value), kind="stable")]

    def _frame(self, input_data, feature, values):
        df = pd.DataFrame([input_data] * len(values), columns=self.feature_columns)
        df[feature] = values
        return df

    @staticmethod
    def _first_other(df, labels, prediction, input_data):
        for i, label in enumerate(labels):
            if label != prediction:
                row = df.iloc[i].tolist()
                if any(a != b for a, b in zip(row, input_data)):
                    return i, row
        return -1, None

    def _rounded(self, value):
        return value if isinstance(value, (int, np.integer)) else np.round(value, self.DECIMALS)

    def _refine(self, input_data, index, prediction, lb, ub, recursion):
        name = self.feature_columns[index]
        _, values = self._grid(input_data[index], lb, ub)
        df = self._frame(input_data, name, values)
        cf_index, row = self._first_other(
            df, self.model.predict(df.values)[1], prediction, input_data
        )
        if cf_index < 0:
            return None
        if values[cf_index] < self._rounded(input_data[index]):
            lb = values[cf_index]
            if cf_index >= 1:
                ub = values[cf_index - 1]
        else:
            if cf_index >= 1:
                lb = values[cf_index - 1]
            ub = values[cf_index]
        recursion += 1
        if recursion > self.MAX_RECURSION:
            print("Exiting optimization as max recursion limit reached.")
            return row
        if type(input_data[index]) is int:
            done = not abs(ub - lb) > 1
        else:
            done = np.isclose(ub, lb, atol=1 / 10**self.DECIMALS)
        return row if done else self._refine(input_data, index, prediction, lb, ub, recursion)

    def explain(self, data, prediction, explanation_features):
        input_data = list(data)
        grids, frames = {}, []
        for name in explanation_features:
            idx = self.feature_columns.index(name)
            if name in self.categorical_columns:
                cats = [c for c in self.categorical_counts[idx] if c != input_data[idx]]
                frames.append(self._frame(input_data, name, cats))
            else:
                grid, near = self._grid(
                    input_data[idx], self.lower_bounds[0][idx], self.upper_bounds[0][idx]
                )
                grids[idx] = grid
                frames.append(self._frame(input_data, name, near))
        frames = [f for f in frames if len(f)]
        if not frames:
            return {}
        perturbs = pd.concat(frames, ignore_index=True)
        probs, labels = self.model.predict(perturbs.values)
        cf_index, cf = self._first_other(perturbs, labels, prediction, input_data)
        if cf_index < 0:
            return {}
        changed = next(i for i, (a, b) in enumerate(zip(cf, input_data)) if a != b)
        if changed not in self.categorical_counts:
            values = list(grids[changed])
            index = values.index(cf[changed])
            own = self._rounded(input_data[changed])
            if cf[changed] < own:
                lb = values[index]
                ub = (
                    own
                    if index == len(values) - 1 or not values[index + 1] < own
                    else values[index + 1]
                )
            else:
                lb = own if index == 0 or not own < values[index - 1] else values[index - 1]
                ub = values[index]
            refined = self._refine(input_data, changed, prediction, lb, ub, 0)
            if refined is not None:
                cf = refined
        fi = [0] * len(input_data)
        fi[changed] = 1.0
        outcome = labels[cf_index]
        return {
            "counterfactual": cf,
            "feature_importance": fi,
            "outcome": outcome.item() if isinstance(outcome, np.generic) else outcome,
            "probability": float(np.max(probs[cf_index])),
        }
