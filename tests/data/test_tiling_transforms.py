import numpy as np
import pytest

from kelvor_dravik.data.tiling import chip_to_parent, extract_chip, make_grid
from kelvor_dravik.data.transforms import Letterbox, LineInst, Sample


@pytest.mark.parametrize("w,h,chip,overlap,xs,ys", [
    (1000, 600, 512, 128, [0, 384, 488], [0, 88]),
    (512, 512, 512, 128, [0], [0]),
    (300, 200, 512, 128, [0], [0]),        # smaller than a chip: one padded chip
    (1280, 512, 512, 128, [0, 384, 768], [0]),  # the last chip ends exactly at the edge
    (0, 600, 512, 128, [], [0]),
])
def test_grid_covers_every_pixel(w, h, chip, overlap, xs, ys):
    grid = make_grid(w, h, chip, overlap)
    assert grid == [(x, y) for y in ys for x in xs]
    if w and h:
        cover = np.zeros((h, w), dtype=bool)
        for x, y in grid:
            cover[y:y + chip, x:x + chip] = True
        assert cover.all()


@pytest.mark.parametrize("chip,overlap", [(0, 0), (512, 512), (512, -1)])
def test_grid_refuses_bad_steps(chip, overlap):
    with pytest.raises(ValueError):
        make_grid(100, 100, chip, overlap)


def test_extract_chip_pads_outside_and_copies():
    img = np.arange(5 * 6 * 3, dtype=np.uint8).reshape(5, 6, 3)
    win = extract_chip(img, 4, -1, 4, 3, 7)
    assert win.shape == (3, 4, 3)
    assert (win[0] == 7).all() and (win[:, 2:] == 7).all()
    assert np.array_equal(win[1:, :2], img[0:2, 4:6])
    inside = extract_chip(img, 1, 1, 2, 2)
    inside[...] = 0
    assert img[1, 1, 0] != 0
    assert (extract_chip(img, 100, 100, 2, 2) == 114).all()


def test_chip_to_parent():
    assert np.allclose(chip_to_parent([[10, 20]], 256, 512), [[266, 532]])
    assert np.allclose(chip_to_parent([[10, 20]], 0, 0, 0.5), [[20, 40]])


def test_letterbox_maps_lines_and_back():
    img = np.zeros((100, 200, 3), dtype=np.uint8)
    img[40:60, 90:110] = 255
    line = LineInst([[0.0, 0.0], [200.0, 100.0]], 1)
    out = Letterbox((128, 128), 114)(Sample(image=img, lines=[line]), None)
    assert out.image.shape == (128, 128, 3) and (out.width, out.height) == (128, 128)
    # 200 x 100 scaled to 128 x 64, centred vertically
    assert (out.image[:32] == 114).all() and (out.image[96:] == 114).all()
    assert np.allclose(out.lines[0].points, [[0, 32], [128, 96]])
    back = out.lines[0].points @ out.M_src[:2, :2].T + out.M_src[:2, 2]
    assert np.allclose(back, line.points)
    assert np.allclose(line.points, [[0, 0], [200, 100]])  # the input sample is unchanged
