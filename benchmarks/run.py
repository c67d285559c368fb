"""Run every family's benchmark and print their tables (on demand, not in CI).

    python benchmarks/run.py [algorithm1 algorithm2 algorithm3 chooser]
"""

import datetime
import importlib
import os
import platform
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FAMILIES = ["algorithm1", "algorithm2", "algorithm3", "chooser"]


def main(argv):
    sys.path.insert(0, HERE)
    sys.path.insert(0, os.path.dirname(HERE))
    chosen = argv or FAMILIES
    print(f"# benchmarks, {datetime.date.today()}, {platform.machine()}, {os.cpu_count()} cores, "
          f"Python {platform.python_version()}")
    for name in chosen:
        print(f"\n## {name}\n", flush=True)
        importlib.import_module(name).main()


if __name__ == "__main__":
    main(sys.argv[1:])
