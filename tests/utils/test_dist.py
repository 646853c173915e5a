"""kelvor_dravik.utils.dist: process-group set-up, collectives and sharding.

The collectives are exercised for real in a two-process Gloo run on loopback
started with torchrun; the call contract with torch.distributed (backend and
device choice, time-out, NCCL paths that this CPU-only machine cannot run) is
checked in-process against a recording stand-in for the library.
"""
import dataclasses
import datetime
import json
import os
import subprocess
import sys
import types

import pytest
import torch
import torch.distributed as tdist

from kelvor_dravik.utils import dist as kd

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from torchrun import run_torchrun  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dist_worker.py")
ENV_KEYS = ("WORLD_SIZE", "RANK", "LOCAL_RANK")


# ---------------------------------------------------------------- DistInfo


@pytest.mark.parametrize(
    "args, kwargs, fields, is_main, enabled",
    [
        ((), {}, (0, 0, 1), True, False),
        ((0, 0, 4), {}, (0, 0, 4), True, True),
        ((1,), {"world_size": 4}, (1, 0, 4), False, True),
        ((), {"local_rank": 2, "rank": 3, "world_size": 2}, (3, 2, 2), False, True),
        ((2, 1, 1), {}, (2, 1, 1), False, False),
    ],
)
def test_dist_info_fields_and_properties(args, kwargs, fields, is_main, enabled):
    info = kd.DistInfo(*args, **kwargs)
    assert (info.rank, info.local_rank, info.world_size) == fields
    assert info.is_main is is_main
    assert info.enabled is enabled


def test_dist_info_is_a_frozen_hashable_record():
    info = kd.DistInfo(1, 1, 2)
    assert repr(info) == "DistInfo(rank=1, local_rank=1, world_size=2)"
    assert info == kd.DistInfo(rank=1, local_rank=1, world_size=2)
    assert info != kd.DistInfo(1, 0, 2)
    assert hash(info) == hash(kd.DistInfo(1, 1, 2))
    assert {info, kd.DistInfo(1, 1, 2)} == {info}
    with pytest.raises(dataclasses.FrozenInstanceError):
        info.rank = 0
    assert info.rank == 1
    with pytest.raises(TypeError):
        kd.DistInfo(0, 0, 1, 5)
    with pytest.raises(TypeError):
        kd.DistInfo(size=2)


def test_properties_follow_the_fields():
    # Computed at each access, from the stored fields.
    assert kd.DistInfo(rank=0, world_size=2).is_main
    assert not kd.DistInfo(rank=5, world_size=2).is_main
    assert not kd.DistInfo(world_size=0).enabled


# ------------------------------------------------- recording stand-in


class FakeTorch:
    """Replaces the torch.distributed and torch.cuda calls this module makes
    and records them in order."""

    def __init__(self, monkeypatch, *, cuda=False, nccl=False, initialized=False, available=True, backend="gloo"):
        self.calls = []
        self.initialized = initialized
        self.backend = backend
        self.peer_values = None  # what the "other rank" contributes to all_reduce
        self.fail = {}
        rec = self._record

        def init_process_group(*args, **kwargs):
            rec("init_process_group", *args, **kwargs)
            self.initialized = True

        def destroy_process_group():
            rec("destroy_process_group")
            self.initialized = False

        def all_reduce(t, **kwargs):
            rec("all_reduce", t.dtype, t.device.type, **kwargs)
            if self.peer_values is not None:
                t += torch.as_tensor(self.peer_values, dtype=t.dtype)

        def broadcast_object_list(lst, **kwargs):
            rec("broadcast_object_list", len(lst), **kwargs)
            lst[0] = ("from source", lst[0])

        def set_device(i):
            rec("set_device", i)
            if "set_device" in self.fail:
                raise self.fail["set_device"]

        monkeypatch.setattr(tdist, "is_available", lambda: available)
        monkeypatch.setattr(tdist, "is_initialized", lambda: self.initialized)
        monkeypatch.setattr(tdist, "is_nccl_available", lambda: rec("is_nccl_available") or nccl)
        monkeypatch.setattr(tdist, "init_process_group", init_process_group)
        monkeypatch.setattr(tdist, "destroy_process_group", destroy_process_group)
        monkeypatch.setattr(tdist, "get_backend", lambda: rec("get_backend") or self.backend)
        monkeypatch.setattr(tdist, "barrier", lambda **kw: rec("barrier", **kw))
        monkeypatch.setattr(tdist, "broadcast_object_list", broadcast_object_list)
        monkeypatch.setattr(tdist, "all_reduce", all_reduce)
        monkeypatch.setattr(tdist, "get_world_size", lambda: 2)
        monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
        monkeypatch.setattr(torch.cuda, "set_device", set_device)
        monkeypatch.setattr(torch.cuda, "current_device", lambda: 3)

    def _record(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))

    def names(self):
        return [c[0] for c in self.calls]


