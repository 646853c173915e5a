"""LineDataset and collate_batch: letterboxed samples, targets built from the
document's lines, symmetric augmentation, padded batches with inst_mask."""
import os
import sys

import numpy as np
import pytest
import torch

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from tiny_set import CLASSES, make_tiny_set  # noqa: E402

from kelvor_dravik.data.dataset import LineDataset, _dihedral, collate_batch  # noqa: E402
from kelvor_dravik.data.dravik_json import DravikDoc  # noqa: E402
from kelvor_dravik.data.targets import TARGET_KEYS  # noqa: E402
from kelvor_dravik.data.transforms import LineInst  # noqa: E402
from kelvor_dravik.labelspace import LabelSpace  # noqa: E402

LS = LabelSpace.from_dict(CLASSES)


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    root = tmp_path_factory.mktemp("tiny")
    return make_tiny_set(str(root), n_images=8, crowd_on={(0, 0)})


def test_item_holds_image_target_and_the_way_back(tiny):
    ds = LineDataset(tiny, LS, (64, 64))
    doc = DravikDoc.load(tiny)
    assert len(ds) == len(doc.images) == 8
    it = ds[1]
    assert it["image"].shape == (3, 64, 64) and it["image"].dtype == torch.float32
    assert 0.0 <= float(it["image"].min()) and float(it["image"].max()) <= 1.0
    assert list(it["target"])[:6] == list(TARGET_KEYS)
    assert it["target"]["heatmap"].shape == (2, 16, 16)
    assert it["image_id"] == doc.images[1].id and it["size_wh"] == (64, 64)
    np.testing.assert_allclose(it["M_src"][:2, :2], np.eye(2))
    anns = [a for a in doc.annotations if a.image_id == doc.images[1].id]
    assert list(it["target"]["labels"]) == [a.category_id for a in anns]
    # Targets are fractions of the frame; both ends of every line are kept.
    for a, pts, n in zip(anns, it["target"]["points"], it["target"]["n_points"]):
        ends = np.array([pts[0], pts[n - 1]], np.float64)
        want = np.array([a.points[0], a.points[-1]]) / 64.0
        assert np.allclose(ends, want, atol=1e-5) or np.allclose(ends, want[::-1], atol=1e-5)


def test_crowd_lines_give_no_target(tiny):
    ds = LineDataset(tiny, LS, (64, 64))
    doc = DravikDoc.load(tiny)
    n0 = sum(1 for a in doc.annotations if a.image_id == 0)
    assert len(ds[0]["target"]["labels"]) == n0 - 1
    # ... but stay in the evaluation ground truth.
    assert any(a.iscrowd for a in ds.anns[0])


def test_letterbox_to_another_size_maps_back_to_source_pixels(tiny):
    ds = LineDataset(tiny, LS, (96, 128), with_heatmap=False)
    it = ds[2]
    assert it["image"].shape == (3, 96, 128)
    assert "heatmap" not in it["target"]
    m = it["M_src"]
    # Target points (fractions of the 128 x 96 frame) land on the source lines through M_src.
    a = ds.anns[2][0]
    pts = it["target"]["points"][0][[0, it["target"]["n_points"][0] - 1]] * [128, 96]
    back = pts @ m[:2, :2].T + m[:2, 2]
    want = np.array([a.points[0], a.points[-1]])
    assert np.allclose(back, want, atol=1e-3) or np.allclose(back, want[::-1], atol=1e-3)


@pytest.mark.parametrize("code", range(8))
def test_symmetries_move_lines_with_the_pixels(code):
    img = np.zeros((32, 32, 3), np.uint8)
    img[3, 20] = 255  # pixel centre (20.5, 3.5)
    ln = LineInst(points=np.array([[20.5, 3.5], [1.0, 2.0]]), category_id=1, cut_ends=(True, False))
    out, (moved,) = _dihedral(img, [ln], code)
    ys, xs = np.nonzero(out[..., 0])
    assert (xs[0] + 0.5, ys[0] + 0.5) == tuple(moved.points[0])
    assert moved.cut_ends == (True, False) and moved.category_id == 1


def test_augmentation_is_reproducible_per_epoch(tiny):
    ds = LineDataset(tiny, LS, (64, 64), augment=True, seed=3)
    draws = []
    for epoch in (0, 1, 0):
        ds.set_epoch(epoch)
        draws.append(np.concatenate([ds[i]["target"]["points"].ravel() for i in range(len(ds))]))
    np.testing.assert_array_equal(draws[0], draws[2])
    assert not np.array_equal(draws[0], draws[1])


def test_collate_pads_instances_and_marks_them():
    def item(n, image_id):
        tgt = {"labels": np.arange(1, n + 1, dtype=np.int64) % 2 + 1,
               "points": np.full((n, 4, 2), 0.5, np.float32), "valid": np.ones((n, 4), bool),
               "n_points": np.full(n, 4, np.int64), "lengths": np.full(n, 0.1, np.float32),
               "cut_ends": np.ones((n, 2), bool), "heatmap": np.zeros((2, 4, 4), np.float32)}
        return {"image": torch.zeros(3, 16, 16), "target": tgt, "image_id": image_id, "size_wh": (16, 16),
                "M_src": np.eye(3)}

    images, t, meta = collate_batch([item(3, 7), item(0, 8), item(1, 9)])
    assert images.shape == (3, 3, 16, 16)
    assert t["labels"].shape == (3, 3) and t["labels"].dtype == torch.int64
    assert t["points"].shape == (3, 3, 4, 2) and t["points"].dtype == torch.float32
    assert t["heatmap"].shape == (3, 2, 4, 4)
    assert t["inst_mask"].tolist() == [[True] * 3, [False] * 3, [True, False, False]]
    # Padded slots hold zeros / false, never a category id.
    assert t["labels"][1].tolist() == [0, 0, 0] and not t["valid"][2, 1:].any()
    assert not t["cut_ends"][1].any() and float(t["points"][1].abs().sum()) == 0.0
    assert [m["image_id"] for m in meta] == [7, 8, 9]
    # A batch without any instance keeps its shapes with G = 0.
    _, t0, _ = collate_batch([item(0, 1), item(0, 2)])
    assert t0["points"].shape == (2, 0, 4, 2) and t0["inst_mask"].shape == (2, 0)


def test_batches_through_a_dataloader_with_workers(tiny):
    ds = LineDataset(tiny, LS, (64, 64), augment=True)
    loader = torch.utils.data.DataLoader(ds, batch_size=4, collate_fn=collate_batch, num_workers=2)
    seen = 0
    for images, t, meta in loader:
        assert images.shape == (4, 3, 64, 64)
        assert int(t["inst_mask"].sum()) == sum(len(ds[m["image_id"]]["target"]["labels"]) for m in meta)
        seen += len(meta)
    assert seen == 8


def test_unreadable_image_is_a_clear_error(tmp_path):
    root = tmp_path / "set"
    doc_path = make_tiny_set(str(root), n_images=2)
    os.remove(root / "images" / "001.png")
    ds = LineDataset(doc_path, LS, (64, 64))
    with pytest.raises(FileNotFoundError, match="cannot read image .*001.png"):
        ds[1]
