import math

import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F

import kelvor_dravik.models.heads as heads
from kelvor_dravik.models.heads import PRIOR_BIAS, MLP, ClassHead, LineHeatmapHead, PointHead

BF16 = dict(device_type="cpu", dtype=torch.bfloat16)


# ------------------------------------------------------------ plain references


class RefMLP(nn.Module):
    def __init__(self, in_dim, hidden_dim, out_dim, num_layers=3):
        super().__init__()
        h = [hidden_dim] * (num_layers - 1)
        self.layers = nn.ModuleList(nn.Linear(n, k) for n, k in zip([in_dim] + h, h + [out_dim]))

    def forward(self, x):
        for i, layer in enumerate(self.layers):
            x = layer(x)
            if i < len(self.layers) - 1:
                x = F.relu(x)
        return x


def ref_class_head(d, k):
    proj = nn.Linear(d, k)
    nn.init.xavier_uniform_(proj.weight)
    nn.init.constant_(proj.bias, -math.log(99.0))
    return proj


def ref_point_head(d, hidden, layers):
    mlp = RefMLP(d, hidden or d, 2, layers)
    nn.init.zeros_(mlp.layers[-1].weight)
    nn.init.zeros_(mlp.layers[-1].bias)
    return mlp


class RefHeatmap(nn.Module):
    def __init__(self, in_ch=256, mid=128, num_classes=1, prior_bias=-2.19):
        super().__init__()
        g = 32
        while g > 1 and mid % g != 0:
            g //= 2
        self.net = nn.Sequential(
            nn.Conv2d(in_ch, mid, 3, 1, 1, bias=False),
            nn.GroupNorm(g, mid),
            nn.ReLU(inplace=True),
            nn.Conv2d(mid, mid, 3, 1, 1, bias=False),
            nn.GroupNorm(g, mid),
            nn.ReLU(inplace=True),
        )
        self.out = nn.Conv2d(mid, num_classes, 1)
        for m in self.net.modules():
            if isinstance(m, nn.Conv2d):
                nn.init.kaiming_normal_(m.weight, mode="fan_out", nonlinearity="relu")
        nn.init.normal_(self.out.weight, 0.0, 0.01)
        nn.init.constant_(self.out.bias, prior_bias)

    def forward(self, x):
        return self.out(self.net(x)).float()


def assert_same_construction(make_ours, make_ref, seed=0):
    torch.manual_seed(seed)
    ours = make_ours()
    after_ours = torch.rand(3)
    torch.manual_seed(seed)
    ref = make_ref()
    after_ref = torch.rand(3)
    sd, rsd = ours.state_dict(), ref.state_dict()
    assert list(sd) == list(rsd)
    for k in sd:
        assert sd[k].dtype == torch.float32
        assert torch.equal(sd[k], rsd[k]), k
    assert torch.equal(after_ours, after_ref)
    return ours, ref


def randomise(module, seed=5):
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for p in module.parameters():
            p.copy_(torch.randn(p.shape, generator=g) * 0.2)


# ------------------------------------------------------------ module as a whole


def test_module_doc_and_names():
    assert heads.__doc__ == "Prediction heads: per-instance class logits, per-point deltas, auxiliary line heatmap."
    public = [n for n in vars(heads) if not n.startswith("_")]
    assert public == ["PRIOR_BIAS", "MLP", "ClassHead", "PointHead", "LineHeatmapHead"]
    assert not hasattr(heads, "__all__")
    for cls in (MLP, ClassHead, PointHead, LineHeatmapHead):
        assert issubclass(cls, nn.Module) and cls.__module__ == "kelvor_dravik.models.heads"


def test_prior_bias():
    assert type(PRIOR_BIAS) is float
    assert PRIOR_BIAS == -math.log(99.0) == -4.59511985013459
    assert torch.sigmoid(torch.tensor(PRIOR_BIAS, dtype=torch.float64)).item() == pytest.approx(0.01, abs=1e-15)


# ------------------------------------------------------------------------ MLP


@pytest.mark.parametrize(
    "num_layers,sizes",
    [
        (3, [(8, 16), (16, 16), (16, 4)]),
        (2, [(8, 16), (16, 4)]),
        (1, [(8, 4)]),
        (0, [(8, 4)]),
        (-2, [(8, 4)]),
    ],
)
def test_mlp_layers_and_init(num_layers, sizes):
    ours, ref = assert_same_construction(lambda: MLP(8, 16, 4, num_layers), lambda: RefMLP(8, 16, 4, num_layers))
    assert [(l.in_features, l.out_features) for l in ours.layers] == sizes
    assert list(ours.state_dict()) == [f"layers.{i}.{w}" for i in range(len(sizes)) for w in ("weight", "bias")]
    randomise(ours)
    ref.load_state_dict(ours.state_dict())
    x = torch.randn(5, 3, 8)
    assert torch.equal(ours(x), ref(x))


