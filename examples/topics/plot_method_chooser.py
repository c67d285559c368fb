"""
MethodChooser: which method, and what it scored
===============================================

:class:`~kestrovan_beta.MethodChooser` fits every candidate with half of each
class's labelled points hidden, then the other half, ``n_repeats`` times
over, scores each on the hidden points (the quadratic score of the labels
it gives each hidden point and its nearest neighbours), and fits the best one
on all labels. ``cv_results_`` keeps every candidate's score and fit time in
the shape of scikit-learn's search results, so the choice can be read and
plotted.
"""

# %%
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
from sklearn.datasets import load_wine
from sklearn.preprocessing import StandardScaler

from kestrovan_beta import MethodChooser

X, truth = load_wine(return_X_y=True)
X = StandardScaler().fit_transform(X)      # the wine features come in different units
rng = np.random.default_rng(0)
y = np.full(len(X), -1)
for c in np.unique(truth):
    keep = rng.choice(np.flatnonzero(truth == c), 5, replace=False)
    y[keep] = c

chooser = MethodChooser(random_state=0).fit(X, y)
print(f"chosen: {chooser.best_params_['method']}, held-out score {chooser.best_score_:.3f}")
print(f"accuracy of the chosen model on all points: {np.mean(chooser.transduction_ == truth):.3f}")

# %%
# Every candidate's score
# -----------------------
# One row per candidate, in the order tried; the label names the parameter
# that differs between candidates of one method.
results = pd.DataFrame(chooser.cv_results_)
score = "mean_test_score"
names = []
for params, method in zip(results["params"], results["param_method"]):
    detail = {"MutualKNNSpreading": "n_neighbors", "SeededDBSCAN": "eps"}.get(method)
    value = params.get(detail) if detail else None
    names.append(f"{method}" + (f"\n{detail}={value:.3g}" if value is not None else ""))
print(results[["param_method", score, "rank_test_score"]].round(3).to_string())

fig, ax = plt.subplots(figsize=(9, 7), layout="constrained")
colours = ["tab:orange" if i == chooser.best_index_ else "tab:blue" for i in range(len(results))]
ax.barh(range(len(results)), results[score], color=colours)
ax.set_yticks(range(len(results)), names, fontsize=11)
ax.invert_yaxis()
ax.set_xlabel("held-out score (the chosen candidate in orange)", fontsize=12)
ax.set_xlim(max(0.0, np.nanmin(results[score]) - 0.1), 1.0)
ax.set_title("MethodChooser on wine (standardised, 5 labelled points per class)")
plt.show()
