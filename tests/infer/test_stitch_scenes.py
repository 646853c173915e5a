"""Stitching on fragment sets made the way sliding-window inference makes
them (see stitch_scenes.py): every true line must come back as one line (or
the few the scenario allows), covered, without duplicated length."""
import math

import numpy as np
import pytest

from kelvor_dravik.infer.stitch import StitchParams, stitch
from kelvor_dravik.labelspace import LabelSpace

from stitch_scenes import agreement, fragments

LS = LabelSpace.from_dict({"name": "t", "classes": [{"id": 1, "name": "road", "n_points": 8},
                                                    {"id": 2, "name": "power", "n_points": 2},
                                                    {"id": 3, "name": "track", "n_points": 4}]})
NP = {1: 8, 2: 2, 3: 4}


def _line(a, b, n=50):
    return np.linspace(a, b, n)


def _curve(x0, x1, y, amp, period, n=400):
    xs = np.linspace(x0, x1, n)
    return np.stack([xs, y + amp * np.sin(2 * math.pi * xs / period)], 1)


def _arc(cx, cy, r, a0, a1, n=400):
    t = np.radians(np.linspace(a0, a1, n))
    return np.stack([cx + r * np.cos(t), cy + r * np.sin(t)], 1)


def _many(seed, size, k):
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(k):
        a = rng.uniform(20, size - 20, 2)
        ang = rng.uniform(0, math.pi)
        length = rng.uniform(300, 1200)
        b = np.clip(a + length * np.array([math.cos(ang), math.sin(ang)]), 5, size - 5)
        out.append((int(rng.integers(1, 4)), _line(a, b)))
    return out


# name, true lines, image size, fragment options,
# (most lines per true line, least coverage, most duplication, number of output lines or None)
SCENES = [
    ("diagonal, ends short, jitter", [(1, _line((30, 60), (1250, 980)))], (1300, 1000),
     {"short": 25, "jitter": 1.0}, (1, 0.95, 1.1, 1)),
    ("diagonal, offset per chip", [(3, _line((30, 900), (1250, 40)))], (1300, 1000),
     {"short": 20, "jitter": 1.0, "offset": 2.0}, (1, 0.95, 1.15, 1)),
    ("winding road", [(1, _curve(10, 1490, 400, 120, 700))], (1500, 800),
     {"short": 20, "jitter": 1.0}, (1, 0.95, 1.1, 1)),
    ("arc", [(3, _arc(600, 600, 450, 190, 350))], (1200, 800), {"short": 20, "jitter": 1.0}, (1, 0.95, 1.1, 1)),
    ("short line seen whole by two chips", [(3, _line((200, 100), (245, 140)))], (600, 600),
     {"short": 0, "jitter": 1.0}, (1, 0.95, 1.1, 1)),
    ("a chip misses a straight line", [(2, _line((10, 100), (1290, 130)))], (1300, 256),
     {"short": 15, "jitter": 0.8, "miss": {(2, 0)}}, (1, 0.85, 1.1, 1)),
    ("two chips miss a curve", [(1, _curve(10, 1490, 100, 40, 900))], (1500, 256),
     {"short": 15, "jitter": 0.8, "miss": {(2, 0), (5, 0)}}, (3, 0.7, 1.1, None)),
    ("crossing lines of one class", [(1, _line((20, 20), (1180, 1180))), (1, _line((20, 1180), (1180, 20)))],
     (1200, 1200), {"short": 20, "jitter": 1.0}, (1, 0.95, 1.1, 2)),
    ("shallow crossing", [(3, _line((20, 300), (1180, 500))), (3, _line((20, 500), (1180, 300)))],
     (1200, 800), {"short": 20, "jitter": 1.0}, (3, 0.95, 1.3, None)),
    ("parallel lines 14 px apart", [(3, _line((20, 300), (1180, 420))), (3, _line((20, 314), (1180, 434)))],
     (1200, 800), {"short": 20, "jitter": 1.0}, (1, 0.95, 1.1, 2)),
    ("two-vertex class", [(2, _line((10, 50), (1190, 760)))], (1200, 800), {"short": 20, "jitter": 1.0},
     (1, 0.95, 1.1, 1)),
    ("a line ending on another (T)", [(1, _line((20, 400), (1180, 400))), (1, _line((600, 20), (600, 396)))],
     (1200, 800), {"short": 20, "jitter": 1.0}, (1, 0.95, 1.1, 2)),
    ("twelve random lines", _many(3, 2000, 12), (2000, 2000), {"short": 25, "jitter": 1.2, "offset": 1.0},
     (3, 0.85, 1.15, None)),
]


