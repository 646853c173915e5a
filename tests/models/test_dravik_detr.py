import copy
import io
import warnings

import numpy as np
import pytest
import torch

from kelvor_dravik.config import DEFAULTS, config_from_dict
from kelvor_dravik.labelspace import LabelSpace
from kelvor_dravik.models import build_model
from kelvor_dravik.models import dravik_detr as D
from kelvor_dravik.models.backbone import ImageNormalizer, TimmBackbone
from kelvor_dravik.models.denoising import build_dn_attn_mask
from kelvor_dravik.models.dravik_detr import DN_KEYS, MODEL_KEYS, DravikDETR
from kelvor_dravik.models.neck import LightFPN
from kelvor_dravik.models.refdetector import DravikCenterNet


def make_ls(n_points=(3, 4)):
    return LabelSpace.from_dict({"classes": [{"id": i + 1, "name": f"c{i}", "n_points": n}
                                             for i, n in enumerate(n_points)]})


def small_cfg(**over):
    cfg = copy.deepcopy(DEFAULTS["model"])
    cfg.update(backbone="kdnet_tiny", d_model=32, nhead=4, dim_feedforward=64, num_instances=5,
               decoder_layers=2, deformable_points=2, coarse_self_attn_layers=1)
    cfg["denoising"] = dict(cfg["denoising"], max_instances=4, max_groups=2)
    cfg.update(over)
    return cfg


def targets(batch=2, p=4):
    torch.manual_seed(3)
    return {
        "labels": torch.tensor([[1, 2, 0], [2, 0, 0]])[:batch],
        "inst_mask": torch.tensor([[True, True, False], [True, False, False]])[:batch],
        "points": torch.rand(2, 3, p, 2)[:batch],
        "valid": torch.ones(2, 3, p, dtype=torch.bool)[:batch],
        "n_points": torch.tensor([[3, 4, 1], [4, 1, 1]])[:batch],
    }


def shapes_of(o):
    if isinstance(o, torch.Tensor):
        return tuple(o.shape)
    if isinstance(o, dict):
        return {k: shapes_of(v) for k, v in o.items()}
    if isinstance(o, list):
        return [shapes_of(v) for v in o]
    return o


def test_key_vocabularies():
    assert MODEL_KEYS == (
        "name", "backbone", "pretrained", "out_indices", "grad_checkpointing", "freeze_bn", "frozen_stages",
        "d_model", "nhead", "dim_feedforward", "dropout", "num_levels", "coarse_self_attn_layers",
        "decoder_layers", "cross_attn", "deformable_points", "num_instances", "p_max", "iterative_refine",
        "aux_heatmap", "heatmap_sigma", "denoising")
    assert DN_KEYS == ("enabled", "label_noise", "point_noise", "neg_scale", "max_instances", "max_groups")
    assert set(DEFAULTS["model"]) == set(MODEL_KEYS) and set(DEFAULTS["model"]["denoising"]) == set(DN_KEYS)


# ------------------------------------------------------------------ configuration

def _without(cfg, *keys):
    return {k: v for k, v in cfg.items() if k not in keys}


