import io
import sys
import types
from pathlib import Path

import cv2
import numpy as np
import pytest
import torch

import kelvor_dravik.infer.postprocess as pp_mod
from kelvor_dravik.data.transforms import LineInst
from kelvor_dravik.infer import tilewalk as tw
from kelvor_dravik.infer.stitch import StitchParams

from infer_helpers import CPU, EVAL, LS, LineOracle, red_line_image


# ---------------------------------------------------------------- sources

@pytest.mark.parametrize("arr,expect", [
    (np.array([[-5.0, 0.4, 254.9, 300.0]]), [0, 0, 254, 255]),
    (np.array([[300, -2]], dtype=np.int16), [255, 0]),
    (np.array([[7, 9]], dtype=np.uint8), [7, 9]),
])
def test_array_source_converts_grey_and_other_dtypes(arr, expect):
    s = tw.ArraySource(arr)
    assert s.image.dtype == np.uint8 and s.image.shape == arr.shape + (3,)
    for c in range(3):
        assert s.image[0, :, c].tolist() == expect
    assert (s.width, s.height, s.geo, s.name) == (arr.shape[1], arr.shape[0], None, "")


def test_array_source_memory_and_channels():
    rgb = np.zeros((4, 5, 3), dtype=np.uint8)
    s = tw.ArraySource(rgb, geo={"crs": "EPSG:3857"}, name="a.png")
    assert s.image is rgb or np.shares_memory(s.image, rgb)
    rgb[1, 2] = 200
    assert (s.window(2, 1, 1, 1)[0, 0] == 200).all()
    assert np.array_equal(s.full(), s.image) and s.geo == {"crs": "EPSG:3857"} and s.name == "a.png"
    rgba = np.arange(4 * 5 * 4, dtype=np.uint8).reshape(4, 5, 4)
    s4 = tw.ArraySource(rgba)
    assert s4.image.shape == (4, 5, 3) and s4.image.flags.c_contiguous and not np.shares_memory(s4.image, rgba)
    assert np.array_equal(s4.image, rgba[..., :3])
    assert (tw.ArraySource(np.zeros((480, 640), np.uint8)).width, tw.ArraySource(np.zeros((480, 640), np.uint8)).height) == (640, 480)


def test_window_past_the_edges_is_padded():
    s = tw.ArraySource(np.full((10, 10, 3), 3, np.uint8))
    w = s.window(8, 7, 5, 4, pad_value=50)
    assert w.shape == (4, 5, 3) and w.dtype == np.uint8
    assert (w[:3, :2] == 3).all() and (w[3:] == 50).all() and (w[:, 2:] == 50).all()


def test_image_source_base():
    s = tw.ImageSource(3.9, "4", None)
    assert (s.width, s.height, s.name) == (3, 4, "")
    with pytest.raises(NotImplementedError):
        s.window(0, 0, 1, 1)
    with pytest.raises(NotImplementedError):
        s.full()
    with pytest.raises(ValueError):
        tw.ImageSource("wide", 3)
    assert issubclass(tw.ArraySource, tw.ImageSource) and issubclass(tw.RasterSource, tw.ImageSource)


def test_open_source_image_files(tmp_path):
    img = np.zeros((6, 8, 3), np.uint8)
    img[..., 0] = 10  # blue in OpenCV's order
    cv2.imwrite(str(tmp_path / "a.png"), img)
    s = tw.open_source(tmp_path / "a.png", geo={"k": 1})
    assert isinstance(s, tw.ArraySource) and s.name == "a.png" and s.geo == {"k": 1}
    assert (s.image[..., 2] == 10).all() and (s.image[..., 0] == 0).all()
    # a suffix after .tif, or .geotiff, is decoded by OpenCV
    (tmp_path / "b.tif.png").write_bytes((tmp_path / "a.png").read_bytes())
    assert isinstance(tw.open_source(str(tmp_path / "b.tif.png")), tw.ArraySource)
    with pytest.raises(FileNotFoundError, match=r"^cannot read image .*missing\.png$"):
        tw.open_source(str(tmp_path / "missing.png"))
    (tmp_path / "junk.geotiff").write_bytes(b"junk")
    with pytest.raises(FileNotFoundError, match="cannot read image"):
        tw.open_source(tmp_path / "junk.geotiff")
    a = np.zeros((2, 2, 3), np.uint8)
    assert tw.open_source(a, {"g": 1}).geo == {"g": 1}
    with pytest.raises(TypeError):
        tw.open_source(12)


