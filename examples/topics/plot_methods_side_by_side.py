"""
The three methods side by side
==============================

Each method wins somewhere and fails somewhere. Here the three estimators
label the same four small data sets, each with four labelled points per
class; the accuracy on all points is in the corner of each panel.

- Thin, well separated shapes (moons, circles): the spanning tree cut is
  exact; the density method needs a radius that suits every part of the
  shape, and on the circles its centroid merging pulls pieces of the outer
  ring to the inner one.
- Touching classes (noisy moons): one cut per path between labels is not
  enough for the tree, which floods across; votes and density do better.
- Blobs of different spread: all three do well.
"""

# %%
import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import make_blobs, make_circles, make_moons

from kestrovan_beta import MutualKNNSpreading, SeededDBSCAN, SpanningTreeCut

data_sets = {
    "moons": make_moons(n_samples=400, noise=0.08, random_state=0),
    "noisy moons": make_moons(n_samples=400, noise=0.25, random_state=0),
    "circles": make_circles(n_samples=400, noise=0.05, factor=0.5, random_state=0),
    "blobs": make_blobs(n_samples=400, centers=4, cluster_std=[0.5, 1.0, 2.0, 0.8], random_state=3),
}
estimators = [SpanningTreeCut(random_state=0), MutualKNNSpreading(random_state=0),
              SeededDBSCAN(random_state=0)]


def partial_labels(truth, per_class, seed=0):
    """`truth` with all but `per_class` points of each class set to -1."""
    rng = np.random.default_rng(seed)
    y = np.full(len(truth), -1)
    for c in np.unique(truth):
        keep = rng.choice(np.flatnonzero(truth == c), per_class, replace=False)
        y[keep] = c
    return y


fig, axes = plt.subplots(len(estimators), len(data_sets), figsize=(14, 10.5), layout="constrained")
for col, (name, (X, truth)) in enumerate(data_sets.items()):
    y = partial_labels(truth, per_class=4)
    axes[0, col].set_title(name, fontsize=18)
    for row, estimator in enumerate(estimators):
        labels = estimator.fit(X, y).transduction_
        ax = axes[row, col]
        ax.scatter(X[:, 0], X[:, 1], c=labels, cmap="tab10", vmin=0, vmax=9, s=8)
        ax.scatter(X[y >= 0, 0], X[y >= 0, 1], s=80, facecolors="none", edgecolors="black", lw=1.3)
        ax.text(0.03, 0.97, f"{np.mean(labels == truth):.3f}", transform=ax.transAxes, fontsize=16,
                va="top", bbox={"facecolor": "white", "alpha": 0.8, "edgecolor": "none"})
        ax.set_xticks([])
        ax.set_yticks([])
        if col == 0:
            ax.set_ylabel(type(estimator).__name__, fontsize=16)
fig.suptitle("Accuracy of each method (rows) on each data set (columns); ringed points are labelled",
             fontsize=16)
plt.show()
