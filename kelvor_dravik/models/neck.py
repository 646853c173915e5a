"""Light feature-pyramid neck: lateral 1x1 projections to the model width, a
top-down pathway with nearest upsampling, and one 3x3 output convolution with
group normalisation per level.  Extra levels beyond the backbone's (when
``num_outs`` asks for more) come from stride-2 convolutions on the coarsest
output.

The finest (stride-4) output smooths with a depthwise 3x3 convolution: at
that size a full D x D 3x3 convolution cost more than the whole backbone,
and its consumers (the line heatmap head, the centre-point detector's trunk)
begin with full convolutions of their own.  The lateral projection and the
top-down sum already mix the channels there.  A single-level neck keeps the
full convolution."""
import torch.nn.functional as F
from torch import nn

__all__ = ["LightFPN"]


def _groups(ch, start=32):
    # at least two channels per group, so a 1x1 map of a small tile still
    # normalises over more than one value
    g = min(start, max(ch // 2, 1))
    while g > 1 and ch % g:
        g //= 2
    return g


class LightFPN(nn.Module):
    def __init__(self, in_channels, d_model, num_outs=None):
        super().__init__()
        in_channels = [int(c) for c in in_channels]
        d_model = int(d_model)
        if not in_channels:
            raise ValueError("LightFPN needs at least one input level")
        num_outs = len(in_channels) if num_outs is None else int(num_outs)
        if num_outs < len(in_channels):
            raise ValueError(f"LightFPN num_outs={num_outs} is smaller than its {len(in_channels)} input levels")
        self.in_channels = in_channels
        self.d_model = d_model
        self.num_outs = num_outs
        self.lateral = nn.ModuleList(nn.Conv2d(c, d_model, 1) for c in in_channels)
        depthwise_first = len(in_channels) > 1
        self.output = nn.ModuleList(
            nn.Sequential(nn.Conv2d(d_model, d_model, 3, padding=1, bias=False,
                                    groups=d_model if i == 0 and depthwise_first else 1),
                          nn.GroupNorm(_groups(d_model), d_model))
            for i in range(len(in_channels)))
        self.extra = nn.ModuleList(
            nn.Sequential(nn.Conv2d(d_model, d_model, 3, stride=2, padding=1, bias=False),
                          nn.GroupNorm(_groups(d_model), d_model))
            for _ in range(num_outs - len(in_channels)))
        for m in self.modules():
            if isinstance(m, nn.Conv2d):
                nn.init.xavier_uniform_(m.weight)
                if m.bias is not None:
                    nn.init.zeros_(m.bias)

    def _load_from_state_dict(self, state_dict, prefix, local_metadata, strict, missing_keys, unexpected_keys,
                              error_msgs):
        # Checkpoints written before the stride-4 output became depthwise hold
        # a full D x D convolution there: take that layout back so they load
        # and predict as they were trained.  Runs before the children load.
        w = state_dict.get(prefix + "output.0.0.weight")
        conv = self.output[0][0]
        if w is not None and conv.groups > 1 and tuple(w.shape) == (self.d_model, self.d_model, 3, 3):
            self.output[0][0] = nn.Conv2d(self.d_model, self.d_model, 3, padding=1, bias=False).to(
                device=conv.weight.device, dtype=conv.weight.dtype)
        super()._load_from_state_dict(state_dict, prefix, local_metadata, strict, missing_keys, unexpected_keys,
                                      error_msgs)

    def forward(self, feats):
        feats = list(feats)
        if len(feats) != len(self.lateral):
            raise ValueError(f"LightFPN expects {len(self.lateral)} feature levels, got {len(feats)}")
        lat = [conv(f) for conv, f in zip(self.lateral, feats)]
        for i in range(len(lat) - 2, -1, -1):
            lat[i] = lat[i] + F.interpolate(lat[i + 1], size=lat[i].shape[-2:], mode="nearest")
        outs = [conv(x) for conv, x in zip(self.output, lat)]
        for conv in self.extra:
            outs.append(conv(outs[-1]))
        return outs