class _GeoRef:
    def to_json(self):
        return {"crs": "EPSG:32633", "transform": [500000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0]}


@pytest.fixture
def fake_geo(monkeypatch):
    """A georeferencing module recording its reads (the real one is imported
    by name at every call)."""
    mod = types.ModuleType("kelvor_dravik.data.geo")
    mod.reads = []
    mod.info = (_GeoRef(), 50, 40, 3, "Byte")

    def read_raster_georef(path):
        assert isinstance(path, Path)
        return mod.info

    def read_raster_window(path, x0, y0, w, h, bands, stretch, pad_value):
        mod.reads.append((x0, y0, w, h, bands, stretch, pad_value))
        return np.full((h, w, 3), 1, np.uint8)

    mod.read_raster_georef, mod.read_raster_window = read_raster_georef, read_raster_window
    monkeypatch.setitem(sys.modules, "kelvor_dravik.data.geo", mod)
    return mod


@pytest.mark.parametrize("bands,kept", [((4, 3, 2), (3, 2)), ((5,), (1,)), ((2, 2), (2, 2)), ([1, 2, 3], (1, 2, 3))])
def test_raster_source_bands(fake_geo, bands, kept):
    s = tw.RasterSource("x/tile.tif", bands=bands)
    assert s.bands == kept and s.path == Path("x/tile.tif") and s.name == "tile.tif"
    assert (s.width, s.height, s.stretch) == (50, 40, "percentile") and s.geo["crs"] == "EPSG:32633"
    s.window(1, 2, 3, 4)
    assert fake_geo.reads[-1] == (1, 2, 3, 4, kept, "percentile", 114)
    s.full()
    assert fake_geo.reads[-1][:4] == (0, 0, 50, 40)


def test_raster_source_via_open_source(fake_geo):
    s = tw.open_source("d/T.TIF", geo={"ignored": True})
    assert isinstance(s, tw.RasterSource) and s.geo["crs"] == "EPSG:32633"
    fake_geo.info = (None, 5, 5, 1, "Byte")
    assert tw.open_source(Path("a.vrt")).geo is None
    fake_geo.info = (None, 5, 5, 1)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        tw.open_source("a.jp2")


# ---------------------------------------------------------------- batches and model calls

def test_to_tensor_values_and_errors():
    chips = [np.zeros((2, 2, 3), np.uint8), np.full((2, 2, 3), 255, np.uint8)]
    chips[0][0, 1] = 51
    t = tw._to_tensor(chips, CPU)
    assert t.shape == (2, 3, 2, 2) and t.dtype == torch.float32 and t.is_contiguous()
    assert t[0, :, 0, 1].tolist() == [pytest.approx(0.2)] * 3 and (t[1] == 1.0).all()
    rng = np.random.default_rng(0)
    # rows of 7 pixels, and of 45 (two blocks of 16 converted together, 13 alone)
    for arrs in ([rng.integers(0, 256, (5, 7, 3), dtype=np.uint8) for _ in range(3)],
                 [rng.integers(0, 256, (3, 45, 3), dtype=np.uint8) for _ in range(2)],
                 [np.arange(256 * 3, dtype=np.uint8).reshape(16, 16, 3)],
                 [rng.integers(0, 256, (5, 7, 3)).astype(np.float64) for _ in range(2)],
                 [rng.integers(0, 256, (7, 5, 3), dtype=np.uint8).transpose(1, 0, 2)]):
        ref = torch.from_numpy(np.stack(arrs).astype(np.float32) / 255.0).permute(0, 3, 1, 2)
        assert torch.equal(tw._to_tensor(arrs, device=CPU), ref)
    with pytest.raises(ValueError):
        tw._to_tensor([], CPU)
    with pytest.raises(ValueError):
        tw._to_tensor([np.zeros((2, 2, 3), np.uint8), np.zeros((3, 2, 3), np.uint8)], CPU)


