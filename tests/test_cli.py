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
    (["train", "--help"], ["train.threads and train.workers are then per process"]),
])
def test_help(args, words):
    res = _run(*args)
    assert res.returncode == 0, res.stderr
    for w in words:
        assert w in " ".join(res.stdout.split())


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


# ------------------------------------------------- the whole-configuration check


def _with(good, dotted, value):
    """A copy of the configuration ``good`` with one key set (sections made on the way)."""
    cfg = json.loads(json.dumps(good))
    *head, last = dotted.split(".")
    node = cfg
    for k in head:
        node = node.setdefault(k, {})
    node[last] = value
    return cfg


# (key, value, pattern of the one line): wrong types, ranges and unchecked
# sections that used to pass silently or end in a traceback.
VALUE_CASES = [
    ("train.batch_size", "4", r"train\.batch_size must be an integer >= 1, got '4'$"),
    ("train.batch_size", True, r"train\.batch_size must be an integer >= 1, got True$"),
    ("train.lr", "1e-3", r"train\.lr must be a finite number > 0, got '1e-3'$"),
    ("train.lr", -1, r"train\.lr must be a finite number > 0, got -1$"),
    ("train.lr", float("nan"), r"train\.lr must be a finite number > 0, got nan$"),
    ("model.d_model", "128", r"model\.d_model must be an integer >= 1, got '128'$"),
    ("model.d_model", 0, r"model\.d_model must be an integer >= 1, got 0$"),
    ("model.nhead", 0, r"model\.nhead must be an integer >= 1, got 0$"),
    ("model.p_max", 10 ** 20, r"model: int too big to convert$"),
    ("model.d_model", 33, r"model\.d_model must be a multiple of model\.nhead \(2\), got 33$"),
    ("model.d_model", 34, r"model\.d_model must have an even half \(.*\), got 34$"),
    ("model.denoising", {"enabled": "yes"}, r"model\.denoising\.enabled must be true or false, got 'yes'$"),
    ("train.max_minutes", "2", r"train\.max_minutes must be a finite number > 0 or none, got '2'$"),
    ("train.epochs", 2.5, r"train\.epochs must be an integer >= 1, got 2\.5$"),
    ("train.epochs", "abc", r"train\.epochs must be an integer >= 1, got 'abc'$"),
    ("train.epochs", 0, r"train\.epochs must be an integer >= 1, got 0$"),
    ("train.epochs", -1, r"train\.epochs must be an integer >= 1, got -1$"),
    ("eval.score_thresh", 3, r"eval\.score_thresh must be a number in \[0, 1\], got 3$"),
    ("data.whole.size", 256, r"data\.whole\.size must be a pair \[height, width\] of integers >= 1, got 256$"),
    ("data.whole.size", [64], r"data\.whole\.size must be a pair \[height, width\] of integers >= 1, got \[64\]$"),
    ("data.whole", 5, r"data\.whole must be a mapping, got 5$"),
    ("train.split", "group", r"train\.split must be a mapping, got 'group'$"),
    ("train.split.strategy", "by_group",
     r"train\.split\.strategy must be one of \['group', 'spatial', 'random'\], got 'by_group'$"),
    ("train.split.val_frac", 1.0, r"train\.split\.val_frac must be a number in \[0, 1\), got 1\.0$"),
    ("train.split", {"val_frc": 0.5}, r"unknown config key 'train\.split\.val_frc'$"),
    ("predict.stitch", {"join_pxx": 1.0}, r"unknown config key 'predict\.stitch\.join_pxx'$"),
    ("predict.stitch", {"join_px": "6"}, r"predict\.stitch\.join_px must be a finite number >= 0, got '6'$"),
    ("predict.stitch", "yes", r"predict\.stitch must be none, true, false or a mapping, got 'yes'$"),
    ("train.workers", "two", r"train\.workers must be an integer >= 0, got 'two'$"),
    ("train.workers", -1, r"train\.workers must be an integer >= 0, got -1$"),
    ("train.workers", 10 ** 6, r"train\.workers must be at most the \d+ CPU\(s\) this process may use, got 1000000$"),
    ("train.threads", 10 ** 6, r"train\.threads must be at most the \d+ CPU\(s\) this process may use, got 1000000$"),
    ("train.seed", -1, r"train\.seed must be an integer >= 0, got -1$"),
    ("train.device", "tpu", r"train\.device must be 'cpu', 'cuda' or 'cuda:N', got 'tpu'$"),
    ("train.out_dir", "good.json/run", r"train\.out_dir: .*good\.json is not a folder"),
    ("labelspace", {"name": "x", "classes": [{"id": 1, "name": "wire", "n_points": 2}]},
     r"labelspace: lacks the class id\(s\) 2 \('path'\) that train\.doc uses \(label space ids: \[1\]\)$"),
]


