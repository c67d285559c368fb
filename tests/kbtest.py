"""Shared test helpers: module loading, exact-message checks and small seeded
data sets.

Import them with `from kbtest import ...` (several test folders have a
conftest.py of their own, so `conftest` is not a unique module name).
"""

import _thread
import importlib
import os
import pathlib
import re
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

BIN = "kestrovan_beta.algorithms.src.{}.binaries.{}"
MODULES = {
    "pairweave": "algorithm2",
    "pairweave_islands": "algorithm2",
    "pairweave_bridge": "algorithm2",
    "pairweave_spread": "algorithm2",
    "spanprune": "algorithm1",
    "densegrow": "algorithm3",
    "postprocess": "algorithm3",
}


def load(name):
    """Import one of the native modules by its short name."""
    return importlib.import_module(BIN.format(MODULES[name], name))


def raises(exc, msg):
    """pytest.raises that wants exactly the message `msg`."""
    return pytest.raises(exc, match="^" + re.escape(msg) + "$")


def make_blobs(n=300, centers=3, dim=2, seed=0, spread=0.5):
    """Gaussian blobs with well separated centres; returns points and true classes."""
    rng = np.random.default_rng(seed)
    means = rng.uniform(-10, 10, size=(centers, dim))
    y = np.arange(n) % centers
    x = means[y] + rng.normal(scale=spread, size=(n, dim))
    return np.ascontiguousarray(x, dtype=np.float64), y


def make_moons(n=300, seed=0, noise=0.05):
    """Two interleaving half circles; returns points and true classes."""
    rng = np.random.default_rng(seed)
    y = np.arange(n) % 2
    t = rng.uniform(0, np.pi, size=n)
    x = np.where(y[:, None] == 0,
                 np.c_[np.cos(t), np.sin(t)],
                 np.c_[1 - np.cos(t), 0.5 - np.sin(t)])
    x = x + rng.normal(scale=noise, size=x.shape)
    return np.ascontiguousarray(x, dtype=np.float64), y


def partial_labels(y, per_class=3, seed=0):
    """Keep `per_class` labels of each class, -1 elsewhere."""
    rng = np.random.default_rng(seed)
    out = np.full(len(y), -1, dtype=np.int64)
    for c in np.unique(y):
        idx = rng.choice(np.flatnonzero(y == c), size=per_class, replace=False)
        out[idx] = c
    return out


def interrupt_child(code, cwd, delay=1.0):
    """Run `code` in a fresh interpreter that imports the package the tests loaded; once it
    prints "ready", wait `delay` seconds (well inside its long call), send SIGINT and
    return (stdout, stderr, return code, seconds from the signal to its exit)."""
    out, err, returncode, sent, ended = _interrupted(code, cwd, delay)
    return out, err, returncode, ended - sent


def interrupt_stage(code, cwd, delay=0.5):
    """interrupt_child for a child that prints "interrupted <time.monotonic()>" when it
    catches the KeyboardInterrupt: (stdout after that line, stderr, return code,
    seconds from the signal to the catch). The stdout is None when no such line came."""
    out, err, returncode, sent, _ = _interrupted(code, cwd, delay)
    head, _, rest = out.partition("\n")
    if not head.startswith("interrupted "):
        return None, out + err, returncode, None
    return rest, err, returncode, float(head.split()[1]) - sent


def _interrupted(code, cwd, delay):
    root = str(pathlib.Path(load("pairweave").__file__).resolve().parents[5])
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=dict(os.environ, PYTHONPATH=root), cwd=cwd)
    try:
        assert proc.stdout.readline().strip() == "ready", proc.stderr.read()
        time.sleep(delay)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        return out, err, proc.returncode, sent, time.monotonic()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


def raises_keyboard_interrupt(call, after, repeats):
    """Ctrl-C arrives `after` seconds into up to `repeats` calls of `call`, which must
    stop them with KeyboardInterrupt."""
    timer = threading.Timer(after, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            for _ in range(repeats):
                call()
    finally:
        timer.cancel()