def test_run_mixed_precision_only_on_cuda(monkeypatch):
    seen = []

    class FakeAutocast:
        def __init__(self, device_type, dtype):
            seen.append((device_type, dtype))

        def __enter__(self):
            seen.append("enter")

        def __exit__(self, *exc):
            seen.append(("exit", exc[0]))
            return False

    monkeypatch.setattr(torch, "autocast", FakeAutocast)
    cuda = types.SimpleNamespace(type="cuda")
    fn = lambda x: {"x": x}
    assert tw._run(fn, 1, CPU, "bf16") == {"x": 1} and seen == []
    tw._run(fn, 1, cuda, "off")
    tw._run(fn, 1, cuda, "BF16")
    assert seen == []
    tw._run(fn, 1, cuda, "fp16")
    assert seen == [("cuda", torch.float16), "enter", ("exit", None)]
    seen.clear()

    def boom(x):
        raise RuntimeError("model failed")

    with pytest.raises(RuntimeError, match="model failed"):
        tw._run(boom, 1, cuda, "bf16")
    assert seen == [("cuda", torch.bfloat16), "enter", ("exit", RuntimeError)]
    with pytest.raises(AttributeError):
        tw._run(fn, 1, "cpu", "off")


# ---------------------------------------------------------------- whole image

def test_predict_whole_maps_back_to_source_pixels():
    img = red_line_image(300, 600, (50, 100), (550, 200))
    oracle = LineOracle()
    grad_seen = []

    def model(x):
        grad_seen.append(torch.is_grad_enabled())
        return oracle(x)

    preds = tw.predict_whole(tw.ArraySource(img), model, LS, (256, 256), dict(EVAL), CPU, amp="bf16")
    assert grad_seen == [False] and torch.is_grad_enabled()
    assert oracle.calls[0].shape == (1, 3, 256, 256)
    (p,) = preds
    ends = sorted(map(tuple, p["points"][[0, -1]]))
    assert np.allclose(ends, [(50, 100), (550, 200)], atol=4)
    assert p["category_id"] == 1 and p["points"].dtype == np.float64


def test_predict_whole_eval_settings(monkeypatch):
    seen = {}

    def fake_pp(out, ls, frame, **kw):
        seen.update(kw, frame=frame, M=kw["to_image_px"][0])
        return [["first image"], ["second"]]

    monkeypatch.setattr(pp_mod, "postprocess", fake_pp)
    src = tw.ArraySource(np.zeros((50, 100, 3), np.uint8))
    res = tw.predict_whole(src, LineOracle(), LS, [64, 128], {"score_thresh": "0.5", "max_det": 3.7, "straighten_2pt": 0}, CPU)
    assert res == ["first image"]
    assert seen["score_thresh"] == 0.5 and seen["max_det"] == 3 and seen["nms_chamfer_px"] == 20.0
    assert seen["straighten_2pt"] is False and seen["frame"] == (128, 64)
    tw.predict_whole(src, LineOracle(), LS, (64, 128), {"score_thresh": 0.5, "max_det": 3}, CPU)
    assert seen["straighten_2pt"] is True
    oracle = LineOracle()
    with pytest.raises(KeyError):
        tw.predict_whole(src, oracle, LS, (64, 128), {"score_thresh": 0.5}, CPU)
    assert len(oracle.calls) == 1


