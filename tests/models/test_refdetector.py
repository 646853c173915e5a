import copy
import io

import numpy as np
import pytest
import torch

from kelvor_dravik.config import DEFAULTS
from kelvor_dravik.labelspace import LabelSpace
from kelvor_dravik.models import refdetector as R
from kelvor_dravik.models.refdetector import (BASELINE_KEYS, CENTER_PRIOR_BIAS, DETR_ONLY_KEYS, NEG_LOGIT,
                                              DravikCenterNet)


def make_ls(n_points=(3, 5)):
    return LabelSpace.from_dict({"classes": [{"id": i + 1, "name": f"c{i}", "n_points": n}
                                             for i, n in enumerate(n_points)]})


def small_cfg(**over):
    cfg = copy.deepcopy(DEFAULTS["model"])
    cfg.update(name="dravik_centernet", backbone="kdnet_tiny", d_model=32, num_instances=8)
    cfg.update(over)
    return cfg


REQUIRED9 = ("backbone", "pretrained", "out_indices", "grad_checkpointing", "freeze_bn", "frozen_stages",
             "d_model", "num_instances", "p_max")


def test_module_constants():
    assert R.__all__ == ["BASELINE_KEYS", "CENTER_PRIOR_BIAS", "DETR_ONLY_KEYS", "NEG_LOGIT", "DravikCenterNet"]
    assert BASELINE_KEYS == ("name", "backbone", "pretrained", "out_indices", "grad_checkpointing", "freeze_bn",
                             "frozen_stages", "d_model", "num_instances", "p_max", "heatmap_sigma")
    assert DETR_ONLY_KEYS == ("nhead", "dim_feedforward", "dropout", "num_levels", "coarse_self_attn_layers",
                              "decoder_layers", "cross_attn", "deformable_points", "iterative_refine",
                              "aux_heatmap", "denoising")
    assert set(BASELINE_KEYS) | set(DETR_ONLY_KEYS) == set(DEFAULTS["model"])
    assert CENTER_PRIOR_BIAS == -2.19 and NEG_LOGIT == -10000.0
    assert type(CENTER_PRIOR_BIAS) is float and type(NEG_LOGIT) is float


# ------------------------------------------------------------------ config checks

def _without(cfg, *keys):
    return {k: v for k, v in cfg.items() if k not in keys}


@pytest.mark.parametrize("cfg, msg", [
    (small_cfg(zap=1, foo=2), "unknown model config keys: ['foo', 'zap']"),
    (_without(small_cfg(foo=1), "p_max"), "unknown model config keys: ['foo']"),  # unknown beats missing
    (small_cfg(nhead=4), "model.name='dravik_centernet' has no use for ['nhead']; these keys belong to "
                         "dravik_detr only - leave them at their DEFAULTS values"),
    (small_cfg(num_levels=2, denoising=None), "has no use for ['denoising', 'num_levels'];"),
    (small_cfg(out_indices=None, nhead="8"), "has no use for ['nhead']"),  # overridden beats missing-ish
    (_without(small_cfg(), "p_max"), "model config is missing keys: ['p_max']"),
    (_without(small_cfg(), "d_model", "backbone"), "model config is missing keys: ['backbone', 'd_model']"),
    (small_cfg(p_max=3), "model.p_max=3 is smaller than the labelspace p_max=5"),
    (small_cfg(num_instances=0), "model.num_instances must be >= 1"),
])
def test_config_refused(cfg, msg):
    before = copy.deepcopy(cfg)
    with pytest.raises(ValueError) as ei:
        DravikCenterNet(make_ls(), cfg)
    assert msg in str(ei.value)
    assert cfg == before


