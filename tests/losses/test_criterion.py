import copy
import math

import pytest
import torch

from kelvor_dravik.config import DEFAULTS, config_from_dict
from kelvor_dravik.losses import criterion as C
from kelvor_dravik.losses import vertexcost as V
from kelvor_dravik.losses.criterion import DravikCriterion, resolve_loss_cfg
from kelvor_dravik.losses.matcher import PolylineHungarianMatcher

from loss_helpers import FixedMatcher, bench, make_ls  # noqa: F401 (fixture)
import loss_helpers as H

LAYER = ["loss_cls", "loss_points", "loss_dir", "loss_pad"]
DN = ["loss_dn_cls", "loss_dn_points", "loss_dn_dir", "loss_dn_pad"]


def test_module_contents():
    names = [k for k in vars(C) if not k.startswith("__")]
    assert names == ["torch", "Tensor", "nn", "DEFAULTS", "LabelSpace", "sigmoid_focal_loss", "heatmap_loss",
                     "PolylineHungarianMatcher", "reverse_padded_points", "edge_direction_loss", "masked_point_l1",
                     "pad_slot_loss", "segment_mask", "LAYER_TERMS", "_DN_KEY", "resolve_loss_cfg",
                     "DravikCriterion"]
    assert C.LAYER_TERMS == {"loss_cls": "cls", "loss_points": "points", "loss_dir": "direction", "loss_pad": "pad"}
    assert C._DN_KEY == dict(zip(LAYER, DN))
    methods = [k for k in vars(DravikCriterion) if not k.startswith("__")]
    assert methods == ["weight_for", "forward", "_check_layer", "_point_terms", "_tile_targets", "_matched_losses",
                       "_dn_losses"]
    assert isinstance(vars(DravikCriterion)["_tile_targets"], staticmethod)


def test_defaults_hold_every_key_the_criterion_reads():
    need = {"cls", "points", "direction", "pad", "heatmap_bce", "heatmap_dice", "focal_alpha", "focal_gamma",
            "aux_weight", "dn_weight", "matcher"}
    assert need <= set(DEFAULTS["loss"]) and {"cls", "points"} <= set(DEFAULTS["loss"]["matcher"])


# ------------------------------------------------------------------ resolution

def test_resolve_defaults_are_a_deep_copy():
    for arg in (None, {}):
        r = resolve_loss_cfg(arg)
        assert r == DEFAULTS["loss"] and r is not DEFAULTS["loss"]
        r["matcher"]["cls"] = 99.0
        assert DEFAULTS["loss"]["matcher"]["cls"] != 99.0


def test_resolve_overlays():
    user_list = [1, 2]
    r = resolve_loss_cfg({"matcher": {"cls": 7.0, "extra": 1}, "pointz": 3, "cls": user_list})
    assert r["matcher"] == {"cls": 7.0, "points": DEFAULTS["loss"]["matcher"]["points"], "extra": 1}
    assert list(r) == list(DEFAULTS["loss"]) + ["pointz"]
    assert r["cls"] is user_list
    assert resolve_loss_cfg({"matcher": None})["matcher"] == DEFAULTS["loss"]["matcher"]
    assert resolve_loss_cfg({"matcher": [("points", 1.0)]})["matcher"]["points"] == 1.0
    with pytest.raises(TypeError, match="dict.*Config"):
        resolve_loss_cfg(config_from_dict()["loss"])
    assert resolve_loss_cfg(config_from_dict()["loss"].to_dict()) == DEFAULTS["loss"]
    with pytest.raises((TypeError, ValueError)):
        resolve_loss_cfg({"matcher": 5})


# --------------------------------------------------------------- construction