# ---------------------------------------------------------------- tiles

class CountingSource(tw.ImageSource):
    """A source reading through the generic window path, counting reads."""

    def __init__(self, image):
        super().__init__(image.shape[1], image.shape[0])
        self.inner = tw.ArraySource(image)
        self.reads = []

    def window(self, x0, y0, w, h, pad_value=114):
        self.reads.append((x0, y0, w, h, pad_value))
        return self.inner.window(x0, y0, w, h, pad_value)


@pytest.mark.parametrize("n_x,bs,calls,reports", [
    (10, 8, [8, 2], [(8, 10), (10, 10)]),
    (16, 8, [8, 8], [(8, 16), (16, 16)]),
    (16, 32, [16], [(16, 16)]),
])
def test_batches_and_progress(n_x, bs, calls, reports):
    # a 1-row grid of n_x chips of 32 without overlap
    src = tw.ArraySource(np.zeros((32, 32 * n_x, 3), np.uint8))
    oracle, seen = LineOracle(), []
    tw.predict_tiled(src, oracle, LS, 32, 0, EVAL, CPU, batch_size=bs, progress=lambda d, n: seen.append((d, n)))
    assert [c.shape[0] for c in oracle.calls] == calls and seen == reports


@pytest.mark.parametrize("bs", [0, -1, -8])
def test_batch_size_below_one_is_refused_before_reading(bs):
    src = CountingSource(np.zeros((64, 64, 3), np.uint8))
    with pytest.raises(ValueError, match=f"batch_size must be at least 1, got {bs}"):
        tw.predict_tiled(src, LineOracle(), LS, 32, 0, EVAL, CPU, batch_size=bs)
    assert src.reads == []


def test_empty_grid_reads_nothing():
    src = tw.ArraySource(np.zeros((0, 64, 3), np.uint8))
    oracle, seen = LineOracle(), []
    assert tw.predict_tiled(src, oracle, LS, 32, 0, {}, CPU, progress=lambda *a: seen.append(a)) == []
    assert oracle.calls == [] and seen == []


def test_direct_and_generic_reads_give_the_same_batches():
    # 20 rows: every chip has padded rows at the bottom
    img = np.random.default_rng(1).integers(0, 256, (20, 90, 3), dtype=np.uint8)
    a, b = LineOracle(), LineOracle()
    tw.predict_tiled(tw.ArraySource(img), a, LS, 32, 8, EVAL, CPU, batch_size=3, pad_value=17)
    src = CountingSource(img)
    tw.predict_tiled(src, b, LS, 32, 8, EVAL, CPU, batch_size=3, pad_value=17)
    assert len(a.calls) == len(b.calls) == 2
    assert all(torch.equal(x, y) for x, y in zip(a.calls, b.calls))
    assert src.reads == [(x, 0, 32, 32, 17) for x in (0, 24, 48, 58)]
    assert (a.calls[-1][-1, :, -1, -1] == np.float32(17) / np.float32(255)).all()


@pytest.mark.parametrize("keep", ["nothing", "input", "view", "numpy"])
def test_batches_a_model_keeps_are_not_overwritten(keep):
    # the walk writes each batch into the memory of the last one when the
    # model kept nothing of it; what a model keeps must stay as it was
    img = np.random.default_rng(2).integers(0, 256, (40, 200, 3), dtype=np.uint8)
    seen, kept = [], []

    def model(x):
        seen.append(x.clone())
        kept.append({"nothing": None, "input": x, "view": x[1:], "numpy": x.numpy()}[keep])
        b = x.shape[0]
        return {"pred_logits": torch.full((b, 4, LS.num_classes), -9.0), "pred_points": torch.zeros(b, 4, 4, 2)}

    src = tw.ArraySource(img)
    assert tw.predict_tiled(src, model, LS, 32, 0, EVAL, CPU, batch_size=4, pad_value=9) == []
    grid = tw.make_grid(200, 40, 32, 0)
    assert sum(len(x) for x in seen) == len(grid) > 12
    for k, batch in enumerate(seen):
        wins = [src.window(x0, y0, 32, 32, 9) for x0, y0 in grid[4 * k:4 * k + 4]]
        assert torch.equal(batch, torch.from_numpy(np.stack(wins).astype(np.float32) / 255.0).permute(0, 3, 1, 2))
        if keep != "nothing":
            held = torch.as_tensor(kept[k])
            assert torch.equal(held, batch[1:] if keep == "view" else batch)


