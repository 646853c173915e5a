import copy
import io
import math
import pickle

import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F

from kelvor_dravik.models import attention as A


# ---------------------------------------------------------------- references
# Plain PyTorch versions of the layers, built in the same order, so that the
# same seed must give the same parameters and the same inputs the same output.


class RefDeform(nn.Module):
    def __init__(self, d_model=256, n_heads=8, n_levels=3, n_points=4):
        super().__init__()
        self.d_model, self.n_heads, self.n_levels, self.n_points = d_model, n_heads, n_levels, n_points
        self.head_dim = d_model // n_heads
        hlp = n_heads * n_levels * n_points
        self.sampling_offsets = nn.Linear(d_model, hlp * 2)
        self.attention_weights = nn.Linear(d_model, hlp)
        self.value_proj = nn.Linear(d_model, d_model)
        self.output_proj = nn.Linear(d_model, d_model)
        self.reset_parameters()

    def reset_parameters(self):
        H, L, P = self.n_heads, self.n_levels, self.n_points
        nn.init.constant_(self.sampling_offsets.weight, 0.0)
        thetas = torch.arange(H, dtype=torch.float32) * (2.0 * math.pi / H)
        grid = torch.stack([thetas.cos(), thetas.sin()], -1)
        grid = grid / grid.abs().max(-1, keepdim=True)[0]
        grid = grid.view(H, 1, 1, 2).repeat(1, L, P, 1)
        for i in range(P):
            grid[:, :, i, :] *= i + 1
        with torch.no_grad():
            self.sampling_offsets.bias.copy_(grid.view(-1))
        nn.init.constant_(self.attention_weights.weight, 0.0)
        nn.init.constant_(self.attention_weights.bias, 0.0)
        nn.init.xavier_uniform_(self.value_proj.weight)
        nn.init.constant_(self.value_proj.bias, 0.0)
        nn.init.xavier_uniform_(self.output_proj.weight)
        nn.init.constant_(self.output_proj.bias, 0.0)

    def forward(self, query, reference_points, value, spatial_shapes, level_wh, key_padding_mask=None):
        return deform_reference(self, query, reference_points, value, spatial_shapes, level_wh, key_padding_mask)


def deform_reference(m, query, reference_points, value, spatial_shapes, level_wh, key_padding_mask=None):
    B, Nq = query.shape[:2]
    H, L, P, hd = m.n_heads, m.n_levels, m.n_points, m.head_dim
    v = m.value_proj(value)
    if key_padding_mask is not None:
        v = v.masked_fill(key_padding_mask[..., None], 0.0)
    off = m.sampling_offsets(query).view(B, Nq, H, L, P, 2)
    w = m.attention_weights(query).view(B, Nq, H, L * P)
    with torch.autocast(query.device.type, enabled=False):
        off = off.float()
        w = F.softmax(w.float(), -1).view(B, Nq, H, L, P)
        ref = reference_points.float()
        ref = ref.view(B, Nq, 1, 1, 1, 2) if ref.dim() == 3 else ref.view(B, Nq, 1, L, 1, 2)
        loc = ref + off / level_wh.float().view(1, 1, 1, L, 1, 2)
        grid = 2 * loc - 1
        v = v.float()
        pieces = v.split([int(h) * int(w_) for h, w_ in spatial_shapes], dim=1)
        samples = []
        for lvl, (h, w_) in enumerate(spatial_shapes):
            vl = pieces[lvl].view(B, h, w_, H, hd).permute(0, 3, 4, 1, 2).reshape(B * H, hd, h, w_)
            gl = grid[:, :, :, lvl].permute(0, 2, 1, 3, 4).reshape(B * H, Nq, P, 2)
            samples.append(F.grid_sample(vl, gl, mode="bilinear", padding_mode="zeros", align_corners=False))
        s = torch.stack(samples, dim=-2).view(B * H, hd, Nq, L * P)
        ww = w.permute(0, 2, 1, 3, 4).reshape(B * H, 1, Nq, L * P)
        out = (s * ww).sum(-1).view(B, H * hd, Nq).transpose(1, 2)
    if query.dtype != torch.float32:
        out = out.to(query.dtype)
    return m.output_proj(out)


class RefDense(nn.Module):
    def __init__(self, d_model, n_heads, dropout=0.0):
        super().__init__()
        self.d_model, self.n_heads, self.head_dim = d_model, n_heads, d_model // n_heads
        self.dropout = float(dropout)
        self.q_proj = nn.Linear(d_model, d_model)
        self.k_proj = nn.Linear(d_model, d_model)
        self.v_proj = nn.Linear(d_model, d_model)
        self.out_proj = nn.Linear(d_model, d_model)
        for lin in (self.q_proj, self.k_proj, self.v_proj, self.out_proj):
            nn.init.xavier_uniform_(lin.weight)
            nn.init.constant_(lin.bias, 0.0)

    def _split(self, t):
        B, N = t.shape[:2]
        return t.view(B, N, self.n_heads, self.head_dim).transpose(1, 2)

    def attend(self, q_in, k_in, v_in, keep):
        B, N = q_in.shape[:2]
        q, k, v = self._split(self.q_proj(q_in)), self._split(self.k_proj(k_in)), self._split(self.v_proj(v_in))
        scores = q @ k.transpose(-2, -1) / math.sqrt(self.head_dim)
        if keep is not None:
            scores = scores.masked_fill(~keep, float("-inf"))
        attn = scores.softmax(-1)
        if self.training and self.dropout > 0:
            attn = F.dropout(attn, self.dropout)
        out = (attn @ v).transpose(1, 2).reshape(B, N, self.d_model)
        return self.out_proj(out)

    def self_forward(self, x, pos=None, attn_mask=None):
        qk = x if pos is None else x + pos
        keep = None
        if attn_mask is not None:
            keep = ~attn_mask
            keep = keep[None, None] if keep.dim() == 2 else keep[:, None]
        return self.attend(qk, qk, x, keep)

    def cross_forward(self, query, memory, query_pos=None, memory_pos=None, key_padding_mask=None):
        q_in = query if query_pos is None else query + query_pos
        k_in = memory if memory_pos is None else memory + memory_pos
        keep = None if key_padding_mask is None else ~key_padding_mask[:, None, None, :]
        return self.attend(q_in, k_in, memory, keep)


def perturb(module, seed=1, std=0.1):
    """Random parameters everywhere, so that no path hides behind a zero init."""
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for p in module.parameters():
            p.copy_(torch.randn(p.shape, generator=g) * std)
    return module


def twins(cls, ref_cls, *args, seed=0):
    torch.manual_seed(seed)
    ours = cls(*args)
    ref = ref_cls(*args)
    ref.load_state_dict(ours.state_dict())
    return ours, ref


SHAPES = [(8, 8), (4, 6), (2, 3)]


def level_inputs(B=2, Nq=7, D=32, shapes=SHAPES, ref_dims=3, seed=3, pad=False):
    g = torch.Generator().manual_seed(seed)
    S = sum(h * w for h, w in shapes)
    L = len(shapes)
    query = torch.randn(B, Nq, D, generator=g)
    ref_shape = (B, Nq, 2) if ref_dims == 3 else (B, Nq, L, 2)
    ref = torch.rand(ref_shape, generator=g) * 1.2 - 0.1  # a few points near or beyond the edges
    value = torch.randn(B, S, D, generator=g)
    level_wh = torch.tensor([[w, h] for h, w in shapes], dtype=torch.float32)
    kpm = (torch.rand(B, S, generator=g) < 0.3) if pad else None
    return query, ref, value, list(shapes), level_wh, kpm


def assert_close(a, b, tol=1e-5):
    assert a.shape == b.shape and a.dtype == b.dtype
    assert (a.double() - b.double()).abs().max().item() <= tol


