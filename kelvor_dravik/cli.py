"""Command line of kelvor_dravik.

    python3 -m kelvor_dravik.cli train --cfg FILE [--group-regex RE]
    python3 -m kelvor_dravik.cli check-env [--json]

``train`` runs the trainer on a run configuration file (JSON, or YAML when
PyYAML is installed); under ``python3 -m torch.distributed.run
--nproc_per_node=N`` the same command trains one data-parallel model.
``check-env`` prints the environment report.  A configuration that cannot be
run (unreadable file, unknown key, a value of the wrong type or out of range,
missing path, a model section the detector refuses, a device or more workers
and threads than the machine has, an output folder that cannot be written) is
reported in one line on standard error with exit status 2, before anything is
written or trained.
"""
import argparse
import json
import os
import sys

PROG = "kelvor_dravik"
EXIT_USAGE = 2


# A run configuration is a few hundred values a few levels deep; files that
# expand (YAML aliases) or nest past these bounds are refused before they are
# built.
MAX_VALUES = 100_000
MAX_DEPTH = 32


class _Fail(Exception):
    pass


def _yaml_bounds(node, path):
    """Refuse a composed YAML document whose aliases expand past MAX_VALUES
    values, that nests deeper than MAX_DEPTH or refers to itself.  Each node
    is visited once (its expanded size and depth are remembered), so an
    alias bomb costs its size in the file, not its expansion."""
    import yaml

    sizes, depths, active = {}, {}, set()

    def visit(n, level):
        key = id(n)
        if key in active:
            raise _Fail(f"bad config file {path}: an alias refers to itself (a recursive YAML alias)")
        if key in sizes:
            if level + depths[key] > MAX_DEPTH:  # a node met again deeper down (an alias)
                raise _Fail(f"bad config file {path}: nested deeper than {MAX_DEPTH} levels")
            return sizes[key], depths[key]
        if isinstance(n, yaml.SequenceNode):
            children = n.value
        elif isinstance(n, yaml.MappingNode):
            children = [x for pair in n.value for x in pair]
        else:
            children = []
        if children and level >= MAX_DEPTH:
            raise _Fail(f"bad config file {path}: nested deeper than {MAX_DEPTH} levels")
        active.add(key)
        size, depth = 1, 0
        for c in children:
            s, d = visit(c, level + 1)
            size += s
            depth = max(depth, d + 1)
            if size > MAX_VALUES:
                raise _Fail(f"bad config file {path}: its aliases expand to more than {MAX_VALUES:,} values")
        active.discard(key)
        sizes[key], depths[key] = size, depth
        return size, depth

    visit(node, 0)


def _json_depth_ok(data):
    stack = [(data, 0)]
    while stack:
        v, level = stack.pop()
        if isinstance(v, (dict, list)):
            if level >= MAX_DEPTH and v:
                return False
            stack.extend((x, level + 1) for x in (v.values() if isinstance(v, dict) else v))
    return True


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
            loader = yaml.SafeLoader(text)
            try:
                node = loader.get_single_node()
                if node is not None:
                    _yaml_bounds(node, path)
                data = loader.construct_document(node) if node is not None else None
            finally:
                loader.dispose()
        except yaml.YAMLError as e:
            where = getattr(e, "problem_mark", None)
            at = f" (line {where.line + 1}, column {where.column + 1})" if where is not None else ""
            raise _Fail(f"bad config file {path}{at}: {getattr(e, 'problem', None) or e}") from None
        except RecursionError:
            raise _Fail(f"bad config file {path}: nested deeper than {MAX_DEPTH} levels") from None
        except ValueError as e:  # a value the interpreter refuses to build (an integer of too many digits)
            raise _Fail(f"bad config file {path}: {e}") from None
    else:
        try:
            data = json.loads(text)
        except json.JSONDecodeError as e:
            raise _Fail(f"bad config file {path} (line {e.lineno}, column {e.colno}): {e.msg}") from None
        except RecursionError:
            raise _Fail(f"bad config file {path}: nested deeper than {MAX_DEPTH} levels") from None
        except ValueError as e:  # a number the interpreter refuses to build (an integer of too many digits)
            raise _Fail(f"bad config file {path}: {e}") from None
        if not _json_depth_ok(data):
            raise _Fail(f"bad config file {path}: nested deeper than {MAX_DEPTH} levels")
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
                                   "trains one data-parallel model; train.threads and train.workers are then "
                                   "per process, train.batch_size per process and step.")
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


def _warn(msg):
    print(f"{PROG}: warning: {msg}", file=sys.stderr)


def _show_warning(message, category, filename, lineno, file=None, line=None):
    _warn(message)


def cmd_train(args):
    import re

    from kelvor_dravik.engine.trainer import ConfigError, Trainer

    try:
        cfg = load_config_file(args.cfg)
        if args.group_regex is not None:
            try:
                re.compile(args.group_regex)
            except re.error as e:
                raise _Fail(f"--group-regex: bad expression {args.group_regex!r}: {e}") from None
        trainer = Trainer(cfg, base_dir=os.path.dirname(os.path.abspath(args.cfg)), group_regex=args.group_regex)
        main = int(os.environ.get("RANK", "0")) == 0
        if trainer.group_regex_unused and main:
            source = "--group-regex" if args.group_regex is not None else "train.split.regex"
            _warn(f"{source} has no effect: {trainer.group_regex_unused}")
        result = trainer.run()
    except (_Fail, ConfigError) as e:
        return _fail(str(e))
    if result["world_size"] == 1 or main:
        m = result["metrics"]
        shown = ", ".join(f"{k} {m[k]:.4f}" for k in ("mAP", "mAP@10", "mAP@20", "pixel/f1") if k in m)
        print(f"done: {result['steps']} steps in {result['train_time_s']:.0f} s; {shown}")
        written = [f"{p} ({what})" for p, what in ((result["best"], "best"), (result["last"], "last"))
                   if os.path.exists(p)]
        if written:
            print(f"checkpoints: {', '.join(written)}")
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
    import warnings

    warnings.showwarning = _show_warning  # one line each, in the command line's own form
    sys.exit(main())
