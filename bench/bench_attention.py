"""Attention layers against plain-PyTorch modules of the same math.

MSDeformAttnGrid: B=2, 800 matching + 1,600 denoising queries, D=256, H=8,
L=3, P=4, levels 64x64, 32x32, 16x16.  SelfAttn: the same 2,400 queries with
the denoising attention mask (matching queries see only matching queries,
each denoising group only itself).  Both layers are timed forward (no grad)
and forward+backward, beside a Python module holding the same weights.

Ends with one table: per case best and median times of both sides, the ratio
reference/ours (> 1 means ours is faster), the peak memory above the starting
point of each run and the largest absolute difference of outputs (and of the
input gradients).  Both sides compute on the system BLAS (OpenBLAS, set up by
scripts/setup.sh).

    /usr/bin/python3 bench/bench_attention.py [--reps N] [--threads T] [--no-onednn]
"""
import argparse
import ctypes
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

# Large blocks straight from mmap, so that freed memory leaves the process at
# once and the peak resident size of one run is that run's own.
try:
    ctypes.CDLL("libc.so.6").mallopt(-3, 64 * 1024)  # M_MMAP_THRESHOLD
except OSError:
    pass

import torch  # noqa: E402

from kelvor_dravik.models.attention import MSDeformAttnGrid, SelfAttn  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kdbench import compare, print_table  # noqa: E402
from reference_blocks import RefDeform, RefSelfAttn, dn_mask  # noqa: E402


# How many times faster than the plain module each case must be.
TARGETS = {"MSDeformAttnGrid forward": 1.0, "MSDeformAttnGrid forward+backward": 3.0,
           "SelfAttn forward": 10.0, "SelfAttn forward+backward": 10.0}


# ------------------------------------------------------------- measuring

def _status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def _reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def with_peak(fn, peaks, out):
    """fn wrapped to record its peak memory above the start (MB) and its result."""
    def f():
        can_peak = _reset_peak()
        base = _status_kb("VmRSS")
        out[0] = fn()
        peaks.append((_status_kb("VmHWM") - base) / 1024.0 if can_peak else float("nan"))
    return f


def compare_layers(name, ours_fn, ref_fn, reps):
    res_o, res_r, m_o, m_r = [None], [None], [], []
    row = compare(name, with_peak(ours_fn, m_o, res_o), with_peak(ref_fn, m_r, res_r), repeat=reps)
    diff = max((a - b).abs().max().item() for a, b in zip(res_o[0], res_r[0]))
    row.note = f"peak ours {max(m_o):7.1f} MB ref {max(m_r):7.1f} MB  max|diff| {diff:.2e}"
    row.extra["diff"] = diff
    return row


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=3, help="timed runs of each side, alternating (best and median)")
    ap.add_argument("--threads", type=int, default=0, help="torch threads (0: torch's default)")
    ap.add_argument("--no-onednn", action="store_true",
                    help="switch oneDNN off, so that both sides use the same (BLAS) products")
    args = ap.parse_args()
    if args.threads:
        torch.set_num_threads(args.threads)
    if args.no_onednn:
        with torch.backends.mkldnn.flags(enabled=False):
            return run(args)
    return run(args)


def run(args):
    torch.manual_seed(0)

    B, n_match, n_dn, D, H, L, P = 2, 800, 1600, 256, 8, 3, 4
    Nq = n_match + n_dn
    shapes = [(64, 64), (32, 32), (16, 16)]
    S = sum(h * w for h, w in shapes)
    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads, oneDNN "
          f"{'on' if torch.backends.mkldnn.is_available() and torch.backends.mkldnn.enabled else 'off'}; "
          f"B={B}, queries={Nq}, D={D}, H={H}, L={L}, P={P}, levels {shapes}")

    # ---- deformable attention
    ours = MSDeformAttnGrid(D, H, L, P)
    with torch.no_grad():  # non-trivial offsets and weights
        ours.sampling_offsets.weight.normal_(0, 0.02)
        ours.attention_weights.weight.normal_(0, 0.02)
    ref = RefDeform(D, H, L, P)
    ref.load_state_dict(ours.state_dict())
    query = torch.randn(B, Nq, D)
    rp = torch.rand(B, Nq, 2)
    value = torch.randn(B, S, D)
    level_wh = torch.tensor([[w, h] for h, w in shapes], dtype=torch.float32)
    kpm = torch.zeros(B, S, dtype=torch.bool)
    kpm[1, :64 * 4] = True  # a padded strip in the second image

    def fwd(m):
        def f():
            with torch.no_grad():
                return (m(query, rp, value, shapes, level_wh, kpm),)
        return f

    def fwd_bwd(m):
        def f():
            q = query.clone().requires_grad_()
            v = value.clone().requires_grad_()
            out = m(q, rp, v, shapes, level_wh, kpm)
            out.square().mean().backward()
            return out.detach(), q.grad, v.grad
        return f

    rows = []
    rows.append(compare_layers("MSDeformAttnGrid forward", fwd(ours), fwd(ref), args.reps))
    rows.append(compare_layers("MSDeformAttnGrid forward+backward", fwd_bwd(ours), fwd_bwd(ref), args.reps))

    # ---- self-attention with the denoising mask
    s_ours = SelfAttn(D, H)
    s_ref = RefSelfAttn(D, H)
    s_ref.load_state_dict(s_ours.state_dict())
    x = torch.randn(B, Nq, D)
    pos = torch.randn(B, Nq, D)
    mask = dn_mask(n_match, n_dn, 4, n_dn // 4)

    def s_fwd(m):
        def f():
            with torch.no_grad():
                return (m(x, pos, mask),)
        return f

    def s_fwd_bwd(m):
        def f():
            xx = x.clone().requires_grad_()
            out = m(xx, pos, mask)
            out.square().mean().backward()
            return out.detach(), xx.grad
        return f

    rows.append(compare_layers("SelfAttn forward", s_fwd(s_ours), s_fwd(s_ref), args.reps))
    rows.append(compare_layers("SelfAttn forward+backward", s_fwd_bwd(s_ours), s_fwd_bwd(s_ref), args.reps))

    for r in rows:
        t = TARGETS[r.name]
        r.note += f"  target >= {t:g}x {'met' if r.ratio >= t else 'NOT met'}"
    diff = max(r.extra["diff"] for r in rows)
    print_table(f"attention (largest difference {diff:.2e}, target <= 1e-5)", rows)


if __name__ == "__main__":
    main()