@pytest.mark.parametrize("cfg, exc, msg", [
    (small_cfg(zap=1, foo=2), ValueError, "unknown model config keys: ['foo', 'zap']"),
    (_without(small_cfg(nhed=8), "nhead"), ValueError, "unknown model config keys: ['nhed']"),
    (_without(small_cfg(), "denoising"), ValueError, "model config is missing keys: ['denoising']"),
    (_without(small_cfg(), "p_max", "d_model"), ValueError, "model config is missing keys: ['d_model', 'p_max']"),
    (small_cfg(denoising={"enabled": True, "noise": 1, "groups": 2}), ValueError,
     "unknown model.denoising keys: ['groups', 'noise']"),
    (small_cfg(denoising=True), TypeError, None),
    (small_cfg(d_model="wide"), ValueError, "invalid literal for int()"),
    (small_cfg(p_max=3), ValueError, "model.p_max=3 is smaller than the labelspace p_max=4"),
    (small_cfg(num_levels=5), ValueError, "num_levels=5 exceeds the 4 backbone levels"),
    (small_cfg(num_levels=3, out_indices=[1, 2]), ValueError, "num_levels=3 exceeds the 2 backbone levels"),
    # refused up front rather than crashing in the forward pass
    (small_cfg(decoder_layers=0), ValueError, "model.decoder_layers must be >= 1, got 0"),
    (small_cfg(num_levels=0), ValueError, "model.num_levels must be >= 1, got 0"),
    (small_cfg(num_levels=-2), ValueError, "model.num_levels must be >= 1, got -2"),
    (small_cfg(num_instances=0), ValueError, "model.num_instances must be >= 1"),
    # the decoder knows two cross-attention kinds
    (small_cfg(cross_attn="Dense"), ValueError, "unknown cross_attn 'Dense'"),
])
def test_config_refused(cfg, exc, msg):
    before = copy.deepcopy(cfg)
    with pytest.raises(exc) as ei:
        DravikDETR(make_ls(), cfg)
    if msg is not None:
        assert msg in str(ei.value)
    assert cfg == before


def test_config_accepted_and_attributes():
    ls = make_ls()
    cfg = small_cfg(heatmap_sigma="1.5", num_instances=7.9)
    before = copy.deepcopy(cfg)
    m = DravikDETR(labelspace=ls, cfg_model=cfg)
    assert cfg == before
    assert m.labelspace is ls and m.num_classes == 2 and m.d_model == 32 and m.p_max == 4
    assert (m.num_instances, m.num_levels, m.cross_attn, m.decoder_layers) == (7, 3, "deformable", 2)
    assert m.heatmap_sigma == 1.5 and m.export_mode is False and m._level_cache is None
    m = DravikDETR(ls, _without(small_cfg(), "name", "heatmap_sigma"))
    assert m.heatmap_sigma == 2.0


@pytest.mark.parametrize("section, built", [(None, False), ({}, False), (False, False), ({"max_groups": 2}, False),
                                            ({"enabled": 1}, True), ({"enabled": True, "label_noise": "0.5"}, True)])
def test_denoising_section(section, built):
    m = DravikDETR(make_ls(), small_cfg(denoising=section))
    assert (m.dn is not None) == built
    if built:
        assert m.dn.label_noise == float(section.get("label_noise", 0.2))
        assert (m.dn.point_noise, m.dn.neg_scale, m.dn.max_instances, m.dn.max_groups) == (0.03, 2.0, 40, 5)
        assert (m.dn.num_classes, m.dn.p_max, m.dn.d_model) == (2, 4, 32)


@pytest.mark.parametrize("p_cfg, p", [(None, 4), (4, 4), (6, 6)])
def test_p_max_and_buffers(p_cfg, p):
    ls = make_ls()
    m = DravikDETR(ls, small_cfg(p_max=p_cfg))
    assert m.p_max == p and m.num_queries == 5 * p
    assert m.valid_slot_mask.dtype == torch.bool and m.valid_slot_mask.shape == (2, p)
    np.testing.assert_array_equal(m.valid_slot_mask[:, :4].numpy(), ls.valid_slot_mask)
    assert not m.valid_slot_mask[:, 4:].any()
    assert m.n_points_table.dtype == torch.int64 and m.n_points_table.tolist() == [3, 4]
    assert m.class_heads[0].p_max == p and m.query_embed.p_max == p


def test_num_queries():
    m = DravikDETR(make_ls(), small_cfg(num_instances=40, coarse_self_attn_layers=0, denoising=None))
    assert m.num_queries == 160


def test_optional_parts():
    m = DravikDETR(make_ls(), small_cfg(coarse_self_attn_layers=0))
    assert m.coarse_encoder is None and m.level_embed is None
    m = DravikDETR(make_ls(), small_cfg(coarse_self_attn_layers=-1, decoder_layers=3))
    assert m.coarse_encoder is None and len(m.class_heads) == 3
    assert m.class_heads[0] is not m.class_heads[1]
    m = DravikDETR(make_ls(), small_cfg(cross_attn="dense", num_levels=2))
    assert m.level_embed.shape == (2, 32) and m.level_embed.requires_grad
    assert [n for n, _ in m.named_parameters(recurse=False)] == ["level_embed"]
    m = DravikDETR(make_ls(), small_cfg(aux_heatmap=False))
    assert m.heatmap_head is None