# ---------------------------------------------------------------- module


def test_module_defines_the_five_names_as_module_classes():
    for name in ("_autocast_off", "MSDeformAttnGrid", "_sdpa_mask", "SelfAttn", "DenseCrossAttn"):
        assert hasattr(A, name)
    for cls in (A.MSDeformAttnGrid, A.SelfAttn, A.DenseCrossAttn):
        assert issubclass(cls, nn.Module)
        assert cls.__module__ == "kelvor_dravik.models.attention"
        assert cls.__qualname__ == cls.__name__
    assert "blocked" in A.__doc__
    assert not hasattr(A, "__all__")


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize("seed,args", [(0, ()), (7, (64, 4, 2, 3)), (11, (32, 8, 1, 1))])
def test_deform_parameters_follow_the_seed(seed, args):
    torch.manual_seed(seed)
    ours = A.MSDeformAttnGrid(*args)
    after_ours = torch.rand(3)
    torch.manual_seed(seed)
    ref = RefDeform(*args)
    after_ref = torch.rand(3)
    assert list(ours.state_dict()) == list(ref.state_dict()) == [
        "sampling_offsets.weight", "sampling_offsets.bias", "attention_weights.weight", "attention_weights.bias",
        "value_proj.weight", "value_proj.bias", "output_proj.weight", "output_proj.bias"]
    for (k, a), b in zip(ours.state_dict().items(), ref.state_dict().values()):
        assert torch.equal(a, b), k
    assert torch.equal(after_ours, after_ref)  # no draw more, no draw less
    assert list(ours.buffers()) == []


@pytest.mark.parametrize("cls", [A.SelfAttn, A.DenseCrossAttn])
@pytest.mark.parametrize("seed,args", [(0, (256, 8)), (5, (48, 6, 0.1))])
def test_dense_parameters_follow_the_seed(cls, seed, args):
    torch.manual_seed(seed)
    ours = cls(*args)
    after_ours = torch.rand(3)
    torch.manual_seed(seed)
    ref = RefDense(*args)
    after_ref = torch.rand(3)
    assert list(ours.state_dict()) == [
        "q_proj.weight", "q_proj.bias", "k_proj.weight", "k_proj.bias",
        "v_proj.weight", "v_proj.bias", "out_proj.weight", "out_proj.bias"]
    for (k, a), b in zip(ours.state_dict().items(), ref.state_dict().values()):
        assert torch.equal(a, b), k
    assert torch.equal(after_ours, after_ref)


def test_reset_parameters_redraws_in_order():
    torch.manual_seed(0)
    ours = perturb(A.MSDeformAttnGrid(32, 4, 2, 2))
    ref = perturb(RefDeform(32, 4, 2, 2))
    torch.manual_seed(9)
    assert ours.reset_parameters() is None
    torch.manual_seed(9)
    ref.reset_parameters()
    for a, b in zip(ours.state_dict().values(), ref.state_dict().values()):
        assert torch.equal(a, b)


def test_attributes_are_converted():
    m = A.MSDeformAttnGrid(64.0, 4.0, 2.0, True)
    assert (m.d_model, m.n_heads, m.n_levels, m.n_points, m.head_dim) == (64, 4, 2, 1, 16)
    assert all(type(x) is int for x in (m.d_model, m.n_heads, m.n_levels, m.n_points, m.head_dim))
    d = A.DenseCrossAttn(64, 8, 0)
    assert (d.d_model, d.n_heads, d.head_dim) == (64, 8, 8)
    assert type(d.dropout) is float and d.dropout == 0.0
    assert "dropout" not in d.state_dict() and A.SelfAttn(16, 2, "0.25").dropout == 0.25
    assert m.sampling_offsets.weight.shape == (4 * 2 * 1 * 2, 64)
    assert m.attention_weights.weight.shape == (4 * 2 * 1, 64)


@pytest.mark.parametrize("make", [
    lambda: A.MSDeformAttnGrid(250, 8),
    lambda: A.SelfAttn(250, 8),
    lambda: A.DenseCrossAttn(250, 8),
])
def test_width_must_split_into_heads(make):
    with pytest.raises(ValueError, match="^d_model must be divisible by n_heads$"):
        make()


@pytest.mark.parametrize("make", [
    lambda: A.MSDeformAttnGrid(256, 0),
    lambda: A.SelfAttn(256, 0),
    lambda: A.DenseCrossAttn(256, 0),
])
def test_zero_heads_is_a_division_error(make):
    with pytest.raises(ZeroDivisionError):
        make()


def test_fresh_layer_geometry():
    m = A.MSDeformAttnGrid()  # 8 heads, 3 levels, 4 points
    bias = m.sampling_offsets.bias.detach().view(8, 3, 4, 2)
    directions = torch.tensor([(1, 0), (1, 1), (0, 1), (-1, 1), (-1, 0), (-1, -1), (0, -1), (1, -1)],
                              dtype=torch.float32)
    for p in range(4):
        for lvl in range(3):
            assert (bias[:, lvl, p] - (p + 1) * directions).abs().max() <= 1e-6 * (p + 1)
    assert torch.count_nonzero(m.sampling_offsets.weight) == 0
    assert torch.count_nonzero(m.attention_weights.weight) == 0
    assert torch.count_nonzero(m.attention_weights.bias) == 0
    assert torch.count_nonzero(m.value_proj.bias) == 0 and torch.count_nonzero(m.output_proj.bias) == 0


def test_fresh_layer_weighs_every_sample_equally():
    # Only level 1 carries a value; all samples land inside the canvas, so with
    # equal weights 1/(L*P) the result is exactly P/(L*P) = 1/L of that value.
    D, shapes = 16, [(16, 16), (16, 16), (16, 16)]
    m = A.MSDeformAttnGrid(D, 2, 3, 2)
    with torch.no_grad():
        m.value_proj.weight.copy_(torch.eye(D))
        m.output_proj.weight.copy_(torch.eye(D))
    value = torch.zeros(1, 3 * 256, D)
    value[:, 256:512] = 3.0
    level_wh = torch.tensor([[16.0, 16.0]] * 3)
    out = m(torch.randn(1, 5, D), torch.full((1, 5, 2), 0.5), value, shapes, level_wh)
    assert_close(out, torch.full((1, 5, D), 1.0), 1e-6)


# ---------------------------------------------------------------- deformable forward


# Small layers compute with at::linear; large float32 ones take the oneDNN route
# of the products (results equal up to float rounding): both are checked.
@pytest.mark.parametrize("ref_dims", [3, 4])
@pytest.mark.parametrize("pad", [False, True])
@pytest.mark.parametrize("args,Nq", [((32, 4, 3, 4), 7), ((24, 2, 3, 1), 5), ((64, 4, 3, 4), 300),
                                     ((128, 4, 3, 4), 40), ((96, 3, 3, 2), 9)])
def test_deform_matches_reference_with_gradients(ref_dims, pad, args, Nq):
    ours, ref = twins(A.MSDeformAttnGrid, RefDeform, *args)
    perturb(ours), ref.load_state_dict(ours.state_dict())
    query, rp, value, shapes, level_wh, kpm = level_inputs(Nq=Nq, D=args[0], ref_dims=ref_dims, pad=pad)
    inputs = [query.requires_grad_(), rp.requires_grad_(), value.requires_grad_()]
    a = ours(query, rp, value, shapes, level_wh, kpm)
    b = ref(query, rp, value, shapes, level_wh, key_padding_mask=kpm)
    assert_close(a, b)
    grads_a = torch.autograd.grad(a.square().sum(), inputs + list(ours.parameters()))
    grads_b = torch.autograd.grad(b.square().sum(), inputs + list(ref.parameters()))
    for ga, gb in zip(grads_a, grads_b):
        assert_close(ga, gb, 1e-4 * max(1.0, gb.abs().max().item()))