@pytest.fixture(scope="module")
def good(tiny, tmp_path_factory):
    folder = tmp_path_factory.mktemp("cfgs")
    return json.load(open(write_config(str(folder / "good.json"), tiny, str(folder / "run")))), folder


def _one_line(capsys, code):
    captured = capsys.readouterr()
    lines = captured.err.strip().splitlines()
    assert code == 2 and len(lines) == 1, captured.err
    assert lines[0].startswith("kelvor_dravik: error: ")
    return lines[0][len("kelvor_dravik: error: "):], captured.out


@pytest.mark.parametrize("key, value, pattern", VALUE_CASES, ids=[f"{k}={v!r}"[:40] for k, v, _ in VALUE_CASES])
def test_every_bad_value_is_one_line_before_anything_is_written(good, capsys, key, value, pattern):
    import re

    cfg, folder = good
    path = folder / f"case_{abs(hash((key, repr(value))))}.json"
    path.write_text(json.dumps(_with(cfg, key, value)))
    line, out = _one_line(capsys, cli.main(["train", "--cfg", str(path)]))
    assert re.search(pattern, line), line
    assert out == "" and not (folder / "run").exists()


@pytest.mark.parametrize("key, value, pattern", [
    # the split of the tiny set warns (too few validation groups); that waits until the checks have passed
    ("train.batch_size", 100, r"train: 6 training images give no full batch of 100 on each of 1 process\(es\)$"),
    # a folder that cannot be made although its nearest existing ancestor looks writable (as root)
    ("train.out_dir", "/proc/kd_no_such/run", r"train\.out_dir: (cannot make|cannot write into) /proc"),
])
def test_a_late_failure_is_one_line_from_the_shell(good, tmp_path, key, value, pattern):
    import re

    cfg, _ = good
    cfg = _with(_with(cfg, "train.out_dir", str(tmp_path / "run")), key, value)
    path = tmp_path / "cfg.json"
    path.write_text(json.dumps(cfg))
    res = _run("train", "--cfg", str(path))
    assert res.returncode == 2 and res.stdout == "", res.stderr
    lines = res.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("kelvor_dravik: error: "), res.stderr
    assert re.search(pattern, lines[0]), lines[0]
    assert not (tmp_path / "run").exists()


@pytest.mark.skipif(__import__("torch").cuda.is_available(), reason="a CUDA device is present")
def test_a_cuda_device_that_is_not_there(good, capsys):
    cfg, folder = good
    path = folder / "cuda.json"
    path.write_text(json.dumps(_with(cfg, "train.device", "cuda")))
    line, _ = _one_line(capsys, cli.main(["train", "--cfg", str(path)]))
    assert line == "train.device 'cuda' asks for CUDA, but no CUDA device is present"


# Aliases of aliases, each 20 levels deeper than the last: 1,200 levels from 3 kB.
DEEP_ALIASES = "train: {epochs: [" + ", ".join(
    f"&a{i} " + "[" * 20 + (f"*a{i - 1}" if i else "x") + "]" * 20 for i in range(60)) + "]}\n"

BILLION_LAUGHS = "a: &a [x, x, x, x, x, x, x, x, x]\n" + "".join(
    f"{chr(98 + i)}: &{chr(98 + i)} [{', '.join(['*' + chr(97 + i)] * 9)}]\n" for i in range(8))