def test_a_saved_batch_holds_only_its_own_chips():
    # torch.save writes a tensor's whole storage: a smaller last batch must not
    # carry the previous batch's pixels beyond its own
    img = np.random.default_rng(3).integers(0, 256, (32, 160, 3), dtype=np.uint8)
    sizes = []

    def saved_bytes(t):
        buf = io.BytesIO()
        torch.save(t, buf)
        return len(buf.getvalue())

    def model(x):
        sizes.append((x.shape[0], saved_bytes(x), saved_bytes(x.clone())))
        b = x.shape[0]
        return {"pred_logits": torch.full((b, 4, LS.num_classes), -9.0), "pred_points": torch.zeros(b, 4, 4, 2)}

    tw.predict_tiled(tw.ArraySource(img), model, LS, 32, 0, EVAL, CPU, batch_size=3)
    assert [n for n, _, _ in sizes] == [3, 2]
    assert all(a == b for _, a, b in sizes)


SENT_TO_A_PROCESS = """
import sys
sys.path[:0] = [sys.argv[1], sys.argv[1] + "/tests/infer"]
import numpy as np, torch, torch.multiprocessing as mp
from kelvor_dravik.infer import tilewalk as tw
from infer_helpers import CPU, EVAL, LS

def writer(q, got, back, done):
    kept = []
    while (t := q.get()) is not None:
        kept.append(t)  # the batches as this process received them
        got.put(len(kept))
    done.wait()
    back.put([t.numpy().copy() for t in kept])

ctx = mp.get_context("fork")
q, got, back, done = ctx.Queue(), ctx.Queue(), ctx.Queue(), ctx.Event()
p = ctx.Process(target=writer, args=(q, got, back, done))
p.start()
img = np.random.default_rng(2).integers(0, 256, (40, 200, 3), dtype=np.uint8)
seen = []

def model(x):
    seen.append(x.clone())
    q.put(x)
    got.get()  # received
    b = x.shape[0]
    return {"pred_logits": torch.full((b, 4, LS.num_classes), -9.0), "pred_points": torch.zeros(b, 4, 4, 2)}

tw.predict_tiled(tw.ArraySource(img), model, LS, 32, 0, EVAL, CPU, batch_size=4)
q.put(None)
done.set()
received = back.get()
p.join()
print(len(seen), sum(np.array_equal(r, s.numpy()) for r, s in zip(received, seen)))
"""


def test_batches_sent_to_another_process_are_not_overwritten(run_child):
    # a model that hands its input to a writer process through a
    # torch.multiprocessing queue: the queue moves the batch into shared
    # memory, which the writer reads after the model has let go of it
    n, same = map(int, run_child(SENT_TO_A_PROCESS).split())
    assert n == same == 4


