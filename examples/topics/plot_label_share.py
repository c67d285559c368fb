"""
Accuracy against the share of labelled points
=============================================

How many labels does each method need? On the first 1000 handwritten digits
bundled with scikit-learn (8 x 8 pixels, ten classes), each method labels the points whose
label was hidden, for several shares of labelled points, compared with
scikit-learn's :class:`~sklearn.semi_supervised.LabelSpreading` with its
k-nearest-neighbour kernel. Each point is the mean over two draws of
labelled points.
"""

# %%
import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import load_digits
from sklearn.semi_supervised import LabelSpreading

from kestrovan_beta import MutualKNNSpreading, SeededDBSCAN, SpanningTreeCut

X, truth = load_digits(return_X_y=True)
X, truth = X[:1000], truth[:1000]
shares = [0.01, 0.03, 0.1, 0.3]
estimators = {
    "SpanningTreeCut": SpanningTreeCut(random_state=0),
    "MutualKNNSpreading": MutualKNNSpreading(random_state=0),
    "SeededDBSCAN": SeededDBSCAN(random_state=0),
    "LabelSpreading(knn)": LabelSpreading(kernel="knn"),
}


def partial_labels(truth, share, seed):
    """`truth` with all but `share` of each class's points (at least two) set to -1."""
    rng = np.random.default_rng(seed)
    y = np.full(len(truth), -1)
    for c in np.unique(truth):
        members = np.flatnonzero(truth == c)
        keep = rng.choice(members, max(2, round(share * len(members))), replace=False)
        y[keep] = c
    return y


accuracy = {name: [] for name in estimators}
for share in shares:
    draws = [partial_labels(truth, share, seed) for seed in range(2)]
    for name, estimator in estimators.items():
        scores = []
        for y in draws:
            labels = estimator.fit(X, y).transduction_
            hidden = y == -1
            scores.append(np.mean(labels[hidden] == truth[hidden]))
        accuracy[name].append(np.mean(scores))
    print(f"{share:5.0%} labelled: " + ", ".join(f"{n} {a[-1]:.3f}" for n, a in accuracy.items()))

fig, ax = plt.subplots(figsize=(9, 6), layout="constrained")
for name, values in accuracy.items():
    ax.plot([100 * s for s in shares], values, marker="o", lw=2,
            ls="--" if name.startswith("LabelSpreading") else "-", label=name)
ax.set_xscale("log")
ax.set_xticks([100 * s for s in shares], [f"{100 * s:g}%" for s in shares])
ax.set_xlabel("labelled points (share of each class)")
ax.set_ylabel("accuracy on the hidden points")
ax.set_title("Digits: accuracy against the share of labelled points")
ax.grid(alpha=0.3)
ax.legend()
plt.show()
