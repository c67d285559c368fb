"""Accuracy of each estimator across random_state 0-9, on bundled data sets with 5% labelled.

    python benchmarks/seed_spread.py

The features are standardised; 5% of each class (at least one point) is
labelled, drawn once per data set with a fixed seed; the accuracy is taken on
the unlabelled points. Only `random_state` changes between runs, so the spread
shows how much the order the chains see matters.
"""

import os
import sys
import warnings

import numpy as np
from sklearn.datasets import load_digits, load_iris, load_wine
from sklearn.preprocessing import StandardScaler

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from kestrovan_beta import MutualKNNSpreading, SeededDBSCAN, SpanningTreeCut  # noqa: E402

DATA = {"iris": load_iris, "wine": load_wine, "digits": load_digits}
ESTIMATORS = {"SpanningTreeCut": SpanningTreeCut, "MutualKNNSpreading": MutualKNNSpreading,
              "SeededDBSCAN": SeededDBSCAN}
SEEDS = range(10)
SHARE = 0.05


def partial_labels(truth, share=SHARE, seed=0):
    rng = np.random.default_rng(seed)
    y = np.full(truth.shape[0], -1)
    for c in np.unique(truth):
        members = np.flatnonzero(truth == c)
        picked = rng.choice(members, max(1, round(share * members.shape[0])), replace=False)
        y[picked] = c
    return y


def main():
    print(f"accuracy on the unlabelled points, {SHARE:.0%} labelled, random_state {SEEDS.start}-{SEEDS.stop - 1}")
    print("| data set | estimator | min | mean | max |")
    print("|---|---|---|---|---|")
    for name, load in DATA.items():
        X, truth = load(return_X_y=True)
        X = StandardScaler().fit_transform(X)
        y = partial_labels(truth)
        hidden = y == -1
        for label, cls in ESTIMATORS.items():
            scores = []
            for seed in SEEDS:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    out = cls(random_state=seed).fit(X, y).transduction_
                scores.append(np.mean(out[hidden] == truth[hidden]))
            print(f"| {name} | {label} | {min(scores):.3f} | {np.mean(scores):.3f} | {max(scores):.3f} |",
                  flush=True)


if __name__ == "__main__":
    main()