# Level sizes with odd and unit sides, one level, and a batch of one; every
# reference point sits on or across a border of the levels' grids (pixel
# centres, cell edges, the canvas edge and beyond it).
EDGE_CASES = [
    dict(B=1, shapes=[(1, 1), (3, 5), (7, 2)], P=3),
    dict(B=2, shapes=[(5, 3)], P=2),
    dict(B=3, shapes=[(8, 8), (4, 4), (2, 2), (1, 1)], P=1),
]
EDGE_POINTS = [-0.6, -0.5, -0.2, 0.0, 1e-7, 0.1, 1 / 3, 0.5, 0.7, 1.0 - 1e-7, 1.0, 1.2, 1.5, 1e6, -1e6]


@pytest.mark.parametrize("case", EDGE_CASES, ids=["odd_sides", "one_level", "four_levels"])
@pytest.mark.parametrize("threads", [1, 3])
def test_deform_sampling_at_level_borders_matches_grid_sample(case, threads):
    B, shapes, P = case["B"], case["shapes"], case["P"]
    L, D, H = len(shapes), 12, 3
    ours, ref = twins(A.MSDeformAttnGrid, RefDeform, D, H, L, P)
    perturb(ours, std=0.5), ref.load_state_dict(ours.state_dict())
    g = torch.Generator().manual_seed(L * 10 + P)
    pts = torch.tensor(EDGE_POINTS)
    grid_pts = torch.stack(torch.meshgrid(pts, pts, indexing="xy"), -1).reshape(-1, 2)
    Nq = grid_pts.shape[0]
    rp = grid_pts.expand(B, Nq, 2).clone().requires_grad_()
    query = torch.randn(B, Nq, D, generator=g).requires_grad_()
    value = torch.randn(B, sum(h * w for h, w in shapes), D, generator=g).requires_grad_()
    level_wh = torch.tensor([[w, h] for h, w in shapes], dtype=torch.float32)
    saved = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        a = ours(query, rp, value, shapes, level_wh)
        grads_a = torch.autograd.grad(a.square().sum(), [query, rp, value] + list(ours.parameters()))
    finally:
        torch.set_num_threads(saved)
    b = ref(query, rp, value, shapes, level_wh)
    grads_b = torch.autograd.grad(b.square().sum(), [query, rp, value] + list(ref.parameters()))
    assert_close(a, b)
    for ga, gb in zip(grads_a, grads_b):
        assert_close(ga, gb, 1e-4 * max(1.0, gb.abs().max().item()))


@pytest.mark.parametrize("table_grad", [False, True])
def test_deform_level_table_apart_from_the_level_sizes(table_grad):
    # The [w, h] table divides the offsets; the level sizes place the samples.
    # A table that differs from the sizes (or wants a gradient) gives the
    # reference's values and gradients all the same.
    ours, ref = twins(A.MSDeformAttnGrid, RefDeform, 32, 2, 3, 3)
    perturb(ours), ref.load_state_dict(ours.state_dict())
    query, rp, value, shapes, level_wh, _ = level_inputs(Nq=11, D=32, ref_dims=4)
    level_wh = (level_wh * torch.tensor([0.5, 3.0])).requires_grad_(table_grad)
    inputs = [query.requires_grad_(), rp.requires_grad_(), value.requires_grad_()] + ([level_wh] if table_grad else [])
    a = ours(query, rp, value, shapes, level_wh)
    b = ref(query, rp, value, shapes, level_wh)
    assert_close(a, b)
    for ga, gb in zip(torch.autograd.grad(a.square().sum(), inputs + list(ours.parameters())),
                      torch.autograd.grad(b.square().sum(), inputs + list(ref.parameters()))):
        assert_close(ga, gb, 1e-4 * max(1.0, gb.abs().max().item()))


def test_deform_level_table_in_columns_fails_in_the_view():
    # A (2, L) table stored column-wise (a transposed [w, h] table) cannot be
    # viewed as L rows of [w, h]: the view's error, never a computed result.
    ours, ref = twins(A.MSDeformAttnGrid, RefDeform, 32, 2, 3, 2)
    query, rp, value, shapes, level_wh, _ = level_inputs(D=32)
    for m in (ours, ref):
        with pytest.raises(RuntimeError, match="view size is not compatible"):
            m(query, rp, value, shapes, level_wh.t())


def test_deform_gradients_with_create_graph_match_grid_sample():
    # The first derivatives as a graph (create_graph=True) equal grid_sample's;
    # a second derivative through the sampling is refused as grid_sample's is.
    ours, ref = twins(A.MSDeformAttnGrid, RefDeform, 16, 2, 2, 2)
    perturb(ours), ref.load_state_dict(ours.state_dict())
    query, rp, value, shapes, level_wh, _ = level_inputs(D=16, shapes=[(4, 6), (3, 3)])
    grads = []
    for m in (ours, ref):
        x = [query.clone().requires_grad_(), rp.clone().requires_grad_(), value.clone().requires_grad_()]
        out = m(*x[:2], x[2], shapes, level_wh)
        g = torch.autograd.grad(out.square().sum(), x, create_graph=True)
        assert all(t.requires_grad for t in g)
        grads.append(g)
        with pytest.raises(RuntimeError, match="not implemented"):
            torch.autograd.grad(g[1].square().sum(), x)
    for ga, gb in zip(*grads):
        assert_close(ga, gb, 1e-4 * max(1.0, gb.abs().max().item()))


@pytest.mark.parametrize("changed", ["key_padding_mask", "level_wh", "reference_points"])
def test_deform_caller_tensors_changed_in_place_before_backward(changed):
    # A caller may write into its mask, table or reference points between the
    # forward and the backward pass (a reused buffer): the gradients are those
    # of the values the forward saw, or the reference's in-place error.
    ours, ref = twins(A.MSDeformAttnGrid, RefDeform, 32, 2, 3, 2)
    perturb(ours, std=0.5), ref.load_state_dict(ours.state_dict())
    outcomes = []
    for m in (ours, ref):
        query, rp, value, shapes, level_wh, kpm = level_inputs(D=32, pad=True)
        leaves = [query.requires_grad_(), rp.requires_grad_(), value.requires_grad_()]
        rp_in = rp * 1.0  # not a leaf, so that it may be written in place
        out = m(query, rp_in, value, shapes, level_wh, kpm)
        with torch.no_grad():
            {"key_padding_mask": kpm, "level_wh": level_wh, "reference_points": rp_in}[changed].copy_(
                {"key_padding_mask": ~kpm, "level_wh": level_wh * 2, "reference_points": rp_in + 0.25}[changed])
        try:
            outcomes.append(torch.autograd.grad(out.square().sum(), leaves + list(m.parameters())))
        except RuntimeError as e:
            assert "modified by an inplace operation" in str(e)
            outcomes.append(None)
    assert (outcomes[0] is None) == (outcomes[1] is None)
    for ga, gb in zip(*(outcomes if outcomes[0] is not None else ((), ()))):
        assert_close(ga, gb, 1e-4 * max(1.0, gb.abs().max().item()))


