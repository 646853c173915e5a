import dataclasses
import math
import pickle

import numpy as np
import pytest

from kelvor_dravik.data import synth
from kelvor_dravik.labelspace import ClassSpec, LabelSpace

from synth_helpers import RecordingRng, labelspace, reference, same_truth

SynthOptions = synth.SynthOptions


# ---------------------------------------------------------------- options

def test_module_vocabulary():
    assert synth.__all__ == ["FORMATS", "GEO_CRS", "GEO_TRANSFORM", "SynthOptions", "make_line", "render_scene",
                             "generate"]
    assert synth.FORMATS == ("dravik", "cvat", "labelme")
    assert synth.GEO_CRS == "EPSG:32633"
    assert synth.GEO_TRANSFORM == (0.5, 0.0, 500000.0, 0.0, -0.5, 6000000.0)
    from kelvor_dravik.data.viz import SHIFT
    assert synth._FP == 2.0 ** SHIFT and type(synth._FP) is float
    a, b, c, d, e, f = synth.GEO_TRANSFORM
    assert (a * 0 + b * 0 + c, d * 0 + e * 0 + f) == (500000.0, 6000000.0)
    assert (a * 2 + b * 4 + c, d * 2 + e * 4 + f) == (500001.0, 5999998.0)


def test_options_record():
    o = SynthOptions()
    assert [f.name for f in dataclasses.fields(o)] == ["n_images", "size", "seed", "noise", "min_lines", "max_lines",
                                                       "thickness", "background", "geo", "formats", "allow_exit"]
    assert dataclasses.asdict(o) == {"n_images": 64, "size": 256, "seed": 0, "noise": 0.08, "min_lines": 1,
                                     "max_lines": 6, "thickness": (2, 5), "background": "noisy", "geo": False,
                                     "formats": ("dravik",), "allow_exit": True}
    assert SynthOptions(3, 64, 7) == SynthOptions(n_images=3, size=64, seed=7)
    assert SynthOptions(seed=1) != SynthOptions(seed=2)
    o.seed = 9  # mutable, no check at construction
    assert o.seed == 9 and SynthOptions(size=-5).size == -5
    assert repr(SynthOptions()).startswith("SynthOptions(n_images=64, size=256")
    assert type(o).__module__ == "kelvor_dravik.data.synth"
    assert pickle.loads(pickle.dumps(o)) == o
    with pytest.raises(TypeError):
        SynthOptions(nimages=3)


RULE1 = "n_images must be >= 0 and size >= 32"
RULE2 = "need 0 <= min_lines <= max_lines"
RULE3 = "background must be 'noisy' or 'blank'"
RULE5 = "thickness must be (lo, hi) with 1 <= lo <= hi"


@pytest.mark.parametrize("kw,message", [
    ({}, None),
    ({"n_images": 0}, None),
    ({"size": 32}, None),
    ({"size": 31}, RULE1),
    ({"n_images": -1}, RULE1),
    ({"min_lines": 0}, None),
    ({"min_lines": 4, "max_lines": 4}, None),
    ({"min_lines": 3, "max_lines": 2}, RULE2),
    ({"min_lines": -1}, RULE2),
    ({"background": "blank"}, None),
    ({"background": "Noisy"}, RULE3),
    ({"formats": ()}, None),
    ({"formats": ("dravik", "dravik")}, None),
    ({"formats": ("dravik", "svg", "svg")},
     "unknown formats ['svg', 'svg']; choose from ('dravik', 'cvat', 'labelme')"),
    ({"formats": ["labelme", "png"]}, "unknown formats ['png']; choose from ('dravik', 'cvat', 'labelme')"),
    ({"thickness": (1, 1)}, None),
    ({"thickness": (0, 3)}, RULE5),
    ({"thickness": (3, 2)}, RULE5),
    ({"thickness": (1, 2, 3)}, RULE5),
    # only the first failing rule speaks
    ({"n_images": -1, "background": "x"}, RULE1),
    ({"background": "x", "thickness": (0, 0), "formats": ("svg",)}, RULE3),
    ({"formats": ("svg",), "thickness": ()}, "unknown formats ['svg']; choose from ('dravik', 'cvat', 'labelme')"),
])
def test_validate(kw, message):
    o = SynthOptions(**kw)
    before = dataclasses.asdict(o)
    if message is None:
        assert o.validate() is None
    else:
        with pytest.raises(ValueError) as ei:
            o.validate()
        assert str(ei.value) == message
    assert dataclasses.asdict(o) == before


