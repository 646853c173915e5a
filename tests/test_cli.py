"""Command line: help texts, the environment report, and one clear line with
exit status 2 for every configuration that cannot be run."""
import json
import os
import subprocess
import sys

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS)
sys.path.insert(0, TESTS)

from tiny_set import make_tiny_set, write_config  # noqa: E402

from kelvor_dravik import cli  # noqa: E402


def _run(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT] + ([os.environ["PYTHONPATH"]] if os.environ.get("PYTHONPATH") else [])))
    return subprocess.run([sys.executable, "-m", "kelvor_dravik.cli", *args], capture_output=True, text=True,
                          env=env, cwd=TESTS, timeout=120)


@pytest.mark.parametrize("args, words", [
    (["--help"], ["train", "check-env"]),
    (["train", "--help"], ["--cfg", "--group-regex", "torch.distributed.run"]),
    (["check-env", "--help"], ["--json"]),
])
def test_help(args, words):
    res = _run(*args)
    assert res.returncode == 0, res.stderr
    for w in words:
        assert w in res.stdout


def test_check_env_prints_the_report():
    res = _run("check-env", "--json")
    assert res.returncode == 0, res.stderr
    env = json.loads(res.stdout)
    assert list(env)[:5] == ["kelvor_dravik", "python", "platform", "git", "torch"]
    res = _run("check-env")
    assert res.returncode == 0 and res.stdout.splitlines()[0].startswith("kelvor_dravik ")


def test_usage_errors_exit_2():
    assert _run().returncode == 2
    assert _run("train").returncode == 2  # --cfg is required
    assert _run("fly").returncode == 2


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    return make_tiny_set(str(tmp_path_factory.mktemp("tiny")), n_images=8)


def _bad_configs(tmp, doc):
    out = os.path.join(tmp, "run")
    cases = {}

    def put(name, text):
        path = os.path.join(tmp, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    good = json.load(open(write_config(os.path.join(tmp, "good.json"), doc, out)))
    cases["missing file"] = (os.path.join(tmp, "absent.json"), "config file not found: ")
    cases["bad json"] = (put("bad.json", '{"train": {"epochs": 2,}}'), "bad config file .*bad.json \\(line 1, column \\d+\\): ")
    cases["bad yaml"] = (put("bad.yaml", "train: [1, 2\n"), "bad config file .*bad.yaml")
    cases["not a mapping"] = (put("list.json", "[1]"), "the top level must be a mapping, got list")
    cases["unknown key"] = (put("key.json", json.dumps(dict(good, train=dict(good["train"], epoch=3)))),
                            "unknown config key 'train.epoch'")
    cases["unknown model key"] = (put("model.json", json.dumps(dict(good, model=dict(good["model"], depth=3)))),
                                  r"model: unknown model config keys: \['depth'\]")
    cases["missing document"] = (put("doc.json", json.dumps(dict(good, train=dict(good["train"], doc="nope.json")))),
                                 "train.doc: no such file: .*nope.json")
    return cases


CASES = ["missing file", "bad json", "bad yaml", "not a mapping", "unknown key", "unknown model key", "missing document"]


@pytest.mark.parametrize("case", CASES)
def test_bad_configurations_give_one_line_and_exit_2(tiny, tmp_path, capsys, case):
    import re

    path, pattern = _bad_configs(str(tmp_path), tiny)[case]
    code = cli.main(["train", "--cfg", path])
    err = capsys.readouterr().err
    assert code == 2
    lines = err.strip().splitlines()
    assert len(lines) == 1, err
    assert lines[0].startswith("kelvor_dravik: error: ")
    assert re.search(pattern, lines[0]), lines[0]


def test_a_bad_group_regex_is_one_line(tiny, tmp_path, capsys):
    path = write_config(str(tmp_path / "cfg.json"), tiny, str(tmp_path / "run"))
    assert cli.main(["train", "--cfg", path, "--group-regex", "(unclosed"]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and err[0].startswith("kelvor_dravik: error: --group-regex: bad expression")


def test_a_bad_configuration_as_a_process(tiny, tmp_path):
    path = write_config(str(tmp_path / "cfg.json"), tiny, str(tmp_path / "run"), lr_typo=1)
    res = _run("train", "--cfg", path)
    assert res.returncode == 2
    assert res.stderr.strip() == "kelvor_dravik: error: unknown config key 'train.lr_typo'"
    assert "Traceback" not in res.stderr


def test_train_relative_paths_are_taken_from_the_config_folder(tiny, tmp_path, capsys):
    import shutil

    set_dir = tmp_path / "set"
    shutil.copytree(os.path.dirname(tiny), set_dir)
    path = write_config(str(tmp_path / "cfg.json"), "set/dravik.json", "run", epochs=1)
    assert cli.main(["train", "--cfg", path]) == 0
    out = capsys.readouterr().out
    assert "done: 1 steps" in out
    assert (tmp_path / "run" / "best.pt").exists()