@pytest.mark.parametrize("name, text, pattern", [
    ("deep.json", "[" * 100000 + "]" * 100000, r"bad config file .*deep\.json: nested deeper than 32 levels$"),
    ("deep40.json", "[" * 40 + "]" * 40, r"bad config file .*deep40\.json: nested deeper than 32 levels$"),
    ("deep.yaml", "[" * 100000, r"bad config file .*deep\.yaml: nested deeper than 32 levels$"),
    ("deep40.yaml", "[" * 40 + "]" * 40, r"bad config file .*deep40\.yaml: nested deeper than 32 levels$"),
    ("loop.yaml", "train: &x [*x]\n", r"bad config file .*loop\.yaml: an alias refers to itself"),
    ("aliases.yaml", DEEP_ALIASES, r"bad config file .*aliases\.yaml: nested deeper than 32 levels$"),
    ("alias33.yaml", "a: &a " + "[" * 30 + "]" * 30 + "\ntrain: [[[*a]]]\n",
     r"bad config file .*alias33\.yaml: nested deeper than 32 levels$"),
    ("digits.json", '{"train": {"epochs": ' + "1" * 5000 + "}}", r"bad config file .*digits\.json: Exceeds the limit"),
    ("digits.yaml", "train: {epochs: " + "1" * 5000 + "}\n", r"bad config file .*digits\.yaml: Exceeds the limit"),
    ("bomb.yaml", BILLION_LAUGHS, r"bad config file .*bomb\.yaml: its aliases expand to more than 100,000 values$"),
])
def test_files_that_nest_or_expand_past_bounds_are_refused(tmp_path, capsys, name, text, pattern):
    import re

    path = tmp_path / name
    path.write_text(text)
    line, _ = _one_line(capsys, cli.main(["train", "--cfg", str(path)]))
    assert re.search(pattern, line), line


def test_yaml_aliases_within_bounds_are_read(tmp_path):
    path = tmp_path / "alias.yaml"
    path.write_text("size: &s [64, 64]\ndata: {whole: {size: *s}}\n")
    assert cli.load_config_file(str(path)) == {"size": [64, 64], "data": {"whole": {"size": [64, 64]}}}


@pytest.mark.parametrize("content, pattern", [
    (b"\xff\xfe\x00binary", r"train\.doc: .*doc\.bin is not UTF-8 text"),
    (b"not json at all", r"train\.doc: .*doc\.bin is not JSON \(line 1, column 1\)"),
])
def test_a_document_that_is_not_json_is_one_line(good, tmp_path, capsys, content, pattern):
    import re

    cfg, _ = good
    doc = tmp_path / "doc.bin"
    doc.write_bytes(content)
    path = tmp_path / "cfg.json"
    path.write_text(json.dumps(_with(cfg, "train.doc", str(doc))))
    line, _ = _one_line(capsys, cli.main(["train", "--cfg", str(path)]))
    assert re.search(pattern, line), line


@pytest.mark.parametrize("model", [
    {"name": "dravik_detr"},
    {"name": "dravik_centernet", "backbone": "kdnet_tiny", "d_model": 32, "num_instances": 6},
], ids=["dravik_detr", "dravik_centernet"])
def test_a_valid_configuration_of_each_detector_trains(good, tmp_path, capsys, model):
    cfg, _ = good
    cfg = json.loads(json.dumps(cfg))
    cfg["model"] = dict(cfg["model"], **model) if model["name"] == "dravik_detr" else model
    cfg["train"].update(out_dir=str(tmp_path / "run"), epochs=1)
    path = tmp_path / "cfg.json"
    path.write_text(json.dumps(cfg))
    assert cli.main(["train", "--cfg", str(path)]) == 0
    captured = capsys.readouterr()
    assert f"training {model['name']} " in captured.out
    assert f"checkpoints: {tmp_path / 'run' / 'best.pt'} (best), {tmp_path / 'run' / 'last.pt'} (last)" in captured.out
    assert "warning" not in captured.err


def test_a_group_regex_that_cannot_change_a_group_key_is_warned_about_once(good, tmp_path, capsys):
    cfg, _ = good
    cfg = _with(cfg, "train.out_dir", str(tmp_path / "run"))
    cfg["train"]["epochs"] = 1
    path = tmp_path / "cfg.json"
    path.write_text(json.dumps(cfg))
    assert cli.main(["train", "--cfg", str(path), "--group-regex", r"images/00(\d)"]) == 0
    err = capsys.readouterr().err.strip().splitlines()
    warned = [ln for ln in err if "warning" in ln]
    assert warned == ["kelvor_dravik: warning: --group-regex has no effect: "
                      "every image of train.doc carries a group of its own"]