def test_validate_reads_no_more_than_it_needs():
    # size is not read when n_images fails, max_lines not when min_lines fails
    assert pytest.raises(ValueError, SynthOptions(n_images=-1, size="x").validate).match("n_images")
    assert pytest.raises(ValueError, SynthOptions(min_lines=-1, max_lines="x").validate).match("min_lines")
    with pytest.raises(TypeError):
        SynthOptions(size="x").validate()


# ---------------------------------------------------------------- shapes

def twin_generators(seed=11):
    return np.random.default_rng(seed), np.random.default_rng(seed)


@pytest.mark.parametrize("size,allow_exit,expected", [
    (256, True, (-38.4, 294.4)),
    (256, False, (15.36, 240.64)),
    (32, True, (-4.8, 36.8)),
])
def test_sample_range(size, allow_exit, expected):
    lo, hi = synth._sample_range(size, allow_exit)
    assert (lo, hi) == pytest.approx(expected, abs=1e-12)
    assert (lo, hi) == reference._sample_range(size, allow_exit)


@pytest.mark.parametrize("n_points", [1, 2, 3, 4, 5, 6, 8, 40, 64])
@pytest.mark.parametrize("allow_exit", [True, False])
def test_make_line_pinned_against_twin_generator(n_points, allow_exit):
    ours, twin = twin_generators(n_points)
    spec = ClassSpec(1, "c", n_points)
    for _ in range(60):
        a = synth.make_line(ours, spec, 256, allow_exit)
        b = reference.make_line(twin, spec, 256, allow_exit)
        assert a.dtype == np.float64 and a.ndim == 2 and a.shape[1] == 2
        np.testing.assert_array_equal(a, b)
        assert ours.bit_generator.state == twin.bit_generator.state
    if n_points == 2:
        assert a.shape == (2, 2)
    elif n_points < 6:
        assert 3 <= len(a) <= 5


def test_make_line_with_a_generator_like_object():
    # Any object with integers/uniform drives the same draws through its methods.
    class Wrapped:
        def __init__(self, g):
            self.g, self.calls = g, []

        def integers(self, *a):
            self.calls.append(("integers",) + a)
            return self.g.integers(*a)

        def uniform(self, *a):
            self.calls.append(("uniform",) + a[:2] + ((a[2],) if len(a) > 2 else ()))
            return self.g.uniform(*a)

    ours, twin = twin_generators(3)
    w = Wrapped(ours)
    a = synth.make_line(w, ClassSpec(1, "c", 4), 256, True)
    b = reference.make_line(twin, ClassSpec(1, "c", 4), 256, True)
    np.testing.assert_array_equal(a, b)
    n = len(a)
    assert w.calls[0] == ("integers", 3, 6) and w.calls[1] == ("uniform", 0.0, 2 * math.pi)
    assert w.calls[2][0] == "uniform" and w.calls[2][3] == 2
    assert len(w.calls) == 3 + 2 * (n - 1)


def test_straight_gives_up_on_a_tiny_square():
    # side 28.16 < 40: every attempt fails, 64 x 4 reals are drawn
    ours, twin = twin_generators()
    pts = synth._straight(ours, 32, False)
    np.testing.assert_allclose(pts, [[1.92, 1.92], [30.08, 30.08]], atol=1e-12)
    twin.uniform(size=256)
    assert ours.bit_generator.state == twin.bit_generator.state
    # with exit allowed, 40-pixel segments fit
    assert np.hypot(*np.diff(synth._straight(ours, 32, True), axis=0)[0]) >= 40.0


def test_walk_without_exit_stays_in_the_square():
    rng = np.random.default_rng(5)
    lo, hi = synth._sample_range(256, False)
    for _ in range(200):
        w = synth._walk(rng, 256, False)
        assert 3 <= len(w) <= 5 and w.min() >= lo and w.max() <= hi


