"""Benchmark of MethodChooser (run on demand).

    python benchmarks/chooser.py [n_points]

MethodChooser(random_state=0).fit on 8-D Gaussian blobs (10 centres, 1% of
the points labelled; default 100,000 points) and on the digits, against
scikit-learn's LabelSpreading(kernel="knn") on the same data (target: 3 x or
less at 100,000 points, under 1 s on the digits). The chooser shares its
label-independent geometry across its trial fits; the same fit without the
sharing (the folds each computing their own) is timed on the digits and must
score every candidate the same. The load average is printed, and each fit's
processor time (all threads) beside its seconds: the machine may be shared.
"""

import os
import resource
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

N_POINTS = 100_000
DIM, CENTRES, LABELLED_SHARE, SEED = 8, 10, 0.01, 0


def blobs(n):
    rng = np.random.default_rng(SEED)
    centres = rng.uniform(-10, 10, size=(CENTRES, DIM))
    y = np.arange(n) % CENTRES
    x = centres[y] + rng.normal(size=(n, DIM))
    partial = np.full(n, -1)
    chosen = rng.choice(n, int(round(LABELLED_SHARE * n)), replace=False)
    partial[chosen] = y[chosen]
    return x, y, partial


def digits():
    from sklearn.datasets import load_digits
    x, y = load_digits(return_X_y=True)
    rng = np.random.default_rng(SEED)
    partial = np.full(y.shape[0], -1)
    chosen = rng.choice(y.shape[0], 90, replace=False)
    partial[chosen] = y[chosen]
    return x.astype(np.float64), y, partial


def processor_time():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def timed(fit, cpu=None):
    start, start_cpu = time.perf_counter(), processor_time()
    model = fit()
    if cpu is not None:
        cpu.append(processor_time() - start_cpu)
    return time.perf_counter() - start, model


def compare(name, x, partial):
    from sklearn.semi_supervised import LabelSpreading
    from kestrovan_beta import MethodChooser
    cpu = []
    ours_time, ours = timed(lambda: MethodChooser(random_state=0).fit(x, partial), cpu)
    peer_time, _ = timed(lambda: LabelSpreading(kernel="knn").fit(x, partial), cpu)
    print(f"{name:>16} | {x.shape[0]:>7} | {ours_time:>9.2f} s | {peer_time:>9.2f} s | {ours_time / peer_time:>6.1f} | "
          f"{cpu[0]:>7.2f} s | {cpu[1]:>7.2f} s | {ours.best_params_['method']}", flush=True)
    return ours_time, ours


def main(argv=()):
    from kestrovan_beta import MethodChooser, _chooser
    n = int(argv[0]) if argv else N_POINTS
    print(f"load average before: {os.getloadavg()[0]:.2f}")
    print("        data set |  points | MethodChooser | LabelSpreading(knn) | ratio | processor time (ours, peer) | "
          "chosen")
    x, _, partial = digits()
    digits_time, shared = compare("digits", x, partial)
    _chooser._SHARE_GEOMETRY = False
    try:
        alone_time, alone = timed(lambda: MethodChooser(random_state=0).fit(x, partial))
    finally:
        _chooser._SHARE_GEOMETRY = True
    same = all(np.array_equal(v, alone.cv_results_[k]) for k, v in shared.cv_results_.items() if "time" not in k)
    print(f"digits without shared geometry: {alone_time:.2f} s (shared: {digits_time:.2f} s); "
          f"scores {'identical' if same else 'DIFFERENT  <-- MISMATCH'}")
    x, _, partial = blobs(n)
    compare("8-D blobs", x, partial)
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main(sys.argv[1:])
