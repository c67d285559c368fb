"""What the user's-layer tests share: the estimator classes and the chain each one runs."""

from kestrovan_beta import MutualKNNSpreading, SeededDBSCAN, SpanningTreeCut

ESTIMATORS = [SpanningTreeCut, MutualKNNSpreading, SeededDBSCAN]
CHAIN_OF = {SpanningTreeCut: "run_algorithm1", MutualKNNSpreading: "run_algorithm2",
            SeededDBSCAN: "run_algorithm3"}