def test_catmull_rom():
    seg = synth._catmull_rom(np.array([[0.0, 0.0], [10.0, 5.0]]), 5)
    np.testing.assert_array_equal(seg, reference._catmull_rom(np.array([[0.0, 0.0], [10.0, 5.0]]), 5))
    np.testing.assert_allclose(seg, [[0, 0], [2.5, 1.25], [5, 2.5], [7.5, 3.75], [10, 5]])
    ctrl = np.array([[0.0, 0.0], [10.0, 3.0], [20.0, -4.0], [35.0, 1.0]])
    dense = synth._catmull_rom(ctrl, 40)
    np.testing.assert_array_equal(dense, reference._catmull_rom(ctrl, 40))
    np.testing.assert_array_equal(dense[0], ctrl[0])
    np.testing.assert_allclose(dense[-1], ctrl[-1], atol=1e-12)
    assert synth._catmull_rom(ctrl, 0).shape == (0, 2)


def test_curve_simplifies_towards_n_points():
    rng = np.random.default_rng(8)
    for n_points in (6, 8, 40):
        for _ in range(20):
            c = synth._curve(rng, 256, n_points, True)
            assert 2 <= len(c) <= 40
            if n_points >= 40:
                continue
    # a curve for 40 points or more is the first simplification
    ours, twin = twin_generators(4)
    c = synth._curve(ours, 256, 40, True)
    from kelvor_dravik.geometry import simplify
    m = int(twin.integers(3, 7))
    ctrl = twin.uniform(-38.4, 294.4, (m, 2))
    th = twin.uniform(0.0, math.pi)
    ctrl = ctrl[np.argsort(ctrl[:, 0] * math.cos(th) + ctrl[:, 1] * math.sin(th))]
    np.testing.assert_array_equal(c, simplify(reference._catmull_rom(ctrl, 40), 0.5))


# ---------------------------------------------------------------- scenes

SCENE_OPTIONS = [
    SynthOptions(),
    SynthOptions(background="blank", allow_exit=False, max_lines=9),
    SynthOptions(noise=0.0, thickness=(1, 1), seed=123),
    SynthOptions(size=97, noise=0.3, min_lines=3, max_lines=3),
    SynthOptions(size=32, allow_exit=False),
]


@pytest.mark.parametrize("opts", SCENE_OPTIONS, ids=range(len(SCENE_OPTIONS)))
def test_render_scene_matches_reference_byte_for_byte(opts, monkeypatch):
    ls = labelspace()
    rec = RecordingRng(monkeypatch)
    for i in (0, 1, 5, 17):
        img, truth = synth.render_scene(i, ls, opts)
        ref_img, ref_truth = reference.render_scene(i, ls, opts)
        assert img.dtype == np.uint8 and img.shape == (opts.size, opts.size, 3)
        np.testing.assert_array_equal(img, ref_img)
        assert same_truth(truth, ref_truth)
        # the same draws, in the same number
        assert rec.made[-2].bit_generator.state == rec.made[-1].bit_generator.state
    assert rec.seeds[::2] == [[opts.seed, i] for i in (0, 1, 5, 17)]


def test_render_scene_ground_truth():
    ls = labelspace()
    for i in range(30):
        img, truth = synth.render_scene(i, ls, SynthOptions(max_lines=8))
        for cid, pts, cut in truth:
            assert cid in (1, 2, 3, 4)
            assert pts.min() >= 0.0 and pts.max() <= 256.0
            assert isinstance(cut, tuple) and all(type(c) is bool for c in cut)
            spec = ls.spec(cid)
            from kelvor_dravik.geometry import arc_length
            assert arc_length(pts) >= max(spec.min_length_px, 8.0)
        # image i does not depend on anything but (seed, i)
        img2, truth2 = synth.render_scene(i, ls, SynthOptions(max_lines=8, n_images=1))
        assert np.array_equal(img, img2) and same_truth(truth, truth2)


def test_blank_background_and_no_lines(monkeypatch):
    rec = RecordingRng(monkeypatch)
    img, truth = synth.render_scene(4, labelspace(), SynthOptions(background="blank", min_lines=0, max_lines=0))
    assert truth == [] and (img == 128).all()
    twin = np.random.default_rng([0, 4])
    twin.integers(0, 1)  # the first and only draw: the number of lines
    assert rec.made[0].bit_generator.state == twin.bit_generator.state