def test_attributes_and_weights():
    crit = DravikCriterion(make_ls(), {"aux_weight": 0.5, "dn_weight": 3.0, "one_to_many_k": 2.9}, 6)
    assert isinstance(crit, torch.nn.Module) and isinstance(crit.matcher, PolylineHungarianMatcher)
    assert list(crit._modules) == ["matcher"] and list(crit.parameters()) == [] and list(crit.buffers()) == []
    own = [k for k in vars(crit) if not k.startswith("_") and k != "training"]
    assert own == ["cfg", "num_classes", "p_max", "focal_alpha", "focal_gamma", "aux_weight", "dn_weight",
                   "one_to_many_k", "num_aux", "base_weights", "weights"]
    assert (crit.num_classes, crit.p_max, crit.one_to_many_k, crit.num_aux) == (2, 4, 2, 5)
    m = crit.matcher
    assert (m.cost_class, m.cost_point, m.focal_alpha, m.focal_gamma) == (2.0, 5.0, 0.25, 2.0)
    base = {"loss_cls": 2.0, "loss_points": 5.0, "loss_dir": 1.0, "loss_pad": 1.0}
    assert crit.base_weights == base
    keys = LAYER + ["loss_hm_bce", "loss_hm_dice"] + [f"{k}_l{i}" for i in range(5) for k in LAYER] + DN
    assert list(crit.weights) == keys and len(keys) == 30
    assert crit.weights["loss_points_l4"] == 2.5 and crit.weights["loss_dn_cls"] == 6.0


@pytest.mark.parametrize("layers, k_in, k_out", [(0, -3, 0), (1, None, 0), (2, 3, 3)])
def test_small_layer_counts_and_o2m(layers, k_in, k_out):
    cfg = {} if k_in is None else {"one_to_many_k": k_in}
    crit = DravikCriterion(make_ls(), cfg, layers)
    assert crit.one_to_many_k == k_out and crit.num_aux == max(0, layers - 1)
    assert len(crit.weights) == 10 + 4 * crit.num_aux


def test_weight_for():
    crit = DravikCriterion(make_ls(), {"aux_weight": 0.5}, 6)
    assert crit.weight_for("loss_cls") == 2.0
    assert crit.weight_for("loss_pad_l9") == 0.5 and "loss_pad_l9" in crit.weights
    assert crit.weight_for("loss_points_lx") == 2.5
    for key in ["loss_total", "loss_hm_bce_l0", "loss_unknown"]:
        with pytest.raises(KeyError, match=f"no weight for loss key '{key}'"):
            crit.weight_for(key)


def test_bad_values_fail_construction():
    with pytest.raises(ValueError):
        DravikCriterion(make_ls(), {"cls": "heavy"}, 2)
    with pytest.raises(TypeError):
        DravikCriterion(make_ls(), {"one_to_many_k": None}, 2)


# -------------------------------------------------------------------- forward

def batch(seed=0, B=2, N=8, P=4, K=2, aux=2, dn=True, hm=True):
    g = torch.Generator().manual_seed(seed)
    tg = {"labels": torch.tensor([[1, 2, 0], [2, 0, 0]]), "inst_mask": torch.tensor([[1, 1, 0], [1, 0, 0]]).bool(),
          "points": torch.rand(B, 3, P, 2, generator=g),
          "valid": torch.tensor([[[1, 1, 1, 0], [1, 1, 1, 1], [1, 1, 1, 1]], [[1, 1, 1, 1]] + [[1, 1, 0, 0]] * 2]).bool(),
          "heatmap": (torch.rand(B, K, 8, 8, generator=g) > 0.8).float()}

    def layer(n):
        return {"pred_logits": torch.randn(B, n, K, generator=g).requires_grad_(),
                "pred_points": torch.rand(B, n, P, 2, generator=g).requires_grad_()}

    out = layer(N)
    out["aux_outputs"] = [layer(N) for _ in range(aux)]
    if hm:
        out["heatmap_logits"] = torch.randn(B, K, 8, 8, generator=g).requires_grad_()
    out["dn_outputs"] = None
    if dn:
        d = layer(6)
        d["aux_outputs"] = [layer(6) for _ in range(aux)]
        d["dn_meta"] = {"num_groups": 1, "dn_per_group": 6, "num_instances": 3,
                        "gt_index": torch.tensor([[0, 1, -1, 0, 1, -1], [0, -1, -1, 0, -1, -1]]),
                        "is_negative": torch.tensor([[0, 0, 0, 1, 1, 1]] * 2).bool()}
        out["dn_outputs"] = d
    return out, tg


def all_leaves(out):
    ls = [out["pred_logits"], out["pred_points"]] + ([out["heatmap_logits"]] if "heatmap_logits" in out else [])
    layers = list(out["aux_outputs"])
    if out["dn_outputs"] is not None:
        layers += [out["dn_outputs"]] + out["dn_outputs"]["aux_outputs"]
    for l in layers:
        ls += [l["pred_logits"], l["pred_points"]]
    return ls