def test_deform_non_finite_locations_give_what_grid_sample_gives():
    # A diverged location (NaN, infinite) shows in the output as with
    # grid_sample, whichever way the samples are taken.
    ours, ref = twins(A.MSDeformAttnGrid, RefDeform, 8, 1, 1, 1)
    perturb(ours), ref.load_state_dict(ours.state_dict())
    value = torch.randn(1, 9, 8).requires_grad_()
    rp = torch.tensor([[[float("nan"), 0.5], [0.5, float("inf")], [float("-inf"), 0.2], [0.5, 0.5]]])
    query = torch.randn(1, 4, 8)
    a = ours(query, rp, value, [(3, 3)], torch.tensor([[3.0, 3.0]]))
    b = ref(query, rp, value, [(3, 3)], torch.tensor([[3.0, 3.0]]))
    assert torch.isnan(a[0, :3]).all() and torch.isfinite(a[0, 3]).all()
    torch.testing.assert_close(a, b, equal_nan=True)
    w = torch.zeros(1, 4, 8)
    w[0, 3] = 1.0  # the finite row's gradient
    (ga,), (gb,) = torch.autograd.grad((a * w).nansum(), [value]), torch.autograd.grad((b * w).nansum(), [value])
    torch.testing.assert_close(ga, gb, equal_nan=True)


def test_deform_non_finite_weights_give_what_grid_sample_gives():
    # Diverged attention weights show as NaN even where every sample of a
    # query falls outside the levels (NaN times a zero sample).
    ours, ref = twins(A.MSDeformAttnGrid, RefDeform, 8, 1, 1, 2)
    perturb(ours), ref.load_state_dict(ours.state_dict())
    for m in (ours, ref):
        with torch.no_grad():
            m.attention_weights.bias[1] = float("nan")
    rp = torch.tensor([[[5.0, 5.0], [0.5, 0.5]]])  # outside, inside
    query, value = torch.randn(1, 2, 8), torch.randn(1, 9, 8)
    a = ours(query, rp, value, [(3, 3)], torch.tensor([[3.0, 3.0]]))
    b = ref(query, rp, value, [(3, 3)], torch.tensor([[3.0, 3.0]]))
    assert torch.isnan(a).all()
    torch.testing.assert_close(a, b, equal_nan=True)


def test_shared_reference_point_equals_repeated_per_level():
    m = perturb(A.MSDeformAttnGrid(32, 4, 3, 2))
    query, rp, value, shapes, level_wh, _ = level_inputs()
    per_level = rp[:, :, None, :].expand(-1, -1, 3, -1).contiguous()
    assert_close(m(query, rp, value, shapes, level_wh), m(query, per_level, value, shapes, level_wh), 1e-6)


def test_padding_mask_without_padding_changes_nothing():
    m = perturb(A.MSDeformAttnGrid(32, 4, 3, 2))
    query, rp, value, shapes, level_wh, _ = level_inputs()
    none = m(query, rp, value, shapes, level_wh)
    clear = m(query, rp, value, shapes, level_wh, torch.zeros(value.shape[:2], dtype=torch.bool))
    assert torch.equal(none, clear)


def test_padded_positions_are_exactly_zero_bias_included():
    m = perturb(A.MSDeformAttnGrid(32, 4, 3, 2))
    query, rp, value, shapes, level_wh, _ = level_inputs()
    out = m(query, rp, value, shapes, level_wh, torch.ones(value.shape[:2], dtype=torch.bool))
    assert torch.equal(out, m.output_proj.bias.detach().expand_as(out))


def test_samples_outside_the_canvas_contribute_zero():
    m = perturb(A.MSDeformAttnGrid(32, 4, 3, 2))
    with torch.no_grad():
        m.sampling_offsets.weight.zero_()
        m.sampling_offsets.bias.zero_()
    query, rp, value, shapes, level_wh, _ = level_inputs()
    far = torch.full_like(rp, 5.0)
    out = m(query, far, value, shapes, level_wh)
    assert torch.equal(out, m.output_proj.bias.detach().expand_as(out))


@pytest.mark.parametrize("n", [2, 4])
def test_level_count_is_checked_before_any_projection(n):
    m = A.MSDeformAttnGrid(32, 4, 3, 2)
    calls = []
    for sub in (m.value_proj, m.sampling_offsets, m.attention_weights):
        sub.register_forward_pre_hook(lambda mod, inp: calls.append(mod))
    query, rp, value, shapes, level_wh, _ = level_inputs()
    shapes = (shapes + [(1, 1)])[:n]
    with pytest.raises(ValueError, match=f"^expected 3 levels, got {n}$"):
        m(query, rp, value, shapes, level_wh)
    assert calls == []


def test_spatial_shapes_may_be_a_tensor_or_lists():
    m = perturb(A.MSDeformAttnGrid(32, 4, 3, 2))
    query, rp, value, shapes, level_wh, _ = level_inputs()
    base = m(query, rp, value, shapes, level_wh)
    assert torch.equal(base, m(query, rp, value, torch.tensor(shapes), level_wh))
    assert torch.equal(base, m(query, rp, value, [list(s) for s in shapes], level_wh))
    with pytest.raises(ValueError, match=r"^spatial_shapes entries must be \(h, w\) pairs, got \(8, 8, 1\)$"):
        m(query, rp, value, [(8, 8, 1)] + shapes[1:], level_wh)


def test_memory_length_mismatch_fails_in_the_split():
    m = A.MSDeformAttnGrid(32, 4, 3, 2)
    query, rp, value, shapes, level_wh, _ = level_inputs()
    with pytest.raises(RuntimeError, match="split_with_sizes"):
        m(query, rp, value[:, 1:], shapes, level_wh)


@pytest.mark.filterwarnings("ignore:Initializing zero-element tensors")
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_layer_without_levels_fails_whatever_the_type(dtype):
    # Nothing to sample from is an error (as a stack of no samples is), the
    # same for float32 as for the other types.
    m = A.MSDeformAttnGrid(8, 2, 0, 2).to(dtype)
    with pytest.raises(RuntimeError):
        m(torch.randn(1, 3, 8, dtype=dtype), torch.rand(1, 3, 2), torch.randn(1, 0, 8, dtype=dtype), [],
          torch.zeros(0, 2))


# ---------------------------------------------------------------- precision


def test_autocast_off_is_a_torch_autocast_context():
    ctx = A._autocast_off(torch.device("cpu"))
    assert isinstance(ctx, torch.autocast)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        with A._autocast_off(torch.device("cpu")):
            assert not torch.is_autocast_cpu_enabled()
            assert torch.mm(torch.ones(2, 2), torch.ones(2, 2)).dtype == torch.float32
        assert torch.is_autocast_cpu_enabled()
        with pytest.raises(KeyError):
            with A._autocast_off(torch.device("cpu")):
                raise KeyError("x")
        assert torch.is_autocast_cpu_enabled()


def test_deform_under_bf16_autocast_samples_in_float32():
    m = perturb(A.MSDeformAttnGrid(32, 4, 3, 2))
    query, rp, value, shapes, level_wh, kpm = level_inputs(pad=True)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        out = m(query, rp, value, shapes, level_wh, kpm)
        expected = deform_reference(m, query, rp, value, shapes, level_wh, kpm)
        assert torch.is_autocast_cpu_enabled()
    assert out.dtype == torch.bfloat16
    assert_close(out, expected, 1e-6)
    # a reduced-precision sampling would not come this close
    with torch.autocast("cpu", dtype=torch.bfloat16):
        exact = deform_reference(m, query, rp, value, shapes, level_wh, kpm)
    assert torch.equal(out, exact)


def test_autocast_restored_when_the_island_fails():
    m = A.MSDeformAttnGrid(32, 4, 3, 2)
    query, rp, value, shapes, _, _ = level_inputs()
    with torch.autocast("cpu", dtype=torch.bfloat16):
        with pytest.raises(RuntimeError):
            m(query, rp, value, shapes, torch.ones(2, 2))  # level table with too few rows
        assert torch.is_autocast_cpu_enabled()


