"""kestrovan_beta: semi-supervised clustering with native algorithm cores."""

from ._input import _AlgorithmInput

__all__ = ["_AlgorithmInput"]
__version__ = "0.1.0"
