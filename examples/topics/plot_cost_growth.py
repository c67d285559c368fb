"""
The cost as the data grows
==========================

Fit time of each estimator on blobs in 8 dimensions with 1% of the points
labelled (at least two per class), as the number of points doubles. The slopes on the log-log axes
tell how each scales; the times themselves depend on the machine (and on
what else it runs). ``SeededDBSCAN`` is timed with a given radius and with
``eps="auto"``, whose choice costs up to 27 trial runs of the clustering
that share one geometry (each point's nearest points and a spanning tree of
the core points).

The larger benchmarks (10⁵ to 10⁷ points, against scikit-learn and SciPy
in the same run) are in :doc:`/user_guide/scale`.
"""

# %%
import time

import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import make_blobs

from kestrovan_beta import MutualKNNSpreading, SeededDBSCAN, SpanningTreeCut

sizes = [1000, 2000, 4000, 8000]
estimators = {
    "SpanningTreeCut": SpanningTreeCut(random_state=0),
    "MutualKNNSpreading": MutualKNNSpreading(n_neighbors=10, random_state=0),
    "SeededDBSCAN(eps=1.5)": SeededDBSCAN(eps=1.5, min_samples=10, random_state=0),
    'SeededDBSCAN(eps="auto")': SeededDBSCAN(min_samples=10, random_state=0),
}
seconds = {name: [] for name in estimators}
for n in sizes:
    X, truth = make_blobs(n_samples=n, n_features=8, centers=10, random_state=0)
    y = np.full(n, -1)
    labelled = np.concatenate([np.arange(0, n, 100)] + [np.flatnonzero(truth == c)[:2] for c in range(10)])
    y[labelled] = truth[labelled]           # 1%, and at least two points of each class
    for name, estimator in estimators.items():
        times = []
        for _ in range(2):  # the better of two fits: less noise from other work on the machine
            start = time.perf_counter()
            estimator.fit(X, y)
            times.append(time.perf_counter() - start)
        seconds[name].append(min(times))
    print(f"{n:5d} points: " + ", ".join(f"{name} {s[-1]:.3f} s" for name, s in seconds.items()))

fig, ax = plt.subplots(figsize=(9, 6), layout="constrained")
for name, values in seconds.items():
    ax.plot(sizes, values, marker="o", lw=2, label=name)
ax.set_xscale("log")
ax.set_yscale("log")
ax.set_xticks(sizes, [str(n) for n in sizes])
ax.set_xlabel("points (8-D blobs, 10 classes, 1% labelled)")
ax.set_ylabel("fit time, seconds")
ax.set_title("Fit time as the data grows")
ax.grid(alpha=0.3, which="both")
ax.legend()
plt.show()
