"""One rank of the two-process run driven by test_dist.py.

Started by torchrun (python -m torch.distributed.run), which sets WORLD_SIZE,
RANK, LOCAL_RANK, MASTER_ADDR and MASTER_PORT.  Each rank writes what it saw
to <out_dir>/rank<N>.json; the test makes the assertions, so a failure shows
both ranks' results side by side.
"""
import json
import os
import sys
import traceback

import numpy as np
import torch
import torch.distributed as tdist

from kelvor_dravik.utils import dist as kd


def gather(obj, world_size):
    out = [None] * world_size
    tdist.all_gather_object(out, obj)
    return out


def run(res):
    res["env"] = {k: os.environ.get(k) for k in ("WORLD_SIZE", "RANK", "LOCAL_RANK")}
    info = kd.setup_distributed(timeout_s=60)
    rank, ws = info.rank, info.world_size
    res["info"] = [info.rank, info.local_rank, info.world_size, info.is_main, info.enabled]
    res["initialized"] = tdist.is_initialized()
    res["backend"] = str(tdist.get_backend())
    res["group_size"] = tdist.get_world_size()

    # A repeated set-up must not initialise a second group.
    real_init = tdist.init_process_group

    def refuse(*args, **kwargs):
        raise AssertionError("init_process_group called twice")

    tdist.init_process_group = refuse
    try:
        again = kd.setup_distributed(timeout_s=60)
    finally:
        tdist.init_process_group = real_init
    res["again_equal"] = again == info

    kd.barrier(info)
    kd.barrier()

    obj = {"from": rank, "payload": [1, 2.5, "x"]}
    res["bcast_src0"] = kd.broadcast_object(obj, src=0)
    res["bcast_src1"] = kd.broadcast_object(obj, 1)
    res["bcast_record"] = repr(kd.broadcast_object(info, src=1))
    own = ["mine", rank]
    got = kd.broadcast_object(own, src=0)
    res["bcast_src_keeps_own"] = (got is own) if rank == 0 else got

    # Keys given in different orders on the two ranks.
    vals = {"b": 2, "a": 1} if rank == 0 else {"a": 3, "b": 4}
    res["reduce"] = list(kd.reduce_scalars(vals).items())
    mixed = {"loss": "1.5", "acc": True} if rank == 0 else {"loss": torch.tensor(2.5), "acc": np.float32(0.0)}
    res["reduce_mixed"] = list(kd.reduce_scalars(mixed).items())
    res["reduce_many"] = list(kd.reduce_scalars({f"k{i:02d}": i * (rank + 1) for i in range(20)}).values())
    res["reduce_empty"] = kd.reduce_scalars({})

    # A bad value fails on its own rank before the collective: nobody hangs,
    # and the group stays usable.
    bad = {}
    for name, values in (("object", {"a": object()}), ("text", {"a": "abc"})):
        try:
            kd.reduce_scalars(values)
            bad[name] = "no error"
        except Exception as e:  # noqa: BLE001 - the type is what is checked
            bad[name] = type(e).__name__
    res["reduce_bad"] = bad
    kd.barrier()

    res["shards"] = {str(n): gather(kd.shard_indices(list(range(n)), rank, ws), ws) for n in (0, 1, 2, 3, 10, 11)}

    kd.cleanup()
    res["after_cleanup"] = tdist.is_initialized()
    kd.cleanup()  # no group any more: nothing happens
    kd.barrier()
    probe = {"z": 1, "a": 2}
    res["after_cleanup_identity"] = [kd.broadcast_object(probe, src=1) is probe, kd.reduce_scalars(probe) is probe]


def main():
    out_dir = sys.argv[1]
    res = {}
    code = 0
    try:
        run(res)
    except BaseException:  # noqa: BLE001 - reported to the test
        res["error"] = traceback.format_exc()
        code = 1
    rank = os.environ.get("RANK", "x")
    with open(os.path.join(out_dir, f"rank{rank}.json"), "w") as f:
        json.dump(res, f)
    sys.exit(code)


if __name__ == "__main__":
    main()