@pytest.mark.parametrize("o2m", [0, 3])
def test_forward_matches_reference(bench, o2m):
    out, tg = batch()
    crit = DravikCriterion(make_ls(), {"one_to_many_k": o2m, "aux_weight": 0.7}, 3)
    ref = bench.RefCriterion(crit)
    got = crit(out, tg)
    exp = ref(out, tg)
    keys = LAYER + [f"{k}_l{i}" for i in range(2) for k in LAYER] + ["loss_hm_bce", "loss_hm_dice"] + DN + ["loss_total"]
    assert list(got) == list(exp) == keys
    for k in keys:
        assert got[k].dtype == torch.float32 and got[k].dim() == 0
        assert torch.allclose(got[k], exp[k], rtol=1e-5, atol=1e-6), k
    leaves = all_leaves(out)
    g1 = torch.autograd.grad(got["loss_total"], leaves)
    g2 = torch.autograd.grad(exp["loss_total"], leaves)
    for a, b in zip(g1, g2):
        assert torch.allclose(a, b, rtol=1e-4, atol=1e-6)


def test_forward_minimal_outputs_and_extra_layers():
    out, tg = batch(aux=0, dn=False, hm=False)
    crit = DravikCriterion(make_ls(), None, 1)
    assert list(crit(out, tg)) == LAYER + ["loss_total"]
    out2, _ = batch(aux=3, dn=False)
    del tg["heatmap"]  # heatmap logits without a target heatmap: no heatmap terms
    got = crit(out2, tg)
    assert "loss_hm_bce" not in got and "loss_cls_l2" in got and "loss_pad_l2" in crit.weights
    total = sum(crit.weights[k] * v for k, v in got.items() if k != "loss_total")
    assert torch.allclose(got["loss_total"], total)


def test_shape_messages():
    crit = DravikCriterion(make_ls(), None, 2)
    out, tg = batch(aux=1)
    bad = dict(out, pred_logits=torch.zeros(2, 8, 3))
    with pytest.raises(ValueError, match=r"^pred: pred_logits must be \(B, N, 2\), got \(2, 8, 3\)$"):
        crit(bad, tg)
    bad = dict(out, aux_outputs=[{"pred_logits": torch.zeros(2, 8, 2), "pred_points": torch.zeros(2, 8, 5, 2)}])
    with pytest.raises(ValueError, match=r"^aux_outputs\[0\]: pred_points must be \(B, N, 4, 2\), got \(2, 8, 5, 2\)$"):
        crit(bad, tg)
    dn = dict(out["dn_outputs"], aux_outputs=[{"pred_logits": torch.zeros(2, 6, 2), "pred_points": torch.zeros(2, 7, 4, 2)}])
    with pytest.raises(ValueError, match=r"^dn_outputs\[1\]: pred_logits \(2, 6, 2\) and pred_points \(2, 7, 4, 2\) disagree$"):
        crit(dict(out, dn_outputs=dn), tg)
    with pytest.raises(KeyError, match="dn_meta"):
        crit(dict(out, dn_outputs={"pred_logits": torch.zeros(2, 6, 2), "pred_points": torch.zeros(2, 6, 4, 2)}), tg)


def test_non_finite_terms_are_named_and_weights_untouched():
    crit = DravikCriterion(make_ls(), {"direction": 0.0}, 3)
    out, tg = batch()
    with torch.no_grad():
        out["aux_outputs"][1]["pred_points"][:] = float("nan")
    before = dict(crit.weights)
    with pytest.raises(ValueError, match="^non-finite loss component\\(s\\): loss_points_l1, loss_dir_l1, loss_pad_l1$"):
        crit(out, tg)
    assert crit.weights == before


def test_tile_targets():
    tg = {"labels": torch.tensor([[5, 7]]), "points": torch.rand(1, 2, 3, 2), "valid": torch.ones(1, 2, 3).bool(),
          "inst_mask": torch.tensor([[True, False]]), "n_points": torch.tensor([[3, 3]])}
    t = DravikCriterion._tile_targets(tg, 2)
    assert list(t) == ["labels", "points", "valid", "inst_mask"]
    assert t["labels"].tolist() == [[5, 7, 5, 7]] and t["inst_mask"].tolist() == [[True, False, True, False]]
    assert torch.equal(t["points"][:, 2:], tg["points"])