@pytest.mark.parametrize("name,truth,size,opts,crit", SCENES, ids=[s[0] for s in SCENES])
def test_scene(name, truth, size, opts, crit):
    most, least_cov, most_dup, n_out = crit
    p = StitchParams()
    frags = fragments(truth, size, params=p, rng=np.random.default_rng(7), n_points=NP, **opts)
    out = stitch(frags, p, labelspace=LS, straighten_2pt=True)
    stats = agreement(truth, out)
    counts = [s[0] for s in stats]
    assert max(counts) <= most and min(counts) >= 1, (name, stats, len(frags))
    assert min(s[1] for s in stats) >= least_cov, (name, stats)
    assert max(s[2] for s in stats) <= most_dup, (name, stats)
    if n_out is not None:
        assert len(out) == n_out, (name, stats, len(out))
    if len(truth) > 3:
        assert np.mean(counts) <= 1.5, stats
    # without stitching the same fragments are many lines per true line
    raw = agreement(truth, stitch(frags, StitchParams(enabled=False), labelspace=LS))
    assert sum(s[0] for s in raw) >= sum(counts)
    for o in out:
        pts = o["points"]
        assert pts.ndim == 2 and pts.shape[1] == 2 and len(pts) >= 2
        if o["category_id"] == 2:
            assert len(pts) == 2  # straightened
        assert 0.5 <= o["score"] <= 1.0


def test_whole_line_has_vertices_along_it_and_keeps_class_and_score():
    truth = [(1, _curve(10, 1490, 400, 120, 700))]
    frags = fragments(truth, (1500, 800), rng=np.random.default_rng(1), n_points=NP, short=10)
    (o,) = stitch(frags, StitchParams(), labelspace=LS)
    assert o["category_id"] == 1 and len(o["points"]) > 20  # more than any one fragment's 8
    scores = [f.score for f in frags]
    assert min(scores) <= o["score"] <= max(scores)
    assert o["cut_ends"] == (False, False)
    # the winding line is followed: every vertex lies near the true curve
    d = np.abs(o["points"][:, 1] - (400 + 120 * np.sin(2 * math.pi * o["points"][:, 0] / 700)))
    assert np.median(d) < 2.0


def test_two_vertex_class_kept_as_polyline_when_not_straightened():
    truth = [(2, _line((10, 50), (1190, 760)))]
    frags = fragments(truth, (1200, 800), rng=np.random.default_rng(2), n_points=NP, short=0, jitter=0.0)
    (o,) = stitch(frags, StitchParams(), labelspace=LS, straighten_2pt=False)
    assert len(o["points"]) >= 2
    ends = sorted(map(tuple, o["points"][[0, -1]]))
    assert np.allclose(ends, [(10, 50), (1190, 760)], atol=1.0)


def test_classes_stay_apart_and_odd_fragments_pass_through():
    a = _line((0, 0), (400, 0))
    frags = fragments([(1, a), (3, a + [0, 1])], (600, 600), rng=np.random.default_rng(3), n_points=NP)
    out = stitch(frags, StitchParams())
    assert sorted(o["category_id"] for o in out) == [1, 3]
    from kelvor_dravik.infer.stitch import Fragment
    odd = [Fragment(np.array([[5.0, 5.0]]), 1, 0.4, 0), Fragment(np.array([[1.0, np.nan], [2, 2]]), 1, 0.3, 1),
           Fragment(np.zeros((0, 2)), 1, 0.2, 2)]
    out = stitch(odd, StitchParams())
    assert [len(o["points"]) for o in out] == [1, 2, 0] and [o["score"] for o in out] == [0.4, 0.3, 0.2]


