"""The trainer: one detector trained on an annotation document, evaluated
after every epoch, checkpointed with its averaged weights.

``run_config`` checks a user's run configuration strictly and completes it
from the package defaults and ``TRAIN_DEFAULTS`` (the "train" section, which
only the trainer reads).  ``train`` runs it: data split (when given one
document), data set and loaders, the detector from ``build_model``, its
matching loss (``DravikCriterion`` for "dravik_detr", ``CenterNetPolylineLoss``
for "dravik_centernet"), AdamW over the detector's ``param_groups``, an
exponential moving average of the weights, validation with
``TracegradeEvaluator`` and ``PixelPRF``, and checkpoints through
``kelvor_dravik.engine.checkpoint``.  Under ``torchrun`` the same call trains
one data-parallel model: every rank draws the same epoch order and takes its
``shard_indices`` share, losses are averaged with ``reduce_scalars``, rank 0
validates, logs and writes the checkpoints.
"""
import copy
import json
import math
import os
import sys
import time

import numpy as np
import torch

from kelvor_dravik._fileio import write_atomic
from kelvor_dravik.config import DEFAULTS, config_from_dict, deep_merge
from kelvor_dravik.labelspace import LabelSpace

__all__ = ["TRAIN_DEFAULTS", "ConfigError", "ModelEMA", "run_config", "evaluate", "train"]

TRAIN_DEFAULTS = {
    # data: either one document split here, or the two split documents
    "doc": None,
    "train_doc": None,
    "val_doc": None,
    "image_root": None,          # folder the file names are relative to; default: the document's folder
    "split": {"strategy": "group", "val_frac": 0.2, "test_frac": 0.0, "seed": 0, "regex": None},
    "out_dir": "runs/train",
    # schedule
    "epochs": 10,
    "max_minutes": None,         # stop after this much training time (the run still validates and saves)
    "batch_size": 8,
    "lr": 2e-4,
    "lr_backbone_mult": 0.1,
    "lr_offsets_mult": 0.1,
    "weight_decay": 1e-4,
    "warmup_steps": 50,
    "min_lr_frac": 0.05,
    "grad_clip": 1.0,
    "ema_decay": 0.999,
    "ema_tau": 200.0,
    "augment": True,
    # machinery
    "workers": 2,
    "threads": None,
    "seed": 0,
    "log_every": 10,
    "eval_every": 1,
    "eval_batch_size": 8,
    "eval_min_score": 0.01,
    "thresholds": [5.0, 10.0, 20.0],
    "pixel_tol": 5.0,
    "device": "cpu",
    "progress": True,
}

# Sections of a run configuration and where their keys are checked.
_SECTIONS = ("model", "loss", "data", "eval", "predict", "train", "labelspace")
# Loss weights that only the reference detector's loss reads.
_REF_LOSS_KEYS = ("center", "offsets", "subpixel")
# Sections whose key sets are open (paths, user mappings).
_OPEN = {"labelspace", "train.split", "predict.stitch"}

LOSS_BY_MODEL = {
    "dravik_detr": ("kelvor_dravik.losses.criterion", "DravikCriterion"),
    "dravik_centernet": ("kelvor_dravik.losses.refcost", "CenterNetPolylineLoss"),
}


class ConfigError(ValueError):
    """A run configuration that cannot be run: one line says why."""


def _check_keys(user, ref, where):
    if not isinstance(user, dict):
        raise ConfigError(f"config section {where or 'root'!r} must be a mapping, got {type(user).__name__}")
    for key, value in user.items():
        path = f"{where}.{key}" if where else str(key)
        if key not in ref:
            raise ConfigError(f"unknown config key {path!r}")
        sub = ref[key]
        if isinstance(sub, dict) and path not in _OPEN and isinstance(value, dict):
            _check_keys(value, sub, path)