def test_noisy_background_without_noise(monkeypatch):
    rec = RecordingRng(monkeypatch)
    opts = SynthOptions(noise=0.0, min_lines=0, max_lines=0)
    img, _ = synth.render_scene(0, labelspace(), opts)
    twin = np.random.default_rng([0, 0])
    k = int(twin.integers(2, 6))
    for _ in range(k):
        twin.uniform(0, 256, 2), twin.uniform(0.1, 0.35), twin.uniform(-40.0, 40.0)
    twin.integers(0, 1)
    assert rec.made[0].bit_generator.state == twin.bit_generator.state
    assert len(np.unique(img[..., 0] - img[..., 1])) == 1  # the same grey in every channel


def test_every_line_rejected(monkeypatch):
    # No fragment can reach the class's least length: 20 x n attempts, each
    # consuming only the shape's draws, and the background alone remains.
    ls = LabelSpace((ClassSpec(1, "long", 4, 1e9, color=(0, 0, 0)),))
    opts = SynthOptions(background="blank", min_lines=2, max_lines=2)
    rec = RecordingRng(monkeypatch)
    img, truth = synth.render_scene(0, ls, opts)
    assert truth == [] and (img == 128).all()
    twin = np.random.default_rng([0, 0])
    twin.integers(2, 3)
    for _ in range(40):
        reference.make_line(twin, ls.classes[0], 256, True)
    assert rec.made[0].bit_generator.state == twin.bit_generator.state


@pytest.mark.parametrize("colour,jitter_bound", [((250, 250, 250), 255), ((10, 10, 10), 0)])
def test_colour_saturates(colour, jitter_bound):
    ls = LabelSpace((ClassSpec(1, "c", 2, color=colour),))
    seen = set()
    for i in range(40):
        img, truth = synth.render_scene(i, ls, SynthOptions(background="blank", noise=0.0, thickness=(5, 5)))
        seen |= {int(v) for v in np.unique(img)}
    assert jitter_bound in seen


def test_scene_errors():
    with pytest.raises(ZeroDivisionError):
        synth.render_scene(0, type("Empty", (), {"classes": ()})(), SynthOptions())
    # with no line to place the empty label space is never divided by
    img, truth = synth.render_scene(0, type("Empty", (), {"classes": ()})(), SynthOptions(min_lines=0, max_lines=0))
    assert truth == []
    with pytest.raises(ValueError):
        synth.render_scene(-1, labelspace(), SynthOptions())
    bad = type("Spec", (), {"id": 1, "n_points": 2, "min_length_px": 0.0, "color": (1, 2)})()
    with pytest.raises(ValueError, match="zip"):
        synth.render_scene(0, type("L", (), {"classes": (bad,)})(), SynthOptions())


# ---------------------------------------------------------------- pieces

def test_fragments():
    f = synth._fragments(np.array([[10.0, 10.0], [100.0, 10.0]]), 256, 3.0)
    assert len(f) == 1 and f[0][1] == (False, False)
    # own ends on the border are not cut
    f = synth._fragments(np.array([[0.0, 10.0], [100.0, 10.0]]), 256, 3.0)
    assert f[0][1] == (False, False)
    # leaving once: the last end is cut
    f = synth._fragments(np.array([[10.0, 10.0], [300.0, 10.0]]), 256, 3.0)
    assert f[0][1] == (False, True) and f[0][0][-1][0] == 256.0
    # leaving and re-entering
    f = synth._fragments(np.array([[10.0, 10.0], [10.0, -50.0], [60.0, -50.0], [60.0, 10.0]]), 256, 3.0)
    assert [c for _, c in f] == [(False, True), (True, False)]
    # wholly outside, too short, and the floor of 8 pixels
    assert synth._fragments(np.array([[-10.0, -10.0], [-100.0, -10.0]]), 256, 3.0) is None
    assert synth._fragments(np.array([[10.0, 10.0], [17.0, 10.0]]), 256, 3.0) is None
    assert synth._fragments(np.array([[10.0, 10.0], [18.0, 10.0]]), 256, 3.0) is not None
    assert synth._fragments(np.array([[10.0, 10.0], [18.0, 10.0]]), 256, 9.0) is None


