"""Training curve: validation mAP@10 and mAP@20 against training minutes.

Generates the synthetic set of the main job (or reuses it), trains one
detector with the main job's recipe for a budget of minutes, validating
after every epoch, and prints the curve as a table (training minutes,
steps, mAP@10, mAP@20, pixel F1).  Training time counts the training steps
only (not validation).

    /usr/bin/python3 bench/bench_curve.py [--detector dravik_detr|dravik_centernet]
        [--minutes M] [--threads T] [--images N] [--out DIR] [--lr LR] [--size S]
"""
import argparse
import copy
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "examples"))

import main_job  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--detector", default="dravik_detr", choices=("dravik_detr", "dravik_centernet"))
    ap.add_argument("--minutes", type=float, default=10.0)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--images", type=int, default=main_job.FULL["images"])
    ap.add_argument("--size", type=int, default=main_job.FULL["size"])
    ap.add_argument("--lr", type=float, default=None)
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "out", "curve"))
    args = ap.parse_args()

    from kelvor_dravik.engine.trainer import train
    from kelvor_dravik.labelspace import LabelSpace

    recipe = copy.deepcopy(main_job.FULL)
    recipe["size"] = args.size
    if args.lr is not None:
        recipe["train"]["lr"] = args.lr
    if args.detector == "dravik_centernet":
        recipe["model"] = {k: v for k, v in recipe["model"].items() if k in ("backbone", "d_model", "num_instances")}
        recipe["loss"] = {}
    out = os.path.abspath(args.out)
    synth_dir = os.path.join(out, f"synth_{args.images}_{args.size}")
    ls = LabelSpace.from_dict({"name": "synthetic-lines", "classes": main_job.CLASSES})
    if not os.path.exists(os.path.join(synth_dir, "dravik.json")):
        main_job.make_set(synth_dir, ls, args.images, args.size)
    run_dir = os.path.join(out, f"{args.detector}_{args.minutes:g}min")
    cfg = main_job.train_config(recipe, synth_dir, run_dir, args.minutes, args.threads)
    cfg["model"]["name"] = args.detector
    cfg["train"]["progress"] = False
    result = train(cfg)
    print(f"\n{args.detector}: recipe {json.dumps(cfg['model'])}")
    print(f"train: {json.dumps({k: v for k, v in cfg['train'].items() if k not in ('doc', 'out_dir', 'split')})}")
    print(f"{'minutes':>8} {'steps':>6} {'mAP@10':>7} {'mAP@20':>7} {'pixel F1':>8}")
    for h in result["history"]:
        m = h.get("metrics") or {}
        print(f"{h['train_time_s'] / 60:8.2f} {h['steps']:6d} {m.get('mAP@10', float('nan')):7.3f} "
              f"{m.get('mAP@20', float('nan')):7.3f} {m.get('pixel/f1', float('nan')):8.3f}")


if __name__ == "__main__":
    main()