def _prefixes(m):
    seen = []
    for k in m.state_dict():
        head = k.split(".")[0]
        if head not in seen:
            seen.append(head)
    return seen


@pytest.mark.parametrize("over, parts", [
    ({}, ["n_points_table", "valid_slot_mask", "backbone", "neck", "coarse_encoder", "query_embed", "decoder",
          "class_heads", "heatmap_head", "dn"]),
    ({"coarse_self_attn_layers": 0, "aux_heatmap": False, "denoising": None},
     ["n_points_table", "valid_slot_mask", "backbone", "neck", "query_embed", "decoder", "class_heads"]),
    ({"cross_attn": "dense", "coarse_self_attn_layers": 0},
     ["level_embed", "n_points_table", "valid_slot_mask", "backbone", "neck", "query_embed", "decoder",
      "class_heads", "heatmap_head", "dn"]),
])
def test_state_dict_key_sets(over, parts):
    m = DravikDETR(make_ls(), small_cfg(**over))
    keys = list(m.state_dict())
    assert _prefixes(m) == parts
    assert [k for k in keys if k.startswith("query_embed.")] == [
        "query_embed." + k for k in ("inst_pos.weight", "inst_content.weight", "pt_pos.weight",
                                     "pt_content.weight", "ref_init.weight", "ref_init.bias")]
    assert [k for k in keys if k.startswith("class_heads.")] == [
        f"class_heads.{i}.proj.{w}" for i in range(2) for w in ("weight", "bias")]
    if "dn" in parts:
        assert [k for k in keys if k.startswith("dn.")] == ["dn.label_embed.weight", "dn.dn_indicator.weight"]
    if "heatmap_head" in parts:
        assert len([k for k in keys if k.startswith("heatmap_head.")]) == 8


# ------------------------------------------------------------------ forward

@pytest.fixture(scope="module")
def model():
    torch.manual_seed(0)
    return DravikDETR(make_ls(), small_cfg())


class DecoderSpy:
    def __init__(self, m):
        self.calls = []
        self.orig = m.decoder.forward
        m.decoder.forward = self

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.orig(*args, **kwargs)


def test_eval_forward_contract():
    torch.manual_seed(0)
    m = DravikDETR(make_ls(), small_cfg()).eval()
    spy = DecoderSpy(m)
    x = torch.rand(2, 3, 64, 48)
    with torch.no_grad():
        out = m(x, targets(2))
    assert list(out) == ["pred_logits", "pred_points", "aux_outputs", "heatmap_logits", "dn_outputs"]
    assert shapes_of(out) == {
        "pred_logits": (2, 5, 2), "pred_points": (2, 5, 4, 2),
        "aux_outputs": [{"pred_logits": (2, 5, 2), "pred_points": (2, 5, 4, 2)}],
        "heatmap_logits": (2, 2, 16, 12), "dn_outputs": None}
    assert all(t.dtype == torch.float32 for t in (out["pred_logits"], out["pred_points"], out["heatmap_logits"]))
    assert out["pred_points"].min() >= 0 and out["pred_points"].max() <= 1
    args, kwargs = spy.calls[0]
    assert len(args) == 6 and list(kwargs) == ["memory_pos", "attn_mask"]
    assert kwargs["memory_pos"] is None and kwargs["attn_mask"] is None
    content, pos, ref, memory, shapes, level_wh = args
    assert shapes == [(8, 6), (4, 3), (2, 2)]  # last three of four levels, coarsest last
    assert memory.shape == (2, 48 + 12 + 4, 32) and content.shape == (2, 20, 32) and ref.shape == (2, 20, 2)
    assert level_wh.tolist() == [[6.0, 8.0], [3.0, 4.0], [2.0, 2.0]] and level_wh.dtype == torch.float32