def test_bf16_layer_samples_in_float32_and_returns_bf16():
    m = perturb(A.MSDeformAttnGrid(32, 4, 3, 2)).to(torch.bfloat16)
    query, rp, value, shapes, level_wh, _ = level_inputs()
    query, value = query.bfloat16(), value.bfloat16()
    out = m(query, rp, value, shapes, level_wh)
    assert out.dtype == torch.bfloat16
    assert torch.equal(out, deform_reference(m, query, rp, value, shapes, level_wh))


def test_float64_layer_returns_float64():
    m = perturb(A.MSDeformAttnGrid(32, 4, 3, 2)).double()
    query, rp, value, shapes, level_wh, _ = level_inputs()
    out = m(query.double(), rp, value.double(), shapes, level_wh)
    assert out.dtype == torch.float64
    assert_close(out, deform_reference(m, query.double(), rp, value.double(), shapes, level_wh), 1e-6)


# ---------------------------------------------------------------- masks

N, S, B = 3, 4, 2
BLK2 = torch.tensor([[0, 1, 0, 0], [1, 1, 0, 0], [0, 0, 0, 1]], dtype=torch.bool)
BLK3 = torch.stack([BLK2, ~BLK2])
BLK4 = BLK3[:, None]
KPM = torch.tensor([[0, 0, 1, 0], [1, 0, 0, 0]], dtype=torch.bool)


@pytest.mark.parametrize("blocked,kpm,expected", [
    (None, None, None),
    (BLK2, None, (~BLK2)[None, None]),
    (BLK3, None, (~BLK3)[:, None]),
    (BLK4, None, ~BLK4),
    (BLK2[0], None, ~BLK2[0]),
    (None, KPM, (~KPM)[:, None, None, :]),
    (BLK2, KPM, (~BLK2)[None, None] & (~KPM)[:, None, None, :]),
    (BLK3, KPM, (~BLK3)[:, None] & (~KPM)[:, None, None, :]),
])
def test_sdpa_mask_forms(blocked, kpm, expected):
    keep = A._sdpa_mask(blocked, kpm, B, torch.device("cpu"))
    if expected is None:
        assert keep is None
    else:
        assert keep.dtype == torch.bool and keep.shape == expected.shape and torch.equal(keep, expected)


def test_sdpa_mask_ignores_batch_and_device_but_needs_them():
    a = A._sdpa_mask(BLK2, KPM, 2, torch.device("cpu"))
    b = A._sdpa_mask(blocked=BLK2, key_padding_mask=KPM, B=99, device=None)
    assert torch.equal(a, b)
    with pytest.raises(TypeError):
        A._sdpa_mask(BLK2, KPM, 2)


@pytest.mark.parametrize("call,name", [
    (lambda: A._sdpa_mask(BLK2.float(), None, 1, None), "blocked"),
    (lambda: A._sdpa_mask(None, KPM.long(), 1, None), "key_padding_mask"),
    (lambda: A.SelfAttn(8, 2)(torch.randn(1, 3, 8), attn_mask=BLK2[:, :3].float()), "attn_mask"),
    (lambda: A.DenseCrossAttn(8, 2)(torch.randn(2, 3, 8), torch.randn(2, 4, 8), key_padding_mask=KPM.int()),
     "key_padding_mask"),
])
def test_masks_must_be_boolean(call, name):
    with pytest.raises(TypeError, match=f"^{name} must be a boolean tensor, got torch\\."):
        call()


# ---------------------------------------------------------------- dense layers


def dense_inputs(B=2, N=6, S=9, D=32, seed=4):
    g = torch.Generator().manual_seed(seed)
    return {k: torch.randn(B, n, D, generator=g) for k, n in
            (("x", N), ("pos", N), ("memory", S), ("memory_pos", S))}


def random_blocked(shape, seed=5, p=0.4):
    g = torch.Generator().manual_seed(seed)
    m = torch.rand(shape, generator=g) < p
    m[..., 0] = False  # every row keeps a key
    return m


SMALL, LARGE = dict(N=6, S=9), dict(N=256, S=300)  # with dropout, LARGE runs the sliced oneDNN attention


@pytest.mark.parametrize("size", [SMALL, LARGE], ids=["small", "large"])
@pytest.mark.parametrize("with_pos", [False, True])
@pytest.mark.parametrize("mask_dims", [None, 2, 3])
def test_self_attention_matches_reference(size, with_pos, mask_dims):
    ours, ref = twins(A.SelfAttn, RefDense, 32, 4)
    perturb(ours), ref.load_state_dict(ours.state_dict())
    N = size["N"]
    t = dense_inputs(**size)
    x = t["x"].requires_grad_()
    pos = t["pos"] if with_pos else None
    mask = None if mask_dims is None else random_blocked((2, N, N)[3 - mask_dims:])
    a = ours(x, pos, mask)
    b = ref.self_forward(x, pos, mask)
    assert_close(a, b)
    for ga, gb in zip(torch.autograd.grad(a.square().sum(), [x] + list(ours.parameters())),
                      torch.autograd.grad(b.square().sum(), [x] + list(ref.parameters()))):
        assert_close(ga, gb, 1e-5 * max(1.0, gb.abs().max().item()))


@pytest.mark.parametrize("size", [SMALL, LARGE], ids=["small", "large"])
@pytest.mark.parametrize("with_pos", [False, True])
@pytest.mark.parametrize("pad", [False, True])
def test_cross_attention_matches_reference(size, with_pos, pad):
    ours, ref = twins(A.DenseCrossAttn, RefDense, 32, 4)
    perturb(ours), ref.load_state_dict(ours.state_dict())
    t = dense_inputs(**size)
    q, mem = t["x"].requires_grad_(), t["memory"].requires_grad_()
    qp, mp = (t["pos"], t["memory_pos"]) if with_pos else (None, None)
    kpm = random_blocked((2, size["S"])) if pad else None
    a = ours(q, mem, query_pos=qp, memory_pos=mp, key_padding_mask=kpm)
    b = ref.cross_forward(q, mem, qp, mp, kpm)
    assert_close(a, b)
    for ga, gb in zip(torch.autograd.grad(a.square().sum(), [q, mem] + list(ours.parameters())),
                      torch.autograd.grad(b.square().sum(), [q, mem] + list(ref.parameters()))):
        assert_close(ga, gb, 1e-5 * max(1.0, gb.abs().max().item()))


def capture_inputs(module, names):
    seen = {}
    for n in names:
        getattr(module, n).register_forward_pre_hook(lambda mod, inp, n=n: seen.__setitem__(n, inp[0]))
    return seen


def test_positions_reach_queries_and_keys_only():
    t = dense_inputs()
    s = A.SelfAttn(32, 4)
    seen = capture_inputs(s, ("q_proj", "k_proj", "v_proj"))
    s(t["x"], t["pos"])
    assert torch.equal(seen["q_proj"], t["x"] + t["pos"]) and torch.equal(seen["k_proj"], t["x"] + t["pos"])
    assert torch.equal(seen["v_proj"], t["x"])
    s(t["x"])
    assert torch.equal(seen["q_proj"], t["x"]) and torch.equal(seen["k_proj"], t["x"])

    c = A.DenseCrossAttn(32, 4)
    seen = capture_inputs(c, ("q_proj", "k_proj", "v_proj"))
    c(t["x"], t["memory"], t["pos"], t["memory_pos"])
    assert torch.equal(seen["q_proj"], t["x"] + t["pos"])
    assert torch.equal(seen["k_proj"], t["memory"] + t["memory_pos"])
    assert torch.equal(seen["v_proj"], t["memory"])


