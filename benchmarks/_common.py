"""Measuring helpers shared by the family benchmarks."""

import os
import resource
import subprocess
import sys

import numpy as np


def accuracy(labels, y, partial):
    """Share of the points whose label was hidden that got their true class."""
    hidden = partial == -1
    return float((labels[hidden] == y[hidden]).mean())


def peak_rss_growth(script, method, n):
    """Peak resident set growth (MiB) of one method, run by `script --memory method n` in a child."""
    out = subprocess.run([sys.executable, os.path.abspath(script), "--memory", method, str(n)],
                         capture_output=True, text=True, check=True, cwd=os.getcwd())
    return float(out.stdout.strip())


def status_mib(field):
    """A size field of /proc/self/status (VmRSS, VmHWM) in MiB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def reset_peak():
    """Start the peak resident set (VmHWM) afresh at the current size (Linux)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def measure_growth(run):
    """Print the peak resident set growth of `run()` (the child side of peak_rss_growth)."""
    reset_peak()
    before = status_mib("VmRSS")
    run()
    print(status_mib("VmHWM") - before)


__all__ = ["accuracy", "peak_rss_growth", "status_mib", "reset_peak", "measure_growth", "np"]
