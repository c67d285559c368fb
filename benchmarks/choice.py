"""How well MethodChooser chooses, and what a default fit costs.

    python benchmarks/choice.py [draws]

Six standardised data sets (two moons, blobs, iris, wine, digits, breast
cancer), each with 5% and with 20% of every class labelled (at least two
points), drawn with seeds 0 to draws - 1 (default 5). For each: the mean
accuracy on the unlabelled points of MethodChooser, of the reference
LabelSpreading(kernel="knn") and of the three methods with their default
parameters, all estimators with random_state=0. Targets: the chooser at least
the reference on every set, and within 0.01 of the best single method.

Then the README's two-moons example (300 points, ten labelled, string
labels), whose chosen model should label at least 98% of the points
correctly, and the cost of a default fit on digits against
SeededDBSCAN(eps="auto") alone and against the chooser with its former
default list (ten candidates), measured in the same run.
"""

import os
import sys
import time
import warnings

import numpy as np
from sklearn import datasets
from sklearn.preprocessing import StandardScaler
from sklearn.semi_supervised import LabelSpreading

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from kestrovan_beta import MethodChooser, MutualKNNSpreading, SeededDBSCAN, SpanningTreeCut  # noqa: E402
from kestrovan_beta._chooser import _radii  # noqa: E402
from kestrovan_beta._demo import hide_labels  # noqa: E402

SHARES = (0.05, 0.20)
SINGLE = {"SpanningTreeCut": SpanningTreeCut, "MutualKNNSpreading": MutualKNNSpreading,
          "SeededDBSCAN": SeededDBSCAN}


def data_sets():
    """(name, X standardised, classes)."""
    X, y = datasets.make_moons(n_samples=400, noise=0.1, random_state=0)
    yield "two moons", X, y
    X, y = datasets.make_blobs(n_samples=400, centers=4, cluster_std=1.5, random_state=0)
    yield "blobs", X, y
    for name, load in (("iris", datasets.load_iris), ("wine", datasets.load_wine),
                       ("digits", datasets.load_digits), ("breast cancer", datasets.load_breast_cancer)):
        X, y = load(return_X_y=True)
        yield name, X, y


def hidden_accuracy(estimator, X, y, partial):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        labels = estimator.fit(X, partial).transduction_
    hidden = partial == -1
    return float(np.mean(labels[hidden] == y[hidden]))


def accuracy_table(draws):
    print(f"mean accuracy on the unlabelled points over label draws 0-{draws - 1} (estimators random_state=0)")
    head = (f"{'data set':14s} | share | {'MethodChooser':>13s} | {'LabelSpreading(knn)':>19s} | "
            f"{'best single method':>30s} | chooser - best | targets")
    print(head)
    print("-" * len(head))
    met = True
    for name, X, y in data_sets():
        X = StandardScaler().fit_transform(X)
        for share in SHARES:
            scores = {"MethodChooser": [], "LabelSpreading": [], **{k: [] for k in SINGLE}}
            for draw in range(draws):
                partial = hide_labels(y, share, draw)
                scores["MethodChooser"].append(hidden_accuracy(MethodChooser(random_state=0), X, y, partial))
                scores["LabelSpreading"].append(hidden_accuracy(LabelSpreading(kernel="knn"), X, y, partial))
                for method, cls in SINGLE.items():
                    scores[method].append(hidden_accuracy(cls(random_state=0), X, y, partial))
            mean = {k: float(np.mean(v)) for k, v in scores.items()}
            best = max(SINGLE, key=lambda m: mean[m])
            ok = mean["MethodChooser"] >= mean["LabelSpreading"] and mean["MethodChooser"] >= mean[best] - 0.01
            met &= ok
            print(f"{name:14s} | {share:5.0%} | {mean['MethodChooser']:13.3f} | {mean['LabelSpreading']:19.3f} | "
                  f"{mean[best]:.3f} {best:>24s} | {mean['MethodChooser'] - mean[best]:+14.3f} | "
                  f"{'met' if ok else 'NOT met'}", flush=True)
    print(f"targets (>= LabelSpreading and >= best single - 0.01 on every row): {'met' if met else 'NOT met'}")


def readme_moons():
    X, truth = datasets.make_moons(n_samples=300, noise=0.1, random_state=0)
    names = np.array(["upper", "lower"])[truth]
    partial = np.full(300, "-1", dtype=object)
    partial[:10] = names[:10]
    model = MethodChooser(random_state=0).fit(X, partial)
    share = float(np.mean(model.transduction_ == names))
    ranks = model.cv_results_["rank_test_score"]
    print(f"\nREADME's two moons (300 points, 10 labelled): chose {model.best_estimator_!r}, "
          f"{int(np.sum(ranks == 1))} candidates of rank 1; labels {share:.3f} of the points correctly "
          f"(target 0.98: {'met' if share >= 0.98 else 'NOT met'})")


def former_candidates(X):
    """The default list before the nine radii: five quantiles of the same distances."""
    radii = _radii(X)
    five = [radii[i] for i in (0, 2, 4, 6, 8)] if len(radii) == 9 else radii
    return ([MutualKNNSpreading(n_neighbors=k) for k in (5, 7, 10, 15)]
            + [SeededDBSCAN(eps=r, min_samples=5) for r in five] + [SpanningTreeCut()])


def timed(make, X, y, repeats):
    """Best wall and processor seconds of `repeats` fits."""
    wall, cpu = [], []
    for _ in range(repeats):
        w, c = time.perf_counter(), time.process_time()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            make().fit(X, y)
        wall.append(time.perf_counter() - w)
        cpu.append(time.process_time() - c)
    return min(wall), min(cpu)


def cost(repeats=3):
    X, y = datasets.load_digits(return_X_y=True)
    X = StandardScaler().fit_transform(X)
    partial = hide_labels(y, 0.05, 0)
    print(f"\ncost on digits (1797 points, 64-D, standardised, {int(np.sum(partial >= 0))} labelled), "
          f"best of {repeats}; load average {os.getloadavg()[0]:.2f} before")
    cases = [
        ('SeededDBSCAN(eps="auto")', lambda: SeededDBSCAN(random_state=0)),
        ("MethodChooser() (14 candidates)", lambda: MethodChooser(random_state=0)),
        ("MethodChooser, former list (10)", lambda: MethodChooser(former_candidates(X), random_state=0)),
    ]
    times = {name: timed(make, X, partial, repeats) for name, make in cases}
    base_wall, base_cpu = times[cases[0][0]]
    print(f"{'fit':32s} | wall s | processor s | wall / SeededDBSCAN | processor / SeededDBSCAN")
    for name, (wall, cpu) in times.items():
        print(f"{name:32s} | {wall:6.2f} | {cpu:11.2f} | {wall / base_wall:19.1f} | {cpu / base_cpu:24.1f}")
    new, old = times[cases[1][0]], times[cases[2][0]]
    print(f"default list / former list: wall {new[0] / old[0]:.2f}, processor {new[1] / old[1]:.2f} (target <= 2)")
    print(f"load average {os.getloadavg()[0]:.2f} after")


def main():
    draws = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    print(f"load average {os.getloadavg()[0]:.2f} ({os.cpu_count()} cores)\n")
    accuracy_table(draws)
    readme_moons()
    cost()


if __name__ == "__main__":
    main()