def test_memory_is_the_flattened_levels():
    torch.manual_seed(0)
    m = DravikDETR(make_ls(), small_cfg(coarse_self_attn_layers=0, num_levels=2, cross_attn="dense")).eval()
    spy = DecoderSpy(m)
    feats = {}
    m.neck.register_forward_hook(lambda mod, inp, out: feats.update(fpn=out))
    with torch.no_grad():
        m(torch.rand(1, 3, 64, 64))
    fpn = feats["fpn"]
    args, kwargs = spy.calls[0]
    expect = torch.cat([f.flatten(2).transpose(1, 2) for f in fpn[-2:]], 1)
    assert torch.equal(args[3], expect)
    pos = torch.cat([m.pos2d(f).flatten(2).transpose(1, 2) + m.level_embed[i].view(1, 1, -1)
                     for i, f in enumerate(fpn[-2:])], 1)
    assert torch.allclose(kwargs["memory_pos"], pos)


def test_training_with_denoising():
    torch.manual_seed(0)
    m = DravikDETR(make_ls(), small_cfg()).train()
    spy = DecoderSpy(m)
    out = m(torch.rand(2, 3, 64, 64), targets(2))
    dn = out["dn_outputs"]
    meta = dn["dn_meta"]
    n_dn = meta["num_groups"] * meta["dn_per_group"]
    assert (meta["num_groups"], meta["dn_per_group"]) == (2, 4) and n_dn == 8
    assert list(dn) == ["pred_logits", "pred_points", "aux_outputs", "dn_meta"]
    assert dn["pred_logits"].shape == (2, n_dn, 2) and dn["pred_points"].shape == (2, n_dn, 4, 2)
    assert shapes_of(dn["aux_outputs"]) == [{"pred_logits": (2, 8, 2), "pred_points": (2, 8, 4, 2)}]
    args, kwargs = spy.calls[0]
    nq = 20
    assert args[0].shape == (2, nq + n_dn * 4, 32) and args[2].dtype == torch.float32
    expect = build_dn_attn_mask(nq, n_dn * 4, 2, 4 * 4)
    assert torch.equal(kwargs["attn_mask"], expect)
    # matching and denoising predictions are the two ranges of one decoder pass
    (loss := out["pred_logits"].sum() + dn["pred_points"].sum()).backward()
    assert m.query_embed.pt_content.weight.grad is not None and m.dn.label_embed.weight.grad is not None


@pytest.mark.parametrize("case", ["eval", "no_targets", "no_generator", "generator_none", "export"])
def test_denoising_skipped(case):
    torch.manual_seed(0)
    m = DravikDETR(make_ls(), small_cfg(denoising=None if case == "no_generator" else small_cfg()["denoising"]))
    m.train(case != "eval")
    tg = None if case == "no_targets" else targets(2)
    if case == "generator_none":
        m.dn.forward = lambda *a: None
    if case == "export":
        m.export_mode = True
    spy = DecoderSpy(m)
    out = m(torch.rand(2, 3, 64, 64), tg)
    assert out["dn_outputs"] is None and spy.calls[0][1]["attn_mask"] is None
    assert spy.calls[0][0][0].shape[1] == 20
    if case == "export":
        assert list(out) == ["pred_logits", "pred_points", "aux_outputs", "dn_outputs"]
        assert out["aux_outputs"] == []
    else:
        assert "heatmap_logits" in out and len(out["aux_outputs"]) == 1


def test_one_layer_and_no_heatmap():
    torch.manual_seed(0)
    m = DravikDETR(make_ls(), small_cfg(decoder_layers=1, aux_heatmap=False)).train()
    out = m(torch.rand(1, 3, 64, 64), targets(1))
    assert list(out) == ["pred_logits", "pred_points", "aux_outputs", "dn_outputs"]
    assert out["aux_outputs"] == [] and out["dn_outputs"]["aux_outputs"] == []


