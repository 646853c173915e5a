import numpy as np
import pytest
import torch

from kelvor_dravik.infer.postprocess import postprocess, straighten
from kelvor_dravik.infer.stitch import Fragment, StitchParams, cut_flags, stitch
from kelvor_dravik.labelspace import LabelSpace

LS = LabelSpace.from_dict({"name": "t", "classes": [{"id": 1, "name": "road", "n_points": 4},
                                                    {"id": 2, "name": "seg", "n_points": 2}]})


def _out(rows, n=6, p=4):
    """rows: (query, class index, logit, points as fractions)"""
    logits = torch.full((1, n, 2), -9.0)
    pts = torch.zeros((1, n, p, 2))
    for q, c, lg, fr in rows:
        logits[0, q, c] = lg
        fr = torch.tensor(fr, dtype=torch.float32)
        pts[0, q, :len(fr)] = fr
        pts[0, q, len(fr):] = fr[-1]
    return {"pred_logits": logits, "pred_points": pts}


def test_postprocess_threshold_order_nms_maxdet_and_mapping():
    line = [[0.1, 0.1], [0.2, 0.2], [0.3, 0.3], [0.4, 0.4]]
    near = [[x + 0.002, y] for x, y in line]
    far = [[0.6, 0.1], [0.7, 0.1], [0.8, 0.1], [0.9, 0.1]]
    out = _out([(0, 0, 1.0, line), (1, 0, 2.0, near), (2, 0, 0.5, far), (3, 1, 3.0, [[0.5, 0.5], [0.6, 0.9]]),
                (4, 0, -3.0, far)])
    M = np.array([[2.0, 0, 10], [0, 2.0, 20], [0, 0, 1]])
    (preds,) = postprocess(out, LS, (100, 200), to_image_px=[M], score_thresh=0.3, max_det=3, nms_chamfer_px=5.0)
    assert [p["category_id"] for p in preds] == [2, 1, 1]
    assert [round(p["score"], 4) for p in preds] == [round(torch.sigmoid(torch.tensor(v)).item(), 4) for v in (3.0, 2.0, 0.5)]
    assert preds[0]["points"].shape == (2, 2) and preds[1]["points"].shape == (4, 2)
    assert np.allclose(preds[2]["points"][0], [0.6 * 100 * 2 + 10, 0.1 * 200 * 2 + 20])
    assert postprocess(out, LS, (100, 200), max_det=1)[0][0]["category_id"] == 2
    assert len(postprocess(out, LS, (100, 200), nms_chamfer_px=0.0, max_det=10)[0]) == 4
    assert postprocess(out, LS, (10, 10), score_thresh=0.99) == [[]]


def test_straighten_fits_the_segment():
    pts = np.array([[0, 0], [5, 1], [10, 0]], dtype=float)
    s = straighten(pts)
    assert s.shape == (2, 2) and np.allclose(s[:, 1], s[0, 1]) and np.allclose(s[:, 0], [0, 10])


@pytest.mark.parametrize("pts,origin,expected", [
    ([[0.5, 100], [256, 100]], (256, 0), (True, True)),   # left and right chip borders inside the image
    ([[0.5, 100], [256, 100]], (0, 0), (False, True)),    # left border is the image edge
    ([[100, 100], [150, 150]], (256, 256), (False, False)),
    ([[100, 255], [100, 10]], (0, 0), (True, False)),      # bottom border inside the image
])
def test_cut_flags(pts, origin, expected):
    assert cut_flags(np.array(pts, float), origin[0], origin[1], 256, 256, 1000, 1000, eps=2.0) == expected


def test_stitch_joins_a_line_cut_by_three_chips():
    # one line y = 100 + 0.1 x from x = 20 to x = 1000, chips at x0 = 0, 384, 768 of width 512
    def seg(a, b):
        xs = np.linspace(a, b, 5)
        return np.stack([xs, 100 + 0.1 * xs], 1)
    frags = [Fragment(points=seg(20, 512), category_id=1, score=0.6, chip_idx=0, cut_ends=(False, True)),
             Fragment(points=seg(384, 896)[::-1], category_id=1, score=0.9, chip_idx=1, cut_ends=(True, True)),
             Fragment(points=seg(768, 1000), category_id=1, score=0.7, chip_idx=2, cut_ends=(True, False)),
             # another class along the same path and a separate line stay apart
             Fragment(points=seg(400, 500), category_id=2, score=0.5, chip_idx=1, cut_ends=(False, False)),
             Fragment(points=seg(600, 700) + [0, 200], category_id=1, score=0.4, chip_idx=1, cut_ends=(False, False))]
    out = stitch(frags, StitchParams(), labelspace=LS, straighten_2pt=True)
    assert [o["category_id"] for o in out] == [1, 2, 1]
    whole = out[0]
    ends = sorted(map(tuple, whole["points"][[0, -1]].round(3)))
    assert ends == [(20.0, 102.0), (1000.0, 200.0)]
    # the score is the length-weighted mean of the parts
    lengths = [np.hypot(*np.diff(f.points, axis=0).T).sum() for f in frags[:3]]
    assert whole["score"] == pytest.approx(np.average([0.6, 0.9, 0.7], weights=lengths))
    assert whole["cut_ends"] == (False, False)
    d = np.abs(whole["points"][:, 1] - (100 + 0.1 * whole["points"][:, 0]))
    assert d.max() < 0.01
    assert out[1]["points"].shape == (2, 2)
    off = StitchParams.from_cfg({"enabled": False})
    assert len(stitch(frags, off, labelspace=LS)) == 5