@pytest.mark.parametrize("n_queries, k, max_real, expect_k", [(10, 3, 4, 2), (10, 4, 9, 1), (10, 1, 2, 1)])
def test_one_to_many_clamp_and_remap(n_queries, k, max_real, expect_k):
    G = max_real
    crit = DravikCriterion(make_ls(), None, 2)
    tg = {"labels": torch.ones(1, G, dtype=torch.long), "inst_mask": torch.ones(1, G, dtype=torch.bool),
          "points": torch.rand(1, G, 4, 2), "valid": torch.ones(1, G, 4, dtype=torch.bool), "extra": 1}
    last = expect_k * G - 1  # the last copy of the last instance
    crit.matcher = FixedMatcher([([0], [last], [False])])
    pts = torch.rand(1, n_queries, 4, 2)
    pts[0, 0] = tg["points"][0, G - 1]
    out = crit._matched_losses(torch.zeros(1, n_queries, 2), pts, tg, k=k)
    given = crit.matcher.calls[0][2]
    if expect_k == 1:
        assert given is tg
    else:
        assert given["labels"].shape == (1, expect_k * G) and list(given) == ["labels", "points", "valid", "inst_mask"]
    assert float(out["loss_points"]) == 0.0


def test_matched_losses_values_and_reversal(bench):
    crit = DravikCriterion(make_ls(), None, 1)
    gt = torch.tensor([[[[0.1, 0.1], [0.5, 0.2], [0.9, 0.8], [0.9, 0.8]]]])
    tg = {"labels": torch.tensor([[2]]), "inst_mask": torch.tensor([[True]]), "points": gt,
          "valid": torch.tensor([[[True, True, True, False]]])}
    pts = torch.rand(1, 3, 4, 2)
    pts[0, 1, :3] = gt[0, 0, :3].flip(0)
    pts.requires_grad_()
    logits = torch.zeros(1, 3, 2, requires_grad=True)
    crit.matcher = FixedMatcher([([1], [0], [True])])
    out = crit._matched_losses(logits, pts, tg)
    assert list(out) == LAYER
    assert float(out["loss_points"]) == 0.0 and float(out["loss_dir"]) == pytest.approx(0.0, abs=1e-6)
    # the padded slot is pulled toward the first vertex of the unreversed line
    expect_pad = (pts[0, 1, 3] - gt[0, 0, 0]).abs().sum()
    assert torch.allclose(out["loss_pad"], expect_pad)
    t = torch.zeros(1, 3, 2)
    t[0, 1, 1] = 1.0
    assert torch.allclose(out["loss_cls"], bench.ref_focal(logits, t, 0.25, 2.0))


def test_no_match_is_an_attached_zero():
    crit = DravikCriterion(make_ls(), None, 1)
    out, tg = batch(aux=0, dn=False, hm=False)
    crit.matcher = FixedMatcher([([], [], []), ([], [], [])])
    got = crit._matched_losses(out["pred_logits"], out["pred_points"], tg)
    assert got["loss_points"] is got["loss_pad"] and float(got["loss_points"]) == 0.0
    got["loss_points"].backward()
    assert torch.count_nonzero(out["pred_points"].grad) == 0


@pytest.mark.parametrize("pair, msg", [
    (([0], [2], [False]), "matcher index refers to a padded"),
    (([0], [1], [False]), "category ids in 1..K"),
])
def test_matched_pair_must_be_a_real_instance(pair, msg):
    crit = DravikCriterion(make_ls(), None, 1)
    out, tg = batch(B=1, aux=0, dn=False, hm=False)
    tg = {k: v[:1] for k, v in tg.items()}
    tg["labels"] = torch.tensor([[1, 3, 0]])  # slot 1 real but out of range
    crit.matcher = FixedMatcher([pair])
    with pytest.raises(ValueError, match=msg):
        crit._matched_losses(out["pred_logits"][:1], out["pred_points"][:1], tg)


