import copy
import io

import pytest
import torch
import torch.nn as nn

from kelvor_dravik.models.queries import HierarchicalQueryEmbed

KEYS = [
    "inst_pos.weight",
    "inst_content.weight",
    "pt_pos.weight",
    "pt_content.weight",
    "ref_init.weight",
    "ref_init.bias",
]


class RefQueries(nn.Module):
    """Plain PyTorch construction of the same embedding."""

    def __init__(self, n, p, d):
        super().__init__()
        self.inst_pos = nn.Embedding(n, d)
        self.inst_content = nn.Embedding(n, d)
        self.pt_pos = nn.Embedding(p, d)
        self.pt_content = nn.Embedding(p, d)
        self.ref_init = nn.Linear(d, 2)
        nn.init.xavier_uniform_(self.ref_init.weight)
        nn.init.zeros_(self.ref_init.bias)


def ref_combine(inst, pt):
    return (inst[:, None, :] + pt[None, :, :]).reshape(-1, inst.shape[1])


@pytest.fixture
def q():
    torch.manual_seed(0)
    return HierarchicalQueryEmbed(3, 4, 8)


@pytest.mark.parametrize("n,p,d,seed", [(3, 4, 8, 0), (40, 20, 256, 7), (1, 1, 4, 3)])
def test_same_seed_same_parameters(n, p, d, seed):
    torch.manual_seed(seed)
    ours = HierarchicalQueryEmbed(n, p, d)
    after_ours = torch.rand(4)
    torch.manual_seed(seed)
    ref = RefQueries(n, p, d)
    after_ref = torch.rand(4)
    sd, rsd = ours.state_dict(), ref.state_dict()
    assert list(sd) == KEYS == list(rsd)
    for k in KEYS:
        assert sd[k].dtype == torch.float32
        assert torch.equal(sd[k], rsd[k]), k
    # the global generator advanced by exactly the same draws
    assert torch.equal(after_ours, after_ref)
    assert list(ours.buffers()) == []
    assert sum(t.numel() for t in ours.parameters()) == 2 * n * d + 2 * p * d + 2 * d + 2


def test_parameter_count_example():
    m = HierarchicalQueryEmbed(40, 20, 256)
    assert sum(t.numel() for t in m.parameters()) == 31234


def test_attributes_are_converted_integers():
    m = HierarchicalQueryEmbed(3.0, "4", True)
    assert (m.num_instances, m.p_max, m.d_model) == (3, 4, 1)
    assert all(type(v) is int for v in (m.num_instances, m.p_max, m.d_model))
    assert m.inst_pos.weight.shape == (3, 1) and m.pt_pos.weight.shape == (4, 1)
    assert "num_instances" not in dict(m.named_parameters())
    m = HierarchicalQueryEmbed(num_instances=2, d_model=4, p_max=5)
    assert m.num_queries == 10


@pytest.mark.parametrize(
    "args,kwargs",
    [((3, 4), {}), ((3, 4, 8, 1), {}), ((3, 4), {"d_model": 8, "extra": 1}), ((), {"n": 3, "p_max": 4, "d_model": 8})],
)
def test_bad_argument_lists_raise_type_error(args, kwargs):
    with pytest.raises(TypeError):
        HierarchicalQueryEmbed(*args, **kwargs)


def test_unconvertible_size_raises_conversion_error():
    with pytest.raises(ValueError):
        HierarchicalQueryEmbed("three", 4, 8)
    with pytest.raises(TypeError):
        HierarchicalQueryEmbed(None, 4, 8)


def test_point_query_layout(q):
    assert q.num_queries == 12
    pos, content = q.query_pos_static, q.query_content_static
    assert pos.shape == content.shape == (12, 8)
    assert torch.equal(pos[5], q.inst_pos.weight[1] + q.pt_pos.weight[1])
    assert torch.equal(content[11], q.inst_content.weight[2] + q.pt_content.weight[3])
    assert torch.equal(pos, ref_combine(q.inst_pos.weight, q.pt_pos.weight))
    assert torch.equal(content, ref_combine(q.inst_content.weight, q.pt_content.weight))
    # the (N_q, D) table views as (N, P, D) with instance i, vertex j at [i, j]
    assert torch.equal(pos.view(3, 4, 8)[2, 1], q.inst_pos.weight[2] + q.pt_pos.weight[1])


def test_combine_takes_any_tables(q):
    inst = torch.arange(3.0)[:, None].expand(3, 8) * 10
    pt = torch.arange(4.0)[:, None].expand(4, 8)
    out = q._combine(inst, pt)
    assert out.shape == (12, 8)
    assert out[:, 0].tolist() == [10.0 * i + j for i in range(3) for j in range(4)]


def test_tables_are_recomputed_from_current_parameters(q):
    before = q.query_pos_static.clone()
    with torch.no_grad():
        q.pt_pos.weight[2] += 1.0
    after = q.query_pos_static
    changed = (after != before).any(dim=1)
    assert changed.tolist() == [j % 4 == 2 for j in range(12)]


