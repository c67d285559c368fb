"""
MutualKNNSpreading: votes over a mutual neighbour graph
=======================================================

:class:`~kestrovan_beta.MutualKNNSpreading` joins two points when each is
among the other's ``n_neighbors`` nearest, keeps the edges that lead towards
labelled points, bridges groups without a labelled point to labelled data,
and spreads the labels by votes weighted by 1/distance².

A group that no labelled point can reach keeps -1: it is counted in
``n_unreached_`` and an :class:`~kestrovan_beta.UnreachedPointsWarning` says
so. A larger ``n_neighbors`` joins more of the graph.
"""

# %%
# Two labelled blobs, and a small group far away without a labelled point
import warnings

import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import make_blobs

from kestrovan_beta import MutualKNNSpreading, UnreachedPointsWarning

X, truth = make_blobs(n_samples=[150, 150, 15], centers=[[0, 0], [4, 0], [12, 6]],
                      cluster_std=1.0, shuffle=False, random_state=0)
y = np.full(len(X), -1)
y[[0, 1, 2, 150, 151, 152]] = truth[[0, 1, 2, 150, 151, 152]]

# %%
# Fit with a few neighbours, then with more
# -----------------------------------------
fig, axes = plt.subplots(1, 2, figsize=(11, 5), layout="constrained")
for ax, k in zip(axes, (5, 20)):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", UnreachedPointsWarning)
        model = MutualKNNSpreading(n_neighbors=k, random_state=0).fit(X, y)
    for w in caught:
        print(f"n_neighbors={k}: {w.message}")
    print(f"n_neighbors={k}: n_unreached_ = {model.n_unreached_}")
    reached = model.transduction_ != -1
    ax.scatter(X[reached, 0], X[reached, 1], c=model.transduction_[reached], cmap="coolwarm",
               vmin=0, vmax=1, s=16)
    ax.scatter(X[~reached, 0], X[~reached, 1], marker="x", color="0.5", s=20, label="left at -1")
    ax.scatter(X[y >= 0, 0], X[y >= 0, 1], s=110, facecolors="none", edgecolors="black", lw=1.5,
               label="labelled points")
    ax.set_title(f"n_neighbors={k}: {model.n_unreached_} points unreached")
    ax.legend(loc="center right")
plt.show()

# %%
# ``predict`` gives a new point the label of its nearest fitted point, and
# ``predict_proba`` weighs each class by 1/distance to its nearest fitted
# point.
print(model.predict([[1.0, 0.0], [3.5, 0.5]]))
print(model.predict_proba([[1.0, 0.0], [3.5, 0.5]]).round(2))
