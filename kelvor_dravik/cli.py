"""Command line of kelvor_dravik.

    python3 -m kelvor_dravik.cli train --cfg FILE [--group-regex RE]
    python3 -m kelvor_dravik.cli check-env [--json]

``train`` runs the trainer on a run configuration file (JSON, or YAML when
PyYAML is installed); under ``python3 -m torch.distributed.run
--nproc_per_node=N`` the same command trains one data-parallel model.
``check-env`` prints the environment report.  A configuration that cannot be
run (unreadable file, unknown key, missing path, a model section the detector
refuses) is reported in one line on standard error with exit status 2.
"""
import argparse
import json
import os
import sys

PROG = "kelvor_dravik"
EXIT_USAGE = 2


class _Fail(Exception):
    pass


def load_config_file(path):
    """The mapping in a JSON or YAML run configuration file."""
    path = os.fspath(path)
    if not os.path.isfile(path):
        raise _Fail(f"config file not found: {path}")
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as e:
        raise _Fail(f"cannot read config file {path}: {e}") from None
    if path.lower().endswith((".yaml", ".yml")):
        try:
            import yaml
        except ImportError:
            raise _Fail(f"cannot read config file {path}: YAML needs PyYAML (python3-yaml)") from None
        try:
            data = yaml.safe_load(text)
        except yaml.YAMLError as e:
            where = getattr(e, "problem_mark", None)
            at = f" (line {where.line + 1}, column {where.column + 1})" if where is not None else ""
            raise _Fail(f"bad config file {path}{at}: {getattr(e, 'problem', None) or e}") from None
    else:
        try:
            data = json.loads(text)
        except json.JSONDecodeError as e:
            raise _Fail(f"bad config file {path} (line {e.lineno}, column {e.colno}): {e.msg}") from None
    if data is None:
        data = {}
    if not isinstance(data, dict):
        raise _Fail(f"bad config file {path}: the top level must be a mapping, got {type(data).__name__}")
    return data


def _parser():
    p = argparse.ArgumentParser(prog=f"python3 -m {PROG}.cli",
                                description="Train, check and run kelvor_dravik polyline detectors.")
    sub = p.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    t = sub.add_parser("train", help="train a detector from a run configuration file",
                       description="Train a detector from a run configuration file. Under "
                                   "'python3 -m torch.distributed.run --nproc_per_node=N' the same command "
                                   "trains one data-parallel model.")
    t.add_argument("--cfg", required=True, metavar="FILE",
                   help="run configuration (JSON, or YAML with PyYAML); relative paths in it are taken "
                        "from the file's folder")
    t.add_argument("--group-regex", default=None, metavar="RE",
                   help="grouping expression of the data-set split (its first capture group, or the whole "
                        "match, is an image's group)")
    e = sub.add_parser("check-env", help="print the environment report",
                       description="Print the environment report (versions, git revision, devices).")
    e.add_argument("--json", action="store_true", help="print it as one JSON object")
    return p


def _fail(msg):
    print(f"{PROG}: error: {msg}", file=sys.stderr)
    return EXIT_USAGE


def cmd_train(args):
    import re

    from kelvor_dravik.engine.trainer import ConfigError, train

    try:
        cfg = load_config_file(args.cfg)
        if args.group_regex is not None:
            try:
                re.compile(args.group_regex)
            except re.error as e:
                raise _Fail(f"--group-regex: bad expression {args.group_regex!r}: {e}") from None
        result = train(cfg, base_dir=os.path.dirname(os.path.abspath(args.cfg)), group_regex=args.group_regex)
    except (_Fail, ConfigError) as e:
        return _fail(str(e))
    if result["world_size"] == 1 or int(os.environ.get("RANK", "0")) == 0:
        m = result["metrics"]
        shown = ", ".join(f"{k} {m[k]:.4f}" for k in ("mAP", "mAP@10", "mAP@20", "pixel/f1") if k in m)
        print(f"done: {result['steps']} steps in {result['train_time_s']:.0f} s; {shown}")
        print(f"checkpoints: {result['best']} (best), {result['last']} (last)")
    return 0


def cmd_check_env(args):
    from kelvor_dravik.utils.hostreport import collect_env

    env = collect_env()
    if args.json:
        print(json.dumps(env))
    else:
        width = max(len(k) for k in env)
        for k, v in env.items():
            print(f"{k.ljust(width)}  {v}")
    return 0


def main(argv=None):
    args = _parser().parse_args(argv)
    if args.command == "train":
        return cmd_train(args)
    return cmd_check_env(args)


if __name__ == "__main__":
    sys.exit(main())
