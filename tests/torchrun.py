"""Starting a two-process run on loopback with torchrun, for the tests of the
distributed collectives and of data-parallel training."""
import os
import signal
import socket
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENV_KEYS = ("WORLD_SIZE", "RANK", "LOCAL_RANK")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def loopback_ifname():
    for _, name in socket.if_nameindex():
        if name == "lo" or name.startswith("lo"):
            return name
    return None


def require_launcher_defaults():
    """Fails the test unless the launcher can parse its own default stream
    settings, which on this interpreter takes the start-up mend that
    scripts/setup.sh installs (scripts/kelvor_dravik_torchrun.py)."""
    from torch.distributed.elastic.multiprocessing.api import Std

    if Std.from_str("0") is not Std.NONE:
        pytest.fail("torch's launcher cannot parse its default --redirects/--tee on this interpreter: "
                    "the start-up mend is not installed (run scripts/setup.sh)")


def run_torchrun(target, cwd, log_dir, nproc=2, timeout=240):
    """Runs ``target`` (the script or ``-m module`` arguments after the launcher's
    own) as ``nproc`` ranks on 127.0.0.1; returns (returncode, launcher output).
    The launcher keeps its default stream settings, as a user runs it: the
    workers write straight to its console, which is the output returned;
    ``log_dir`` holds the launcher's own files."""
    require_launcher_defaults()
    env = {k: v for k, v in os.environ.items() if k not in ENV_KEYS and not k.startswith(("MASTER_", "TORCHELASTIC_"))}
    env.update(PYTHONPATH=os.pathsep.join([ROOT] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else [])),
               OMP_NUM_THREADS="1")
    ifname = loopback_ifname()
    if ifname:
        env["GLOO_SOCKET_IFNAME"] = ifname
    os.makedirs(log_dir, exist_ok=True)
    cmd = [
        sys.executable, "-m", "torch.distributed.run",
        "--nnodes=1", f"--nproc_per_node={nproc}",
        "--master_addr=127.0.0.1", f"--master_port={free_port()}",
        "--max_restarts=0", f"--log_dir={log_dir}",
        *target,
    ]
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        pytest.fail(f"{nproc}-process run did not finish within {timeout} s:\n{out[-4000:]}")
    return proc.returncode, out


def run_with_retries(target, cwd, log_dir, attempts=3, **kw):
    """``run_torchrun``, retried when the chosen port was taken meanwhile."""
    for _ in range(attempts):
        code, out = run_torchrun(target, cwd, log_dir, **kw)
        if code == 0 or "address already in use" not in out.lower():
            break
    return code, out