def test_heatmap_sees_the_neck_map_not_the_coarse_encoder_output():
    torch.manual_seed(0)
    # all four neck levels are memory; the coarse encoder replaces the last one
    m = DravikDETR(make_ls(), small_cfg(num_levels=4, out_indices=[1, 2, 3, 4])).eval()
    got = {}
    m.neck.register_forward_hook(lambda mod, inp, out: got.update(fpn=list(out)))
    m.heatmap_head.register_forward_hook(lambda mod, inp, out: got.update(hm_in=inp[0]))
    m.coarse_encoder.register_forward_hook(lambda mod, inp, out: got.update(coarse=(inp[0], out)))
    spy = DecoderSpy(m)
    with torch.no_grad():
        m(torch.rand(1, 3, 64, 64))
    assert got["hm_in"] is got["fpn"][0]
    assert got["coarse"][0] is got["fpn"][3]
    memory = spy.calls[0][0][3]
    assert torch.equal(memory[:, -4:], got["coarse"][1].flatten(2).transpose(1, 2))  # 2 x 2 coarsest cells


def test_split_outputs():
    m = DravikDETR(make_ls(), small_cfg(denoising=None))
    hs = [torch.randn(2, 28, 32) for _ in range(2)]
    pts = [torch.rand(2, 28, 2) for _ in range(2)]
    outs = m._split_outputs(hs, pts, 20, 28)
    assert shapes_of(outs) == [{"pred_logits": (2, 2, 2), "pred_points": (2, 2, 4, 2)}] * 2
    assert torch.equal(outs[1]["pred_points"], pts[1][:, 20:28].reshape(2, 2, 4, 2))
    assert torch.allclose(outs[0]["pred_logits"], m.class_heads[0](hs[0][:, 20:28]))
    assert torch.allclose(outs[1]["pred_logits"], m.class_heads[1](hs[1][:, 20:28]))
    # bfloat16 points come back as float32
    assert m._split_outputs(hs, [p.bfloat16() for p in pts], 0, 4)[0]["pred_points"].dtype == torch.float32
    with pytest.raises(ValueError, match="argument 2 is shorter"):
        m._split_outputs(hs, pts[:1], 0, 4)
    with pytest.raises(ValueError, match="argument 2 is longer"):
        m._split_outputs(hs[:1], pts, 0, 4)
    with pytest.raises(ValueError, match="not a multiple of p_max=4"):
        m._split_outputs(hs, pts, 0, 6)


def test_decoder_returning_unequal_lists_is_an_error():
    m = DravikDETR(make_ls(), small_cfg(denoising=None)).eval()
    orig = m.decoder.forward
    m.decoder.forward = lambda *a, **k: (orig(*a, **k)[0], orig(*a, **k)[1][:1])
    with torch.no_grad(), pytest.raises(ValueError, match="shorter"):
        m(torch.rand(1, 3, 64, 64))
    m.decoder.forward = lambda *a, **k: orig(*a, **k) + ([],)
    with torch.no_grad(), pytest.raises(ValueError, match="too many values to unpack"):
        m(torch.rand(1, 3, 64, 64))


def test_level_wh_cache():
    m = DravikDETR(make_ls(), small_cfg(denoising=None)).eval()
    ref = torch.zeros(1, 4, 2)
    a = m._level_wh([(4, 3), (2, 2)], ref)
    assert a.tolist() == [[3.0, 4.0], [2.0, 2.0]] and a.dtype == torch.float32
    assert m._level_wh([(4, 3), (2, 2)], ref) is a
    assert m._level_wh(((4, 3), (2, 2)), ref) is a  # compared by value
    b = m._level_wh([(8, 6), (4, 3)], ref)
    assert b is not a and b.tolist() == [[6.0, 8.0], [3.0, 4.0]]
    # a table on another device is rebuilt
    m._level_cache = (m._level_cache[0], b.to("meta"))
    c = m._level_wh([(8, 6), (4, 3)], ref)
    assert c.device.type == "cpu" and c.tolist() == b.tolist()
    with torch.no_grad():
        m(torch.rand(1, 3, 64, 64))
        t1 = m._level_cache[1]
        m(torch.rand(1, 3, 64, 64))
        assert m._level_cache[1] is t1
        m(torch.rand(1, 3, 128, 64))
        assert m._level_cache[1] is not t1 and m._level_cache[0] == ((16, 8), (8, 4), (4, 2))


