import cv2
import numpy as np
import pytest

from kelvor_dravik.data import viz


def test_shift():
    assert isinstance(viz.SHIFT, int) and 0 <= viz.SHIFT <= 16


def test_save_rgb_is_lossless(tmp_path):
    img = np.random.default_rng(0).integers(0, 256, (17, 23, 3), dtype=np.uint8)
    viz.save_rgb(tmp_path / "sub" / "a.png", img)
    data = (tmp_path / "sub" / "a.png").read_bytes()
    assert data.startswith(b"\x89PNG\r\n\x1a\n")
    back = cv2.imread(str(tmp_path / "sub" / "a.png"), cv2.IMREAD_UNCHANGED)
    np.testing.assert_array_equal(back[..., ::-1], img)  # stored as RGB, not BGR
    viz.save_rgb(str(tmp_path / "b.png"), np.ascontiguousarray(img[::-1, ::2]))
    np.testing.assert_array_equal(cv2.imread(str(tmp_path / "b.png"))[..., ::-1], img[::-1, ::2])


@pytest.mark.parametrize("bad", [np.zeros((4, 4), np.uint8), np.zeros((4, 4, 4), np.uint8),
                                 np.zeros((4, 4, 3), np.float32), np.zeros((0, 4, 3), np.uint8), [[1, 2, 3]]])
def test_save_rgb_refuses_what_is_not_an_rgb_image(tmp_path, bad):
    with pytest.raises((ValueError, TypeError)):
        viz.save_rgb(tmp_path / "x.png", bad)
    assert not (tmp_path / "x.png").exists()


def test_save_rgb_reports_failures(tmp_path):
    (tmp_path / "f").write_text("a file where a folder is needed")
    with pytest.raises(OSError):
        viz.save_rgb(tmp_path / "f" / "x.png", np.zeros((2, 2, 3), np.uint8))