@pytest.mark.parametrize("key,value", [("dedupe_px", 0.0), ("sample_px", -1.0), ("max_angle_deg", 120.0),
                                       ("join_px", float("nan"))])
def test_bad_parameters_are_refused(key, value):
    frags = fragments([(1, _line((0, 0), (400, 0)))], (600, 600))
    with pytest.raises(ValueError, match=key):
        stitch(frags, StitchParams.from_cfg({key: value}))


def test_a_huge_image_costs_what_its_fragments_cost(run_child):
    # two lines on a 100,000 x 100,000 image: a raster-sized mask alone would
    # be 10 GB; stitching their fragments must stay within a few megabytes
    out = run_child("""
import os, resource, sys
sys.path[:0] = [sys.argv[1], os.path.join(sys.argv[1], "tests", "infer")]
import numpy as np
from kelvor_dravik.infer.stitch import StitchParams, stitch
from stitch_scenes import agreement, fragments
truth = [(1, np.linspace((50_000, 50_000), (51_500, 51_200), 50)), (3, np.linspace((99_000, 10), (99_990, 900), 50))]
frags = fragments(truth, (100_000, 100_000), rng=np.random.default_rng(4))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
out = stitch(frags, StitchParams())
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(len(frags), [s[0] for s in agreement(truth, out)], grown)
""")
    n_frags, counts, grown_kb = out.split(" ", 1)[0], out[out.index("["):out.index("]") + 1], int(out.split()[-1])
    assert int(n_frags) > 10 and counts == "[1, 1]" and grown_kb < 50_000, out


class ColourSeer:
    """A stand-in detector that sees drawn lines: the pixels of each class's
    colour in a chip, split into connected pieces, each piece emitted as a
    query of its class with the class's vertex count placed along the piece
    (vertices averaged over the pixels near evenly spaced positions along its
    main axis), as a trained detector's output mapping."""

    def __init__(self, colours, n_points, queries=8, slots=8):
        self.colours, self.n_points, self.q, self.p = colours, n_points, queries, slots
        self.calls = 0

    def __call__(self, images):
        import cv2
        import torch
        self.calls += 1
        B, _, H, W = images.shape
        K = len(self.colours)
        logits = torch.full((B, self.q, K), -10.0)
        pts = torch.zeros((B, self.q, self.p, 2))
        arr = (images.permute(0, 2, 3, 1).numpy() * 255).astype(np.int16)
        for b in range(B):
            q = 0
            for k, (cid, colour) in enumerate(self.colours.items()):
                mask = (np.abs(arr[b] - np.array(colour)).max(-1) < 40).astype(np.uint8)
                n_lab, lab = cv2.connectedComponents(mask, connectivity=8)
                for c in range(1, n_lab):
                    ys, xs = np.nonzero(lab == c)
                    if len(xs) < 12 or q >= self.q:
                        continue
                    xy = np.stack([xs + 0.5, ys + 0.5], 1)
                    ctr = xy.mean(0)
                    u = np.linalg.svd(xy - ctr, full_matrices=False)[2][0]
                    t = (xy - ctr) @ u
                    n = self.n_points[cid]
                    marks = np.linspace(t.min() + 1, t.max() - 1, n)
                    line = np.array([xy[np.abs(t - m) <= 2.5].mean(0) if (np.abs(t - m) <= 2.5).any()
                                     else xy[np.argmin(np.abs(t - m))] for m in marks])
                    logits[b, q, k] = 4.0
                    pts[b, q, :n] = torch.from_numpy(line / [W, H]).float()
                    pts[b, q, n:] = pts[b, q, n - 1]
                    q += 1
        return {"pred_logits": logits, "pred_points": pts}


