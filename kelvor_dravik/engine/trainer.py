"""The trainer: one detector trained on an annotation document, evaluated
after every epoch, checkpointed with its averaged weights.

``run_config`` checks a user's run configuration strictly (every section,
key, type and range, ``kelvor_dravik.config.check_config``) and completes it
from the package defaults (``DEFAULTS``; its "train" section is
``TRAIN_DEFAULTS``, which only the trainer reads).  ``Trainer`` runs it in
two stages.  Construction checks everything that can be checked without
writing a file: the paths, the documents, the label space against their
classes, the device, the workers and threads against the machine, the
output folder; it builds the split, the data sets, the detector and its loss
from the registry of ``kelvor_dravik.models``.  ``run`` trains: its loop
calls one named step per concern (``schedule``, ``step``, ``update_ema``,
``agree`` and ``over_budget`` for the time budget, ``log_step``,
``evaluate_epoch``, ``save_checkpoints``, ``report_epoch``).  ``train`` is
both in one call.

Under ``torchrun`` the same call trains one data-parallel model: every rank
draws the same epoch order and takes its ``shard_indices`` share; one
collective per step (``reduce_scalars``, only when something must be
agreed: the time budget, the logged losses) gives every rank rank 0's
training time and the mean losses; rank 0 validates, logs and writes the
checkpoints.
"""
import copy
import json
import math
import os
import sys
import time
import warnings

import numpy as np
import torch

from kelvor_dravik._fileio import write_atomic
from kelvor_dravik.config import DEFAULTS, FALLBACKS, ConfigError, check_config, config_from_dict, deep_merge
from kelvor_dravik.labelspace import LabelSpace
from kelvor_dravik.models import DETECTORS

__all__ = ["TRAIN_DEFAULTS", "ConfigError", "ModelEMA", "Trainer", "run_config", "evaluate", "train"]

# The "train" section's defaults (kept in kelvor_dravik.config with the others).
TRAIN_DEFAULTS = DEFAULTS["train"]

# Sections of a run configuration.
_SECTIONS = ("model", "loss", "data", "eval", "predict", "train", "labelspace")


# model name -> (module, class) of its training loss, from the detector registry.
LOSS_BY_MODEL = {name: entry.loss for name, entry in DETECTORS.items()}


def run_config(user):
    """The run configuration of a user mapping: checked section by section,
    key by key, value by value (``check_config``; the "model" section's key
    set is checked by the detector itself), completed from the package
    defaults, as a ``Config``.  Raises ``ConfigError`` with one line naming
    the key, the value and what was expected."""
    if user is None:
        user = {}
    if hasattr(user, "to_dict"):
        user = user.to_dict()
    if not isinstance(user, dict):
        raise ConfigError(f"a run configuration must be a mapping, got {type(user).__name__}")
    for section in user:
        if section not in _SECTIONS:
            raise ConfigError(f"unknown config section {section!r}: expected one of {list(_SECTIONS)}")
    # A section written without a body (YAML "eval:") takes the defaults.
    user = {k: v for k, v in user.items() if v is not None}
    full = config_from_dict(user)
    check_config(full)
    return full


def build_loss(cfg, labelspace):
    """The matching loss of the detector that the "model" section names."""
    from kelvor_dravik.models import build_criterion

    try:
        return build_criterion(cfg, labelspace)
    except ValueError as e:
        if str(e).startswith("unknown model.name"):
            raise ConfigError(str(e)) from None
        raise


class ModelEMA:
    """Exponential moving average of a model's parameters and buffers.

    The decay ramps up as ``decay * (1 - exp(-updates / tau))`` so that the
    average follows the early, fast-moving weights closely.  Integer buffers
    are copied."""

    def __init__(self, model, decay=DEFAULTS["train"]["ema_decay"], tau=DEFAULTS["train"]["ema_tau"]):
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


_T = DEFAULTS["train"]