def test_config_accepted_forms():
    # the whole defaults section, keys given as equal values of another type
    cfg = small_cfg(nhead=8.0, iterative_refine=1)
    before = copy.deepcopy(cfg)
    m = DravikCenterNet(make_ls(), cfg)
    assert cfg == before
    assert m.heatmap_sigma == 2.0 and m.export_mode is False and m.stride == 4
    # only the nine required keys
    m = DravikCenterNet(make_ls(), {k: small_cfg()[k] for k in REQUIRED9})
    assert m.heatmap_sigma == 2.0 and m.num_instances == 8
    m = DravikCenterNet(labelspace=make_ls(), cfg_model=small_cfg(num_instances=1, heatmap_sigma="3"))
    assert m.num_instances == 1 and m.heatmap_sigma == 3.0


@pytest.mark.parametrize("p_cfg, p, cols_true", [(None, 5, 5), (5, 5, 5), (8, 8, 5), (8.9, 8, 5)])
def test_p_max_and_buffers(p_cfg, p, cols_true):
    ls = make_ls()
    m = DravikCenterNet(ls, small_cfg(p_max=p_cfg))
    assert m.p_max == p and m.labelspace is ls
    assert m.valid_slot_mask.dtype == torch.bool and m.valid_slot_mask.shape == (2, p)
    assert not m.valid_slot_mask[:, cols_true:].any()
    np.testing.assert_array_equal(m.valid_slot_mask[:, :cols_true].numpy(), ls.valid_slot_mask)
    assert m.n_points_table.dtype == torch.int64 and m.n_points_table.tolist() == [3, 5]
    assert m.offset_head.out.out_channels == 2 * p


def test_buffers_do_not_alias_the_labelspace():
    class Fixed:
        num_classes, p_max = 1, 2
        n_points_table = np.array([2], dtype=np.int64)
        valid_slot_mask = np.array([[True, True]])
    ls = Fixed()
    m = DravikCenterNet(ls, small_cfg())
    m.n_points_table.fill_(7)
    m.valid_slot_mask.fill_(False)
    assert ls.n_points_table.tolist() == [2] and ls.valid_slot_mask.all()


def test_defaults_are_read_at_construction(monkeypatch):
    patched = copy.deepcopy(DEFAULTS)
    patched["model"]["nhead"] = 4
    monkeypatch.setattr(R, "DEFAULTS", patched)
    DravikCenterNet(make_ls(), small_cfg(nhead=4))
    del patched["model"]["nhead"]
    with pytest.raises(KeyError):
        DravikCenterNet(make_ls(), small_cfg(nhead=4))


def test_overridden_test_is_the_value_inequality(monkeypatch):
    # the very same NaN object: equal by identity, yet NaN != NaN
    nan = float("nan")
    patched = copy.deepcopy(DEFAULTS)
    patched["model"]["dropout"] = nan
    monkeypatch.setattr(R, "DEFAULTS", patched)
    with pytest.raises(ValueError, match=r"has no use for \['dropout'\]"):
        DravikCenterNet(make_ls(), small_cfg(dropout=nan))


@pytest.mark.parametrize("args, groups", [((256,), 32), ((48,), 16), ((100,), 4), ((7,), 1), ((48, 8), 8),
                                          ((96,), 32)])
def test_gn_groups(args, groups):
    gn = R._gn(*args)
    assert isinstance(gn, torch.nn.GroupNorm) and gn.num_groups == groups and gn.num_channels == args[0]


def test_fresh_heads_and_state_dict_layout():
    torch.manual_seed(0)
    m = DravikCenterNet(make_ls(), small_cfg())
    keys = list(m.state_dict())
    assert keys[:2] == ["n_points_table", "valid_slot_mask"]
    assert keys[-15:] == [f"{h}.{k}" for h in ("center_head", "offset_head", "subpixel_head")
                          for k in ("net.0.weight", "net.1.weight", "net.1.bias", "out.weight", "out.bias")]
    assert [k for k in keys if k.startswith("trunk.")] == ["trunk.0.weight", "trunk.1.weight", "trunk.1.bias"]
    assert torch.all(m.center_head.out.bias == CENTER_PRIOR_BIAS)
    h = torch.randn(2, 32, 5, 7)
    assert torch.all(m.offset_head(h) == 0.0) and torch.all(m.subpixel_head(h) == 0.5)
    assert m.offset_head(h).dtype == torch.float32
    w = m.center_head.net[0].weight
    assert abs(w.std().item() - (2 / (32 * 9)) ** 0.5) < 0.01


