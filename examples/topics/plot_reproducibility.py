"""
Row order, seeds and the spread of accuracy
===========================================

The labels never depend on the order of the rows: the chains see the
distinct rows in lexicographic order, shuffled by ``random_state``. An
integer ``random_state`` gives the same labels on every run; another seed
is another shuffle, and may give other labels where the method meets ties.
So a seed is one more parameter: here the accuracy of each method over ten
seeds on the same data and labels.
"""

# %%
import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import load_iris
from sklearn.preprocessing import StandardScaler

from kestrovan_beta import MutualKNNSpreading, SeededDBSCAN, SpanningTreeCut

X, truth = load_iris(return_X_y=True)
X = StandardScaler().fit_transform(X)
rng = np.random.default_rng(0)
y = np.full(len(X), -1)
for c in np.unique(truth):
    y[rng.choice(np.flatnonzero(truth == c), 3, replace=False)] = c

# %%
# The same points in another order get the same labels, point by point
order = rng.permutation(len(X))
for estimator in (SpanningTreeCut(random_state=0), MutualKNNSpreading(random_state=0),
                  SeededDBSCAN(random_state=0)):
    first = estimator.fit(X, y).transduction_
    shuffled = estimator.fit(X[order], y[order]).transduction_
    print(f"{type(estimator).__name__}: same labels after shuffling the rows: "
          f"{bool((shuffled == first[order]).all())}")

# %%
# Ten seeds
# ---------
seeds = range(10)
methods = [SpanningTreeCut, MutualKNNSpreading, SeededDBSCAN]
accuracy = {m.__name__: [np.mean(m(random_state=s).fit(X, y).transduction_ == truth) for s in seeds]
            for m in methods}
for name, values in accuracy.items():
    print(f"{name}: accuracy {min(values):.3f} to {max(values):.3f} over {len(values)} seeds")

fig, ax = plt.subplots(figsize=(9, 5), layout="constrained")
for i, (name, values) in enumerate(accuracy.items()):
    jitter = np.linspace(-0.15, 0.15, len(values))
    ax.scatter(i + jitter, values, s=50, alpha=0.8)
ax.set_xticks(range(len(accuracy)), list(accuracy), fontsize=13)
ax.tick_params(axis="y", labelsize=12)
ax.set_ylabel("accuracy on all points", fontsize=13)
ax.set_title("Iris (standardised, 3 labelled points per class): one point per seed", fontsize=13)
ax.grid(alpha=0.3, axis="y")
plt.show()
