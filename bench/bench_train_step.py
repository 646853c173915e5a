"""One whole training step against the same step built from plain references.

Ours: ``LineDataset`` items (letterbox, ``build_target``) collated by
``collate_batch``, ``DravikDETR``, ``DravikCriterion``, backward, AdamW over
the detector's ``param_groups``.  Reference: the same items with the plain
Python + NumPy + cv2 target builder (bench/reference_data.py), the detector
assembled from plain-PyTorch blocks (``RefDETR`` of bench_detector.py, same
weights), the criterion written out in plain PyTorch (``RefCriterion`` of
bench_losses.py, same matcher and weights), backward and the same optimiser.
Before timing, the two losses of one step are compared.  The step is also
split into its parts (data, forward, loss, backward, optimiser) on our side.

    /usr/bin/python3 bench/bench_train_step.py [--threads T] [--batch B] [--size S] [--reps N]
"""
import argparse
import copy
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)
sys.path.insert(0, HERE)

import torch  # noqa: E402

import reference_data  # noqa: E402
from bench_detector import RefDETR  # noqa: E402
from bench_losses import RefCriterion  # noqa: E402

# How many times faster than the plain step the whole step must be.
STEP_TARGET = 2.0
from kdbench import compare, print_table  # noqa: E402

import kelvor_dravik.data.dataset as dataset_mod  # noqa: E402
from kelvor_dravik.config import DEFAULTS  # noqa: E402
from kelvor_dravik.data.dataset import LineDataset, collate_batch  # noqa: E402
from kelvor_dravik.labelspace import LabelSpace  # noqa: E402
from kelvor_dravik.losses.criterion import DravikCriterion  # noqa: E402
from kelvor_dravik.models.dravik_detr import DravikDETR  # noqa: E402

CLASSES = [
    {"id": 1, "name": "power_line", "n_points": 2, "direction": "canonical", "color": [250, 200, 40]},
    {"id": 2, "name": "track", "n_points": 4, "direction": "canonical", "color": [60, 200, 250]},
    {"id": 3, "name": "road", "n_points": 8, "direction": "canonical", "color": [240, 70, 160]},
]


class _NoHeatmap(torch.nn.Module):
    """The reference detector without the auxiliary heatmap head."""

    def forward(self, x):
        return None


def make_set(out_dir, ls, n, size):
    from kelvor_dravik.data.synth import SynthOptions, generate

    generate(out_dir, ls, SynthOptions(n_images=n, size=size, seed=0))
    return os.path.join(out_dir, "dravik.json")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--size", type=int, default=256)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--heatmap", action="store_true", help="with the auxiliary line heatmap")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    import tempfile

    ls = LabelSpace.from_dict({"name": "bench", "classes": CLASSES})
    tmp = tempfile.mkdtemp(prefix="kd_bench_step_")
    doc = make_set(tmp, ls, args.batch * 4, args.size)

    cfg = copy.deepcopy(DEFAULTS["model"])
    cfg.update(backbone="kdnet_tiny", d_model=128, nhead=4, dim_feedforward=512, decoder_layers=3, num_levels=3,
               num_instances=16, deformable_points=4, aux_heatmap=bool(args.heatmap))
    cfg["denoising"] = dict(cfg["denoising"], max_groups=3, max_instances=12)
    torch.manual_seed(0)
    ours = DravikDETR(ls, cfg)
    ref = RefDETR(ls, cfg)
    if not args.heatmap:
        ref.heatmap_head = _NoHeatmap()
    ref.load_state_dict(ours.state_dict(), strict=False)
    crit = DravikCriterion(ls, None, cfg["decoder_layers"])
    ref_crit = RefCriterion(crit)
    ds = LineDataset(doc, ls, (args.size, args.size), augment=True, with_heatmap=bool(args.heatmap))

    def ref_build_target(lines, labelspace, frame_wh, **kw):
        return reference_data.build_target(lines, labelspace, frame_wh, **kw)

    def batch(ref_side, k):
        idx = range((k % 4) * args.batch, (k % 4 + 1) * args.batch)
        if ref_side:
            saved = dataset_mod.build_target
            dataset_mod.build_target = ref_build_target
            try:
                return collate_batch([ds[i] for i in idx])
            finally:
                dataset_mod.build_target = saved
        return collate_batch([ds[i] for i in idx])

    def step_of(model, loss_fn, ref_side):
        opt = torch.optim.AdamW(ours.param_groups(2e-4) if not ref_side else
                                [{"params": list(ref.parameters())}], lr=2e-4)
        counter = [0]

        def step():
            images, targets, _ = batch(ref_side, counter[0])
            counter[0] += 1
            if not ref_side and not args.heatmap:
                targets.pop("heatmap", None)
            torch.manual_seed(counter[0])  # same denoising noise on both sides
            out = model(images, targets)
            loss = loss_fn(out, targets)["loss_total"]
            opt.zero_grad(set_to_none=True)
            loss.backward()
            opt.step()
            return float(loss)

        return step

    # Agreement: one step's loss from equal weights and equal batches.
    ours.train(), ref.train()
    images, targets, _ = batch(False, 0)
    _, rtargets, _ = batch(True, 0)
    for k in ("labels", "points", "valid", "n_points", "inst_mask"):
        assert torch.equal(targets[k], rtargets[k]) or torch.allclose(targets[k].float(), rtargets[k].float(), atol=1e-6), k
    torch.manual_seed(7)
    a = crit(ours(images, targets), targets)["loss_total"]
    torch.manual_seed(7)
    out_r = ref(images, targets)
    b = ref_crit(out_r, targets)["loss_total"]
    print(f"training step, batch {args.batch} of {args.size} x {args.size}, {args.threads} threads; "
          f"loss ours {float(a):.5f}, reference {float(b):.5f}")

    rows = [compare("whole step (data, targets, model, loss, optimiser)", step_of(ours, crit, False),
                    step_of(ref, ref_crit, True), repeat=args.reps, warmup=1)]
    rows[0].note = f"target >= {STEP_TARGET:g}x {'met' if rows[0].ratio >= STEP_TARGET else 'NOT met'}"
    print_table("train_step", rows)

    # Where our step's time goes.
    parts = {"data + targets": 0.0, "forward": 0.0, "loss": 0.0, "backward": 0.0, "optimiser": 0.0}
    opt = torch.optim.AdamW(ours.param_groups(2e-4), lr=2e-4)
    for k in range(args.reps + 1):
        t0 = time.perf_counter()
        images, targets, _ = batch(False, k)
        t1 = time.perf_counter()
        out = ours(images, targets)
        t2 = time.perf_counter()
        loss = crit(out, targets)["loss_total"]
        t3 = time.perf_counter()
        opt.zero_grad(set_to_none=True)
        loss.backward()
        t4 = time.perf_counter()
        opt.step()
        t5 = time.perf_counter()
        if k:
            for key, dt in zip(parts, (t1 - t0, t2 - t1, t3 - t2, t4 - t3, t5 - t4)):
                parts[key] += dt / args.reps
    total = sum(parts.values())
    print("our step by part (mean of %d):" % args.reps)
    for key, dt in parts.items():
        print(f"  {key:16s} {dt * 1000:8.1f} ms  {100 * dt / total:5.1f} %")
    print(f"  {'total':16s} {total * 1000:8.1f} ms  ({1 / total:.2f} steps/s; data loads in DataLoader workers in training)")


if __name__ == "__main__":
    main()
