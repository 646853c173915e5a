"""The modules' parallel loops run on torch's OpenMP pool with torch's thread
count: in a child with torch.set_num_threads(n), the threads that gain CPU time
during long calls of a kernel are counted (n - 1 pool threads besides the
caller; none with one thread, as in a data-loader worker).  The tile walk's
batch conversion is an at::parallel_for in a torch module (a walk's second
batch always runs on the pool, the others where that has been faster), the
pixel metric's buckets a kd::parallel_for in a module without torch headers."""
import pytest

# Common part of every child: argv = [checkout, threads]; the kernel's call is
# `work()`, defined by the case; `setup()` builds its inputs and warms it up.
CHILD = r"""
import os, sys, time
sys.path.insert(0, sys.argv[1])
import numpy as np
import torch
torch.set_num_threads(int(sys.argv[2]))

def cpu_ticks():
    ticks = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except FileNotFoundError:  # a thread that ended meanwhile
            continue
        ticks[int(tid)] = int(fields[11]) + int(fields[12])  # utime + stime
    return ticks

CASE

setup()
work()
time.sleep(0.3)  # idle pool threads stop spinning and sleep
before = cpu_ticks()
for _ in range(REPEAT):
    work()
after = cpu_ticks()
busy = [t for t, v in after.items() if t != os.getpid() and v - before.get(t, 0) >= 2]
print(len(busy))
"""

TILEWALK = """
from kelvor_dravik.infer import tilewalk as tw
from kelvor_dravik.labelspace import LabelSpace
LS = LabelSpace.from_dict({"name": "t", "classes": [{"id": 1, "name": "road", "n_points": 4}]})
REPEAT = 8

def model(x):  # no tensor work of its own: the time is the batch conversion
    b = x.shape[0]
    return {"pred_logits": torch.full((b, 4, 1), -9.0), "pred_points": torch.zeros(b, 4, 4, 2)}

def setup():
    global SRC
    SRC = tw.ArraySource(np.random.default_rng(0).integers(0, 256, (4096, 4096, 3), dtype=np.uint8))

def work():
    assert tw.predict_tiled(SRC, model, LS, 512, 0, {"score_thresh": 0.5, "max_det": 5}, torch.device("cpu"), batch_size=16) == []
"""

PIXEL_PRF = """
from kelvor_dravik.evaluation import rasterscore
REPEAT = 3

def setup():
    global P, G
    rng = np.random.default_rng(0)
    P = [rasterscore.PredLine(rng.uniform(0, 4096, (6, 2)), 1 + k % 3, 0.9) for k in range(300)]
    G = [rasterscore.GTLine(rng.uniform(0, 4096, (6, 2)), 1 + k % 3) for k in range(300)]

def work():
    rasterscore.pixel_prf(P, G, (4096, 4096), tol_px=8.0)
"""

@pytest.mark.parametrize("case", [TILEWALK, PIXEL_PRF], ids=["tilewalk", "pixel_prf"])
@pytest.mark.parametrize("threads", [1, 3])
def test_kernels_use_torch_threads(run_child, case, threads):
    out = run_child(CHILD.replace("CASE", case), threads, timeout=300)
    assert int(out.split()[-1]) == threads - 1


FORKED = r"""
import os, signal, sys
os.environ["OMP_NUM_THREADS"] = "3"
sys.path.insert(0, sys.argv[1])
import numpy as np
from kelvor_dravik.evaluation import rasterscore
rng = np.random.default_rng(0)
P = [rasterscore.PredLine(rng.uniform(0, 1024, (6, 2)), 1 + k % 3, 0.9) for k in range(60)]
G = [rasterscore.GTLine(rng.uniform(0, 1024, (6, 2)), 1 + k % 3) for k in range(60)]
want = rasterscore.pixel_prf(P, G, (1024, 1024), tol_px=6.0)  # the parent's pool has run
pid = os.fork()
if pid == 0:
    signal.alarm(60)  # a hung child ends instead of lingering
    os._exit(0 if rasterscore.pixel_prf(P, G, (1024, 1024), tol_px=6.0) == want else 3)
print(os.waitpid(pid, 0)[1])
"""


def test_pixel_metric_in_a_forked_child_after_the_parent_used_threads(run_child):
    # libgomp's pool does not survive fork: a child that starts a parallel
    # region where its parent had one never returns
    assert run_child(FORKED, timeout=200).split()[-1] == "0"
