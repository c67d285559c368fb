"""kestrovan_beta: semi-supervised clustering with native algorithm cores."""

from ._chooser import MethodChooser
from ._estimators import MutualKNNSpreading, SeededDBSCAN, SpanningTreeCut, UnreachedPointsWarning
from ._input import _AlgorithmInput
from ._parallel import thread_limit
from ._progress import ProgressBars, progress

__all__ = ["_AlgorithmInput", "SpanningTreeCut", "MutualKNNSpreading", "SeededDBSCAN", "UnreachedPointsWarning",
           "thread_limit", "MethodChooser", "progress", "ProgressBars"]
__version__ = "0.1.0"