def test_mlp_relu_between_layers_only():
    m = MLP(1, 1, 1, 2)
    with torch.no_grad():
        for layer in m.layers:
            layer.weight.fill_(1.0)
            layer.bias.fill_(0.0)
        m.layers[1].bias.fill_(-5.0)
    x = torch.tensor([[-3.0], [2.0]])
    # first layer's negative output is cut by the ReLU; the last output is not
    assert m(x).flatten().tolist() == [-5.0, -3.0]
    assert MLP(1, 1, 1, 1)(torch.tensor([[-1.0]])).shape == (1, 1)


def test_mlp_defaults_and_keywords():
    m = MLP(in_dim=4, hidden_dim=6, out_dim=2)
    assert len(m.layers) == 3
    with pytest.raises(TypeError):
        MLP(4, 6, 2, 3.0)
    with pytest.raises(TypeError):
        MLP(4, 6)


def test_mlp_follows_autocast():
    m = MLP(8, 16, 4)
    with torch.autocast(**BF16):
        assert m(torch.randn(2, 8)).dtype == torch.bfloat16


# ------------------------------------------------------------------ ClassHead


def test_class_head_construction():
    ours, _ = assert_same_construction(lambda: ClassHead(32, 3, 4), lambda: _wrap(ref_class_head(32, 3)))
    assert list(ours.state_dict()) == ["proj.weight", "proj.bias"]
    assert torch.equal(ours.proj.bias, torch.full((3,), PRIOR_BIAS))
    assert (ours.p_max, ours.num_classes) == (4, 3)


def _wrap(proj):
    holder = nn.Module()
    holder.proj = proj
    return holder


def test_class_head_attributes_converted():
    h = ClassHead(d_model=16, num_classes="2", p_max=20.0)
    assert h.p_max == 20 and type(h.p_max) is int
    assert h.num_classes == 2 and type(h.num_classes) is int
    assert dict(h.named_parameters()).keys() == {"proj.weight", "proj.bias"}
    with pytest.raises(ValueError):
        ClassHead(16, 2, "twenty")
    with pytest.raises(TypeError):
        ClassHead(16, 2)


def test_class_head_forward_pools_then_projects():
    torch.manual_seed(0)
    h = ClassHead(256, 3, 20)
    hs = torch.randn(2, 600, 256)
    out = h(hs)
    assert out.shape == (2, 30, 3) and out.dtype == torch.float32
    expected = F.linear(hs.view(2, 30, 20, 256).mean(2), h.proj.weight, h.proj.bias)
    assert torch.equal(out, expected)
    # instance slot 7 is the mean of point queries 140..159
    assert torch.allclose(out[1, 7], h.proj(hs[1, 140:160].mean(0)), atol=1e-6)


def test_class_head_fresh_prior():
    h = ClassHead(8, 4, 2)
    probs = torch.sigmoid(h(torch.zeros(3, 6, 8)))
    assert torch.allclose(probs, torch.full((3, 3, 4), 0.01))


@pytest.mark.parametrize(
    "shape,message",
    [
        ((2, 610, 256), "610 point queries is not a multiple of p_max=20"),
        ((2, 7, 256), "7 point queries is not a multiple of p_max=20"),
        ((610, 256), r"not enough values to unpack \(expected 3, got 2\)"),
        ((1, 2, 20, 256), r"too many values to unpack \(expected 3\)"),
    ],
)
def test_class_head_shape_errors(shape, message):
    h = ClassHead(256, 3, 20)
    with pytest.raises(ValueError, match=message):
        h(torch.zeros(shape))


def test_class_head_empty_and_zero_p_max():
    h = ClassHead(8, 5, 4)
    assert h(torch.zeros(2, 0, 8)).shape == (2, 0, 5)
    with pytest.raises(ZeroDivisionError):
        ClassHead(8, 5, 0)(torch.zeros(1, 4, 8))


def test_class_head_autocast_computes_low_casts_result():
    torch.manual_seed(2)
    h = ClassHead(64, 3, 4)
    hs = torch.randn(2, 12, 64)
    with torch.autocast(**BF16):
        out = h(hs)
        expected = F.linear(hs.view(2, 3, 4, 64).mean(2), h.proj.weight, h.proj.bias)
    assert expected.dtype == torch.bfloat16
    assert out.dtype == torch.float32
    assert torch.equal(out, expected.float())


def test_class_head_gradients():
    h = ClassHead(8, 2, 3)
    hs = torch.randn(1, 6, 8, requires_grad=True)
    h(hs).sum().backward()
    assert hs.grad is not None and h.proj.weight.grad is not None


# ------------------------------------------------------------------ PointHead