def test_one_blocked_pattern_serves_every_batch_element_and_head():
    s = perturb(A.SelfAttn(32, 4))
    t = dense_inputs()
    mask2 = random_blocked((6, 6))
    assert torch.equal(s(t["x"], attn_mask=mask2), s(t["x"], attn_mask=mask2.expand(2, 6, 6)))
    # the pattern really matters
    assert not torch.allclose(s(t["x"], attn_mask=mask2), s(t["x"]))


@pytest.mark.parametrize("size", [SMALL, LARGE], ids=["small", "large"])
@pytest.mark.parametrize("cls", [A.SelfAttn, A.DenseCrossAttn])
def test_dropout_only_in_training(cls, size):
    torch.manual_seed(0)
    ours = perturb(cls(32, 4, 0.5))
    ref = RefDense(32, 4, 0.5)
    ref.load_state_dict(ours.state_dict())
    t = dense_inputs(**size)
    args = (t["x"],) if cls is A.SelfAttn else (t["x"], t["memory"])
    fwd = ref.self_forward if cls is A.SelfAttn else ref.cross_forward
    ours.eval(), ref.eval()
    assert torch.equal(ours(*args), ours(*args))
    assert_close(ours(*args), fwd(*args))
    ours.train(), ref.train()
    torch.manual_seed(3)
    a = ours(*args)
    torch.manual_seed(3)
    b = fwd(*args)
    assert_close(a, b)
    assert not torch.allclose(a, ours.eval()(*args))


def test_split_heads():
    s = A.SelfAttn(12, 3)
    t = torch.arange(2 * 5 * 12, dtype=torch.float32).view(2, 5, 12)
    out = s._split(t)
    assert out.shape == (2, 3, 5, 4)
    assert torch.equal(out[1, 2, 3], t[1, 3, 8:12])


@pytest.mark.parametrize("cls", [A.SelfAttn, A.DenseCrossAttn])
def test_dense_layers_under_bf16_autocast(cls):
    ours = perturb(cls(32, 4))
    ref = RefDense(32, 4)
    ref.load_state_dict(ours.state_dict())
    t = dense_inputs()
    with torch.autocast("cpu", dtype=torch.bfloat16):
        if cls is A.SelfAttn:
            mask = random_blocked((6, 6))
            a, b = ours(t["x"], t["pos"], mask), ref.self_forward(t["x"], t["pos"], mask)
        else:
            kpm = random_blocked((2, 9))
            a, b = ours(t["x"], t["memory"], key_padding_mask=kpm), ref.cross_forward(t["x"], t["memory"], None,
                                                                                     None, kpm)
    assert a.dtype == b.dtype == torch.bfloat16
    assert (a.float() - b.float()).abs().max() <= 0.05


# ---------------------------------------------------------------- rows with nothing to attend to


@pytest.mark.parametrize("size", [SMALL, LARGE], ids=["small", "large"])
def test_self_attention_row_with_every_key_blocked_gives_zeros(size):
    s = perturb(A.SelfAttn(32, 4))
    ref = RefDense(32, 4)
    ref.load_state_dict(s.state_dict())
    N = size["N"]
    x = dense_inputs(**size)["x"].requires_grad_()
    mask = random_blocked((N, N))
    mask[2] = True
    out = s(x, attn_mask=mask)
    assert not torch.isnan(out).any()
    # the attention of row 2 is zero, so only the output projection's bias remains
    assert torch.equal(out[:, 2], s.out_proj.bias.detach().expand(2, 32))
    rows = [r for r in range(N) if r != 2]
    expected = ref.self_forward(x, attn_mask=mask)
    assert_close(out[:, rows], expected[:, rows])
    grads = torch.autograd.grad(out.square().sum(), [x] + list(s.parameters()))
    assert all(torch.isfinite(g).all() for g in grads)


@pytest.mark.parametrize("size", [SMALL, LARGE], ids=["small", "large"])
def test_cross_attention_fully_padded_memory_gives_zeros(size):
    c = perturb(A.DenseCrossAttn(32, 4))
    t = dense_inputs(**size)
    mem = t["memory"].requires_grad_()
    kpm = random_blocked((2, size["S"]))
    kpm[1] = True  # batch element 1 has no memory at all
    out = c(t["x"], mem, key_padding_mask=kpm)
    assert torch.equal(out[1], c.out_proj.bias.detach().expand(size["N"], 32))
    ref = RefDense(32, 4)
    ref.load_state_dict(c.state_dict())
    assert_close(out[0], ref.cross_forward(t["x"], mem, None, None, kpm)[0])
    (g,) = torch.autograd.grad(out.sum(), [mem])
    assert torch.isfinite(g).all() and torch.count_nonzero(g[1]) == 0


def test_four_dimensional_blocked_mask_with_dead_rows_per_head():
    s = perturb(A.SelfAttn(32, 4))
    x = dense_inputs()["x"]
    mask = random_blocked((2, 4, 6, 6))
    mask[0, 1, 4] = True
    keep = A._sdpa_mask(mask, None, 2, x.device)
    assert keep.shape == mask.shape
    # pass the 4-D form straight through the layer: no NaN anywhere
    assert torch.isfinite(s(x, attn_mask=mask)).all()


def plain_attention(q, k, v, keep):
    """softmax(q·kᵀ/√E) v with a keep mask; rows with nothing kept give zeros."""
    scores = q @ k.transpose(-2, -1) / math.sqrt(q.shape[-1])
    if keep is not None:
        scores = scores.masked_fill(~keep, float("-inf"))
    attn = torch.nan_to_num(scores.softmax(-1), nan=0.0)
    return attn @ v


def bare(layer):
    """The layer with identity projections: what remains is its attention."""
    with torch.no_grad():
        for lin in (layer.q_proj, layer.k_proj, layer.v_proj, layer.out_proj):
            lin.weight.copy_(torch.eye(lin.weight.shape[0]))
            lin.bias.zero_()
    return layer


def split(t, H):
    return t.view(t.shape[0], t.shape[1], H, -1).transpose(1, 2)


def merge(t):
    return t.transpose(1, 2).reshape(t.shape[0], t.shape[2], -1)


ODD = [dict(B=1, H=1, N=1, S=1, E=3), dict(B=1, H=3, N=7, S=5, E=5), dict(B=3, H=2, N=13, S=29, E=8),
       dict(B=2, H=4, N=240, S=240, E=32)]


@pytest.mark.parametrize("dims", ODD, ids=lambda d: "x".join(str(v) for v in d.values()))
@pytest.mark.parametrize("mask", ["none", "shared", "per_batch", "per_head_dead_rows", "key_padding", "blocks",
                                  "padded_tail"])