@pytest.fixture
def clean_env(monkeypatch):
    for k in ENV_KEYS:
        monkeypatch.delenv(k, raising=False)
    return monkeypatch


def set_env(monkeypatch, env):
    for k, v in env.items():
        monkeypatch.setenv(k, v)


# ------------------------------------------------------ setup_distributed


@pytest.mark.parametrize(
    "env",
    [
        {},
        {"RANK": "3"},
        {"RANK": "3", "LOCAL_RANK": "1"},
        {"WORLD_SIZE": "1", "RANK": "5"},
        {"WORLD_SIZE": "0"},
        {"WORLD_SIZE": "-3", "RANK": "not read"},
        {"WORLD_SIZE": " 1 \n"},
    ],
)
def test_single_process_environment_gives_default_record_and_touches_nothing(clean_env, env):
    set_env(clean_env, env)
    fake = FakeTorch(clean_env, cuda=True, nccl=True)
    info = kd.setup_distributed()
    assert info == kd.DistInfo()
    assert info.is_main and not info.enabled
    assert fake.calls == []  # no group created, no device selected


@pytest.mark.parametrize(
    "env, expected",
    [
        ({"WORLD_SIZE": "2", "RANK": "1"}, kd.DistInfo(1, 1, 2)),  # LOCAL_RANK defaults to RANK
        ({"WORLD_SIZE": "4", "RANK": "3", "LOCAL_RANK": "1"}, kd.DistInfo(3, 1, 4)),
        ({"WORLD_SIZE": " +2 ", "RANK": "0 ", "LOCAL_RANK": "\t0"}, kd.DistInfo(0, 0, 2)),
    ],
)
def test_multi_process_environment_joins_gloo_group_with_default_timeout(clean_env, env, expected):
    set_env(clean_env, env)
    fake = FakeTorch(clean_env)
    info = kd.setup_distributed()
    assert info == expected
    assert fake.calls == [("init_process_group", ("gloo",), {"timeout": datetime.timedelta(seconds=1800)})]


@pytest.mark.parametrize(
    "env, exc, message",
    [
        ({"WORLD_SIZE": "2"}, KeyError, "'RANK'"),
        ({"WORLD_SIZE": "two", "RANK": "0"}, ValueError, "invalid literal for int() with base 10: 'two'"),
        ({"WORLD_SIZE": "2", "RANK": "x"}, ValueError, "invalid literal for int() with base 10: 'x'"),
        ({"WORLD_SIZE": "2", "RANK": "1", "LOCAL_RANK": "1.0"}, ValueError, "invalid literal for int() with base 10: '1.0'"),
    ],
)
def test_bad_environment_fails_before_any_device_or_group(clean_env, env, exc, message):
    set_env(clean_env, env)
    fake = FakeTorch(clean_env, cuda=True, nccl=True)
    with pytest.raises(exc) as ei:
        kd.setup_distributed()
    assert str(ei.value) == message
    assert fake.calls == []


