import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAIN_JOB = os.path.join(ROOT, "examples", "main_job.py")

# The module's top level (what a start as a script and an import both run),
# then torch, which loads the OpenMP runtime if the module did not.
CHILD = "import runpy, sys; runpy.run_path(sys.argv[1], run_name='kd_main_job'); import torch"


@pytest.mark.parametrize("caller, spin", [
    ({}, "3000"),
    ({"OMP_WAIT_POLICY": "PASSIVE"}, "0"),
    ({"OMP_WAIT_POLICY": "active"}, "30000000000"),
    ({"GOMP_SPINCOUNT": "77"}, "77"),
])
def test_main_job_sets_the_openmp_spin_before_the_runtime_starts(caller, spin):
    # The runtime reads its waiting once, when it is loaded: the main job's
    # short spin must be in the environment before any of its imports loads
    # it, and a caller's own wait policy or spin count is left as it is.
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}
    env.update(caller, OMP_DISPLAY_ENV="VERBOSE")
    proc = subprocess.run([sys.executable, "-c", CHILD, MAIN_JOB], env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr[-4000:]
    shown = re.findall(r"GOMP_SPINCOUNT = '(\d+)'", proc.stderr)
    assert shown == [spin], proc.stderr[-4000:]