def test_head_is_float32_under_bf16_autocast():
    head = R._Head(8, 8, 3, bias_init=0.5)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        y = head(torch.randn(1, 8, 4, 4))
    assert y.dtype == torch.float32 and y.shape == (1, 3, 4, 4)


# ------------------------------------------------------------------ forward

def test_forward_keys_by_mode():
    torch.manual_seed(0)
    m = DravikCenterNet(make_ls(), small_cfg())
    x = torch.rand(2, 3, 64, 48)
    out = m(x)
    assert list(out) == ["center_logits", "offsets", "subpixel"]
    assert out["center_logits"].shape == (2, 2, 16, 12) and out["offsets"].shape == (2, 10, 16, 12)
    assert out["subpixel"].shape == (2, 2, 16, 12)
    m.eval()
    with torch.no_grad():
        a = m(x)
        m.export_mode = True
        b = m(images=x, targets={"labels": torch.ones(2, 1)})
    assert list(a) == ["center_logits", "offsets", "subpixel", "pred_logits", "pred_points"]
    assert list(b) == list(a)
    for k in a:
        assert torch.equal(a[k], b[k]) and a[k].dtype == torch.float32
    assert a["pred_logits"].shape == (2, 8, 2) and a["pred_points"].shape == (2, 8, 5, 2)


def test_forward_calls_the_heads_on_the_trunk_output():
    torch.manual_seed(0)
    m = DravikCenterNet(make_ls(), small_cfg())
    seen = []
    for name in ("center_head", "offset_head", "subpixel_head"):
        getattr(m, name).register_forward_hook(lambda mod, inp, out, name=name: seen.append((name, inp[0], out)))
    out = m(torch.rand(2, 3, 32, 32))
    assert [s[0] for s in seen] == ["center_head", "offset_head", "subpixel_head"]
    assert seen[0][1] is seen[1][1] is seen[2][1]
    assert all(out[k] is s[2] for k, s in zip(("center_logits", "offsets", "subpixel"), seen))


def test_trunk_and_head_layers_run_as_modules_when_hooked_or_replaced():
    torch.manual_seed(0)
    m = DravikCenterNet(make_ls(), small_cfg())
    x = torch.rand(2, 3, 32, 32)
    ref = m(x)
    seen = {}
    m.neck.register_forward_hook(lambda mod, inp, out: seen.update(fpn0=out[0]))
    m.trunk.register_forward_hook(lambda mod, inp, out: seen.update(trunk=(inp[0], out)))
    m.center_head.net[1].register_forward_hook(lambda mod, inp, out: seen.update(gn=out))
    m.offset_head.out.register_forward_hook(lambda mod, inp, out: seen.update(proj=out))
    out = m(x)
    assert seen["trunk"][0] is seen["fpn0"] and seen["gn"].shape == (2, 32, 8, 8)
    assert torch.equal(seen["proj"], out["offsets"])
    for k in ref:
        assert torch.allclose(out[k], ref[k], atol=1e-6)
    m.trunk = torch.nn.Identity()
    got = {}
    m.subpixel_head.register_forward_hook(lambda mod, inp, out: got.update(inp=inp[0]))
    m(x)
    assert got["inp"] is seen["fpn0"]
    head = R._Head(8, 8, 3, bias_init=0.5)
    head.net[0].register_forward_hook(lambda mod, inp, out: got.update(conv=out))
    with torch.autocast("cpu", dtype=torch.bfloat16):
        y = head(torch.randn(1, 8, 4, 4))
    assert y.dtype == torch.float32 and got["conv"].dtype == torch.bfloat16


# ------------------------------------------------------------------ decode

@pytest.fixture(scope="module")
def det():
    return DravikCenterNet(make_ls((2, 2, 2)), small_cfg(num_instances=5))