def _reference():
    ref = copy.deepcopy(DEFAULTS)
    ref["train"] = copy.deepcopy(TRAIN_DEFAULTS)
    for k in _REF_LOSS_KEYS:
        ref["loss"].setdefault(k, 1.0)
    ref["labelspace"] = {}
    return ref


def run_config(user):
    """The run configuration of a user mapping: checked key by key against the
    package defaults and ``TRAIN_DEFAULTS`` (the "model" section is checked by
    the detector itself), completed from them, as a ``Config``.  Raises
    ``ConfigError`` for an unknown section or key."""
    if user is None:
        user = {}
    if hasattr(user, "to_dict"):
        user = user.to_dict()
    if not isinstance(user, dict):
        raise ConfigError(f"a run configuration must be a mapping, got {type(user).__name__}")
    ref = _reference()
    for section, body in user.items():
        if section not in _SECTIONS:
            raise ConfigError(f"unknown config section {section!r}: expected one of {list(_SECTIONS)}")
        if section in ("model", "labelspace"):
            if body is not None and not isinstance(body, (dict, list)):
                raise ConfigError(f"config section {section!r} must be a mapping, got {type(body).__name__}")
            continue
        if body is None:
            continue
        _check_keys(body, ref[section], section)
    full = dict(user)
    full["train"] = deep_merge(TRAIN_DEFAULTS, user.get("train") or {}, allow_new_keys=True)
    return config_from_dict(full)


def _import(mod, name):
    import importlib

    return getattr(importlib.import_module(mod), name)


def build_loss(cfg, labelspace):
    """The matching loss of the detector that the "model" section names."""
    name = cfg["model"].get("name") or "dravik_detr"
    if name not in LOSS_BY_MODEL:
        raise ConfigError(f"unknown model.name {name!r}: expected one of {sorted(LOSS_BY_MODEL)}")
    mod, cls = LOSS_BY_MODEL[name]
    loss_cfg = cfg["loss"].to_dict() if hasattr(cfg["loss"], "to_dict") else dict(cfg["loss"])
    if name == "dravik_detr":
        return _import(mod, cls)(labelspace, loss_cfg, int(cfg["model"]["decoder_layers"]))
    return _import(mod, cls)(labelspace, loss_cfg)


class ModelEMA:
    """Exponential moving average of a model's parameters and buffers.

    The decay ramps up as ``decay * (1 - exp(-updates / tau))`` so that the
    average follows the early, fast-moving weights closely.  Integer buffers
    are copied."""

    def __init__(self, model, decay=0.999, tau=200.0):
        self.module = copy.deepcopy(model).eval()
        for p in self.module.parameters():
            p.requires_grad_(False)
        self.decay = float(decay)
        self.tau = float(tau)
        self.updates = 0

    @torch.no_grad()
    def update(self, model):
        self.updates += 1
        d = self.decay * (1.0 - math.exp(-self.updates / self.tau)) if self.tau > 0 else self.decay
        src = model.state_dict()
        for k, v in self.module.state_dict().items():
            s = src[k].detach()
            if v.dtype.is_floating_point:
                v.mul_(d).add_(s, alpha=1.0 - d)
            else:
                v.copy_(s)

    def state_dict(self):
        return self.module.state_dict()