@pytest.mark.parametrize(
    "args,sizes",
    [
        ((), [(256, 256), (256, 256), (256, 2)]),
        ((256, None, 3), [(256, 256), (256, 256), (256, 2)]),
        ((256, 0, 3), [(256, 256), (256, 256), (256, 2)]),
        ((256, 64, 2), [(256, 64), (64, 2)]),
        ((32, 16, 1), [(32, 2)]),
    ],
)
def test_point_head_construction(args, sizes):
    d, hidden, layers = (list(args) + [256, None, 3][len(args):])
    ours, _ = assert_same_construction(lambda: PointHead(*args), lambda: _wrap_mlp(ref_point_head(d, hidden, layers)))
    assert [(l.in_features, l.out_features) for l in ours.mlp.layers] == sizes
    assert list(ours.state_dict()) == [f"mlp.layers.{i}.{w}" for i in range(len(sizes)) for w in ("weight", "bias")]
    assert isinstance(ours.mlp, MLP)
    last = ours.mlp.layers[-1]
    assert not last.weight.any() and not last.bias.any()


def _wrap_mlp(mlp):
    holder = nn.Module()
    holder.mlp = mlp
    return holder


def test_point_head_fresh_is_zero():
    h = PointHead(d_model=16, hidden_dim=8, num_layers=3)
    for shape in [(16,), (4, 16), (2, 3, 5, 16), (0, 16)]:
        out = h(torch.randn(shape))
        assert out.shape == shape[:-1] + (2,)
        assert out.dtype == torch.float32 and not out.any()


def test_point_head_full_precision_under_autocast():
    torch.manual_seed(3)
    h = PointHead(64, 32, 3)
    randomise(h)
    hs = torch.randn(2, 10, 64).bfloat16()
    expected = h.mlp(hs.float())  # autocast off, 32-bit input
    with torch.autocast(**BF16):
        out = h(hs)
        assert torch.is_autocast_cpu_enabled()
        lowp = h.mlp(hs)
    assert out.dtype == torch.float32
    assert torch.equal(out, expected)
    assert lowp.dtype == torch.bfloat16


def test_point_head_restores_autocast_after_error():
    h = PointHead(16, 8, 2)
    with torch.autocast(**BF16):
        with pytest.raises(RuntimeError):
            h(torch.randn(3, 5))
        assert torch.is_autocast_cpu_enabled()


# ------------------------------------------------------------ LineHeatmapHead


@pytest.mark.parametrize(
    "mid,groups",
    [(128, 32), (96, 32), (64, 32), (48, 16), (144, 16), (24, 8), (12, 4), (100, 4), (2, 2), (7, 1), (1, 1), (257, 1)],
)
def test_heatmap_group_count(mid, groups):
    h = LineHeatmapHead(4, mid, 2)
    assert h.net[1].num_groups == h.net[4].num_groups == groups
    assert h.net[1].num_channels == mid


def test_heatmap_construction_matches_plain():
    ours, _ = assert_same_construction(lambda: LineHeatmapHead(16, 24, 3, -1.5), lambda: RefHeatmap(16, 24, 3, -1.5))
    assert list(ours.state_dict()) == [
        "net.0.weight",
        "net.1.weight",
        "net.1.bias",
        "net.3.weight",
        "net.4.weight",
        "net.4.bias",
        "out.weight",
        "out.bias",
    ]
    assert ours.out.bias.tolist() == [-1.5] * 3


def test_heatmap_default_layout():
    h = LineHeatmapHead()
    shapes = {k: tuple(v.shape) for k, v in h.state_dict().items()}
    assert shapes == {
        "net.0.weight": (128, 256, 3, 3),
        "net.1.weight": (128,),
        "net.1.bias": (128,),
        "net.3.weight": (128, 128, 3, 3),
        "net.4.weight": (128,),
        "net.4.bias": (128,),
        "out.weight": (1, 128, 1, 1),
        "out.bias": (1,),
    }
    assert [type(m).__name__ for m in h.net] == ["Conv2d", "GroupNorm", "ReLU", "Conv2d", "GroupNorm", "ReLU"]
    assert h.net[2].inplace and h.net[5].inplace
    assert h.net[0].bias is None and h.net[0].padding == (1, 1)
    for gn in (h.net[1], h.net[4]):
        assert torch.equal(gn.weight, torch.ones(128)) and torch.equal(gn.bias, torch.zeros(128))
    std = math.sqrt(2.0 / (128 * 9))
    for conv in (h.net[0], h.net[3]):
        w = conv.weight
        assert abs(w.mean().item()) < 0.002
        assert w.std().item() == pytest.approx(std, rel=0.03)
    assert h.out.weight.std().item() == pytest.approx(0.01, rel=0.3)
    assert h.out.bias.tolist() == [pytest.approx(-2.19)]