def maps(center, p=2, sub=0.5, off=0.0):
    center = torch.as_tensor(center, dtype=torch.float32)
    b, _, h, w = center.shape
    return center, torch.full((b, 2 * p, h, w), float(off)), torch.full((b, 2, h, w), float(sub))


def cone(h, w, y, x, top):
    """A map whose only local maximum is (y, x), with logit `top`."""
    yy, xx = torch.meshgrid(torch.arange(h), torch.arange(w), indexing="ij")
    return top - ((yy - y) ** 2 + (xx - x) ** 2).float().sqrt()


def test_decode_single_peak_and_fill_slots(det):
    c = cone(4, 4, 1, 2, 2.0).view(1, 1, 4, 4)
    assert c[0, 0, 1, 1] == 1.0  # a neighbour, suppressed by the peak
    center, off, sub = maps(c)
    d = det.decode(center, off[:, :4], sub, num_instances=3)
    assert list(d) == ["pred_logits", "pred_points"]
    assert d["pred_logits"].shape == (1, 3, 3 - 2)
    assert d["pred_logits"][0, 0, 0].item() == 2.0
    # slots filled by non-peak cells are empty slots, not the suppressed neighbours
    assert torch.all(d["pred_logits"][0, 1:] == NEG_LOGIT)
    assert torch.all(d["pred_points"][0, 1:] == 0.0)
    assert torch.allclose(d["pred_points"][0, 0], torch.tensor([(2.5 / 4, 1.5 / 4)] * 2))


def test_decode_more_slots_than_cells():
    det = DravikCenterNet(make_ls((2, 2)), small_cfg(num_instances=5))
    c = torch.tensor([[[[0.5]], [[1.0]]]])  # K=2, 1x1 map
    center, off, sub = maps(c)
    d = det.decode(center, off, sub)
    lg = d["pred_logits"]
    assert lg.shape == (1, 5, 2)
    assert lg[0, 0].tolist() == [NEG_LOGIT, 1.0] and lg[0, 1].tolist() == [0.5, NEG_LOGIT]
    assert torch.all(lg[0, 2:] == NEG_LOGIT) and torch.all(d["pred_points"][0, 2:] == 0.0)


def test_decode_plateau_and_classes_at_one_cell(det):
    c = torch.stack([cone(6, 6, 2.5, 2.5, 3.0).clamp(max=2.0), cone(6, 6, 0, 0, 1.5),
                     cone(6, 6, 0, 0, 1.0)]).unsqueeze(0)
    c[0, 0, 2:4, 2:4] = 3.0  # 2x2 plateau: four peaks
    # class 1 and class 2 peak at the same cell (0, 0)
    center, off, sub = maps(c)
    d = det.decode(center, off, sub, num_instances=7)
    lg = d["pred_logits"][0]
    assert torch.all(lg[:4, 0] == 3.0) and torch.all(lg[:4, 1:] == NEG_LOGIT)
    assert lg[4].tolist() == [NEG_LOGIT, 1.5, NEG_LOGIT]
    assert lg[5].tolist() == [NEG_LOGIT, NEG_LOGIT, 1.0]
    assert torch.equal(d["pred_points"][0, 4], d["pred_points"][0, 5])
    assert torch.all(lg[6] == NEG_LOGIT)  # the maps have only six peaks
    cells = {tuple(pt) for pt in (d["pred_points"][0, :4, 0] * 6 - 0.5).round().tolist()}
    assert cells == {(2.0, 2.0), (3.0, 2.0), (2.0, 3.0), (3.0, 3.0)}