# ------------------------------------------------------------------ parameter groups

def _group_of(groups, param):
    return [g["name"] for g in groups if any(p is param for p in g["params"])]


def test_param_groups_rules():
    m = DravikDETR(make_ls(), small_cfg())
    groups = m.param_groups(0.001)
    assert groups[0]["name"] == "backbone_decay"
    assert sorted(g["name"] for g in groups) == sorted(
        ["backbone_decay", "backbone_no_decay", "main_decay", "main_no_decay", "offsets_decay", "offsets_no_decay"])
    named = dict(m.named_parameters())
    expect = {
        "query_embed.ref_init.weight": "offsets_decay",
        "query_embed.ref_init.bias": "offsets_no_decay",
        "decoder.layers.0.cross_attn.sampling_offsets.weight": "offsets_decay",
        "decoder.layers.1.cross_attn.sampling_offsets.bias": "offsets_no_decay",
        "query_embed.pt_content.weight": "main_no_decay",
        "dn.label_embed.weight": "main_no_decay",
        "class_heads.0.proj.weight": "main_decay",
        "class_heads.0.proj.bias": "main_no_decay",
        "backbone.stem.0.weight": "backbone_decay",
        "backbone.stem.1.weight": "backbone_no_decay",
    }
    for name, group in expect.items():
        assert _group_of(groups, named[name]) == [group], name
    by = {g["name"]: g for g in groups}
    for name in ("backbone_decay", "backbone_no_decay", "offsets_decay", "offsets_no_decay"):
        assert by[name]["lr"] == 0.001 * 0.1 and by[name]["lr_mult"] == 0.1
    for name in ("main_decay", "main_no_decay"):
        assert by[name]["lr"] == 0.001 and by[name]["lr_mult"] == 1.0
    for name, wd in by.items():
        assert wd["weight_decay"] == (0.0001 if name.endswith("_decay") and "no_decay" not in name else 0.0)
    listed = [p for g in groups for p in g["params"]]
    assert len(listed) == len({id(p) for p in listed}) == len(list(m.parameters()))
    # the params keep the order of the parameter walk
    order = {id(p): i for i, p in enumerate(m.parameters())}
    for g in groups:
        idx = [order[id(p)] for p in g["params"]]
        assert idx == sorted(idx)


def test_param_groups_dense_frozen_and_shared():
    m = DravikDETR(make_ls(), small_cfg(cross_attn="dense", frozen_stages=4))
    groups = m.param_groups(lr=1, lr_backbone_mult=2, lr_offsets_mult=3, weight_decay=0)
    assert groups[0]["name"] == "main_no_decay" and groups[0]["params"][0] is m.level_embed
    assert not any(g["name"].startswith("backbone") for g in groups)
    assert {g["name"]: g["lr"] for g in groups}["offsets_decay"] == 3.0
    with pytest.raises(ValueError):
        m.param_groups(0.1, lr_backbone_mult="fast")
    with pytest.raises(ValueError):
        m.param_groups("fast")
    # a parameter shared by two heads is listed once
    m.class_heads[1].proj.weight = m.class_heads[0].proj.weight
    listed = [p for g in m.param_groups(0.1) for p in g["params"]]
    assert sum(p is m.class_heads[0].proj.weight for p in listed) == 1
    total = sum(p.numel() for p in m.parameters())
    assert m.num_params() == total
    assert m.num_params(trainable_only=True) == sum(p.numel() for p in m.parameters() if p.requires_grad) < total
    for p in m.parameters():
        p.requires_grad_(False)
    assert m.param_groups("not a number") == [] and m.num_params(True) == 0 and m.num_params("") == total


# ------------------------------------------------------------------ checkpoints, factory, training