def test_draw_matches_opencv():
    import cv2
    from kelvor_dravik.data.viz import SHIFT
    pts = np.array([[3.3, 4.7], [50.5, 20.25], [60.0, 61.9]])
    a = np.zeros((64, 64, 3), np.uint8)
    b = a.copy()
    synth._draw(a, pts, (10, 200, 30), 3)
    cv2.polylines(b, [np.round((pts - 0.5) * 2.0 ** SHIFT).astype(np.int32).reshape(-1, 1, 2)], False,
                  (10, 200, 30), 3, cv2.LINE_AA, SHIFT)
    assert a.any() and np.array_equal(a, b)
    c = a.copy()
    synth._draw(c, np.zeros((0, 2)), (1, 2, 3), 1)  # nothing to draw
    assert np.array_equal(c, a)
    with pytest.raises(ValueError):
        synth._draw(np.zeros((8, 8), np.uint8), pts, (1, 2, 3), 1)
    with pytest.raises(ValueError):
        synth._draw(a, np.array([[np.nan, 1.0], [2.0, 3.0]]), (1, 2, 3), 1)


def test_background_kinds():
    opts = SynthOptions()
    a = synth._background(np.random.default_rng(1), 64, opts)
    b = reference._background(np.random.default_rng(1), 64, opts)
    assert a.dtype == np.uint8 and a.shape == (64, 64, 3)
    np.testing.assert_array_equal(a, b)
    assert (synth._background(np.random.default_rng(1), 40, SynthOptions(background="blank")) == 128).all()


@pytest.mark.parametrize("make", [
    lambda: np.random.Generator(np.random.PCG64(21)),  # stepped inline
    lambda: np.random.Generator(np.random.MT19937(21)),  # through the bit generator's functions
    lambda: type("Sub", (np.random.Generator,), {})(np.random.PCG64(21)),  # through its methods
], ids=["pcg64", "mt19937", "subclass"])
def test_background_draws_on_every_kind_of_generator(make):
    opts = SynthOptions(noise=0.2)
    ours, twin = make(), make()
    a = synth._background(ours, 48, opts)
    b = reference._background(twin, 48, opts)
    np.testing.assert_array_equal(a, b)
    # both generators stand at the same place of their streams
    np.testing.assert_array_equal(ours.bit_generator.random_raw(4), twin.bit_generator.random_raw(4))
    np.testing.assert_array_equal(ours.normal(size=5), twin.normal(size=5))


# ---------------------------------------------------------------- generator state, lock, lifetime

def same_state(a, b):
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same_state(a[k], b[k]) for k in a)
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and np.array_equal(a, b)
    return type(a) is type(b) and a == b


def _shared_pair():
    # two Generators on one bit generator each (draws of either advance it)
    a, b = np.random.PCG64(33), np.random.PCG64(33)
    return np.random.Generator(a), np.random.Generator(b), np.random.Generator(a), np.random.Generator(b)


def _buffered_half(bg):
    # a PCG64 holding the buffered upper half of a 64-bit draw (a 32-bit integer draw)
    g = np.random.Generator(bg(8))
    g.integers(0, 10)
    return g


@pytest.mark.parametrize("make", [
    lambda: np.random.Generator(np.random.PCG64(21)),
    lambda: _buffered_half(np.random.PCG64),
    lambda: np.random.Generator(np.random.PCG64DXSM(21)),
    lambda: np.random.Generator(np.random.MT19937(21)),
    lambda: np.random.Generator(np.random.Philox(21)),
    lambda: np.random.Generator(np.random.SFC64(21)),
    lambda: type("Sub", (np.random.Generator,), {})(np.random.PCG64(21)),
], ids=["pcg64", "pcg64-buffered", "pcg64dxsm", "mt19937", "philox", "sfc64", "subclass"])
def test_every_draw_leaves_the_state_numpy_leaves(make):
    ours, twin = make(), make()
    opts = SynthOptions(noise=0.1)
    for k in range(8):
        np.testing.assert_array_equal(synth._background(ours, 40, opts), reference._background(twin, 40, opts))
        for n_points in (2, 4, 8):
            np.testing.assert_array_equal(synth.make_line(ours, ClassSpec(1, "c", n_points), 64, k % 2 == 0),
                                          reference.make_line(twin, ClassSpec(1, "c", n_points), 64, k % 2 == 0))
        assert same_state(ours.bit_generator.state, twin.bit_generator.state)