@pytest.mark.parametrize(
    "cuda, nccl, backend, device_set",
    [
        (False, False, "gloo", False),
        (False, True, "gloo", False),  # NCCL is only asked about with CUDA
        (True, False, "gloo", True),  # the device is still chosen
        (True, True, "nccl", True),
    ],
)
def test_backend_and_device_choice(clean_env, cuda, nccl, backend, device_set):
    set_env(clean_env, {"WORLD_SIZE": "2", "RANK": "1", "LOCAL_RANK": "0"})
    fake = FakeTorch(clean_env, cuda=cuda, nccl=nccl)
    assert kd.setup_distributed(60) == kd.DistInfo(1, 0, 2)
    expected = []
    if cuda:
        expected.append(("is_nccl_available", (), {}))
    if device_set:
        expected.append(("set_device", (0,), {}))  # before the group exists
    expected.append(("init_process_group", (backend,), {"timeout": datetime.timedelta(seconds=60)}))
    assert fake.calls == expected


@pytest.mark.parametrize("timeout_s, seconds", [(7.5, 7.5), (30, 30), (True, 1)])
def test_timeout_is_passed_on_as_given(clean_env, timeout_s, seconds):
    set_env(clean_env, {"WORLD_SIZE": "2", "RANK": "0"})
    fake = FakeTorch(clean_env)
    kd.setup_distributed(timeout_s=timeout_s)
    assert fake.calls[-1][2] == {"timeout": datetime.timedelta(seconds=seconds)}


def test_environment_is_read_from_the_interpreters_mapping(clean_env):
    # The launcher's variables are looked up in os.environ, so a caller that
    # swaps that mapping (as test harnesses do) is what set-up sees.
    fake = FakeTorch(clean_env)
    clean_env.setattr(os, "environ", {"WORLD_SIZE": "2", "RANK": "1"})
    assert kd.setup_distributed() == kd.DistInfo(1, 1, 2)
    assert fake.names() == ["init_process_group"]
    clean_env.setattr(os, "environ", {"WORLD_SIZE": "2"})
    with pytest.raises(KeyError) as ei:
        kd.setup_distributed()
    assert str(ei.value) == "'RANK'"


def test_repeated_setup_creates_nothing_and_returns_environment_values(clean_env):
    set_env(clean_env, {"WORLD_SIZE": "8", "RANK": "5", "LOCAL_RANK": "1"})
    fake = FakeTorch(clean_env, cuda=True, nccl=True, initialized=True)
    assert kd.setup_distributed() == kd.DistInfo(5, 1, 8)
    assert fake.calls == []


def test_failures_of_device_selection_and_group_creation_propagate(clean_env):
    set_env(clean_env, {"WORLD_SIZE": "2", "RANK": "1"})
    fake = FakeTorch(clean_env, cuda=True)
    fake.fail["set_device"] = RuntimeError("invalid device ordinal")
    with pytest.raises(RuntimeError, match="invalid device ordinal"):
        kd.setup_distributed()
    assert "init_process_group" not in fake.names()
    assert not fake.initialized

    def refuse(*args, **kwargs):
        raise RuntimeError("connection refused")

    clean_env.setattr(tdist, "init_process_group", refuse)
    fake.fail.clear()
    with pytest.raises(RuntimeError, match="connection refused"):
        kd.setup_distributed()


def test_setup_after_cleanup_creates_a_new_group(clean_env):
    set_env(clean_env, {"WORLD_SIZE": "2", "RANK": "0"})
    fake = FakeTorch(clean_env)
    kd.setup_distributed()
    kd.cleanup()
    kd.cleanup()  # no group: nothing more happens
    kd.setup_distributed()
    assert fake.names() == ["init_process_group", "destroy_process_group", "init_process_group"]


def test_setup_arguments():
    with pytest.raises(TypeError):
        kd.setup_distributed(1800, 5)
    with pytest.raises(TypeError):
        kd.setup_distributed(timeout=5)


# ------------------------------------------- collectives without a group