def test_state_dict_roundtrip_strict():
    torch.manual_seed(1)
    a = DravikDETR(make_ls(), small_cfg()).eval()
    buf = io.BytesIO()
    torch.save(a.state_dict(), buf)
    torch.manual_seed(2)
    b = DravikDETR(make_ls(), small_cfg()).eval()
    buf.seek(0)
    b.load_state_dict(torch.load(buf), strict=True)
    x = torch.rand(1, 3, 64, 64)
    with torch.no_grad():
        oa, ob = a(x), b(x)
    assert torch.equal(oa["pred_logits"], ob["pred_logits"]) and torch.equal(oa["pred_points"], ob["pred_points"])
    for over in ({"aux_heatmap": False}, {"denoising": None}, {"coarse_self_attn_layers": 0}, {"p_max": 5}):
        c = DravikDETR(make_ls(), small_cfg(**over))
        with pytest.raises(RuntimeError):
            c.load_state_dict(a.state_dict(), strict=True)


def test_whole_module_save_and_deepcopy():
    m = DravikDETR(make_ls(), small_cfg())
    buf = io.BytesIO()
    torch.save(m, buf)
    buf.seek(0)
    back = torch.load(buf)
    assert type(back) is DravikDETR and back.num_queries == m.num_queries
    assert copy.deepcopy(m).num_params() == m.num_params()


def test_build_model():
    ls = make_ls()
    cfg = config_from_dict({"model": small_cfg()})
    assert type(build_model(cfg, ls)) is DravikDETR
    center = {"model": dict(small_cfg(), name="dravik_centernet", **{k: DEFAULTS["model"][k] for k in (
        "nhead", "dim_feedforward", "decoder_layers", "deformable_points", "coarse_self_attn_layers", "denoising")})}
    assert type(build_model(config_from_dict(center), ls)) is DravikCenterNet
    no_name = {"model": _without(small_cfg(), "name")}
    assert type(build_model(no_name, ls)) is DravikDETR
    with pytest.raises(ValueError, match="unknown model.name 'yolo'"):
        build_model({"model": small_cfg(name="yolo")}, ls)


def test_training_reduces_a_simple_loss():
    """A fixed assignment of instance slots to targets stands in for the matcher."""
    torch.manual_seed(0)
    m = DravikDETR(make_ls((2, 2)), small_cfg(num_instances=3, num_levels=2, coarse_self_attn_layers=0,
                                              aux_heatmap=False, dropout=0.0)).train()
    x = torch.rand(1, 3, 64, 64)
    tg = {"labels": torch.tensor([[1, 2]]), "inst_mask": torch.tensor([[True, True]]),
          "points": torch.tensor([[[[0.2, 0.2], [0.8, 0.3]], [[0.3, 0.9], [0.6, 0.5]]]]),
          "n_points": torch.tensor([[2, 2]]), "valid": torch.ones(1, 2, 2, dtype=torch.bool)}
    cls_t = torch.zeros(1, 3, 2)
    cls_t[0, 0, 0] = 1
    cls_t[0, 1, 1] = 1
    bce = torch.nn.functional.binary_cross_entropy_with_logits

    def loss_of(out):
        loss = 0.0
        for layer in out["aux_outputs"] + [out]:
            loss = loss + bce(layer["pred_logits"], cls_t, reduction="sum") + \
                   5 * (layer["pred_points"][:, :2] - tg["points"]).abs().sum()
        dn = out["dn_outputs"]
        pos = ~dn["dn_meta"]["is_negative"][0] & (dn["dn_meta"]["gt_index"][0] >= 0)
        gt = tg["points"][0, dn["dn_meta"]["gt_index"][0].clamp(min=0)]
        rev = dn["dn_meta"]["reversed"][0]
        gt = torch.where(rev[:, None, None], gt.flip(1), gt)
        return loss + (dn["pred_points"][0][pos] - gt[pos]).abs().sum()

    def point_error():
        m.eval()
        with torch.no_grad():
            err = (m(x)["pred_points"][0, :2] - tg["points"][0]).abs().mean().item()
        m.train()
        return err

    err0 = point_error()
    opt = torch.optim.AdamW(m.param_groups(2e-3, lr_backbone_mult=1.0, lr_offsets_mult=1.0))
    losses = []
    for _ in range(40):
        loss = loss_of(m(x, tg))
        opt.zero_grad()
        loss.backward()
        opt.step()
        losses.append(loss.item())
    assert np.mean(losses[-5:]) < 0.5 * np.mean(losses[:5])
    assert point_error() < 0.7 * err0