@torch.no_grad()
def evaluate(model, dataset, labelspace, eval_cfg, batch_size=_T["eval_batch_size"], thresholds=tuple(_T["thresholds"]),
             min_score=_T["eval_min_score"], pixel_tol=_T["pixel_tol"], device=_T["device"]):
    """Chamfer AP and pixel precision/recall/F1 of ``model`` on ``dataset``
    (a ``LineDataset`` without augmentation).  Predictions are post-processed
    with the "eval" section (keys it lacks as inference takes them; scores from
    ``min_score`` up, so that the AP curve is complete; the evaluators' own
    score threshold is "score_thresh") and mapped back to source-image
    pixels; they are compared with the document's annotations of each image.
    Returns one flat mapping: the Chamfer AP table, then the pixel table."""
    from kelvor_dravik.data.dataset import collate_batch
    from kelvor_dravik.evaluation.rasterscore import PixelPRF
    from kelvor_dravik.evaluation.tracegrade import PredLine, TracegradeEvaluator, as_gt
    from kelvor_dravik.infer.postprocess import postprocess

    # Keys a bare mapping lacks: the inference functions' fallbacks where they have one, so that
    # validation scores what prediction with the same mapping returns.
    base = dict(DEFAULTS["eval"], **{k: FALLBACKS[k] for k in ("nms_chamfer_px", "straighten_2pt")})
    ecfg = deep_merge(base, eval_cfg, allow_new_keys=True)
    score_thresh = float(ecfg["score_thresh"])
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
                                score_thresh=min(float(min_score), score_thresh), max_det=int(ecfg["max_det"]),
                                nms_chamfer_px=float(ecfg["nms_chamfer_px"]),
                                straighten_2pt=bool(ecfg["straighten_2pt"]))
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


def _check_out_dir(out_dir):
    """The output folder can be made and written: its nearest existing
    ancestor is a writable folder (nothing is created here)."""
    probe = os.path.abspath(out_dir)
    while not os.path.lexists(probe):
        parent = os.path.dirname(probe)
        if parent == probe:
            break
        probe = parent
    if not os.path.isdir(probe):
        raise ConfigError(f"train.out_dir: {probe} is not a folder (out_dir {out_dir})")
    if not os.access(probe, os.W_OK | os.X_OK):
        raise ConfigError(f"train.out_dir: cannot write into {probe} (out_dir {out_dir})")


def _load_doc(key, path):
    from kelvor_dravik.data.dravik_json import DravikDoc

    try:
        return DravikDoc.load(path)
    except UnicodeDecodeError as e:
        raise ConfigError(f"{key}: {path} is not UTF-8 text ({e.reason} at byte {e.start})") from None
    except json.JSONDecodeError as e:
        raise ConfigError(f"{key}: {path} is not JSON (line {e.lineno}, column {e.colno}): {e.msg}") from None
    except (ValueError, TypeError, KeyError, OSError, RecursionError) as e:
        raise ConfigError(f"{key}: cannot read {path}: {e}") from None


def _labelspace(cfg, doc):
    ls = cfg.get("labelspace")
    try:
        if ls:
            return LabelSpace.from_dict(ls.to_dict() if hasattr(ls, "to_dict") else ls)
        return LabelSpace.from_dict({"name": str(doc.info.get("labelspace") or "default"),
                                     "categories": [dict(c) for c in doc.categories]})
    except (ValueError, TypeError, KeyError, AttributeError) as e:
        raise ConfigError(f"labelspace: {e}") from None


def _check_classes(labelspace, docs):
    """Every class the documents' annotations use is in the label space."""
    known = {int(s.id) for s in labelspace.classes}
    for key, doc in docs:
        names = {}
        for c in doc.categories:
            try:
                names[int(c["id"])] = c.get("name")
            except (KeyError, TypeError, ValueError):
                pass
        missing = sorted({int(a.category_id) for a in doc.annotations} - known)
        if missing:
            listed = ", ".join(f"{i} ({names[i]!r})" if names.get(i) is not None else str(i) for i in missing)
            raise ConfigError(f"labelspace: lacks the class id(s) {listed} that {key} uses "
                              f"(label space ids: {sorted(known)})")


def _cpus():
    """CPUs this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _check_machine(tcfg):
    """The device is present; workers and threads stay within the CPUs this
    process may use (per process under torchrun)."""
    cpus = _cpus()
    for key in ("workers", "threads"):
        n = tcfg[key]
        if n is not None and n > cpus:
            raise ConfigError(f"train.{key} must be at most the {cpus} CPU(s) this process may use, got {n}")
    dev = tcfg["device"]
    kind, _, index = dev.partition(":")
    if kind == "cuda":
        count = torch.cuda.device_count() if torch.cuda.is_available() else 0
        if count == 0:
            raise ConfigError(f"train.device {dev!r} asks for CUDA, but no CUDA device is present")
        if index and int(index) >= count:
            raise ConfigError(f"train.device {dev!r}: only {count} CUDA device(s) are present")


def _world_size():
    """The launcher's process count, read as ``setup_distributed`` reads it."""
    try:
        return max(1, int(os.environ.get("WORLD_SIZE", "1")))
    except ValueError:
        return 1