@pytest.mark.parametrize("available, initialized", [(True, False), (False, True), (False, False)])
def test_collectives_are_no_ops_without_a_group(monkeypatch, available, initialized):
    fake = FakeTorch(monkeypatch, cuda=True, nccl=True, available=available, initialized=initialized)
    obj = object()
    values = {"z": 1, "a": "not even a number"}
    assert kd.broadcast_object(obj) is obj
    assert kd.broadcast_object(obj, src=3) is obj
    assert kd.reduce_scalars(values) is values
    assert list(values) == ["z", "a"]
    assert kd.barrier() is None
    assert kd.barrier(kd.DistInfo()) is None
    assert kd.cleanup() is None
    assert fake.calls == []


def test_collectives_without_a_group_on_the_real_library():
    # This test process never joins a group.
    assert not tdist.is_initialized()
    values = {"b": 1.0, "a": 2}
    assert kd.reduce_scalars(values) is values
    lst = [1, 2]
    assert kd.broadcast_object(lst, 0) is lst
    kd.barrier()
    kd.cleanup()


# ------------------------------------------------ collectives with a group


@pytest.mark.parametrize(
    "cuda, backend, expected",
    [
        (False, "nccl", [("barrier", (), {})]),  # backend not even asked without CUDA
        (True, "gloo", [("get_backend", (), {}), ("barrier", (), {})]),
        (True, "nccl", [("get_backend", (), {}), ("barrier", (), {"device_ids": [3]})]),
    ],
)
def test_barrier_binds_to_current_device_under_nccl(monkeypatch, cuda, backend, expected):
    fake = FakeTorch(monkeypatch, cuda=cuda, initialized=True, backend=backend)
    kd.barrier(info="never read")
    assert fake.calls == expected


def test_broadcast_object_sends_one_element_list_with_src(monkeypatch):
    fake = FakeTorch(monkeypatch, initialized=True)
    assert kd.broadcast_object("payload", src=1) == ("from source", "payload")
    assert fake.calls == [("broadcast_object_list", (1,), {"src": 1})]
    assert kd.broadcast_object(obj=5) == ("from source", 5)
    assert fake.calls[-1] == ("broadcast_object_list", (1,), {"src": 0})


@pytest.mark.parametrize(
    "cuda, backend, device",
    [(False, "nccl", "cpu"), (True, "gloo", "cpu"), (True, "nccl", "cuda")],
)
def test_reduce_scalars_device_and_single_collective(monkeypatch, cuda, backend, device):
    fake = FakeTorch(monkeypatch, cuda=cuda, initialized=True, backend=backend)
    made = []
    real_tensor = torch.tensor

    def tensor(data, *, dtype, device):
        made.append((list(data), dtype, device))
        return real_tensor(data, dtype=dtype)  # no CUDA here: build on the CPU

    monkeypatch.setattr(torch, "tensor", tensor)
    fake.peer_values = [4.0, 1.0, 3.0]
    out = kd.reduce_scalars({"loss": 2, "acc": "1.5", "n": 1.0})
    assert list(out.items()) == [("acc", 2.75), ("loss", 1.5), ("n", 2.0)]
    assert all(type(v) is float for v in out.values())
    want = torch.device("cuda", 3) if device == "cuda" else torch.device("cpu")
    assert made == [([1.5, 2.0, 1.0], torch.float64, want)]
    reduces = [c for c in fake.calls if c[0] == "all_reduce"]
    assert reduces == [("all_reduce", (torch.float64, "cpu"), {"op": tdist.ReduceOp.SUM})]


def test_reduce_scalars_empty_mapping_still_makes_the_collective(monkeypatch):
    fake = FakeTorch(monkeypatch, initialized=True)
    assert kd.reduce_scalars({}) == {}
    assert fake.names().count("all_reduce") == 1


