import pytest
import torch
import torch.nn as nn

from kelvor_dravik.models.denoising import DNQueryGenerator, build_dn_attn_mask

META_KEYS = ["num_groups", "dn_per_group", "num_instances", "gt_index", "is_negative", "reversed", "noised_labels"]


# ------------------------------------------------------------ plain reference


class RefDN(nn.Module):
    def __init__(self, num_classes, p_max, d_model, label_noise=0.2, point_noise=0.03, neg_scale=2.0,
                 max_instances=40, max_groups=5):
        super().__init__()
        self.num_classes, self.p_max, self.d_model = num_classes, p_max, d_model
        self.label_noise, self.point_noise, self.neg_scale = label_noise, point_noise, neg_scale
        self.max_instances, self.max_groups = max_instances, max_groups
        self.label_embed = nn.Embedding(num_classes + 1, d_model)
        self.dn_indicator = nn.Embedding(1, d_model)

    def num_groups_for(self, max_gt):
        m = min(int(max_gt), self.max_instances)
        return min(max(self.max_instances // max(m, 1), 1), self.max_groups)

    def forward(self, targets, batch_size, pt_content, pt_pos):
        labels = targets["labels"]
        mask = targets["inst_mask"].bool()
        points = targets["points"].float()
        n_points = targets["n_points"].long()
        dev = labels.device
        B, G = labels.shape
        P, K = self.p_max, self.num_classes
        pt = points.shape[2]
        if pt < P:
            points = torch.cat([points, points[:, :, -1:].expand(B, G, P - pt, 2)], dim=2)
        max_gt = int(mask.sum(1).max().item()) if G > 0 else 0
        if max_gt == 0:
            return None
        n_gt = min(max_gt, self.max_instances)
        groups = self.num_groups_for(max_gt)
        order = torch.sort((~mask).to(torch.uint8), dim=1, stable=True).indices[:, :n_gt]
        sel = mask.gather(1, order)
        gt_index = torch.where(sel, order, torch.full_like(order, -1))
        lab = torch.where(sel, labels.gather(1, order), torch.zeros_like(order))
        npt = torch.where(sel, n_points.gather(1, order), torch.ones_like(order)).clamp(1, P)
        pts = points.gather(1, order[:, :, None, None].expand(B, n_gt, P, 2))
        pts = torch.where(sel[:, :, None, None], pts, torch.full_like(pts, 0.5))
        rep = 2 * groups
        n_dn = rep * n_gt
        gt_index, lab, npt = gt_index.repeat(1, rep), lab.repeat(1, rep), npt.repeat(1, rep)
        pts = pts.repeat(1, rep, 1, 1)
        is_neg = torch.tensor(([False] * n_gt + [True] * n_gt) * groups, device=dev).expand(B, n_dn).contiguous()
        lam = self.point_noise
        u = torch.rand(B, n_dn, P, 2, device=dev)
        pos_noise = (u * 2.0 - 1.0) * lam
        sign = torch.where(torch.rand(B, n_dn, P, 2, device=dev) < 0.5, -1.0, 1.0)
        m = max(self.neg_scale - 1.0, 0.0)
        neg_noise = sign * (lam + u * lam * m)
        noised = (pts + torch.where(is_neg[:, :, None, None], neg_noise, pos_noise)).clamp(0.0, 1.0)
        rev = torch.rand(B, n_dn, device=dev) < 0.5
        j = torch.arange(P, device=dev)[None, None, :]
        idx = torch.where(rev[..., None], (npt[..., None] - 1 - j).clamp(min=0), j)
        noised = noised.gather(2, idx[..., None].expand(B, n_dn, P, 2))
        flip = (torch.rand(B, n_dn, device=dev) < self.label_noise) & (lab > 0)
        ids = torch.randint(1, K + 1, (B, n_dn), device=dev)
        noised_labels = torch.where(flip, ids, lab.long())
        row = torch.where(noised_labels > 0, noised_labels - 1, torch.full_like(noised_labels, K))
        content = self.label_embed(row)[:, :, None, :] + pt_content.float()[None, None] + self.dn_indicator.weight[0]
        content = content.reshape(B, n_dn * P, self.d_model)
        pos = pt_pos[None, None].expand(B, n_dn, P, self.d_model).reshape(B, n_dn * P, self.d_model)
        meta = {"num_groups": groups, "dn_per_group": 2 * n_gt, "num_instances": n_dn, "gt_index": gt_index,
                "is_negative": is_neg, "reversed": rev, "noised_labels": noised_labels}
        return content, pos, noised.reshape(B, n_dn * P, 2), meta


def make_targets(counts, G, P_t, K=3, seed=0, prefix=True, label_dtype=torch.int64):
    """Random batched targets: image b holds counts[b] real instances."""
    g = torch.Generator().manual_seed(seed)
    B = len(counts)
    mask = torch.zeros(B, G, dtype=torch.bool)
    for b, c in enumerate(counts):
        if prefix:
            mask[b, :c] = True
        else:
            mask[b, torch.randperm(G, generator=g)[:c]] = True
    n_points = torch.randint(1, P_t + 1, (B, G), generator=g)
    pts = torch.rand(B, G, P_t, 2, generator=g)
    # padded slots repeat the last valid vertex
    for b in range(B):
        for i in range(G):
            pts[b, i, n_points[b, i]:] = pts[b, i, n_points[b, i] - 1]
    labels = torch.where(mask, torch.randint(1, K + 1, (B, G), generator=g), torch.zeros(B, G, dtype=torch.long))
    return {"labels": labels.to(label_dtype), "inst_mask": mask.to(torch.uint8), "points": pts.double(),
            "n_points": n_points.int(), "valid": torch.ones(B, G)}


def build_pair(seed, *args, **kwargs):
    torch.manual_seed(seed)
    ours = DNQueryGenerator(*args, **kwargs)
    torch.manual_seed(seed)
    ref = RefDN(*args, **kwargs)
    return ours, ref


def run_both(ours, ref, targets, seed=11):
    P, D = ours.p_max, ours.d_model
    g = torch.Generator().manual_seed(99)
    pt_c, pt_p = torch.randn(P, D, generator=g), torch.randn(P, D, generator=g)
    torch.manual_seed(seed)
    a = ours(targets, 123, pt_c, pt_p)
    after_a = torch.rand(5)
    torch.manual_seed(seed)
    b = ref(targets, 123, pt_c, pt_p)
    after_b = torch.rand(5)
    assert torch.equal(after_a, after_b), "different amount of random draws"
    return a, b


def assert_packs_equal(a, b):
    assert a is not None and b is not None
    assert len(a) == 4
    for x, y in zip(a[:3], b[:3]):
        assert x.shape == y.shape and x.dtype == y.dtype
        assert torch.equal(x, y)
    ma, mb = a[3], b[3]
    assert type(ma) is dict and list(ma) == META_KEYS
    for k in META_KEYS:
        if isinstance(mb[k], int):
            assert type(ma[k]) is int and ma[k] == mb[k], k
        else:
            assert ma[k].dtype == mb[k].dtype and torch.equal(ma[k], mb[k]), k


# ------------------------------------------------------------ construction


def test_construction_matches_plain():
    ours, ref = build_pair(3, 4, 5, 16)
    sd, rsd = ours.state_dict(), ref.state_dict()
    assert list(sd) == ["label_embed.weight", "dn_indicator.weight"] == list(rsd)
    assert sd["label_embed.weight"].shape == (5, 16) and sd["dn_indicator.weight"].shape == (1, 16)
    for k in sd:
        assert sd[k].dtype == torch.float32 and torch.equal(sd[k], rsd[k])
    assert list(ours.buffers()) == []


def test_settings_defaults_and_conversions():
    g = DNQueryGenerator(3, 5, 8)
    assert [(k, g.__dict__[k]) for k in ["num_classes", "p_max", "d_model", "label_noise", "point_noise",
                                          "neg_scale", "max_instances", "max_groups"]] == [
        ("num_classes", 3), ("p_max", 5), ("d_model", 8), ("label_noise", 0.2), ("point_noise", 0.03),
        ("neg_scale", 2.0), ("max_instances", 40), ("max_groups", 5)]
    g = DNQueryGenerator("3", 5.0, 8, label_noise=1, point_noise="0.5", neg_scale=True, max_instances=7.9,
                         max_groups="2")
    assert (g.num_classes, g.p_max, g.max_instances, g.max_groups) == (3, 5, 7, 2)
    assert type(g.label_noise) is float and g.label_noise == 1.0 and g.point_noise == 0.5 and g.neg_scale == 1.0
    assert type(g.p_max) is int
    assert "label_noise" not in dict(g.named_parameters())


def test_settings_are_converted_in_argument_order():
    # the first setting that cannot be converted is the one reported
    with pytest.raises(ValueError, match="'five'"):
        DNQueryGenerator(3, "five", "eight")
    with pytest.raises(ValueError, match="'three'"):
        DNQueryGenerator("three", "five", 8)
    with pytest.raises(ValueError, match="'x'"):
        DNQueryGenerator(3, 5, 8, label_noise="x", max_instances="y")


@pytest.mark.parametrize(
    "args,kwargs",
    [((3, 5), {}), ((3, 5, 8, 0.2, 0.03, 2.0, 40, 5, 1), {}), ((3, 5, 8), {"noise": 0.1})],
)
def test_bad_argument_lists(args, kwargs):
    with pytest.raises(TypeError):
        DNQueryGenerator(*args, **kwargs)


@pytest.mark.parametrize(
    "max_gt,groups",
    [(0, 5), (1, 5), (5, 5), (8, 5), (9, 4), (13, 3), (14, 2), (20, 2), (21, 1), (40, 1), (55, 1), (-3, 5), (8.7, 5)],
)
def test_num_groups_for_defaults(max_gt, groups):
    assert DNQueryGenerator(3, 4, 8).num_groups_for(max_gt) == groups


def test_num_groups_for_settings():
    g = DNQueryGenerator(3, 4, 8, max_instances=10, max_groups=3)
    assert [g.num_groups_for(m) for m in (1, 3, 4, 6, 11)] == [3, 3, 2, 1, 1]


# ------------------------------------------------------------ against the reference


@pytest.mark.parametrize(
    "counts,G,P_t,P,kwargs,prefix",
    [
        ([3, 1], 4, 5, 5, {}, True),
        ([3, 1], 4, 3, 5, {}, True),  # padded vertex slots
        ([2, 0, 5], 6, 4, 4, {}, False),  # real instances not a prefix, an empty image
        ([7, 9], 10, 6, 6, {"max_instances": 4}, False),  # capped ground truth
        ([1], 1, 2, 3, {"label_noise": 1.0, "neg_scale": 0.5}, True),
        ([4, 4], 4, 4, 4, {"label_noise": 0.0, "point_noise": 0.2, "neg_scale": 3.0}, True),
        ([12], 15, 8, 8, {"max_groups": 10, "max_instances": 30}, False),
    ],
)
def test_matches_plain_reference(counts, G, P_t, P, kwargs, prefix):
    ours, ref = build_pair(1, 3, P, 8, **kwargs)
    targets = make_targets(counts, G, P_t, prefix=prefix)
    a, b = run_both(ours, ref, targets)
    assert_packs_equal(a, b)


def test_int32_labels_and_autocast():
    ours, ref = build_pair(2, 4, 3, 8)
    targets = make_targets([2, 3], 4, 3, K=4, label_dtype=torch.int32)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        a, b = run_both(ours, ref, targets)
    assert a[0].dtype == torch.float32 and a[2].dtype == torch.float32
    assert a[3]["noised_labels"].dtype == torch.int64 and a[3]["gt_index"].dtype == torch.int64
    assert_packs_equal(a, b)


def test_batch_size_argument_is_ignored():
    g = DNQueryGenerator(3, 4, 8)
    t = make_targets([2, 1], 3, 4)
    torch.manual_seed(0)
    a = g(t, 2, torch.zeros(4, 8), torch.zeros(4, 8))
    torch.manual_seed(0)
    b = g(targets=t, batch_size=None, pt_content=torch.zeros(4, 8), pt_pos=torch.zeros(4, 8))
    assert torch.equal(a[2], b[2])


# ------------------------------------------------------------ layout details


def test_two_images_three_and_one_instances():
    g = DNQueryGenerator(3, 5, 8)
    t = make_targets([3, 1], 4, 5)
    pt_c = torch.randn(5, 8)
    content, pos, ref, meta = g(t, 2, pt_c, torch.randn(5, 8))
    assert (meta["num_groups"], meta["dn_per_group"], meta["num_instances"]) == (5, 6, 30)
    assert content.shape == pos.shape == (2, 150, 8) and ref.shape == (2, 150, 2)
    n = torch.arange(30)
    pad = (n % 3) != 0
    assert (meta["gt_index"][1][pad] == -1).all() and (meta["gt_index"][1][~pad] == 0).all()
    assert (meta["noised_labels"][1][pad] == 0).all()
    assert meta["gt_index"][0].tolist() == [0, 1, 2] * 10
    # padding copies carry the "no category" row of the label table
    q = content.view(2, 30, 5, 8)
    for n in torch.nonzero(pad).flatten().tolist():
        for j in range(5):
            expected = g.label_embed.weight[3] + pt_c[j] + g.dn_indicator.weight[0]
            assert torch.equal(q[1, n, j], expected)
    assert torch.equal(meta["is_negative"][0], torch.tensor(([False] * 3 + [True] * 3) * 5))


def test_padding_slots_sit_at_centre_with_one_vertex():
    g = DNQueryGenerator(3, 4, 8, point_noise=0.0)
    t = make_targets([2, 1], 3, 4)
    _, _, ref, meta = g(t, 2, torch.zeros(4, 8), torch.zeros(4, 8))
    r = ref.view(2, meta["num_instances"], 4, 2)
    pad = meta["gt_index"] == -1
    assert pad[1].any()
    assert torch.equal(r[pad], torch.full((int(pad.sum()), 4, 2), 0.5))


def test_non_prefix_mask_selects_in_axis_order():
    g = DNQueryGenerator(3, 2, 4)
    t = make_targets([0], 4, 2)
    t["inst_mask"] = torch.tensor([[False, True, False, True]])
    t["labels"] = torch.tensor([[0, 2, 0, 3]])
    _, _, _, meta = g(t, 1, torch.zeros(2, 4), torch.zeros(2, 4))
    assert meta["gt_index"][0].tolist() == [1, 3] * (2 * meta["num_groups"])


def test_cap_takes_first_real_instances():
    g = DNQueryGenerator(3, 2, 4, max_instances=2)
    t = make_targets([0], 5, 2)
    t["inst_mask"] = torch.tensor([[True, False, True, True, True]])
    t["labels"] = torch.tensor([[1, 0, 2, 3, 1]])
    _, _, _, meta = g(t, 1, torch.zeros(2, 4), torch.zeros(2, 4))
    assert meta["dn_per_group"] == 4 and meta["num_groups"] == 1
    assert meta["gt_index"][0].tolist() == [0, 2, 0, 2]


def test_is_negative_pattern():
    g = DNQueryGenerator(3, 2, 4, max_instances=4)
    _, _, _, meta = g(make_targets([2, 2, 1], 2, 2), 3, torch.zeros(2, 4), torch.zeros(2, 4))
    assert meta["num_groups"] == 2
    expected = torch.tensor([False, False, True, True, False, False, True, True])
    neg = meta["is_negative"]
    assert neg.is_contiguous() and neg.dtype == torch.bool
    assert all(torch.equal(row, expected) for row in neg)


def test_zero_point_noise_reproduces_ground_truth():
    g = DNQueryGenerator(3, 5, 8, point_noise=0.0)
    t = make_targets([3, 2], 3, 5, seed=4)
    _, _, ref, meta = g(t, 2, torch.zeros(5, 8), torch.zeros(5, 8))
    r = ref.view(2, meta["num_instances"], 5, 2)
    pts = t["points"].float()
    for b in range(2):
        for n in range(meta["num_instances"]):
            i = meta["gt_index"][b, n].item()
            if i < 0:
                continue
            k = t["n_points"][b, i].item()
            gt = pts[b, i]
            if meta["reversed"][b, n]:
                order = list(range(k - 1, -1, -1)) + [0] * (5 - k)
                gt = gt[order]
            assert torch.equal(r[b, n], gt)


def test_reversal_of_three_valid_slots():
    # one instance with 3 valid slots out of P = 5, no noise
    g = DNQueryGenerator(2, 5, 4, point_noise=0.0, max_groups=50, max_instances=40)
    pts = torch.tensor([[[[0.1, 0.1], [0.2, 0.2], [0.3, 0.3], [0.3, 0.3], [0.3, 0.3]]]])
    t = {"labels": torch.tensor([[1]]), "inst_mask": torch.tensor([[True]]), "points": pts,
         "n_points": torch.tensor([[3]])}
    torch.manual_seed(0)
    _, _, ref, meta = g(t, 1, torch.zeros(5, 4), torch.zeros(5, 4))
    r = ref.view(-1, 5, 2)[:, :, 0]
    rev = meta["reversed"][0]
    assert rev.any() and (~rev).any()
    for row in r[rev]:
        assert torch.allclose(row, torch.tensor([0.3, 0.2, 0.1, 0.1, 0.1]))
    for row in r[~rev]:
        assert torch.allclose(row, torch.tensor([0.1, 0.2, 0.3, 0.3, 0.3]))


def test_noised_padded_slots_of_a_reversed_copy_repeat_its_first_vertex():
    g = DNQueryGenerator(2, 5, 4, point_noise=0.05, max_groups=50)
    pts = torch.full((1, 1, 5, 2), 0.5)
    t = {"labels": torch.tensor([[1]]), "inst_mask": torch.tensor([[True]]), "points": pts,
         "n_points": torch.tensor([[3]])}
    torch.manual_seed(5)
    _, _, ref, meta = g(t, 1, torch.zeros(5, 4), torch.zeros(5, 4))
    r = ref.view(-1, 5, 2)
    rev = meta["reversed"][0]
    assert torch.equal(r[rev][:, 3], r[rev][:, 2]) and torch.equal(r[rev][:, 4], r[rev][:, 2])
    # copies that keep their order keep independent noise in padded slots
    assert not torch.equal(r[~rev][:, 3], r[~rev][:, 4])


def test_noise_magnitudes():
    lam = 0.04
    g = DNQueryGenerator(2, 4, 4, point_noise=lam, neg_scale=3.0, max_groups=50)
    t = {"labels": torch.tensor([[1]]), "inst_mask": torch.tensor([[True]]),
         "points": torch.full((1, 1, 4, 2), 0.5), "n_points": torch.tensor([[4]])}
    torch.manual_seed(1)
    _, _, ref, meta = g(t, 1, torch.zeros(4, 4), torch.zeros(4, 4))
    d = (ref.view(-1, 4, 2) - 0.5).abs()
    neg = meta["is_negative"][0]
    assert (d[~neg] <= lam + 1e-6).all()
    assert (d[neg] >= lam - 1e-6).all() and (d[neg] <= 3 * lam + 1e-6).all()
    # the largest negative exceeds every positive
    assert d[neg].max() > lam * 1.5


@pytest.mark.parametrize("neg_scale", [1.0, 0.5, -2.0])
def test_negative_moves_by_exactly_lambda_when_scale_at_most_one(neg_scale):
    lam = 0.05
    g = DNQueryGenerator(2, 3, 4, point_noise=lam, neg_scale=neg_scale, max_groups=20)
    t = {"labels": torch.tensor([[1]]), "inst_mask": torch.tensor([[True]]),
         "points": torch.full((1, 1, 3, 2), 0.5), "n_points": torch.tensor([[3]])}
    _, _, ref, meta = g(t, 1, torch.zeros(3, 4), torch.zeros(3, 4))
    r = ref.view(-1, 3, 2)[meta["is_negative"][0]]
    half, lamt = torch.tensor(0.5), torch.tensor(lam)
    assert ((r == half + lamt) | (r == half - lamt)).all()


def test_reference_points_are_clamped():
    g = DNQueryGenerator(2, 2, 4, point_noise=0.3, neg_scale=3.0)
    t = {"labels": torch.tensor([[1, 2]]), "inst_mask": torch.tensor([[True, True]]),
         "points": torch.tensor([[[[0.0, 1.0], [0.0, 1.0]], [[1.0, 0.0], [0.99, 0.01]]]]),
         "n_points": torch.tensor([[2, 2]])}
    _, _, ref, _ = g(t, 1, torch.zeros(2, 4), torch.zeros(2, 4))
    assert ref.min() >= 0.0 and ref.max() <= 1.0
    assert (ref == 0.0).any() and (ref == 1.0).any()


@pytest.mark.parametrize("label_noise", [0.0, 1.0])
def test_label_noise_extremes(label_noise):
    g = DNQueryGenerator(4, 2, 4, label_noise=label_noise)
    t = make_targets([3, 1], 3, 2, K=4, seed=3)
    torch.manual_seed(0)
    _, _, _, meta = g(t, 2, torch.zeros(2, 4), torch.zeros(2, 4))
    labels = meta["noised_labels"]
    gi = meta["gt_index"]
    real = gi >= 0
    assert (labels[~real] == 0).all()
    if label_noise == 0.0:
        selected = torch.where(real, t["labels"].gather(1, gi.clamp(min=0)), torch.zeros_like(gi))
        assert torch.equal(labels, selected)
    else:
        assert ((labels[real] >= 1) & (labels[real] <= 4)).all()


def test_content_and_positions():
    torch.manual_seed(0)
    g = DNQueryGenerator(3, 4, 8, label_noise=0.0)
    pt_c, pt_p = torch.randn(4, 8), torch.randn(4, 8)
    t = make_targets([2], 2, 4)
    content, pos, ref, meta = g(t, 1, pt_c.double(), pt_p)
    n_dn = meta["num_instances"]
    q = content.view(1, n_dn, 4, 8)
    lab = meta["noised_labels"][0]
    for n in range(n_dn):
        for j in range(4):
            expected = g.label_embed.weight[lab[n] - 1] + pt_c[j] + g.dn_indicator.weight[0]
            assert torch.allclose(q[0, n, j], expected, atol=1e-6)
    assert content.dtype == torch.float32
    assert torch.equal(pos.view(1, n_dn, 4, 8), pt_p.expand(1, n_dn, 4, 8))
    pos64 = g(t, 1, pt_c, pt_p.double())[1]
    assert pos64.dtype == torch.float64  # not converted


def test_gradients():
    g = DNQueryGenerator(3, 4, 8)
    pt_c = torch.randn(4, 8, requires_grad=True)
    pt_p = torch.randn(4, 8, requires_grad=True)
    content, pos, ref, _ = g(make_targets([2, 1], 3, 4), 2, pt_c, pt_p)
    (content.sum() + pos.sum()).backward()
    assert g.label_embed.weight.grad.abs().sum() > 0 and g.dn_indicator.weight.grad.abs().sum() > 0
    assert pt_c.grad.abs().sum() > 0 and pt_p.grad.abs().sum() > 0
    assert not ref.requires_grad


# ------------------------------------------------------------ no denoising, errors


@pytest.mark.parametrize(
    "targets",
    [
        make_targets([0, 0], 3, 4),
        make_targets([], 3, 4),  # empty batch
        {"labels": torch.zeros(2, 0, dtype=torch.long), "inst_mask": torch.zeros(2, 0, dtype=torch.bool),
         "points": torch.zeros(2, 0, 4, 2), "n_points": torch.zeros(2, 0, dtype=torch.long)},
    ],
)
def test_no_ground_truth_returns_none_without_drawing(targets):
    g = DNQueryGenerator(3, 4, 8)
    state = torch.get_rng_state()
    assert g(targets, 2, torch.zeros(4, 8), torch.zeros(4, 8)) is None
    assert torch.equal(torch.get_rng_state(), state)


@pytest.mark.parametrize("counts", [[0, 0], [2, 1]])
def test_too_many_vertex_slots(counts):
    g = DNQueryGenerator(3, 5, 8)
    state = torch.get_rng_state()
    with pytest.raises(ValueError, match=r"^targets carry 6 vertex slots but the model has p_max=5$"):
        g(make_targets(counts, 3, 6), 2, torch.zeros(5, 8), torch.zeros(5, 8))
    assert torch.equal(torch.get_rng_state(), state)


def test_targets_without_vertex_slots():
    g = DNQueryGenerator(3, 5, 8)
    t = make_targets([1], 2, 1)
    t["points"] = torch.zeros(1, 2, 0, 2)
    with pytest.raises(ValueError, match="targets carry 0 vertex slots but the model has p_max=5"):
        g(t, 1, torch.zeros(5, 8), torch.zeros(5, 8))


@pytest.mark.parametrize("missing", ["labels", "inst_mask", "points", "n_points"])
def test_missing_key(missing):
    t = make_targets([1], 2, 3)
    del t[missing]
    with pytest.raises(KeyError, match=missing):
        DNQueryGenerator(3, 3, 8)(t, 1, torch.zeros(3, 8), torch.zeros(3, 8))


@pytest.mark.parametrize(
    "labels,message",
    [(torch.ones(3, dtype=torch.long), r"not enough values to unpack \(expected 2, got 1\)"),
     (torch.ones(1, 2, 1, dtype=torch.long), r"too many values to unpack \(expected 2\)")],
)
def test_labels_must_be_two_dimensional(labels, message):
    t = make_targets([1], 2, 3)
    t["labels"] = labels
    with pytest.raises(ValueError, match=message):
        DNQueryGenerator(3, 3, 8)(t, 1, torch.zeros(3, 8), torch.zeros(3, 8))


def test_non_tensor_target_and_wrong_tables():
    g = DNQueryGenerator(3, 3, 8)
    t = make_targets([1], 2, 3)
    t["points"] = t["points"].tolist()
    with pytest.raises(TypeError, match="targets\\['points'\\] must be a tensor"):
        g(t, 1, torch.zeros(3, 8), torch.zeros(3, 8))
    with pytest.raises(RuntimeError):
        g(make_targets([1], 2, 3), 1, torch.zeros(2, 8), torch.zeros(3, 8))
    with pytest.raises(TypeError):
        g(make_targets([1], 2, 3), 1, torch.zeros(3, 8))


# ------------------------------------------------------------ attention mask


def ref_mask(n_match, groups, per):
    ids = torch.cat([torch.full((n_match,), -1), torch.arange(groups).repeat_interleave(per)])
    return ids[:, None] != ids[None, :]


def test_mask_example():
    m = build_dn_attn_mask(4, 6, 3, 2)
    assert m.shape == (10, 10) and m.dtype == torch.bool and m.device.type == "cpu"
    allowed = torch.zeros(10, 10, dtype=torch.bool)
    allowed[:4, :4] = True
    for g in range(3):
        s = 4 + 2 * g
        allowed[s:s + 2, s:s + 2] = True
    assert torch.equal(m, ~allowed)


@pytest.mark.parametrize("n_match,groups,per", [(4, 3, 2), (0, 2, 3), (5, 0, 5), (0, 0, 0), (7, 1, 1), (12, 4, 6)])
def test_mask_properties(n_match, groups, per):
    m = build_dn_attn_mask(n_match, groups * per, groups, per)
    assert torch.equal(m, ref_mask(n_match, groups, per))
    assert torch.equal(m, m.T) and not m.diagonal().any()
    assert not m[:n_match, :n_match].any()


def test_mask_edge_cases():
    assert torch.equal(build_dn_attn_mask(3, 0, 0, 5), torch.zeros(3, 3, dtype=torch.bool))
    m = build_dn_attn_mask(n_match=0, n_dn=4, groups=2, dn_per_group=2, device=torch.device("cpu"))
    assert m.tolist() == [[False, False, True, True], [False, False, True, True],
                          [True, True, False, False], [True, True, False, False]]
    assert build_dn_attn_mask(1, 2, 1, 2, "cpu").shape == (3, 3)


def test_mask_inconsistent_sizes():
    with pytest.raises(ValueError, match=r"^groups \* dn_per_group = 8 != n_dn = 7$"):
        build_dn_attn_mask(10, 7, 2, 4)
    with pytest.raises(TypeError):
        build_dn_attn_mask(1, 2, 3)
    with pytest.raises(TypeError):
        build_dn_attn_mask(1, 2, 1, 2, place="cpu")


def test_mask_negative_counts_fail():
    with pytest.raises(RuntimeError):
        build_dn_attn_mask(-1, 0, 0, 0)
    with pytest.raises(RuntimeError):
        build_dn_attn_mask(0, 2, -1, -2)


def test_mask_for_a_generated_pack():
    P = 3
    g = DNQueryGenerator(3, P, 8)
    _, _, _, meta = g(make_targets([2, 1], 3, P), 2, torch.zeros(P, 8), torch.zeros(P, 8))
    n_dn = meta["num_instances"] * P
    m = build_dn_attn_mask(12, n_dn, meta["num_groups"], meta["dn_per_group"] * P)
    assert m.shape == (12 + n_dn, 12 + n_dn)
    assert m[:12, 12:].all() and m[12:, :12].all()


@pytest.mark.parametrize("args, message", [
    ((0, 0, 4, 2 ** 62), "groups * dn_per_group = 18446744073709551616 != n_dn = 0"),
    ((0, 0, 2 ** 32, 2 ** 32), "groups * dn_per_group = 18446744073709551616 != n_dn = 0"),
    ((0, -4, -2, 2), None),
])
def test_mask_sizes_are_checked_exactly(run_child, args, message):
    # a product that wrapped round used to pass the check and crash the tensor library
    code = f"""
import sys
sys.path.insert(0, sys.argv[1])
from kelvor_dravik.models.denoising import build_dn_attn_mask
try:
    build_dn_attn_mask{args!r}
except (ValueError, RuntimeError) as e:
    print(type(e).__name__, e)
"""
    out = run_child(code).strip()
    if message is None:
        assert out.startswith(("ValueError", "RuntimeError"))
    else:
        assert out == "ValueError " + message


def test_mask_larger_than_any_size_is_refused():
    with pytest.raises(ValueError, match="too large"):
        build_dn_attn_mask(2 ** 62, 2 ** 62, 2 ** 61, 2)
    with pytest.raises(ValueError, match="too large"):
        build_dn_attn_mask(2 ** 32, 2, 1, 2)
