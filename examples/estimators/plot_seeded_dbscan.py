"""
SeededDBSCAN: density clusters grown from the labelled points
=============================================================

:class:`~kestrovan_beta.SeededDBSCAN` grows a DBSCAN cluster from every
labelled point, clusters the rest as DBSCAN does, and then joins each
cluster without a label (and each isolated point) to the labelled cluster
with the nearest centroid. So every point gets a label.

The radius ``eps`` decides everything. With ``eps="auto"`` (the default) the
estimator tries radii taken from each point's distance to its
``min_samples``-th neighbour and keeps the one that best recovers labelled
points hidden from it in turn; ``eps_`` holds the choice.
"""

# %%
import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import make_moons

from kestrovan_beta import SeededDBSCAN

X, truth = make_moons(n_samples=400, noise=0.08, random_state=1)
rng = np.random.default_rng(0)
labelled = np.r_[rng.choice(np.flatnonzero(truth == 0), 5, replace=False),
                 rng.choice(np.flatnonzero(truth == 1), 5, replace=False)]
y = np.full(len(X), -1)
y[labelled] = truth[labelled]

auto = SeededDBSCAN(random_state=0).fit(X, y)
print(f'eps="auto" chose eps_ = {auto.eps_:.3f}; accuracy {np.mean(auto.transduction_ == truth):.3f}')

# %%
# Too small, chosen, too large
# ----------------------------
# A small radius leaves many small clusters and isolated points, which join
# the nearest labelled centroid (a straight-line rule that ignores the
# shapes); a large one merges the moons.
fig, axes = plt.subplots(1, 3, figsize=(13, 4.5), layout="constrained", sharey=True)
for ax, eps in zip(axes, (0.05, auto.eps_, 0.4)):
    model = SeededDBSCAN(eps=eps, random_state=0).fit(X, y)
    accuracy = np.mean(model.transduction_ == truth)
    ax.scatter(X[:, 0], X[:, 1], c=model.transduction_, cmap="coolwarm", s=14)
    ax.scatter(X[labelled, 0], X[labelled, 1], s=110, facecolors="none", edgecolors="black", lw=1.5)
    ax.set_title(f"eps = {eps:.3f}: accuracy {accuracy:.3f}")
plt.show()