def test_decode_geometry_and_clamp(det):
    c = cone(8, 8, 1, 3, 4.0).view(1, 1, 8, 8)
    center, off, sub = maps(c)
    sub[0, 0], sub[0, 1] = 0.5, 0.25
    d = det.decode(center, off, sub, num_instances=1)
    assert d["pred_points"][0, 0].tolist() == [[0.4375, 0.15625], [0.4375, 0.15625]]
    # midpoint x = (0 + 0.4) / 8 = 0.05; offsets -0.2 and +2 clamp to the frame
    c = cone(8, 8, 4, 0, 4.0).view(1, 1, 8, 8)
    center, off, sub = maps(c)
    sub[0, 0] = 0.4
    off[0, 0], off[0, 2], off[0, 3] = -0.2, 2.0, -3.0
    p = det.decode(center, off, sub, num_instances=1)["pred_points"][0, 0]
    assert p[0, 0].item() == 0.0 and p[1, 0].item() == 1.0 and p[1, 1].item() == 0.0


@pytest.mark.parametrize("n", [2, 2.0, "2"])
def test_decode_slot_count(det, n):
    center, off, sub = maps(torch.randn(2, 3, 5, 5))
    d = det.decode(center, off, sub, num_instances=n)
    assert d["pred_logits"].shape == (2, 2, 3) and d["pred_points"].shape == (2, 2, 2, 2)


def test_decode_zero_and_negative_slots(det):
    center, off, sub = maps(torch.randn(1, 3, 4, 4))
    d = det.decode(center, off, sub, num_instances=0)
    assert d["pred_logits"].shape == (1, 0, 3) and d["pred_points"].shape == (1, 0, 2, 2)
    with pytest.raises(RuntimeError):
        det.decode(center, off, sub, num_instances=-1)


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
def test_decode_low_precision_inputs_and_no_grad(det, dtype):
    center, off, sub = maps(torch.randn(1, 3, 4, 4))
    center.requires_grad_(True)
    d = det.decode(center.to(dtype), off.to(dtype), sub.to(dtype))
    assert d["pred_logits"].dtype == torch.float32 and d["pred_points"].dtype == torch.float32
    assert not d["pred_logits"].requires_grad and not d["pred_points"].requires_grad


def test_decode_errors():
    m = DravikCenterNet(make_ls(), small_cfg())  # P = 5
    c = torch.zeros(1, 2, 4, 4)
    for off_c, sub_c in [(8, 2), (10, 3)]:
        with pytest.raises(ValueError) as ei:
            m.decode(c, torch.zeros(1, off_c, 4, 4), torch.zeros(1, sub_c, 4, 4))
        assert str(ei.value) == f"offsets must have 10 channels and subpixel 2, got {off_c} / {sub_c}"
    with pytest.raises(ValueError):
        m.decode(torch.zeros(2, 4, 4), torch.zeros(1, 10, 4, 4), torch.zeros(1, 2, 4, 4))
    with pytest.raises(RuntimeError):
        m.decode(c, torch.zeros(1, 10, 4, 5), torch.zeros(1, 2, 4, 4))


# ------------------------------------------------------------------ params

def test_param_groups():
    m = DravikCenterNet(make_ls(), small_cfg())
    groups = m.param_groups(0.001)
    assert [g["name"] for g in groups] == ["backbone_decay", "backbone_no_decay", "main_decay", "main_no_decay"]
    assert all(list(g) == ["name", "params", "lr", "lr_mult", "weight_decay"] for g in groups)
    by = {g["name"]: g for g in groups}
    assert by["backbone_decay"]["lr"] == 0.001 * 0.1 and by["backbone_decay"]["lr_mult"] == 0.1
    assert by["main_decay"]["lr"] == 0.001 and by["main_no_decay"]["lr_mult"] == 1.0
    assert by["main_decay"]["weight_decay"] == 0.0001 and by["main_no_decay"]["weight_decay"] == 0.0
    named = dict(m.named_parameters())
    ids = lambda g: {id(p) for p in by[g]["params"]}
    assert id(named["trunk.0.weight"]) in ids("main_decay")
    assert id(named["center_head.out.bias"]) in ids("main_no_decay")
    assert id(named["trunk.1.weight"]) in ids("main_no_decay")  # one-dimensional
    listed = [p for g in groups for p in g["params"]]
    assert len(listed) == len({id(p) for p in listed}) == len([p for p in m.parameters() if p.requires_grad])
    # lr_offsets_mult is accepted and ignored, but must be a number
    again = m.param_groups(0.001, lr_offsets_mult=5.0)
    assert [(g["name"], g["lr"], [id(p) for p in g["params"]]) for g in again] == \
           [(g["name"], g["lr"], [id(p) for p in g["params"]]) for g in groups]
    with pytest.raises(ValueError):
        m.param_groups(0.001, lr_offsets_mult="fast")
    assert m.param_groups(lr=1, lr_backbone_mult=1, weight_decay=0)[0]["lr"] == 1.0