def test_heatmap_forward_matches_plain():
    torch.manual_seed(4)
    ours = LineHeatmapHead(256, 128, 3)
    ref = RefHeatmap(256, 128, 3)
    ref.load_state_dict(ours.state_dict())
    x = torch.randn(2, 256, 16, 20)
    out = ours(x)
    assert out.shape == (2, 3, 16, 20) and out.dtype == torch.float32
    assert torch.allclose(out, ref(x), atol=1e-5)


def test_heatmap_full_size_shape():
    h = LineHeatmapHead(256, 128, 3)
    assert h(torch.randn(2, 256, 64, 80)).shape == (2, 3, 64, 80)


def test_heatmap_zero_input_gives_prior():
    assert torch.equal(LineHeatmapHead(8, 16, 2)(torch.zeros(1, 8, 5, 7)), torch.full((1, 2, 5, 7), -2.19))
    assert torch.equal(LineHeatmapHead(8, 16, 1, prior_bias=0.5)(torch.zeros(1, 8, 3, 3)), torch.full((1, 1, 3, 3), 0.5))


def test_heatmap_bfloat16_autocast():
    torch.manual_seed(6)
    h = LineHeatmapHead(32, 48, 2)
    x = torch.randn(2, 32, 12, 10)
    # a literally written head fails here: CPU autocast leaves group_norm
    # alone, so a bfloat16 convolution output meets 32-bit weights
    with torch.autocast(**BF16):
        with pytest.raises(RuntimeError):
            h.net(x)
        out = h(x)
        # what autocast on CUDA does: convolutions low, group norms in float32
        y = F.conv2d(x, h.net[0].weight, padding=1)
        y = F.relu(F.group_norm(y.float(), h.net[1].num_groups, h.net[1].weight, h.net[1].bias))
        y = F.conv2d(y, h.net[3].weight, padding=1)
        y = F.relu(F.group_norm(y.float(), h.net[4].num_groups, h.net[4].weight, h.net[4].bias))
        expected = F.conv2d(y, h.out.weight, h.out.bias)
    assert expected.dtype == torch.bfloat16
    assert out.dtype == torch.float32
    assert torch.equal(out, expected.float())
    assert torch.allclose(out, h(x), atol=0.1)


def test_heatmap_input_errors_come_from_the_convolution():
    h = LineHeatmapHead(8, 16, 1)
    with pytest.raises(RuntimeError):
        h(torch.zeros(1, 4, 5, 5))
    with pytest.raises(RuntimeError):
        h(torch.zeros(8))


def test_heatmap_gradients():
    h = LineHeatmapHead(4, 8, 2)
    x = torch.randn(1, 4, 6, 6, requires_grad=True)
    h(x).sum().backward()
    for name, p in h.named_parameters():
        assert p.grad is not None, name


def test_hooks_on_inner_layers_are_honoured():
    h = ClassHead(8, 2, 2)
    h.proj.register_forward_hook(lambda mod, inp, out: out * 0.0)
    assert not h(torch.randn(1, 4, 8)).any()
    p = PointHead(8, 4, 2)
    randomise(p)
    p.mlp.layers[0].register_forward_hook(lambda mod, inp, out: out * 0.0)
    x = torch.randn(3, 8)
    expected = p.mlp.layers[1](torch.zeros(3, 4))
    assert torch.equal(p(x), expected)


def test_heatmap_head_runs_its_layers_as_modules():
    torch.manual_seed(7)
    h = LineHeatmapHead(4, 8, 2)
    x = torch.randn(1, 4, 5, 5)
    base = h(x)
    handle = h.out.register_forward_hook(lambda mod, inp, out: out * 0.0)
    assert not h(x).any()
    handle.remove()
    handle = h.net.register_forward_hook(lambda mod, inp, out: out * 0.0)
    assert torch.equal(h(x), torch.full((1, 2, 5, 5), -2.19))
    handle.remove()
    seen = []
    handle = h.net[1].register_forward_pre_hook(lambda mod, inp: seen.append(inp[0].dtype))
    assert torch.equal(h(x), base)
    with torch.autocast(**BF16):
        out = h(x)
    handle.remove()
    assert seen == [torch.float32, torch.float32]  # group norms stay in float32 under autocast
    assert out.dtype == torch.float32 and torch.allclose(out, base, atol=0.1)
    # a reparametrised weight is recomputed before use
    nn.utils.weight_norm(h.out)
    with torch.no_grad():
        h.out.weight_g.zero_()
    assert torch.equal(h(x), torch.full((1, 2, 5, 5), -2.19))
    h.net[3] = nn.Identity()  # model surgery
    h.net[4] = nn.GroupNorm(1, 8)
    assert h(x).shape == (1, 2, 5, 5)