def test_forward_shapes_and_shared_batch(q):
    content, pos, ref = q(2)
    assert content.shape == (2, 12, 8) and pos.shape == (2, 12, 8) and ref.shape == (2, 12, 2)
    assert content.dtype == pos.dtype == ref.dtype == torch.float32
    for t in (content, pos, ref):
        assert torch.equal(t[0], t[1])
        assert t.stride(0) == 0  # a broadcast view, no batch copy
    assert torch.equal(content[0], q.query_content_static)
    assert torch.equal(pos[0], q.query_pos_static)
    assert torch.equal(ref[0], q.initial_reference())
    assert ((ref >= 0) & (ref <= 1)).all()


def test_forward_keyword_and_empty_batch(q):
    shapes = [t.shape for t in q(batch_size=0)]
    assert shapes == [(0, 12, 8), (0, 12, 8), (0, 12, 2)]


@pytest.mark.parametrize("bad", [2.0, "2", None])
def test_forward_rejects_non_integer_batch(q, bad):
    with pytest.raises(TypeError):
        q(bad)


def test_initial_reference_matches_plain_computation(q):
    expected = torch.sigmoid(nn.functional.linear(q.query_pos_static, q.ref_init.weight, q.ref_init.bias))
    assert torch.equal(q.initial_reference(), expected)


def test_initial_reference_runs_the_anchor_layer_as_a_module(q):
    # hooks and weight reparametrisations on the anchor layer take effect
    handle = q.ref_init.register_forward_hook(lambda mod, inp, out: out * 0.0)
    assert torch.equal(q.initial_reference(), torch.full((12, 2), 0.5))
    assert torch.equal(q(2)[2], torch.full((2, 12, 2), 0.5))
    handle.remove()
    nn.utils.weight_norm(q.ref_init)
    with torch.no_grad():
        q.ref_init.weight_g.zero_()
        q.ref_init.bias.fill_(1.0)
    assert torch.equal(q.initial_reference(), torch.sigmoid(torch.ones(12, 2)))
    with torch.autocast("cpu", dtype=torch.bfloat16):
        ref = q.initial_reference()
    assert ref.dtype == torch.float32 and torch.equal(ref, torch.sigmoid(torch.ones(12, 2)))


def test_fresh_bias_is_zero_and_zero_weight_gives_centre(q):
    assert q.ref_init.bias.tolist() == [0.0, 0.0]
    with torch.no_grad():
        q.ref_init.weight.zero_()
    assert torch.equal(q.initial_reference(), torch.full((12, 2), 0.5))


def test_initial_reference_in_full_precision_under_autocast():
    torch.manual_seed(1)
    m = HierarchicalQueryEmbed(5, 6, 64)
    exact = m.initial_reference()
    with torch.autocast("cpu", dtype=torch.bfloat16):
        ref = m.initial_reference()
        _, _, fwd_ref = m(3)
        assert torch.is_autocast_cpu_enabled()  # the switch-off does not leak
    assert ref.dtype == fwd_ref.dtype == torch.float32
    # computed with mixed precision off, not merely cast: bit-identical
    assert torch.equal(ref, exact)
    assert torch.equal(fwd_ref[2], exact)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        lowp = torch.sigmoid(m.ref_init(m.query_pos_static).float())
    assert not torch.equal(lowp, exact)  # what a merely cast computation gives


def test_gradients_reach_every_parameter(q):
    content, pos, ref = q(2)
    (content.sum() + (pos * 2).sum() + ref.sum()).backward()
    for name, p in q.named_parameters():
        assert p.grad is not None and p.grad.abs().sum() > 0, name
    # the batch entries share their table: each vertex row gets 2 * N contributions
    assert torch.equal(q.pt_content.weight.grad, torch.full((4, 8), 6.0))


def test_single_query():
    m = HierarchicalQueryEmbed(1, 1, 4)
    content, pos, ref = m(1)
    assert content.shape == (1, 1, 4)
    assert torch.equal(content[0, 0], m.inst_content.weight[0] + m.pt_content.weight[0])


def test_module_behaviour_copy_save_load(q):
    clone = copy.deepcopy(q)
    assert type(clone) is HierarchicalQueryEmbed and clone.num_queries == 12
    buf = io.BytesIO()
    torch.save(q, buf)
    buf.seek(0)
    loaded = torch.load(buf)
    assert torch.equal(loaded.query_pos_static, q.query_pos_static)
    fresh = HierarchicalQueryEmbed(3, 4, 8)
    fresh.load_state_dict(q.state_dict())
    assert torch.equal(fresh.initial_reference(), q.initial_reference())
    assert isinstance(q, nn.Module)
    assert HierarchicalQueryEmbed.__module__ == "kelvor_dravik.models.queries"