@torch.no_grad()
def evaluate(model, dataset, labelspace, eval_cfg, batch_size=8, thresholds=(5.0, 10.0, 20.0), min_score=0.01,
             pixel_tol=5.0, device="cpu"):
    """Chamfer AP and pixel precision/recall/F1 of ``model`` on ``dataset``
    (a ``LineDataset`` without augmentation).  Predictions are post-processed
    with the "eval" section (scores from ``min_score`` up, so that the AP curve
    is complete; the evaluators' own score threshold is "score_thresh") and
    mapped back to source-image pixels; they are compared with the document's
    annotations of each image.  Returns one flat mapping: the Chamfer AP
    table, then the pixel table."""
    from kelvor_dravik.data.dataset import collate_batch
    from kelvor_dravik.evaluation.rasterscore import PixelPRF
    from kelvor_dravik.evaluation.tracegrade import PredLine, TracegradeEvaluator, as_gt
    from kelvor_dravik.infer.postprocess import postprocess

    score_thresh = float(eval_cfg["score_thresh"])
    ev = TracegradeEvaluator(labelspace, thresholds=tuple(float(t) for t in thresholds), score_thresh=score_thresh)
    px = PixelPRF(tol_px=float(pixel_tol), score_thresh=score_thresh,
                  class_names={s.id: s.name for s in labelspace.classes})
    was_training = model.training
    model.eval()
    try:
        for start in range(0, len(dataset), batch_size):
            items = [dataset[i] for i in range(start, min(start + batch_size, len(dataset)))]
            images, _, meta = collate_batch(items)
            out = model(images.to(device))
            h, w = images.shape[-2:]
            preds = postprocess(out, labelspace, (int(w), int(h)), to_image_px=[m["M_src"] for m in meta],
                                score_thresh=min(float(min_score), score_thresh), max_det=int(eval_cfg["max_det"]),
                                nms_chamfer_px=float(eval_cfg.get("nms_chamfer_px", 20.0)),
                                straighten_2pt=bool(eval_cfg.get("straighten_2pt", True)))
            for k, m in enumerate(meta):
                lines = [PredLine(np.asarray(p["points"], dtype=np.float64), int(p["category_id"]), float(p["score"]))
                         for p in preds[k]]
                gts = dataset.anns[start + k]
                ev.add_image(m["image_id"], lines, gts)
                px.add(lines, [as_gt(a) for a in gts], m["size_wh"])
    finally:
        model.train(was_training)
    metrics = dict(ev.summarize())
    metrics.update(px.summarize())
    return metrics


class _Log:
    """train.log: one line per logged step (rank 0 only)."""

    def __init__(self, path, enabled):
        self.f = open(path, "a", encoding="utf-8") if enabled else None

    def write(self, **fields):
        if self.f is None:
            return
        parts = []
        for k, v in fields.items():
            if isinstance(v, float):
                v = f"{v:.6g}"
            parts.append(f"{k}={v}")
        self.f.write(" ".join(parts) + "\n")
        self.f.flush()

    def close(self):
        if self.f is not None:
            self.f.close()


def _resolve(path, base):
    if path is None:
        return None
    path = os.path.expanduser(os.fspath(path))
    return path if os.path.isabs(path) else os.path.join(base, path)


def _check_paths(tcfg, base):
    """Paths of the "train" section, resolved against ``base``; one clear
    error for a missing one."""
    doc = _resolve(tcfg["doc"], base)
    train_doc = _resolve(tcfg["train_doc"], base)
    val_doc = _resolve(tcfg["val_doc"], base)
    if doc is None and (train_doc is None or val_doc is None):
        raise ConfigError("train: give either train.doc (one document, split here) or both train.train_doc and train.val_doc")
    if doc is not None and (train_doc is not None or val_doc is not None):
        raise ConfigError("train: give train.doc or train.train_doc/train.val_doc, not both")
    for key, p in (("train.doc", doc), ("train.train_doc", train_doc), ("train.val_doc", val_doc)):
        if p is not None and not os.path.isfile(p):
            raise ConfigError(f"{key}: no such file: {p}")
    root = _resolve(tcfg["image_root"], base)
    if root is None:
        root = os.path.dirname(doc or train_doc)
    if not os.path.isdir(root):
        raise ConfigError(f"train.image_root: no such folder: {root}")
    return doc, train_doc, val_doc, root


def _labelspace(cfg, doc):
    ls = cfg.get("labelspace")
    try:
        if ls:
            return LabelSpace.from_dict(ls.to_dict() if hasattr(ls, "to_dict") else ls)
        return LabelSpace.from_dict({"name": str(doc.info.get("labelspace") or "default"),
                                     "categories": [dict(c) for c in doc.categories]})
    except (ValueError, TypeError, KeyError) as e:
        raise ConfigError(f"labelspace: {e}") from None


