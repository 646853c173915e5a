import os
import sys

# Always test this checkout, whatever else is registered with the interpreter.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if sys.path[0] != ROOT:
    sys.path.insert(0, ROOT)

# Under pytest-xdist every worker would otherwise start one OpenMP thread per
# core, so four workers oversubscribe the machine several times over and the
# suite crawls.  Share the CPUs this process may run on (its affinity, which
# a container or taskset narrows below the machine's count) between the
# workers instead (before torch is imported by any test module; children
# started by tests inherit the limit).
_workers = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "0") or 0)
if _workers > 1 and "OMP_NUM_THREADS" not in os.environ:
    os.environ["OMP_NUM_THREADS"] = str(max(1, len(os.sched_getaffinity(0)) // _workers))


import subprocess

import pytest


@pytest.fixture
def run_child():
    """Runs Python `code` in a child interpreter (argv[1] is this checkout,
    then `args`), so that a crash fails one test instead of the whole run.
    Returns the child's standard output; any other exit status than
    `returncode` fails the test with the child's standard error."""

    def run(code, *args, returncode=0, timeout=120):
        proc = subprocess.run([sys.executable, "-c", code, ROOT, *map(str, args)],
                              capture_output=True, text=True, timeout=timeout)
        assert proc.returncode == returncode, proc.stderr[-4000:]
        return proc.stdout

    return run