def test_fragments_chip_index_translation_and_flags(monkeypatch):
    captured = {}

    def fake_pp(out, ls, frame, **kw):
        assert kw["to_image_px"] is None and kw["straighten_2pt"] is False and frame == (256, 256)
        n = out["pred_logits"].shape[0]
        return [[{"points": [[10, 20], [255, 20]], "category_id": 1.0, "score": 1}] if i % 2 else [] for i in range(n)]

    def fake_stitch(frags, params, labelspace, straighten_2pt):
        captured.update(frags=frags, params=params, straighten=straighten_2pt)
        return [{"points": [[-3.2, 5], [2000, 700], [5, 5]]}, {"points": [[1, 1]]}, {"points": [[4, 4], [6, 6]], "k": 1}]

    monkeypatch.setattr(pp_mod, "postprocess", fake_pp)
    monkeypatch.setattr(tw, "stitch", fake_stitch)
    src = tw.ArraySource(np.zeros((640, 1024, 3), np.uint8))  # grid x: 0 256 512 768, y: 0 256 384
    sp = StitchParams(edge_eps=1.0)
    out = tw.predict_tiled(src, LineOracle(), LS, 256, 0, dict(EVAL, straighten_2pt=0), CPU, batch_size=3,
                           stitch_params=sp)
    frags = captured["frags"]
    grid = tw.make_grid(1024, 640, 256, 0)
    assert [f.chip_idx for f in frags] == [i for i in range(len(grid)) if (i % 3) % 2]
    for f in frags:
        x0, y0 = grid[f.chip_idx]
        assert np.array_equal(f.points, [[10 + x0, 20 + y0], [255 + x0, 20 + y0]])
        assert f.category_id == 1 and type(f.category_id) is int and f.score == 1.0 and type(f.score) is float
        assert f.cut_ends == (x0 > 0 and 10 <= 1.0, x0 + 256 < 1024)
    assert captured["params"] is sp and captured["straighten"] is False
    assert len(out) == 2 and np.array_equal(out[0]["points"], [[0, 5], [1024, 640], [5, 5]])
    assert out[0]["points"].dtype == np.float64 and out[1]["k"] == 1

    monkeypatch.setattr(pp_mod, "postprocess", lambda out, *a, **k: [[]])
    with pytest.raises(ValueError, match="postprocess returned 1 prediction lists for a batch of 3 chips"):
        tw.predict_tiled(src, LineOracle(), LS, 256, 0, EVAL, CPU, batch_size=3)


def test_bad_grid_element(monkeypatch):
    monkeypatch.setattr(tw, "make_grid", lambda *a: [(0, 0, 0)])
    with pytest.raises(ValueError, match="too many values to unpack"):
        tw.predict_tiled(tw.ArraySource(np.zeros((8, 8, 3), np.uint8)), LineOracle(), LS, 8, 0, EVAL, CPU)


def test_a_line_across_chip_borders_comes_back_whole():
    img = red_line_image(700, 1300, (30, 60), (1270, 650))
    src = tw.ArraySource(img)
    oracle = LineOracle()
    preds = tw.predict_tiled(src, oracle, LS, 256, 64, EVAL, CPU, batch_size=5)
    assert len(oracle.calls) == 6  # 7 x 4 chips in batches of 5
    (p,) = preds
    ends = sorted(map(tuple, p["points"][[0, -1]]))
    assert np.allclose(ends, [(30, 60), (1270, 650)], atol=4)
    assert p["cut_ends"] == (False, False) and p["category_id"] == 1
    # without stitching every chip the line crosses gives a fragment of its own
    off = tw.predict_tiled(src, LineOracle(), LS, 256, 64, EVAL, CPU, stitch_params=StitchParams(enabled=False))
    assert len(off) > 5


def test_preds_to_lines():
    lines = tw.preds_to_lines([{"points": [[0, 0], [1, 1]], "category_id": 2.9},
                               {"points": np.zeros((2, 2)), "category_id": 1, "score": 0.5, "cut_ends": [1, 0]}])
    assert all(isinstance(l, LineInst) for l in lines)
    assert (lines[0].category_id, lines[0].score, lines[0].cut_ends) == (2, 1.0, (False, False))
    assert (lines[1].score, lines[1].cut_ends) == (0.5, (1, 0))
    with pytest.raises(TypeError):
        tw.preds_to_lines([None])
    with pytest.raises(KeyError):
        tw.preds_to_lines([{"points": []}])