def _schedule(step, progress, tcfg):
    warm = int(tcfg["warmup_steps"])
    if warm > 0 and step < warm:
        return (step + 1) / warm
    lo = float(tcfg["min_lr_frac"])
    return lo + (1.0 - lo) * 0.5 * (1.0 + math.cos(math.pi * min(max(progress, 0.0), 1.0)))


def train(cfg, base_dir=None, group_regex=None, stream=None):
    """Train the run configuration ``cfg`` (a mapping, checked by
    ``run_config``).  Relative paths of the "train" section are taken from
    ``base_dir`` (the working directory when none); ``group_regex`` overrides
    the split's grouping expression.  Returns a mapping with "out_dir",
    "last", "best" (checkpoint paths), "metrics" (of the last validation) and
    "history" (one record per epoch)."""
    from kelvor_dravik.data.dataset import LineDataset, collate_batch
    from kelvor_dravik.data.dravik_json import DravikDoc
    from kelvor_dravik.engine.checkpoint import save_checkpoint
    from kelvor_dravik.models import build_model
    from kelvor_dravik.utils import dist
    from kelvor_dravik.utils.hostreport import collect_env

    stream = stream or sys.stdout
    cfg = run_config(cfg)
    tcfg = cfg["train"]
    base_dir = os.getcwd() if base_dir is None else os.fspath(base_dir)
    doc_path, train_path, val_path, image_root = _check_paths(tcfg, base_dir)
    out_dir = _resolve(tcfg["out_dir"], base_dir)

    info = dist.setup_distributed()
    try:
        main = info.is_main
        threads = tcfg["threads"]
        if threads:
            torch.set_num_threads(max(1, int(threads) // max(1, info.world_size)))
        seed = int(tcfg["seed"])
        torch.manual_seed(seed)
        np.random.seed(seed)

        # -- data: the label space first, so that a bad model section fails before anything is written
        if doc_path is not None:
            full = DravikDoc.load(doc_path)
            ref_doc = full
        else:
            train_doc, val_doc = DravikDoc.load(train_path), DravikDoc.load(val_path)
            ref_doc = train_doc
        labelspace = _labelspace(cfg, ref_doc)
        # -- model and loss -----------------------------------------------
        try:
            model = build_model(cfg, labelspace)
        except (ValueError, KeyError, TypeError) as e:
            raise ConfigError(f"model: {e.args[0] if e.args else e}") from None
        if main:
            os.makedirs(out_dir, exist_ok=True)
        if doc_path is not None:
            from kelvor_dravik.data.splits import split_doc, write_split

            sp = tcfg["split"]
            regex = group_regex if group_regex is not None else sp.get("regex")
            train_doc, val_doc, test_doc, manifest = split_doc(
                full, strategy=sp.get("strategy", "group"), val_frac=float(sp.get("val_frac", 0.2)),
                test_frac=float(sp.get("test_frac", 0.0)), seed=int(sp.get("seed", 0)), regex=regex)
            if main:
                write_split(os.path.join(out_dir, "split"), train_doc, val_doc, test_doc, manifest)
        criterion = build_loss(cfg, labelspace)
        device = torch.device(str(tcfg["device"]))
        model.to(device)
        mcfg = cfg["model"]
        size_hw = [int(v) for v in cfg["data"]["whole"]["size"]]
        pad_value = int(cfg["data"]["whole"].get("pad_value", 114))
        with_hm = bool(mcfg.get("aux_heatmap", False)) and (mcfg.get("name") or "dravik_detr") == "dravik_detr"
        ds_kw = dict(labelspace=labelspace, size_hw=size_hw, image_root=image_root, pad_value=pad_value,
                     with_heatmap=with_hm, heatmap_sigma=float(mcfg.get("heatmap_sigma", 2.0) or 2.0))
        train_ds = LineDataset(train_doc, augment=bool(tcfg["augment"]), seed=seed, **ds_kw)
        val_ds = LineDataset(val_doc, augment=False, **ds_kw)
        bs = int(tcfg["batch_size"])
        if bs < 1:
            raise ConfigError(f"train.batch_size must be >= 1, got {bs}")
        per_rank = len(train_ds) // info.world_size
        steps_per_epoch = per_rank // bs
        if steps_per_epoch < 1:
            raise ConfigError(f"train: {len(train_ds)} training images give no full batch of {bs} "
                              f"on each of {info.world_size} process(es)")

        # -- optimiser, EMA, data parallel ----------------------------------
        lr = float(tcfg["lr"])
        groups = model.param_groups(lr, lr_backbone_mult=float(tcfg["lr_backbone_mult"]),
                                    lr_offsets_mult=float(tcfg["lr_offsets_mult"]),
                                    weight_decay=float(tcfg["weight_decay"]))
        groups = [dict(g) for g in groups if len(g["params"])]
        optim = torch.optim.AdamW(groups, lr=lr)
        ema = ModelEMA(model, float(tcfg["ema_decay"]), float(tcfg["ema_tau"]))
        net = model
        if info.enabled:
            ddp = torch.nn.parallel.DistributedDataParallel
            # Buffers that are not numbers to average (the label space's boolean slot mask, which Gloo
            # cannot broadcast) are equal on every rank by construction: leave them out of the syncs.
            fixed = [k for k, v in model.named_buffers() if not v.dtype.is_floating_point and v.dim() > 0]
            ddp._set_params_and_buffers_to_ignore_for_model(model, fixed)
            net = ddp(model, find_unused_parameters=True)

        env = collect_env()
        log = _Log(os.path.join(out_dir, "train.log"), main)
        epochs = int(tcfg["epochs"])
        budget = float(tcfg["max_minutes"]) * 60.0 if tcfg["max_minutes"] else None
        total_steps = epochs * steps_per_epoch
        log_every = max(1, int(tcfg["log_every"]))
        clip = float(tcfg["grad_clip"] or 0.0)
        use_bar = main and bool(tcfg["progress"])
        history, metrics, best_score = [], {}, -math.inf
        last_path, best_path = os.path.join(out_dir, "last.pt"), os.path.join(out_dir, "best.pt")
        workers = int(tcfg["workers"])
        step, train_time, stop = 0, 0.0, False
        if main:
            print(f"training {mcfg.get('name') or 'dravik_detr'} ({model.num_params():,} parameters) on "
                  f"{len(train_ds)} images, validating on {len(val_ds)}; {info.world_size} process(es), "
                  f"{torch.get_num_threads()} threads each, batch {bs}, {steps_per_epoch} steps per epoch",
                  file=stream, flush=True)

        for epoch in range(epochs):
            train_ds.set_epoch(epoch)
            order = torch.randperm(len(train_ds), generator=torch.Generator().manual_seed(seed * 1000 + epoch)).tolist()
            mine = dist.shard_indices(order, info.rank, info.world_size) if info.enabled else order
            batches = [mine[i * bs:(i + 1) * bs] for i in range(steps_per_epoch)]
            loader = torch.utils.data.DataLoader(train_ds, batch_sampler=batches, collate_fn=collate_batch,
                                                 num_workers=workers, persistent_workers=False)
            net.train()
            sums, window, n_window, n_epoch = {}, {}, 0, 0
            bar = None
            if use_bar:
                from tqdm import tqdm

                bar = tqdm(total=len(batches), desc=f"epoch {epoch + 1}/{epochs}", unit="step", file=sys.stderr,
                           dynamic_ncols=True, leave=True)
            t_epoch = time.perf_counter()
            for images, targets, _ in loader:
                t0 = time.perf_counter()
                progress = step / max(1, total_steps)
                if budget:
                    progress = max(progress, train_time / budget)
                if info.enabled:
                    progress = float(dist.broadcast_object(progress, src=0))
                scale = _schedule(step, progress, tcfg)
                for g in optim.param_groups:
                    g["lr"] = lr * float(g.get("lr_mult", 1.0)) * scale
                images = images.to(device)
                targets = {k: v.to(device) for k, v in targets.items()}
                out = net(images, targets)
                losses = criterion(out, targets)
                loss = losses["loss_total"]
                optim.zero_grad(set_to_none=True)
                loss.backward()
                if clip > 0:
                    torch.nn.utils.clip_grad_norm_(model.parameters(), clip)
                optim.step()
                ema.update(model)
                step += 1
                n_epoch += 1
                vals = {k: float(v.detach()) for k, v in losses.items()}
                for k, v in vals.items():
                    sums[k] = sums.get(k, 0.0) + v
                    window[k] = window.get(k, 0.0) + v
                n_window += 1
                train_time += time.perf_counter() - t0
                if budget:
                    stop = train_time >= budget
                    if info.enabled:
                        stop = bool(dist.broadcast_object(stop, src=0))
                if step % log_every == 0 or n_epoch == len(batches) or stop:
                    avg = dist.reduce_scalars({k: v / n_window for k, v in window.items()})
                    window, n_window = {}, 0
                    log.write(epoch=epoch + 1, step=step, lr=lr * scale, time_s=round(train_time, 2), **avg)
                if bar is not None:
                    bar.update(1)
                    bar.set_postfix(loss=f"{vals['loss_total']:.3f}", lr=f"{lr * scale:.2e}")
                if stop:
                    break
            if bar is not None:
                bar.close()
            del loader
            epoch_loss = dist.reduce_scalars({k: v / max(1, n_epoch) for k, v in sums.items()})
            record = {"epoch": epoch + 1, "steps": step, "train_time_s": round(train_time, 3),
                      "epoch_time_s": round(time.perf_counter() - t_epoch, 3), "loss": epoch_loss}
            do_eval = stop or epoch + 1 == epochs or (int(tcfg["eval_every"]) > 0 and (epoch + 1) % int(tcfg["eval_every"]) == 0)
            if do_eval:
                if main:
                    metrics = evaluate(ema.module, val_ds, labelspace, cfg["eval"], int(tcfg["eval_batch_size"]),
                                       tcfg["thresholds"], float(tcfg["eval_min_score"]), float(tcfg["pixel_tol"]),
                                       device)
                if info.enabled:
                    metrics = dist.broadcast_object(metrics, src=0)
                record["metrics"] = metrics
            history.append(record)
            if main:
                ckpt = {"config": cfg.to_dict(), "labelspace": labelspace.to_dict(), "epoch": epoch + 1,
                        "metrics": dict(metrics), "env": env, "model": model.state_dict(), "ema": ema.state_dict(),
                        "history": history}
                save_checkpoint(last_path, ckpt)
                score = metrics.get("mAP", float("nan")) if do_eval else float("nan")
                if do_eval and (not math.isnan(score) and score > best_score or not os.path.exists(best_path)):
                    best_score = score if not math.isnan(score) else best_score
                    save_checkpoint(best_path, ckpt)
                write_atomic(os.path.join(out_dir, "history.json"),
                             json.dumps(history, indent=1, allow_nan=True).encode("utf-8"))
                line = f"epoch {epoch + 1}: loss {epoch_loss.get('loss_total', float('nan')):.4f}"
                if do_eval:
                    line += "".join(f", {k} {metrics[k]:.4f}" for k in ("mAP@10", "mAP@20", "pixel/f1") if k in metrics)
                print(line + f" ({train_time:.0f} s of training)", file=stream, flush=True)
            if stop:
                break
        log.close()
        dist.barrier()
        return {"out_dir": out_dir, "last": last_path, "best": best_path, "metrics": metrics, "history": history,
                "labelspace": labelspace, "train_time_s": train_time, "steps": step, "world_size": info.world_size}
    finally:
        dist.cleanup()