def test_dn_losses_cases(bench):
    crit = DravikCriterion(make_ls(), None, 1)
    out, tg = batch()
    d = out["dn_outputs"]
    meta = d["dn_meta"]
    args = (d["pred_logits"], d["pred_points"], tg)
    got = crit._dn_losses(*args, meta["gt_index"].int(), meta["is_negative"])
    exp = bench.RefCriterion(crit).dn(*args, meta["gt_index"], meta["is_negative"])
    assert list(got) == DN
    for k in DN:
        assert torch.allclose(got[k], exp[k], rtol=1e-5, atol=1e-6)
    none = torch.full((2, 6), -1)
    z = crit._dn_losses(*args, none, meta["is_negative"])
    assert all(float(v) == 0.0 for v in z.values()) and z["loss_dn_points"] is z["loss_dn_pad"]
    with pytest.raises(ValueError, match=r"^dn_meta gt_index / is_negative must be \(B, N_dn\)$"):
        crit._dn_losses(*args, meta["gt_index"][:, :5], meta["is_negative"])
    bad = meta["gt_index"].clone()
    bad[1, 3] = 1  # a negative copying a padded slot
    with pytest.raises(ValueError, match=r"^dn_meta.gt_index refers to a padded \(inst_mask False\) instance$"):
        crit._dn_losses(*args, bad, meta["is_negative"])
    # the padded-slot test comes before the labels are read
    no_labels = {k: v for k, v in tg.items() if k != "labels"}
    with pytest.raises(ValueError, match=r"^dn_meta.gt_index refers to a padded"):
        crit._dn_losses(d["pred_logits"], d["pred_points"], no_labels, bad, meta["is_negative"])


def test_dn_reversed_prediction_picks_reversed_order():
    crit = DravikCriterion(make_ls(), None, 1)
    gt = torch.rand(1, 1, 4, 2)
    tg = {"labels": torch.tensor([[1]]), "inst_mask": torch.tensor([[True]]), "points": gt,
          "valid": torch.ones(1, 1, 4, dtype=torch.bool)}
    pts = gt.flip(2).clone().requires_grad_()
    got = crit._dn_losses(torch.zeros(1, 1, 2), pts, tg, torch.tensor([[0]]), torch.tensor([[False]]))
    assert float(got["loss_dn_points"]) == 0.0


# ------------------------------------------------------------- gradient checks

def degenerate_pairs():
    torch.manual_seed(1)
    gt = torch.rand(3, 4, 2, dtype=torch.float64)
    valid = torch.tensor([[1, 1, 1, 0], [1, 1, 1, 1], [1, 1, 0, 0]], dtype=torch.bool)
    gt[0, 2] = gt[0, 1]  # zero-length ground-truth segment
    pred = torch.rand(3, 4, 2, dtype=torch.float64)
    pred[0, 2] = pred[0, 1]  # zero-length prediction on the uncounted segment
    pred[2, 3] = pred[2, 2]  # ... and in padded slots
    return pred.requires_grad_(), gt, valid


@pytest.mark.parametrize("term", [0, 1, 2])
def test_point_terms_float32_and_gradient_matches_gradchecked_twin(term):
    crit = DravikCriterion(make_ls(), None, 1)
    pred, gt, valid = degenerate_pairs()
    got = crit._point_terms(pred, gt, valid)
    assert all(t.dtype == torch.float32 for t in got)
    n = [valid.sum(), V.segment_mask(gt, valid).sum(), (~valid).sum()]
    twins = [H.twin_masked_point_l1, H.twin_edge_direction_loss, H.twin_pad_slot_loss]
    H.check_against_twin(lambda p: crit._point_terms(p, gt, valid)[term],
                         lambda p: twins[term](p, gt, valid).sum() / n[term], pred)


def test_point_terms_match_the_composed_definition():
    crit = DravikCriterion(make_ls(), None, 1)
    pred, gt, valid = degenerate_pairs()
    pred = pred.detach().float().requires_grad_()
    gt = gt.float()
    got = crit._point_terms(pred, gt, valid)
    n_pts, n_pad = valid.sum(), (~valid).sum()
    n_seg = V.segment_mask(gt, valid).sum()
    exp = (V.masked_point_l1(pred, gt, valid) / n_pts, V.edge_direction_loss(pred, gt, valid) / n_seg,
           V.pad_slot_loss(pred, gt, valid) / n_pad)
    for a, b in zip(got, exp):
        assert torch.allclose(a, b, rtol=1e-6)
        ga, = torch.autograd.grad(a, pred, retain_graph=True)
        gb, = torch.autograd.grad(b, pred, retain_graph=True)
        assert torch.allclose(ga, gb, rtol=1e-5, atol=1e-7)