@pytest.mark.parametrize("copies", [3, 301])
def test_stitch_of_many_copies_at_one_spot_is_that_of_one(copies):
    # overlapping chips predict one line many times: the copies add their
    # scores and nothing else (the three-chip scene, every fragment repeated)
    def seg(a, b):
        xs = np.linspace(a, b, 5)
        return np.stack([xs, 100 + 0.1 * xs], 1)
    parts = [(seg(20, 512), 1, 0.6, (False, True)), (seg(384, 896)[::-1], 1, 0.9, (True, True)),
             (seg(768, 1000), 1, 0.7, (True, False)), (seg(400, 500), 2, 0.5, (False, False)),
             (seg(600, 700) + [0, 200], 1, 0.4, (False, False))]
    one = stitch([Fragment(p, c, s, k, ce) for k, (p, c, s, ce) in enumerate(parts)], StitchParams())
    # copies of a part score s - d and s + d in turn, the last one s (an odd count)
    many = [Fragment(p.copy(), c, s + (0 if j == copies - 1 else (0.05 if j % 2 else -0.05)), k, ce)
            for j in range(copies) for k, (p, c, s, ce) in enumerate(parts)]
    out = stitch(many, StitchParams())
    assert len(out) == len(one) == 3
    for a, b in zip(out, one):
        assert a["category_id"] == b["category_id"] and a["cut_ends"] == b["cut_ends"]
        assert np.array_equal(a["points"], b["points"])
        assert a["score"] == pytest.approx(b["score"], abs=1e-9)
    # near-identical copies of one fragment (a pixel of jitter) are one line:
    # one of them, scored by all
    rng = np.random.default_rng(0)
    base = seg(100, 400)
    jittered = [Fragment(base + rng.normal(0, 0.7, base.shape), 1, float(rng.uniform(0.3, 1.0)), j, (False, False))
                for j in range(copies)]
    out = stitch(jittered, StitchParams())
    assert len(out) == 1
    assert any(np.array_equal(out[0]["points"], f.points) for f in jittered)
    lengths = [np.hypot(*np.diff(f.points, axis=0).T).sum() for f in jittered]
    assert out[0]["score"] == pytest.approx(np.average([f.score for f in jittered], weights=lengths))


def test_stitch_dedupes_and_keeps_crossing_lines_apart():
    a = np.array([[100.0, 100], [200, 100]])
    frags = [Fragment(a, 1, 0.8, 0, (False, False)), Fragment(a + 0.5, 1, 0.9, 1, (False, False)),
             # a line crossing at a right angle whose cut end touches the first one
             Fragment(np.array([[150.0, 100], [150, 300]]), 1, 0.7, 2, (True, False))]
    out = stitch(frags, StitchParams())
    assert len(out) == 2 and out[0]["score"] == pytest.approx(0.85)
    assert stitch([], StitchParams()) == []


def test_stitch_params_from_cfg():
    assert StitchParams.from_cfg(None) == StitchParams()
    p = StitchParams.from_cfg({"edge_eps": 3, "enabled": 0})
    assert p.edge_eps == 3.0 and p.enabled is False
    with pytest.raises(ValueError, match=r"^unknown config key 'predict\.stitch\.bogus'$"):
        StitchParams.from_cfg({"bogus": 1})


@pytest.mark.parametrize("cfg, refused", [
    ({"dedupe_px": 0}, "dedupe_px"), ({"sample_px": 0}, "sample_px"), ({"max_angle_deg": 91}, "max_angle_deg"),
    ({"join_px": -1}, "join_px"), ({"bridge_px": float("inf")}, "bridge_px"),
    ({"join_px": 0, "bridge_px": 0, "simplify_px": 0, "min_overlap_px": 0, "edge_eps": 0, "max_angle_deg": 90}, None),
])
def test_stitch_params_from_cfg_refuses_what_stitching_would_refuse(cfg, refused):
    # A prediction run reads its parameters before the first chip and stitches
    # after the last one: what stitching refuses must be refused up front.
    frags = [Fragment(np.array([[0.0, 0], [100, 0]]), 1, 0.9, 0, (False, True)),
             Fragment(np.array([[90.0, 0], [200, 0]]), 1, 0.8, 1, (True, False))]
    if refused is None:
        assert len(stitch(frags, StitchParams.from_cfg(cfg))) == 1
    else:
        with pytest.raises(ValueError, match=rf"^predict\.stitch\.{refused} must be "):
            StitchParams.from_cfg(cfg)