@pytest.mark.parametrize(
    "value, exc, message",
    [
        (object(), TypeError, "float() argument must be a string or a real number, not 'object'"),
        ("abc", ValueError, "could not convert string to float: 'abc'"),
        (None, TypeError, "float() argument must be a string or a real number, not 'NoneType'"),
    ],
)
def test_reduce_scalars_bad_value_fails_before_the_collective(monkeypatch, value, exc, message):
    fake = FakeTorch(monkeypatch, initialized=True)
    with pytest.raises(exc) as ei:
        kd.reduce_scalars({"a": 1.0, "b": value})
    assert str(ei.value) == message
    assert "all_reduce" not in fake.names()


# ----------------------------------------------------------- shard_indices


@pytest.mark.parametrize(
    "order, world_size, shards",
    [
        (list(range(10)), 4, [[0, 4, 8], [1, 5, 9], [2, 6, 2], [3, 7, 3]]),
        (list(range(10)), 3, [[0, 3, 6, 9], [1, 4, 7, 1], [2, 5, 8, 2]]),
        ([0, 1, 2, 3, 4], 2, [[0, 2, 4], [1, 3, 1]]),
        ([7, 8, 9], 4, [[7], [8], [9], [7]]),
        ([], 3, [[], [], []]),
        (["b", "a", "c"], 2, [["b", "c"], ["a", "a"]]),  # elements as they stand
    ],
)
def test_shard_indices_examples(order, world_size, shards):
    assert [kd.shard_indices(order, r, world_size) for r in range(world_size)] == shards


@pytest.mark.parametrize("world_size, rank", [(1, 0), (1, 7), (0, 0), (-2, 3)])
def test_shard_indices_single_process_gives_a_copy(world_size, rank):
    order = [5, 3, 9]
    out = kd.shard_indices(order, rank, world_size)
    assert out == order and out is not order
    assert kd.shard_indices((5, 3), rank, world_size) == [5, 3]
    assert kd.shard_indices(order=[], rank=rank, world_size=world_size) == []


@pytest.mark.parametrize("n", range(0, 23))
@pytest.mark.parametrize("world_size", [2, 3, 4, 5, 7, 16])
def test_shards_are_equal_and_cover_every_index_once(n, world_size):
    order = list(range(100, 100 + n))
    shards = [kd.shard_indices(order, r, world_size) for r in range(world_size)]
    target = -(-n // world_size)
    assert all(len(s) == target for s in shards)
    # Each rank's own stride, then padding taken from that stride's start.
    strides = [order[r::world_size] for r in range(world_size)]
    assert sorted(x for s in strides for x in s) == order
    extra = 0
    for r, (shard, stride) in enumerate(zip(shards, strides)):
        assert shard[: len(stride)] == stride
        pad = shard[len(stride):]
        extra += len(pad)
        if stride:
            assert pad == stride[: len(pad)]
        elif n:
            assert pad == [order[r % n]]
    assert extra < world_size or n == 0


@pytest.mark.parametrize("order", [(1, 2, 3), range(4), "abc"])
def test_shard_indices_refuses_non_list_order(order):
    with pytest.raises(TypeError) as ei:
        kd.shard_indices(order, 0, 2)
    assert str(ei.value) == f"shard_indices: order must be a list, got {type(order).__name__}"


@pytest.mark.parametrize("rank, world_size", [(4, 4), (5, 2), (-1, 4), (-4, 2), (100, 3)])
def test_shard_indices_refuses_rank_outside_the_run(rank, world_size):
    # Such a rank would take another rank's elements and train on them twice.
    with pytest.raises(ValueError) as ei:
        kd.shard_indices(list(range(10)), rank, world_size)
    assert str(ei.value) == (
        f"shard_indices: rank must lie in 0 .. world_size - 1, got rank {rank} for world_size {world_size}"
    )


@pytest.mark.parametrize(
    "rank, expected",
    [(0, [0]), (5, [5]), (9, [9]), (10, [0]), (2**62, [2**62 % 10]), (2**63 - 2, [(2**63 - 2) % 10])],
)
def test_shard_indices_with_a_world_size_near_the_index_limit(rank, expected):
    # The stride step and the rounded-up length must not overflow: each rank
    # still gets its one element (or the padding element) of the order.
    assert kd.shard_indices(list(range(10)), rank, 2**63 - 1) == expected
    assert kd.shard_indices([], rank, 2**63 - 1) == []


def test_shard_indices_arguments():
    with pytest.raises(TypeError):
        kd.shard_indices([1, 2], 0)
    with pytest.raises(TypeError):
        kd.shard_indices([1, 2], 0.0, 2)


def test_module_needs_torch():
    code = "import sys; sys.modules['torch'] = None; import kelvor_dravik.utils.dist"
    res = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, timeout=60)
    assert res.returncode != 0
    assert "ImportError" in res.stderr


