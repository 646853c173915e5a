"""CI: the README's data-parallel training commands, exactly as written.

    /usr/bin/python3 scripts/check_two_process.py DIR

Writes a small synthetic set and its ``run.json`` (one epoch of a small
detector) into DIR, then runs every two-process training command of the
README's "Training is also a command of its own" block in DIR, through the
shell, with Debian's interpreter first on PATH and the launcher's default
stream settings (the workers write straight to this console).  PyTorch's own
distributed diagnostics are switched on, so that each rank's output is
recognisable: every command must exit 0, both ranks' lines must be on the
console, rank 0 must report the finished run, and ``best.pt`` must exist.
"""
import json
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

CLASSES = [
    {"id": 1, "name": "power_line", "n_points": 2},
    {"id": 2, "name": "track", "n_points": 4},
]
MODEL = {"name": "dravik_detr", "backbone": "kdnet_tiny", "d_model": 32, "nhead": 2, "dim_feedforward": 64,
         "decoder_layers": 2, "num_levels": 2, "num_instances": 8, "deformable_points": 2,
         "coarse_self_attn_layers": 1, "denoising": {"enabled": True, "max_groups": 2, "max_instances": 6}}
OUT = "run"


def readme_commands():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    cmds = re.findall(r"^ {4}((?:python3 -m torch\.distributed\.run|torchrun) --nproc_per_node=2 .*)$", text, re.M)
    if not cmds:
        sys.exit("check_two_process: the README shows no two-process training command")
    return cmds


def prepare(folder):
    from kelvor_dravik.data.synth import SynthOptions, generate
    from kelvor_dravik.labelspace import LabelSpace

    labelspace = LabelSpace.from_dict({"name": "ci-lines", "classes": CLASSES})
    generate(os.path.join(folder, "synth"), labelspace, SynthOptions(n_images=32, size=64, seed=0, max_lines=3))
    cfg = {
        "labelspace": {"name": "ci-lines", "classes": CLASSES},
        "model": MODEL,
        "data": {"whole": {"size": [64, 64]}},
        # The generator's eight groups: 40 % of them make three for validation.
        "train": {"doc": "synth/dravik.json", "out_dir": OUT, "epochs": 1, "batch_size": 4, "workers": 0,
                  "threads": 1, "progress": False, "split": {"val_frac": 0.4}},
    }
    with open(os.path.join(folder, "run.json"), "w", encoding="utf-8") as f:
        json.dump(cfg, f, indent=2)


def run(cmd, folder):
    out_dir = os.path.join(folder, OUT)
    shutil.rmtree(out_dir, ignore_errors=True)
    env = {k: v for k, v in os.environ.items()
           if k not in ("WORLD_SIZE", "RANK", "LOCAL_RANK") and not k.startswith(("MASTER_", "TORCHELASTIC_"))}
    # The README's python3 is Debian's (PATH may start with another one).
    env.update(PATH="/usr/bin:" + env.get("PATH", ""), TORCH_DISTRIBUTED_DEBUG="INFO", TORCH_CPP_LOG_LEVEL="INFO")
    print(f"$ {cmd}", flush=True)
    proc = subprocess.run(cmd, shell=True, cwd=folder, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=900)
    sys.stdout.write(proc.stdout)
    console = proc.stdout
    faults = []
    if proc.returncode != 0:
        faults.append(f"exit status {proc.returncode}")
    for rank in (0, 1):
        if f"[Rank {rank}]: DDP Initialized" not in console:
            faults.append(f"no output of rank {rank} on the console")
    if "2 process(es)" not in console or not re.search(r"^done: \d+ steps", console, re.M):
        faults.append("rank 0 did not report the two-process run")
    if "Traceback" in console:
        faults.append("a traceback on the console")
    if not os.path.isfile(os.path.join(out_dir, "best.pt")):
        faults.append(f"no {OUT}/best.pt")
    return faults


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = os.path.abspath(sys.argv[1])
    os.makedirs(folder, exist_ok=True)
    prepare(folder)
    failed = False
    for cmd in readme_commands():
        faults = run(cmd, folder)
        print(f"check_two_process: {cmd}: " + ("; ".join(faults) if faults else "ok"), flush=True)
        failed = failed or bool(faults)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