def _schedule(step, progress, tcfg):
    warm = int(tcfg["warmup_steps"])
    if warm > 0 and step < warm:
        return (step + 1) / warm
    lo = float(tcfg["min_lr_frac"])
    return lo + (1.0 - lo) * 0.5 * (1.0 + math.cos(math.pi * min(max(progress, 0.0), 1.0)))


class Trainer:
    """One training run of a run configuration ``cfg`` (checked by
    ``run_config``).  Relative paths of the "train" section are taken from
    ``base_dir`` (the working directory when none); ``group_regex``
    overrides the split's grouping expression.

    Construction checks and builds everything without writing a file;
    ``group_regex_unused`` says why the grouping expression cannot change
    any group key (none when it can).  ``run()`` trains and returns the
    result mapping of ``train``."""

    def __init__(self, cfg, base_dir=None, group_regex=None, stream=None):
        self.stream = stream or sys.stdout
        self.cfg = cfg = run_config(cfg)
        self.tcfg = tcfg = cfg["train"]
        base_dir = os.getcwd() if base_dir is None else os.fspath(base_dir)
        self.doc_path, train_path, val_path, self.image_root = _check_paths(tcfg, base_dir)
        self.out_dir = _resolve(tcfg["out_dir"], base_dir)
        _check_out_dir(self.out_dir)
        _check_machine(tcfg)
        if tcfg["threads"]:
            torch.set_num_threads(int(tcfg["threads"]))
        self.seed = int(tcfg["seed"])
        torch.manual_seed(self.seed)
        np.random.seed(self.seed)

        # -- data: the label space first, so that a bad model section fails before anything is written
        if self.doc_path is not None:
            self.full_doc = _load_doc("train.doc", self.doc_path)
            docs = [("train.doc", self.full_doc)]
        else:
            self.full_doc = None
            train_doc, val_doc = _load_doc("train.train_doc", train_path), _load_doc("train.val_doc", val_path)
            docs = [("train.train_doc", train_doc), ("train.val_doc", val_doc)]
        self.labelspace = _labelspace(cfg, docs[0][1])
        _check_classes(self.labelspace, docs)
        # -- model and loss ---------------------------------------------------
        from kelvor_dravik.models import build_model, detector_entry, model_name

        try:
            self.name = model_name(cfg["model"])
            self.model = build_model(cfg, self.labelspace)
        except (ValueError, KeyError, TypeError, OverflowError) as e:
            raise ConfigError(f"model: {e.args[0] if e.args else e}") from None
        self.group_regex = group_regex
        self.split = None
        if self.doc_path is not None:
            train_doc, val_doc = self._split_documents()
        self.group_regex_unused = self._regex_unused()
        self.criterion = build_loss(cfg, self.labelspace)
        self.device = torch.device(str(tcfg["device"]))
        self.model.to(self.device)
        mcfg = cfg["model"]
        whole = cfg["data"]["whole"]
        ds_kw = dict(labelspace=self.labelspace, size_hw=[int(v) for v in whole["size"]], image_root=self.image_root,
                     pad_value=int(whole["pad_value"]), with_heatmap=detector_entry(self.name).heatmap_targets(mcfg),
                     heatmap_sigma=float(mcfg["heatmap_sigma"]))
        from kelvor_dravik.data.dataset import LineDataset

        self.train_ds = LineDataset(train_doc, augment=bool(tcfg["augment"]), seed=self.seed, **ds_kw)
        self.val_ds = LineDataset(val_doc, augment=False, **ds_kw)
        self.bs = int(tcfg["batch_size"])
        world = _world_size()
        self.steps_per_epoch = len(self.train_ds) // world // self.bs
        if self.steps_per_epoch < 1:
            raise ConfigError(f"train: {len(self.train_ds)} training images give no full batch of {self.bs} "
                              f"on each of {world} process(es)")

    # -- set-up ----------------------------------------------------------------

    def _split_regex(self):
        return self.group_regex if self.group_regex is not None else self.tcfg["split"]["regex"]

    def _split_documents(self):
        from kelvor_dravik.data.splits import split_doc

        sp = self.tcfg["split"]
        try:
            # The split's warnings are told once the run starts, after every check has passed.
            with warnings.catch_warnings(record=True) as self._split_warnings:
                train_doc, val_doc, test_doc, manifest = split_doc(
                    self.full_doc, strategy=sp["strategy"], val_frac=float(sp["val_frac"]),
                    test_frac=float(sp["test_frac"]), seed=int(sp["seed"]), regex=self._split_regex())
        except ValueError as e:
            raise ConfigError(f"train.split: {e}") from None
        self.split = (train_doc, val_doc, test_doc, manifest)
        return train_doc, val_doc

    def _regex_unused(self):
        """Why the grouping expression in effect cannot change any group
        key, or none when it can (or there is none)."""
        regex = self._split_regex()
        if not regex:
            return None
        if self.full_doc is None:
            return "train.train_doc and train.val_doc are split already"
        from kelvor_dravik.data.splits import group_key_for_image

        strategy = self.tcfg["split"]["strategy"]
        if strategy == "random":
            return "train.split.strategy 'random' makes every image its own group"
        for im in self.full_doc.images:
            if group_key_for_image(im, strategy, regex=regex) != group_key_for_image(im, strategy):
                return None
        if all(im.group for im in self.full_doc.images):
            return "every image of train.doc carries a group of its own"
        return "it changes the group key of no image of train.doc"

    def _setup_run(self):
        from kelvor_dravik.utils import dist
        from kelvor_dravik.utils.hostreport import collect_env

        tcfg, model = self.tcfg, self.model
        self.dist = dist
        self.main = self.info.is_main
        if self.main:
            try:
                os.makedirs(self.out_dir, exist_ok=True)
            except OSError as e:  # a folder that access() calls writable (as root) may still refuse
                raise ConfigError(f"train.out_dir: cannot make {self.out_dir}: {e.strerror or e}") from None
            if self.split is not None:
                from kelvor_dravik.data.splits import write_split

                train_doc, val_doc, test_doc, manifest = self.split
                write_split(os.path.join(self.out_dir, "split"), train_doc, val_doc, test_doc, manifest)
                for w in self._split_warnings:
                    warnings.showwarning(w.message, w.category, w.filename, w.lineno)
        self.lr = float(tcfg["lr"])
        groups = model.param_groups(self.lr, lr_backbone_mult=float(tcfg["lr_backbone_mult"]),
                                    lr_offsets_mult=float(tcfg["lr_offsets_mult"]),
                                    weight_decay=float(tcfg["weight_decay"]))
        groups = [dict(g) for g in groups if len(g["params"])]
        self.optim = torch.optim.AdamW(groups, lr=self.lr)
        self.ema = ModelEMA(model, float(tcfg["ema_decay"]), float(tcfg["ema_tau"]))
        self.net = model
        if self.info.enabled:
            ddp = torch.nn.parallel.DistributedDataParallel
            # Buffers that are not numbers to average (the label space's boolean slot mask, which Gloo
            # cannot broadcast) are equal on every rank by construction: leave them out of the syncs.
            fixed = [k for k, v in model.named_buffers() if not v.dtype.is_floating_point and v.dim() > 0]
            ddp._set_params_and_buffers_to_ignore_for_model(model, fixed)
            self.net = ddp(model, find_unused_parameters=True)
        self.env = collect_env()
        self.log = _Log(os.path.join(self.out_dir, "train.log"), self.main)
        self.epochs = int(tcfg["epochs"])
        self.budget = float(tcfg["max_minutes"]) * 60.0 if tcfg["max_minutes"] else None
        self.total_steps = self.epochs * self.steps_per_epoch
        self.log_every = max(1, int(tcfg["log_every"]))
        self.clip = float(tcfg["grad_clip"] or 0.0)
        self.history, self.metrics, self.best_score = [], {}, -math.inf
        self.last_path = os.path.join(self.out_dir, "last.pt")
        self.best_path = os.path.join(self.out_dir, "best.pt")
        self.step_count, self.train_time, self.agreed_time = 0, 0.0, 0.0
        if self.main:
            print(f"training {self.name} ({model.num_params():,} parameters) on "
                  f"{len(self.train_ds)} images, validating on {len(self.val_ds)}; {self.info.world_size} process(es), "
                  f"{torch.get_num_threads()} threads each, batch {self.bs}, {self.steps_per_epoch} steps per epoch",
                  file=self.stream, flush=True)

    # -- named steps of the loop ---------------------------------------------------

    def schedule(self):
        """Learning rate of the coming step: linear warm-up, then a cosine
        over the steps or the time budget, whichever is further along.
        Returns the scale of the base rate."""
        progress = self.step_count / max(1, self.total_steps)
        if self.budget:
            progress = max(progress, self.agreed_time / self.budget)
        scale = _schedule(self.step_count, progress, self.tcfg)
        for g in self.optim.param_groups:
            g["lr"] = self.lr * float(g.get("lr_mult", 1.0)) * scale
        return scale

    def step(self, images, targets):
        """One optimiser step; returns the loss terms as floats."""
        images = images.to(self.device)
        targets = {k: v.to(self.device) for k, v in targets.items()}
        losses = self.criterion(self.net(images, targets), targets)
        self.optim.zero_grad(set_to_none=True)
        losses["loss_total"].backward()
        if self.clip > 0:
            torch.nn.utils.clip_grad_norm_(self.model.parameters(), self.clip)
        self.optim.step()
        return {k: float(v.detach()) for k, v in losses.items()}

    def update_ema(self):
        self.ema.update(self.model)

    def agree(self, scalars):
        """The one collective of a step: rank 0's training time (which the
        schedule and the time budget follow) and the means of ``scalars``
        over the ranks.  Returns the means."""
        if not self.info.enabled:
            self.agreed_time = self.train_time
            return scalars
        values = {"time": self.train_time if self.main else 0.0}
        values.update({f"v/{k}": v for k, v in scalars.items()})
        out = self.dist.reduce_scalars(values)
        self.agreed_time = out["time"] * self.info.world_size
        return {k[2:]: v for k, v in out.items() if k.startswith("v/")}

    def over_budget(self):
        """The time budget is spent (on rank 0's clock, agreed by every rank)."""
        return bool(self.budget) and self.agreed_time >= self.budget

    def log_step(self, epoch, scale, window_means):
        self.log.write(epoch=epoch + 1, step=self.step_count, lr=self.lr * scale, time_s=round(self.train_time, 2),
                       **window_means)

    def should_evaluate(self, epoch, stop):
        every = int(self.tcfg["eval_every"])
        return stop or epoch + 1 == self.epochs or (every > 0 and (epoch + 1) % every == 0)

    def evaluate_epoch(self):
        """Validation of the averaged weights on rank 0, its table sent to every rank."""
        tcfg = self.tcfg
        if self.main:
            self.metrics = evaluate(self.ema.module, self.val_ds, self.labelspace, self.cfg["eval"],
                                    int(tcfg["eval_batch_size"]), tcfg["thresholds"], float(tcfg["eval_min_score"]),
                                    float(tcfg["pixel_tol"]), self.device)
        if self.info.enabled:
            self.metrics = self.dist.broadcast_object(self.metrics, src=0)
        return self.metrics

    def save_checkpoints(self, epoch, evaluated):
        """last.pt after every epoch, best.pt when the validation mAP improves
        (or none was written yet), history.json."""
        metrics = self.metrics
        ckpt = {"config": self.cfg.to_dict(), "labelspace": self.labelspace.to_dict(), "epoch": epoch + 1,
                "metrics": dict(metrics), "env": self.env, "model": self.model.state_dict(),
                "ema": self.ema.state_dict(), "history": self.history}
        from kelvor_dravik.engine.checkpoint import save_checkpoint

        save_checkpoint(self.last_path, ckpt)
        score = metrics.get("mAP", float("nan")) if evaluated else float("nan")
        if evaluated and (not math.isnan(score) and score > self.best_score or not os.path.exists(self.best_path)):
            self.best_score = score if not math.isnan(score) else self.best_score
            save_checkpoint(self.best_path, ckpt)
        write_atomic(os.path.join(self.out_dir, "history.json"),
                     json.dumps(self.history, indent=1, allow_nan=True).encode("utf-8"))

    def report_epoch(self, epoch, epoch_loss, evaluated):
        line = f"epoch {epoch + 1}: loss {epoch_loss.get('loss_total', float('nan')):.4f}"
        if evaluated:
            line += "".join(f", {k} {self.metrics[k]:.4f}" for k in ("mAP@10", "mAP@20", "pixel/f1") if k in self.metrics)
        print(line + f" ({self.train_time:.0f} s of training)", file=self.stream, flush=True)

    # -- the loop ------------------------------------------------------------------

    def _loader(self, epoch):
        self.train_ds.set_epoch(epoch)
        gen = torch.Generator().manual_seed(self.seed * 1000 + epoch)
        order = torch.randperm(len(self.train_ds), generator=gen).tolist()
        mine = self.dist.shard_indices(order, self.info.rank, self.info.world_size) if self.info.enabled else order
        batches = [mine[i * self.bs:(i + 1) * self.bs] for i in range(self.steps_per_epoch)]
        from kelvor_dravik.data.dataset import collate_batch

        return torch.utils.data.DataLoader(self.train_ds, batch_sampler=batches, collate_fn=collate_batch,
                                           num_workers=int(self.tcfg["workers"]), persistent_workers=False)

    def _progress_bar(self, epoch):
        if not (self.main and bool(self.tcfg["progress"])):
            return None
        from tqdm import tqdm

        return tqdm(total=self.steps_per_epoch, desc=f"epoch {epoch + 1}/{self.epochs}", unit="step", file=sys.stderr,
                    dynamic_ncols=True, leave=True)

    def train_epoch(self, epoch):
        """One epoch; returns (its record, whether the budget stopped it)."""
        loader = self._loader(epoch)
        self.net.train()
        sums, window, n_window, n_epoch, stop = {}, {}, 0, 0, False
        bar = self._progress_bar(epoch)
        t_epoch = time.perf_counter()
        epoch_loss = {}
        for images, targets, _ in loader:
            t0 = time.perf_counter()
            scale = self.schedule()
            vals = self.step(images, targets)
            self.update_ema()
            self.step_count += 1
            n_epoch += 1
            for k, v in vals.items():
                sums[k] = sums.get(k, 0.0) + v
                window[k] = window.get(k, 0.0) + v
            n_window += 1
            self.train_time += time.perf_counter() - t0
            last = n_epoch == self.steps_per_epoch
            log_now = self.step_count % self.log_every == 0 or last
            if self.budget or log_now:
                # What goes into the step's one collective: the window's means (this step may be
                # logged) and the epoch's means (it may end the epoch).
                payload = {f"w/{k}": v / n_window for k, v in window.items()}
                payload.update({f"e/{k}": v / n_epoch for k, v in sums.items()})
                means = self.agree(payload)
                stop = self.over_budget()
                if log_now or stop:
                    self.log_step(epoch, scale, {k[2:]: v for k, v in means.items() if k.startswith("w/")})
                    window, n_window = {}, 0
                if last or stop:
                    epoch_loss = {k[2:]: v for k, v in means.items() if k.startswith("e/")}
            if bar is not None:
                bar.update(1)
                bar.set_postfix(loss=f"{vals['loss_total']:.3f}", lr=f"{self.lr * scale:.2e}")
            if stop:
                break
        if bar is not None:
            bar.close()
        del loader
        record = {"epoch": epoch + 1, "steps": self.step_count, "train_time_s": round(self.train_time, 3),
                  "epoch_time_s": round(time.perf_counter() - t_epoch, 3), "loss": epoch_loss}
        return record, stop

    def run(self):
        """Train; returns a mapping with "out_dir", "last", "best" (checkpoint
        paths), "metrics" (of the last validation), "history" (one record per
        epoch), "labelspace", "train_time_s", "steps" and "world_size"."""
        from kelvor_dravik.utils import dist

        self.info = dist.setup_distributed()
        try:
            self._setup_run()
            for epoch in range(self.epochs):
                record, stop = self.train_epoch(epoch)
                evaluated = self.should_evaluate(epoch, stop)
                if evaluated:
                    record["metrics"] = self.evaluate_epoch()
                self.history.append(record)
                if self.main:
                    self.save_checkpoints(epoch, evaluated)
                    self.report_epoch(epoch, record["loss"], evaluated)
                if stop:
                    break
            self.log.close()
            dist.barrier()
            return {"out_dir": self.out_dir, "last": self.last_path, "best": self.best_path, "metrics": self.metrics,
                    "history": self.history, "labelspace": self.labelspace, "train_time_s": self.train_time,
                    "steps": self.step_count, "world_size": self.info.world_size}
        finally:
            dist.cleanup()


def train(cfg, base_dir=None, group_regex=None, stream=None):
    """Train the run configuration ``cfg`` (a mapping, checked by
    ``run_config``).  Relative paths of the "train" section are taken from
    ``base_dir`` (the working directory when none); ``group_regex`` overrides
    the split's grouping expression.  Returns a mapping with "out_dir",
    "last", "best" (checkpoint paths), "metrics" (of the last validation) and
    "history" (one record per epoch)."""
    return Trainer(cfg, base_dir=base_dir, group_regex=group_regex, stream=stream).run()