# --------------------------------------------- the real two-process run


def _run_torchrun(out_dir, timeout=240):
    """Runs dist_worker.py as two ranks under torchrun on 127.0.0.1; returns
    (returncode, launcher output)."""
    return run_torchrun([WORKER, out_dir], out_dir, os.path.join(out_dir, "logs"), timeout=timeout)


@pytest.fixture(scope="module")
def two_ranks(tmp_path_factory):
    for attempt in range(3):
        out_dir = str(tmp_path_factory.mktemp("ranks"))
        code, out = _run_torchrun(out_dir)
        if code == 0 or "address already in use" not in out.lower():
            break  # retry only when the chosen port was taken meanwhile
    results = []
    for r in range(2):
        path = os.path.join(out_dir, f"rank{r}.json")
        assert os.path.exists(path), f"rank {r} wrote no result (exit {code}):\n{out[-4000:]}"
        with open(path) as f:
            results.append(json.load(f))
    for r, res in enumerate(results):
        assert "error" not in res, f"rank {r} failed:\n{res['error']}"
    assert code == 0, out[-4000:]
    return results


def test_two_process_run_on_loopback(two_ranks):
    r0, r1 = two_ranks
    # Set-up from the launcher's environment.
    assert r0["env"] == {"WORLD_SIZE": "2", "RANK": "0", "LOCAL_RANK": "0"}
    assert r0["info"] == [0, 0, 2, True, True]
    assert r1["info"] == [1, 1, 2, False, True]
    for res in two_ranks:
        assert res["initialized"] and res["backend"] == "gloo" and res["group_size"] == 2
        assert res["again_equal"]  # repeated set-up: same record, no second group

    # broadcast_object: every rank gets the source rank's object.
    for res in two_ranks:
        assert res["bcast_src0"] == {"from": 0, "payload": [1, 2.5, "x"]}
        assert res["bcast_src1"] == {"from": 1, "payload": [1, 2.5, "x"]}
        assert res["bcast_record"] == "DistInfo(rank=1, local_rank=1, world_size=2)"
    assert r0["bcast_src_keeps_own"] is True  # the source keeps its own object
    assert r1["bcast_src_keeps_own"] == ["mine", 0]

    # reduce_scalars: means, keys sorted whatever order each rank used.
    for res in two_ranks:
        assert res["reduce"] == [["a", 2.0], ["b", 3.0]]
        assert res["reduce_mixed"] == [["acc", 0.5], ["loss", 2.0]]
        assert res["reduce_many"] == [i * 1.5 for i in range(20)]
        assert res["reduce_empty"] == {}
        assert res["reduce_bad"] == {"object": "TypeError", "text": "ValueError"}

    # shard_indices over the real ranks: equal lengths, every index covered,
    # each exactly once when the length divides evenly.
    assert r0["shards"] == r1["shards"]
    for n_text, shards in r0["shards"].items():
        n = int(n_text)
        assert len(shards[0]) == len(shards[1]) == -(-n // 2)
        assert sorted(set(shards[0]) | set(shards[1])) == list(range(n))
        if n % 2 == 0:
            assert sorted(shards[0] + shards[1]) == list(range(n))

    # cleanup leaves the group; the collectives are no-ops afterwards.
    for res in two_ranks:
        assert res["after_cleanup"] is False
        assert res["after_cleanup_identity"] == [True, True]