def test_frozen_parts_and_counts():
    m = DravikCenterNet(make_ls(), small_cfg(frozen_stages=4))
    assert all(not p.requires_grad for p in m.backbone.parameters())
    assert [g["name"] for g in m.param_groups(0.01)] == ["main_decay", "main_no_decay"]
    total = sum(p.numel() for p in m.parameters())
    trainable = sum(p.numel() for p in m.parameters() if p.requires_grad)
    assert m.num_params() == total and m.num_params(trainable_only=True) == trainable < total
    for p in m.parameters():
        p.requires_grad_(False)
    assert m.param_groups(0.01) == [] and m.num_params(True) == 0 and m.num_params(0) == total
    # frozen backbone stages keep their batch statistics in training mode
    m.train()
    assert not m.backbone.stem.training and m.trunk.training


# ------------------------------------------------------------------ checkpoints & training

def test_state_dict_roundtrip_strict():
    torch.manual_seed(1)
    a = DravikCenterNet(make_ls(), small_cfg()).eval()
    buf = io.BytesIO()
    torch.save(a.state_dict(), buf)
    torch.manual_seed(2)
    b = DravikCenterNet(make_ls(), small_cfg()).eval()
    buf.seek(0)
    b.load_state_dict(torch.load(buf), strict=True)
    x = torch.rand(1, 3, 32, 32)
    with torch.no_grad():
        oa, ob = a(x), b(x)
    assert all(torch.equal(oa[k], ob[k]) for k in oa)
    # a detector with another vertex-slot count does not accept these weights
    c = DravikCenterNet(make_ls(), small_cfg(p_max=6))
    with pytest.raises(RuntimeError):
        c.load_state_dict(a.state_dict(), strict=True)


def test_whole_module_pickles():
    m = DravikCenterNet(make_ls(), small_cfg())
    buf = io.BytesIO()
    torch.save(m, buf)
    buf.seek(0)
    back = torch.load(buf)
    assert type(back) is DravikCenterNet and back.p_max == 5
    assert copy.deepcopy(m).num_params() == m.num_params()


def test_training_reduces_a_simple_loss():
    torch.manual_seed(0)
    m = DravikCenterNet(make_ls((2,)), small_cfg(num_instances=4))
    m.train()
    x = torch.rand(2, 3, 32, 32)
    # one line per image: centre cell, subpixel and two vertex offsets
    heat = torch.zeros(2, 1, 8, 8)
    heat[0, 0, 2, 3] = 1.0
    heat[1, 0, 5, 6] = 1.0
    off_t = torch.tensor([[-0.1, 0.05, 0.1, -0.05], [0.2, 0.0, -0.2, 0.0]])
    sub_t = torch.tensor([[0.3, 0.7], [0.6, 0.2]])
    cells = [(0, 2, 3), (1, 5, 6)]
    opt = torch.optim.Adam(m.param_groups(3e-3, lr_backbone_mult=1.0))
    losses = []
    for _ in range(30):
        out = m(x)
        loss = torch.nn.functional.binary_cross_entropy_with_logits(out["center_logits"], heat, reduction="sum") / 2
        for b, j, i in cells:
            loss = loss + (out["offsets"][b, :, j, i] - off_t[b]).abs().sum() + \
                   (out["subpixel"][b, :, j, i] - sub_t[b]).abs().sum()
        opt.zero_grad()
        loss.backward()
        opt.step()
        losses.append(loss.item())
    assert losses[-1] < 0.5 * losses[0]