def test_predict_tiled_with_a_model_that_sees_the_drawn_lines():
    import cv2
    import torch

    from kelvor_dravik.infer import tilewalk as tw
    colours = {1: (240, 70, 160), 2: (250, 200, 40), 3: (60, 200, 250)}
    truth = [(1, _curve(20, 1480, 300, 90, 800)), (2, _line((60, 1000), (1400, 80))),
             (1, _line((30, 620), (1460, 760))), (1, _line((30, 900), (1460, 1060))),
             (3, _line((700, 20), (760, 1080)))]  # crossing the roads: each drawn over the other's pixels
    rng = np.random.default_rng(5)
    img = np.clip(rng.normal(110, 10, (1100, 1500, 3)), 0, 255).astype(np.uint8)
    for cid, pts in truth:
        cv2.polylines(img, [np.round(pts * 16).astype(np.int32).reshape(-1, 1, 2)], False, colours[cid], 4,
                      cv2.LINE_AA, shift=4)
    seer = ColourSeer(colours, NP)
    ev = {"score_thresh": 0.5, "max_det": 8, "nms_chamfer_px": 4.0}
    src = tw.ArraySource(img)
    preds = tw.predict_tiled(src, seer, LS, 256, 64, ev, torch.device("cpu"), batch_size=16)
    assert seer.calls == math.ceil(len(tw.make_grid(1500, 1100, 256, 64)) / 16)
    stats = agreement(truth, preds)
    assert [s[0] for s in stats] == [1] * len(truth), stats
    assert min(s[1] for s in stats) >= 0.95 and max(s[2] for s in stats) <= 1.1, stats
    assert len(preds) == len(truth)
    for p in preds:
        assert (p["points"] >= 0).all() and (p["points"][:, 0] <= 1500).all() and (p["points"][:, 1] <= 1100).all()
    (power,) = [p for p in preds if p["category_id"] == 2]
    assert power["points"].shape == (2, 2)  # straightened
    raw = tw.predict_tiled(src, seer, LS, 256, 64, ev, torch.device("cpu"), batch_size=16,
                           stitch_params=StitchParams(enabled=False))
    assert len(raw) > 4 * len(truth)



def test_main_job_scene_keeps_the_old_geotiff_when_writing_fails(tmp_path, monkeypatch):
    # The scene's GeoTIFF goes through the atomic writer: a write that fails
    # half-way leaves the file of the last run whole, and no scratch behind.
    import importlib.util
    import os

    from osgeo import gdal

    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    spec = importlib.util.spec_from_file_location("kd_main_job", os.path.join(root, "examples", "main_job.py"))
    mj = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mj)
    ls = LabelSpace.from_dict({"name": "synthetic-lines", "classes": mj.CLASSES})

    class Stop(Exception):
        pass

    class Predictor:
        def predict_paths(self, paths, **kw):
            raise Stop(paths)

    scene = tmp_path / "scene"
    scene.mkdir()
    (scene / "scene.tif").write_bytes(b"the last run's scene")
    real = gdal.Band.WriteArray
    calls = []

    def fail_second_band(self, *a, **kw):
        calls.append(1)
        if len(calls) == 2:
            raise OSError("disk full")
        return real(self, *a, **kw)

    monkeypatch.setattr(gdal.Band, "WriteArray", fail_second_band)
    with pytest.raises(OSError, match="disk full"):
        mj.predict_scene(Predictor(), ls, str(scene), str(tmp_path), 64, size=128)
    assert (scene / "scene.tif").read_bytes() == b"the last run's scene" and os.listdir(scene) == ["scene.tif"]
    monkeypatch.setattr(gdal.Band, "WriteArray", real)
    with pytest.raises(Stop):
        mj.predict_scene(Predictor(), ls, str(scene), str(tmp_path), 64, size=128)
    ds = gdal.Open(str(scene / "scene.tif"))
    assert (ds.RasterXSize, ds.RasterYSize, ds.RasterCount) == (128, 128, 3) and ds.GetProjection()
    assert os.listdir(scene) == ["scene.tif"]