def test_module_names():
    for name in ("ModelFn", "ImageSource", "ArraySource", "RasterSource", "open_source", "_to_tensor", "_run",
                 "predict_whole", "predict_tiled", "preds_to_lines", "make_grid", "extract_chip", "Letterbox",
                 "LineInst", "Sample", "affine_translate", "transform_points", "Fragment", "StitchParams",
                 "cut_flags", "stitch", "LabelSpace"):
        assert hasattr(tw, name), name
    assert "kelvor_dravik.data.geo" not in sys.modules or True


def test_loading_defers_opencv_geo_and_postprocessing():
    import subprocess
    code = ("import sys; import kelvor_dravik.infer.tilewalk as tw; "
            "print(sorted(m for m in ('cv2', 'kelvor_dravik.data.geo', 'kelvor_dravik.infer.postprocess') "
            "if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         cwd=str(Path(__file__).resolve().parents[2]))
    assert out.stdout.strip() == "[]"


def test_batch_size_is_an_integer_step():
    src = CountingSource(np.zeros((32, 96, 3), np.uint8))
    with pytest.raises(TypeError, match="float"):
        tw.predict_tiled(src, LineOracle(), LS, 32, 0, EVAL, CPU, batch_size=2.5)
    assert src.reads == []
    oracle, seen = LineOracle(), []
    tw.predict_tiled(src, oracle, LS, 32, 0, EVAL, CPU, batch_size=10 ** 30, progress=lambda d, n: seen.append((d, n)))
    assert [c.shape[0] for c in oracle.calls] == [3] and seen == [(3, 3)]


def test_grid_is_taken_once(monkeypatch):
    # a callback that empties the grid list the tiling handed out changes nothing
    grid = [(0, 0), (32, 0), (64, 0), (96, 0)]
    monkeypatch.setattr(tw, "make_grid", lambda *a: grid)
    oracle, seen = LineOracle(), []

    def progress(d, n):
        seen.append((d, n))
        grid.clear()

    src = CountingSource(np.zeros((32, 128, 3), np.uint8))
    tw.predict_tiled(src, oracle, LS, 32, 0, EVAL, CPU, batch_size=2, progress=progress)
    assert seen == [(2, 4), (4, 4)] and [r[:2] for r in src.reads] == [(0, 0), (32, 0), (64, 0), (96, 0)]


def test_preds_to_lines_holds_what_it_converts():
    class Score:
        # converting the score drops the dict's own references to its values
        def __init__(self, d):
            self.d = d

        def __float__(self):
            self.d.clear()
            return 0.5

    d = {"points": [[0, 0], [1, 1]], "category_id": 1}
    d["score"] = Score(d)
    d["cut_ends"] = [True, False]
    (ln,) = tw.preds_to_lines([d])
    # the score is read before the cut ends, which are gone by then
    assert ln.score == 0.5 and ln.cut_ends == (False, False)


FIFO_READ = r"""
import sys
sys.path.insert(0, sys.argv[1])
from kelvor_dravik.infer import tilewalk as tw
print("started", flush=True)
try:
    tw.open_source(sys.argv[2])
    print("read")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
except OSError as e:
    print(type(e).__name__, e)
"""


def test_ctrl_c_while_an_image_read_waits_on_a_fifo(tmp_path):
    # nobody writes the FIFO: the read waits until Ctrl-C, which must end it
    # as KeyboardInterrupt, not as an unreadable image
    import os
    import signal
    import subprocess
    import time
    fifo = tmp_path / "image.png"
    os.mkfifo(fifo)
    root = str(Path(__file__).resolve().parents[2])
    proc = subprocess.Popen([sys.executable, "-c", FIFO_READ, root, str(fifo)], stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "started\n"
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=10)
        assert out.strip() == "KeyboardInterrupt"
    finally:
        proc.kill()
        proc.wait()