# ------------------------------------------------------------------ model parts

def test_backbone_levels_and_freezing():
    bb = TimmBackbone("kdnet_tiny", pretrained=False, out_indices=[1, 2, 3], grad_checkpointing=False,
                      freeze_bn=False, frozen_stages=1)
    assert bb.channels == [24, 48, 96] and bb.strides == [4, 8, 16] and len(bb.stages) == 3
    feats = bb(torch.rand(2, 3, 64, 32))
    assert [tuple(f.shape) for f in feats] == [(2, 24, 16, 8), (2, 48, 8, 4), (2, 96, 4, 2)]
    assert not any(p.requires_grad for p in bb.stem.parameters())
    assert not any(p.requires_grad for p in bb.stages[0].parameters())
    assert all(p.requires_grad for p in bb.stages[1].parameters())
    bb.train()
    assert not bb.stages[0].training and bb.stages[1].training
    bn = TimmBackbone("kdnet_tiny", freeze_bn=True).train()
    norms = [m for m in bn.modules() if isinstance(m, torch.nn.BatchNorm2d)]
    assert all(not m.training and not m.weight.requires_grad for m in norms)
    with pytest.raises(ValueError, match="unknown backbone 'resnet50'"):
        TimmBackbone("resnet50")
    with pytest.raises(ValueError, match="out_indices"):
        TimmBackbone("kdnet_tiny", out_indices=[2, 3])
    with pytest.warns(UserWarning, match="no pretrained weights"):
        TimmBackbone("kdnet_tiny", pretrained=True)


def test_grad_checkpointing_gives_the_same_gradients():
    torch.manual_seed(0)
    a = TimmBackbone("kdnet_tiny", grad_checkpointing=False)
    b = TimmBackbone("kdnet_tiny", grad_checkpointing=True)
    b.load_state_dict(a.state_dict())
    x = torch.rand(2, 3, 32, 32, requires_grad=True)
    for net in (a, b):
        sum(f.sum() for f in net(x)).backward()
    for pa, pb in zip(a.parameters(), b.parameters()):
        assert torch.allclose(pa.grad, pb.grad, atol=1e-5)


def test_normalizer_and_neck():
    n = ImageNormalizer()
    assert list(n.state_dict()) == []
    x = torch.full((1, 3, 2, 2), 0.5)
    assert torch.allclose(n(x)[0, :, 0, 0], torch.tensor([(0.5 - 0.485) / 0.229, (0.5 - 0.456) / 0.224,
                                                           (0.5 - 0.406) / 0.225]))
    fpn = LightFPN([8, 16], 32, num_outs=3)
    outs = fpn([torch.rand(1, 8, 9, 7), torch.rand(1, 16, 5, 4)])
    assert [tuple(o.shape) for o in outs] == [(1, 32, 9, 7), (1, 32, 5, 4), (1, 32, 3, 2)]


def test_neck_loads_the_full_stride4_convolution_of_older_checkpoints():
    fpn = LightFPN([8, 16], 32)
    assert fpn.output[0][0].groups == 32 and fpn.output[1][0].groups == 1
    old = LightFPN([8, 16], 32)
    old.output[0][0] = torch.nn.Conv2d(32, 32, 3, padding=1, bias=False)
    fpn.load_state_dict(old.state_dict())
    x = [torch.rand(1, 8, 9, 7), torch.rand(1, 16, 5, 4)]
    assert all(torch.equal(a, b) for a, b in zip(fpn(x), old(x)))
    fresh = LightFPN([8, 16], 32)
    fresh.load_state_dict(LightFPN([8, 16], 32).state_dict())
    assert fresh.output[0][0].groups == 32