def test_a_shared_bit_generator_is_advanced_once_per_draw():
    ours1, twin1, ours2, twin2 = _shared_pair()
    for _ in range(5):
        synth.make_line(ours1, ClassSpec(1, "c", 8), 256, True)
        reference.make_line(twin1, ClassSpec(1, "c", 8), 256, True)
        synth._background(ours2, 32, SynthOptions())
        reference._background(twin2, 32, SynthOptions())
    assert ours1.bit_generator.state == twin1.bit_generator.state


@pytest.mark.parametrize("call", [
    lambda g: synth.make_line(g, ClassSpec(1, "c", 4), 256, True),
    lambda g: synth._background(g, 64, SynthOptions(noise=0.3)),
], ids=["make_line", "noise"])
def test_draws_wait_for_the_bit_generators_lock(call):
    import threading
    import time
    g, twin = np.random.default_rng(4), np.random.default_rng(4)
    before = g.bit_generator.state
    t = threading.Thread(target=call, args=(g,))
    with g.bit_generator.lock:
        t.start()
        time.sleep(0.3)
        assert t.is_alive()  # blocked on the lock, not drawing under the holder
        assert g.bit_generator.state == before
    t.join(10)
    assert not t.is_alive()
    call(twin)
    assert g.bit_generator.state == twin.bit_generator.state


REINIT_DURING_A_DRAW = r"""
import gc, sys
sys.path.insert(0, sys.argv[1])
import numpy as np
from kelvor_dravik.data import synth

rng = np.random.default_rng(1)
victims = []
fresh = np.random.PCG64(6).state

class Spec:
    @property
    def n_points(self):
        # drops the bit generator the call is drawing from; new ones take its memory
        rng.__init__(np.random.PCG64(5))
        gc.collect()
        victims.extend(np.random.PCG64(6) for _ in range(20))
        return 4

for _ in range(20):
    pts = synth.make_line(rng, Spec(), 256, True)
    assert pts.shape[1] == 2
assert all(v.state == fresh for v in victims), "another generator's state was drawn from"
print("ok")
"""


def test_a_generator_reinitialised_while_drawing_is_no_crash(run_child):
    assert run_child(REINIT_DURING_A_DRAW).split()[-1] == "ok"


def test_loading_binds_in_order_and_imports_no_writer(run_child):
    out = run_child(r"""
import sys
sys.path.insert(0, sys.argv[1])
from kelvor_dravik.data import synth
print(sorted(m for m in sys.modules if ".writers" in m))
print(" ".join(k for k in vars(synth) if not k.startswith("__")))
""").splitlines()
    assert out[0] == "[]"
    assert out[1].split() == [
        "json", "math", "asdict", "dataclass", "Path", "cv2", "np", "DravikAnnotation", "DravikDoc", "DravikImage",
        "SHIFT", "save_rgb", "arc_length", "clip_to_box", "dedupe", "simplify", "touches_border", "ClassSpec",
        "LabelSpace", "FORMATS", "GEO_CRS", "GEO_TRANSFORM", "_FP", "SynthOptions", "_catmull_rom", "_sample_range",
        "_straight", "_curve", "_walk", "make_line", "_background", "_draw", "_fragments", "render_scene",
        "_write_geo", "generate"]


RESHAPE_DURING_A_DRAW = r"""
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np
from kelvor_dravik.data import synth
img = np.zeros((200, 200, 3), np.uint8)

class Shrinking(float):
    # a colour component that reshapes the image into a column of single bytes
    def __float__(self):
        img.resize((img.size, 1), refcheck=False)
        return 90.0

try:
    synth._draw(img, np.array([[0.5, 0.5], [0.5, 110000.5]]), (Shrinking(90.0), 1, 2), 9)
    print("drawn", img.shape)
except ValueError as e:
    print("refused", img.shape)
"""


def test_an_image_reshaped_by_a_colour_is_checked_as_it_is_drawn(run_child):
    # The image is checked after the colour and thickness have been read: a
    # 2-D image drawn as rows x 1 x 3 would be written three times past its end.
    assert run_child(RESHAPE_DURING_A_DRAW).split() == ["refused", "(120000,", "1)"]
