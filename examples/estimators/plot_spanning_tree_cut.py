"""
SpanningTreeCut: a spanning tree cut between labels
===================================================

:class:`~kestrovan_beta.SpanningTreeCut` joins all points by their minimum
spanning tree, cuts the heaviest edge on every path that joins two
differently labelled points, and lets each label flood the part of the tree
that holds it.

Here the tree over two interleaved moons is drawn from the native function
the estimator runs (``prim_mst``), with the edges the cut removed in red.
"""

# %%
# The data: two moons, four labelled points on each
import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import make_moons

from kestrovan_beta import SpanningTreeCut

X, truth = make_moons(n_samples=300, noise=0.06, random_state=0)
y = np.full(300, -1)
labelled = np.r_[np.flatnonzero(truth == 0)[:4], np.flatnonzero(truth == 1)[:4]]
y[labelled] = truth[labelled]

model = SpanningTreeCut(random_state=0).fit(X, y)
print(f"accuracy: {np.mean(model.transduction_ == truth):.3f}, tree built by {model.mst_route_!r}")

# %%
# The tree and its cuts, from the native chain
# --------------------------------------------
# ``prim_mst`` gives the tree as neighbour lists; ``clusterize`` cuts it in
# place. An edge present before the cut and absent after it was cut.
from kestrovan_beta.algorithms.src.algorithm1.binaries import spanprune


def edges(connections):
    return {(min(a, int(b)), max(a, int(b))) for a, row in enumerate(connections.to_numpy_all()) for b in row}


connections, weights = spanprune.prim_mst(X)
tree = edges(connections)
spanprune.clusterize(connections, weights, y.astype(np.int8))
cut = tree - edges(connections)
print(f"{len(tree)} tree edges, {len(cut)} cut")

fig, ax = plt.subplots(figsize=(8, 5.5), layout="constrained")
for a, b in tree - cut:
    ax.plot(X[[a, b], 0], X[[a, b], 1], color="0.7", lw=0.8, zorder=1)
for a, b in cut:
    ax.plot(X[[a, b], 0], X[[a, b], 1], color="red", lw=2.5, zorder=2)
ax.scatter(X[:, 0], X[:, 1], c=model.transduction_, cmap="coolwarm", s=18, zorder=3)
ax.scatter(X[labelled, 0], X[labelled, 1], s=120, facecolors="none", edgecolors="black", lw=1.5,
           zorder=4, label="labelled points")
ax.plot([], [], color="red", lw=2.5, label="cut edges")
ax.legend(loc="lower left")
ax.set_title("The minimum spanning tree, cut between the labels")
plt.show()

# %%
# Where it fails
# --------------
# One heaviest edge is cut per path between labels. When two classes touch
# (here the noise joins the moons) the heaviest edge on the path may lie
# inside a class, and part of one moon floods with the other's label.
X_noisy, truth_noisy = make_moons(n_samples=300, noise=0.25, random_state=0)
y_noisy = np.full(300, -1)
y_noisy[labelled] = truth_noisy[labelled]
noisy = SpanningTreeCut(random_state=0).fit(X_noisy, y_noisy)
print(f"accuracy with touching classes: {np.mean(noisy.transduction_ == truth_noisy):.3f}")

fig, ax = plt.subplots(figsize=(8, 5), layout="constrained")
wrong = noisy.transduction_ != truth_noisy
ax.scatter(X_noisy[:, 0], X_noisy[:, 1], c=noisy.transduction_, cmap="coolwarm", s=18)
ax.scatter(X_noisy[wrong, 0], X_noisy[wrong, 1], marker="x", color="black", s=30, label="wrong label")
ax.legend(loc="lower left")
ax.set_title("Touching classes: a cut inside a class")
plt.show()