def test_zero_length_predicted_segments_keep_gradients_finite():
    crit = DravikCriterion(make_ls((4,)), None, 1)
    tg = {"labels": torch.tensor([[1]]), "inst_mask": torch.tensor([[True]]), "points": torch.rand(1, 1, 4, 2),
          "valid": torch.ones(1, 1, 4, dtype=torch.bool)}
    pts = torch.full((1, 2, 4, 2), 0.5, requires_grad=True)  # every predicted segment has zero length
    logits = torch.zeros(1, 2, 1, requires_grad=True)
    out = crit({"pred_logits": logits, "pred_points": pts, "aux_outputs": [], "dn_outputs": None}, tg)
    out["loss_total"].backward()
    assert torch.isfinite(pts.grad).all() and torch.isfinite(logits.grad).all()


def replace_names(monkeypatch):
    """Wrap the criterion's imported loss names; returns the call log."""
    calls = []
    for name in ("sigmoid_focal_loss", "masked_point_l1", "segment_mask", "edge_direction_loss", "pad_slot_loss"):
        orig = getattr(C, name)

        def wrapper(*a, _orig=orig, _name=name, **kw):
            calls.append((_name, len(a), tuple(kw)))
            return _orig(*a, **kw)
        monkeypatch.setattr(C, name, wrapper)
    return calls


def layer_terms(crit, out, tg):
    meta = out["dn_outputs"]["dn_meta"]
    res = dict(crit._matched_losses(out["pred_logits"], out["pred_points"], tg))
    res.update(crit._dn_losses(out["dn_outputs"]["pred_logits"], out["dn_outputs"]["pred_points"], tg,
                               meta["gt_index"], meta["is_negative"]))
    return res


def test_replaced_names_are_called_and_agree_with_the_linked_kernels(monkeypatch):
    crit = DravikCriterion(make_ls(), None, 1)
    out, tg = batch(B=2, aux=0)
    crit.matcher = FixedMatcher([([3, 0], [1, 0], [True, False]), ([5], [0], [False])])
    leaves = [out["pred_logits"], out["pred_points"], out["dn_outputs"]["pred_logits"],
              out["dn_outputs"]["pred_points"]]
    fast = layer_terms(crit, out, tg)
    calls = replace_names(monkeypatch)
    named = layer_terms(crit, out, tg)
    names = [c[0] for c in calls]
    # matched layer: focal by position with "sum", then the point terms in their order
    assert calls[0] == ("sigmoid_focal_loss", 5, ())
    assert names[1:5] == ["segment_mask", "masked_point_l1", "edge_direction_loss", "pad_slot_loss"]
    # denoising layer: two per-pair L1s with reduction="none" choose the order
    assert ("masked_point_l1", 3, ("reduction",)) in calls[5:]
    assert names.count("sigmoid_focal_loss") == 2
    assert list(named) == list(fast)
    for key in fast:
        assert torch.allclose(fast[key], named[key], rtol=1e-6), key
        ga = torch.autograd.grad(fast[key], leaves, allow_unused=True, retain_graph=True)
        gb = torch.autograd.grad(named[key], leaves, allow_unused=True, retain_graph=True)
        for a, b in zip(ga, gb):
            assert (a is None) == (b is None), key
            if a is not None:
                assert torch.allclose(a, b, rtol=1e-5, atol=1e-7), key


def test_overridden_point_terms_method_is_called():
    class Mine(DravikCriterion):
        def _point_terms(self, pred, gt, valid):
            z = pred.sum() * 0.0
            return z + 1.0, z + 2.0, z + 3.0
    crit = Mine(make_ls(), None, 1)
    out, tg = batch(B=2, aux=0)
    crit.matcher = FixedMatcher([([3, 0], [1, 0], [True, False]), ([5], [0], [False])])
    got = layer_terms(crit, out, tg)
    assert [float(got[k]) for k in LAYER[1:] + DN[1:]] == [1.0, 2.0, 3.0] * 2


def test_second_derivatives_are_refused_not_silently_wrong():
    crit = DravikCriterion(make_ls(), None, 1)
    pred, gt, valid = degenerate_pairs()
    pred = pred.detach().float().requires_grad_()
    l1 = crit._point_terms(pred, gt.float(), valid)[0]
    with pytest.raises(RuntimeError, match="first derivatives only"):
        torch.autograd.grad(l1, pred, create_graph=True)
