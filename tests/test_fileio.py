"""The shared atomic writer as Python code of the package calls it."""
import errno
import os

import pytest

from kelvor_dravik._fileio import write_atomic


@pytest.mark.parametrize("data", [b"abc\x00\xff", bytearray(b"abc\x00\xff"), memoryview(b"xxabc\x00\xff")[2:]])
def test_writes_any_bytes_like(tmp_path, data):
    target = tmp_path / "f.bin"
    target.write_bytes(b"old")
    os.chmod(target, 0o600)
    assert write_atomic(str(target), data) is None
    assert target.read_bytes() == b"abc\x00\xff" and (target.stat().st_mode & 0o777) == 0o600
    assert os.listdir(tmp_path) == ["f.bin"]


def test_link_parents_and_errors(tmp_path):
    real = tmp_path / "real.bin"
    real.write_bytes(b"old")
    (tmp_path / "link.bin").symlink_to(real)
    write_atomic(tmp_path / "link.bin", b"new")
    assert (tmp_path / "link.bin").is_symlink() and real.read_bytes() == b"new"

    deep = tmp_path / "a" / "b" / "c.bin"
    with pytest.raises(FileNotFoundError) as e:
        write_atomic(deep, b"x")
    assert e.value.errno == errno.ENOENT and e.value.filename == str(deep)
    write_atomic(deep, b"x", make_parents=True)
    assert deep.read_bytes() == b"x"

    with pytest.raises(IsADirectoryError):
        write_atomic(tmp_path / "a", b"x")
    with pytest.raises(TypeError, match="bytes-like"):
        write_atomic(tmp_path / "t.txt", "text")
    with pytest.raises(ValueError, match="embedded null byte"):
        write_atomic(str(tmp_path / "n\0.bin"), b"x")
    assert sorted(os.listdir(tmp_path)) == ["a", "link.bin", "real.bin"]
    assert os.listdir(tmp_path / "a" / "b") == ["c.bin"]