@pytest.mark.parametrize("threads", [1, 3])
def test_dense_attention_kernel_matches_plain_ops(dims, mask, threads):
    # Values and first derivatives of the layers' attention against the same
    # steps written in plain torch, for odd sizes, every mask form and rows
    # with no key left; self-attention for the blocked forms, cross-attention
    # (distinct keys and values) for the others.  "blocks" is the denoising
    # layout (a run of keys per query, whose blocked scores are never
    # computed) with one query of one head left without keys, "padded_tail" a
    # key padding at the end of each memory.
    B, H, N, S, E = dims["B"], dims["H"], dims["N"], dims["S"], dims["E"]
    D = H * E
    g = torch.Generator().manual_seed(N * 7 + S)
    cross = mask in ("none", "key_padding", "padded_tail")
    S = S if cross else N
    x, pos = torch.randn(B, N, D, generator=g).requires_grad_(), torch.randn(B, N, D, generator=g)
    mem, mpos = torch.randn(B, S, D, generator=g).requires_grad_(), torch.randn(B, S, D, generator=g).requires_grad_()
    blocked = None
    if mask in ("shared", "per_batch", "per_head_dead_rows"):
        blocked = torch.rand({"shared": (N, S), "per_batch": (B, N, S), "per_head_dead_rows": (B, H, N, S)}[mask],
                             generator=g) < 0.4
        if mask == "per_head_dead_rows":
            blocked[0, H - 1, N // 2] = True
    if mask == "blocks":
        n_match = N // 3
        group = torch.cat([torch.full((n_match,), -1), torch.arange(N - n_match) // max(1, (N - n_match) // 3)])
        blocked = (group[:, None] != group[None, :]).expand(B, H, N, N).clone()
        blocked[0, H - 1, N // 2] = True
    pad = None
    if mask == "key_padding":
        pad = torch.rand(B, S, generator=g) < 0.4
        pad[-1] = True  # the last batch element has no memory at all
    if mask == "padded_tail":
        lengths = torch.tensor([S * 2 // 3 + 1] + [0] * (B - 1))  # the others have no memory at all
        pad = torch.arange(S)[None, :] >= lengths[:, None]
    saved = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        if cross:
            ours = bare(A.DenseCrossAttn(D, H))(x, mem, memory_pos=mpos, key_padding_mask=pad)
        else:
            ours = bare(A.SelfAttn(D, H))(x, pos, blocked)
    finally:
        torch.set_num_threads(saved)
    if cross:
        keep = None if pad is None else ~pad[:, None, None, :]
        plain = merge(plain_attention(split(x, H), split(mem + mpos, H), split(mem, H), keep))
        inputs = [x, mem, mpos]
    else:
        keep = ~(blocked if blocked.dim() == 4 else blocked[None, None] if blocked.dim() == 2 else blocked[:, None])
        qk = x + pos
        plain = merge(plain_attention(split(qk, H), split(qk, H), split(x, H), keep))
        inputs = [x]
    assert_close(ours, plain, 1e-5)
    w = torch.randn(ours.shape, generator=g)
    for ga, gb in zip(torch.autograd.grad((ours * w).sum(), inputs), torch.autograd.grad((plain * w).sum(), inputs)):
        assert_close(ga, gb, 1e-5 * max(1.0, gb.abs().max().item()))


def test_dense_attention_buffers_survive_pending_backward_passes():
    # Two forward passes kept for their backward passes, run in reverse order
    # (and one twice, with a call in between): each must find its own
    # probabilities, not a buffer a later call reused.
    B, H, N, D = 2, 4, 96, 32
    g = torch.Generator().manual_seed(8)
    group = torch.cat([torch.full((N // 3,), -1), torch.arange(N - N // 3) // ((N - N // 3) // 4)])
    blocked = group[:, None] != group[None, :]
    layer = bare(A.SelfAttn(D, H))
    xs = [torch.randn(B, N, D, generator=g).requires_grad_() for _ in range(2)]
    ws = [torch.randn(B, N, D, generator=g) for _ in range(2)]
    losses = [(layer(x, None, blocked) * w).sum() for x, w in zip(xs, ws)]
    grads = [None, None]
    grads[1] = torch.autograd.grad(losses[1], [xs[1]])[0]
    first = torch.autograd.grad(losses[0], [xs[0]], retain_graph=True)[0]
    layer(xs[1], None, blocked).sum().backward()
    grads[0] = torch.autograd.grad(losses[0], [xs[0]])[0]
    assert torch.equal(first, grads[0])
    for x, w, gr in zip(xs, ws, grads):
        xd = x.detach().double().requires_grad_()
        plain = merge(plain_attention(split(xd, H), split(xd, H), split(xd, H), ~blocked))
        expected = torch.autograd.grad((plain * w.double()).sum(), [xd])[0]
        assert_close(gr.double(), expected, 1e-5 * max(1.0, expected.abs().max().item()))


def test_dense_attention_returns_the_memory_of_a_large_call(run_child):
    # The buffers the attention keeps across calls (probabilities for the
    # backward pass, its scratch) must not leave a large call's hundreds of
    # megabytes resident once nothing refers to them any more.
    code = """
import gc, sys
sys.path.insert(0, sys.argv[1])
import torch
from kelvor_dravik.models import attention as A
def rss_mb():
    return int(open("/proc/self/statm").read().split()[1]) * 4096 / 2**20
layer = A.DenseCrossAttn(32, 4)
def call(n, s):
    x, mem = torch.randn(1, n, 32, requires_grad=True), torch.randn(1, s, 32)
    layer(x, mem).sum().backward()
call(50, 80)
gc.collect()
before = rss_mb()
call(1000, 20000)  # 4 heads x 1000 x 20000 probabilities: 320 MB, and as much scratch
gc.collect()
print(round(rss_mb() - before))
"""
    assert int(run_child(code)) < 100


def test_dense_attention_second_derivatives_match_plain_ops():
    # create_graph=True through the attention (a gradient penalty)
    g = torch.Generator().manual_seed(3)
    B, H, N, S, D = 2, 2, 5, 6, 8
    q, mem, mpos = (torch.randn(B, n, D, generator=g).requires_grad_() for n in (N, S, S))
    pad = torch.rand(B, S, generator=g) < 0.3
    pad[:, 0] = False
    layer = bare(A.DenseCrossAttn(D, H))

    def penalty(fn):
        out = fn()
        grads = torch.autograd.grad(out.square().sum(), [q, mem, mpos], create_graph=True)
        return torch.autograd.grad(sum(gr.square().sum() for gr in grads), [q, mem, mpos])

    ours = penalty(lambda: layer(q, mem, memory_pos=mpos, key_padding_mask=pad))
    plain = penalty(lambda: merge(plain_attention(split(q, H), split(mem + mpos, H), split(mem, H),
                                                  ~pad[:, None, None, :])))
    for ga, gb in zip(ours, plain):
        assert_close(ga, gb, 1e-4 * max(1.0, gb.abs().max().item()))


# ---------------------------------------------------------------- module behaviour


def test_hooks_and_replaced_projections_are_honoured():
    s = perturb(A.SelfAttn(32, 4))
    x = dense_inputs()["x"]
    base = s(x)
    seen = []
    handle = nn.modules.module.register_module_forward_hook(lambda mod, inp, out: seen.append(type(mod)))
    try:
        s(x)
    finally:
        handle.remove()
    assert seen.count(nn.Linear) == 4  # global hooks see every projection
    s.out_proj.register_forward_hook(lambda mod, inp, out: out * 2)
    assert torch.equal(s(x), base * 2)
    m = perturb(A.MSDeformAttnGrid(32, 4, 3, 2))
    query, rp, value, shapes, level_wh, _ = level_inputs()
    before = m(query, rp, value, shapes, level_wh)
    lin = m.output_proj
    m.output_proj = nn.Sequential(lin, nn.Identity())
    assert torch.equal(m(query, rp, value, shapes, level_wh), before)


class InplaceTanh(nn.Module):
    """An output projection that works on its input in place."""

    def forward(self, t):
        return t.tanh_()


@pytest.mark.parametrize("cls", ["self", "cross", "deform"])
def test_output_projection_may_change_the_attention_result_in_place(cls):
    # What the attention hands the output projection is the caller's to
    # change: in place, with gradients as for the plain layer.
    if cls == "deform":
        ours, ref = twins(A.MSDeformAttnGrid, RefDeform, 32, 4, 3, 2)
        perturb(ours), ref.load_state_dict(ours.state_dict())
        query, rp, value, shapes, level_wh, _ = level_inputs()
        inputs = [query.requires_grad_(), value.requires_grad_()]
        ours.output_proj = ref.output_proj = InplaceTanh()
        a, b = (m(query, rp, value, shapes, level_wh) for m in (ours, ref))
    else:
        ours, ref = twins(A.SelfAttn if cls == "self" else A.DenseCrossAttn, RefDense, 32, 4)
        perturb(ours), ref.load_state_dict(ours.state_dict())
        d = dense_inputs()
        x, mem = d["x"].requires_grad_(), d["memory"].requires_grad_()
        ours.out_proj = ref.out_proj = InplaceTanh()
        if cls == "self":
            inputs, a, b = [x], ours(x), ref.self_forward(x)
        else:
            inputs, a, b = [x, mem], ours(x, mem), ref.cross_forward(x, mem)
    assert_close(a, b)
    for ga, gb in zip(torch.autograd.grad(a.square().sum(), inputs), torch.autograd.grad(b.square().sum(), inputs)):
        assert_close(ga, gb, 1e-4 * max(1.0, gb.abs().max().item()))


def batched_calls():
    """Each layer as a function of its queries alone, with inputs that fit."""
    torch.manual_seed(0)
    s, c, m = perturb(A.SelfAttn(8, 2)), perturb(A.DenseCrossAttn(8, 2)), perturb(A.MSDeformAttnGrid(8, 2, 2, 2))
    mem = torch.randn(1, 6 + 4, 8)
    rp = torch.rand(1, 3, 2, generator=torch.Generator().manual_seed(1))
    shapes, level_wh = [(2, 3), (2, 2)], torch.tensor([[3.0, 2.0], [2.0, 2.0]])
    return {"self": lambda x: s(x), "cross": lambda x: c(x, mem),
            "deform": lambda x: m(x, rp, torch.cat([mem[:, :3], x, mem[:, 6:]], 1), shapes, level_wh)}


@pytest.mark.parametrize("layer", ["self", "cross", "deform"])
def test_batched_gradients_and_batched_calls(layer):
    # Vectorised Jacobians (batched incoming gradients) and vmap over the
    # queries give what one call at a time gives.
    import functorch

    fn = batched_calls()[layer]
    x = torch.randn(1, 3, 8, generator=torch.Generator().manual_seed(2))
    one_by_one = torch.autograd.functional.jacobian(fn, x)
    assert_close(torch.autograd.functional.jacobian(fn, x, vectorize=True), one_by_one)
    xs = torch.randn(4, 1, 3, 8, generator=torch.Generator().manual_seed(3))
    assert_close(functorch.vmap(fn)(xs), torch.stack([fn(t) for t in xs]))


@pytest.mark.parametrize("how", ["torch_save", "pickle", "deepcopy"])
def test_layers_survive_save_pickle_and_deepcopy(how):
    torch.manual_seed(0)
    layers = [A.MSDeformAttnGrid(32, 4, 3, 2), A.SelfAttn(32, 4, 0.1), A.DenseCrossAttn(32, 4)]
    if how == "torch_save":
        buf = io.BytesIO()
        torch.save(layers, buf)
        buf.seek(0)
        copies = torch.load(buf)
    elif how == "pickle":
        copies = pickle.loads(pickle.dumps(layers))
    else:
        copies = copy.deepcopy(layers)
    for a, b in zip(layers, copies):
        assert type(a) is type(b)
        assert b.__dict__.keys() >= {"d_model", "n_heads", "head_dim"}
        for x, y in zip(a.state_dict().values(), b.state_dict().values()):
            assert torch.equal(x, y)
    query, rp, value, shapes, level_wh, _ = level_inputs()
    assert torch.equal(layers[0](query, rp, value, shapes, level_wh), copies[0](query, rp, value, shapes, level_wh))
    assert copies[1].dropout == 0.1


# ---------------------------------------------------------------- product routes


def op_names(fn):
    with torch.autograd.profiler.profile() as prof:
        fn()
    return {e.name for e in prof.function_events}


class Traceable(nn.Module):
    def __init__(self, layer, shapes):
        super().__init__()
        self.layer, self.shapes = layer, shapes

    def forward(self, query, rp, value, level_wh):
        return self.layer(query, rp, value, self.shapes, level_wh)


def test_large_products_use_onednn_except_under_autocast_and_tracing():
    m = perturb(A.MSDeformAttnGrid(64, 4, 3, 4))
    query, rp, value, shapes, level_wh, _ = level_inputs(Nq=300, D=64)
    s = perturb(A.SelfAttn(32, 4))
    x = dense_inputs(**LARGE)["x"]
    with torch.no_grad():
        assert "aten::mkldnn_convolution" in op_names(lambda: m(query, rp, value, shapes, level_wh))
        assert "aten::mkldnn_convolution" in op_names(lambda: s(x))
    # A product autograd records keeps torch's own (faster backward).
    assert "aten::mkldnn_convolution" not in op_names(lambda: s(x))
    with torch.autocast("cpu", dtype=torch.bfloat16):
        assert "aten::mkldnn_convolution" not in op_names(lambda: m(query, rp, value, shapes, level_wh))
        assert "aten::mkldnn_convolution" not in op_names(lambda: s(x))
    traced = torch.jit.trace(Traceable(m, shapes), (query, rp, value, level_wh))
    graph = str(traced.inlined_graph)
    assert "aten::linear" in graph and "aten::grid_sampler" in graph and "mkldnn" not in graph
    assert_close(traced(query, rp, value, level_wh), m(query, rp, value, shapes, level_wh))


@pytest.mark.parametrize("cls", [A.SelfAttn, A.DenseCrossAttn])
def test_traced_dense_layers_replay_on_new_inputs(cls):
    # The trace records the attention as plain ops, so that it computes
    # afresh for other inputs (and exports).
    layer = perturb(cls(32, 4))
    d, e = dense_inputs(seed=4), dense_inputs(seed=5)
    args = (lambda d: (d["x"],)) if cls is A.SelfAttn else (lambda d: (d["x"], d["memory"]))
    with torch.no_grad():
        traced = torch.jit.trace(layer, args(d))
        assert "softmax" in str(traced.inlined_graph)
        assert_close(traced(*args(e)), layer(*args(e)))


def test_deformable_attention_exports_to_onnx_with_grid_sample():
    m = A.MSDeformAttnGrid(32, 4, 3, 2).eval()
    query, rp, value, shapes, level_wh, _ = level_inputs()
    buf = io.BytesIO()
    torch.onnx.export(Traceable(m, shapes), (query, rp, value, level_wh), buf, opset_version=16)
    assert b"GridSample" in buf.getvalue()


class _LyingShapes:
    """len() says three levels, iteration yields one."""

    def __init__(self, shapes):
        self.shapes = shapes

    def __len__(self):
        return 3

    def __iter__(self):
        return iter(self.shapes[:1])


def test_level_count_comes_from_the_shapes_collected(run_child):
    code = """
import sys
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[1] + "/tests/models")
import pytest
from test_attention import A, level_inputs, _LyingShapes
m = A.MSDeformAttnGrid(32, 4, 3, 2)
query, rp, value, shapes, level_wh, _ = level_inputs()
with pytest.raises(ValueError, match="^expected 3 levels, got 1$"):
    m(query, rp, value, _LyingShapes(shapes), level_wh)
print("ok")
"""
    assert run_child(code).split() == ["ok"]


@pytest.mark.parametrize("shape, message", [
    ((-8, -8), "must not be negative"), ((2 ** 62, 2 ** 62), "is too large")])
def test_impossible_level_shapes_are_refused(shape, message):
    m = A.MSDeformAttnGrid(32, 4, 3, 2)
    query, rp, value, shapes, level_wh, _ = level_inputs()
    with pytest.raises(ValueError, match=message):
        m(query, rp, value, [shape] + shapes[1:], level_wh)


def test_layer_sizes_that_overflow_are_refused():
    with pytest.raises(ValueError, match="n_heads \\* n_levels \\* n_points is too large"):
        A.MSDeformAttnGrid(8, 2, 2 ** 62, 4)
