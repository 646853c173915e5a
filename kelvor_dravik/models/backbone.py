"""Image normalisation and the convolutional backbone of the detectors.

``TimmBackbone`` keeps the calling convention of a timm feature extractor
(name, ``pretrained``, ``out_indices``, ``grad_checkpointing``, ``freeze_bn``,
``frozen_stages``; ``channels`` and ``strides`` per output level) but builds a
small residual network of our own: nothing is downloaded.  Feature index 0 is
the stem (stride 2) and index i >= 1 the output of stage i (stride 2 ** (i + 1)),
so the default ``out_indices`` [1, 2, 3, 4] give strides 4, 8, 16 and 32.  The
finest output level must be at stride 4 (index 1): the detectors' heads work on
that grid.

There are no pretrained weights: ``pretrained=True`` issues a UserWarning and
the network starts from its random initialisation (checkpoints trained with
the flag set still load, since their weights replace the initialisation).
"""
import warnings

import torch
from torch import nn
from torch.utils.checkpoint import checkpoint

__all__ = ["ImageNormalizer", "TimmBackbone", "ARCHS", "IMAGENET_MEAN", "IMAGENET_STD"]

IMAGENET_MEAN = (0.485, 0.456, 0.406)
IMAGENET_STD = (0.229, 0.224, 0.225)

# name -> (stem width, per-stage widths, per-stage residual block counts)
ARCHS = {
    "kdnet_tiny": (16, (24, 48, 96, 192), (1, 1, 1, 1)),
    "kdnet_small": (32, (48, 96, 192, 384), (1, 2, 2, 1)),
    "kdnet_base": (32, (64, 128, 256, 512), (2, 2, 2, 2)),
    # the smallest working network: no residual blocks, a few channels (tests
    # and benchmarks that run a real detector over large rasters)
    "kdnet_nano": (4, (4, 8, 8, 8), (0, 0, 0, 0)),
}


class ImageNormalizer(nn.Module):
    """(B, 3, H, W) float RGB in [0, 1] -> channel-normalised batch.

    The mean and standard deviation are fixed constants, not state: they are
    registered as non-persistent buffers so they follow ``.to()`` but stay out
    of checkpoints."""

    def __init__(self, mean=IMAGENET_MEAN, std=IMAGENET_STD):
        super().__init__()
        self.register_buffer("mean", torch.tensor(mean, dtype=torch.float32).view(1, 3, 1, 1), persistent=False)
        self.register_buffer("std", torch.tensor(std, dtype=torch.float32).view(1, 3, 1, 1), persistent=False)

    def forward(self, images):
        if images.dim() != 4 or images.shape[1] != 3:
            raise ValueError(f"images must be (B, 3, H, W), got {tuple(images.shape)}")
        return (images - self.mean.to(images.dtype)) / self.std.to(images.dtype)


def _conv_bn(cin, cout, stride):
    return nn.Sequential(
        nn.Conv2d(cin, cout, 3, stride=stride, padding=1, bias=False),
        nn.BatchNorm2d(cout),
        nn.ReLU(inplace=True),
    )


class _BasicBlock(nn.Module):
    def __init__(self, ch):
        super().__init__()
        self.conv1 = nn.Conv2d(ch, ch, 3, padding=1, bias=False)
        self.bn1 = nn.BatchNorm2d(ch)
        self.conv2 = nn.Conv2d(ch, ch, 3, padding=1, bias=False)
        self.bn2 = nn.BatchNorm2d(ch)

    def forward(self, x):
        y = torch.relu(self.bn1(self.conv1(x)))
        y = self.bn2(self.conv2(y))
        return torch.relu(y + x)


class TimmBackbone(nn.Module):
    def __init__(self, name, pretrained=False, out_indices=(1, 2, 3, 4), grad_checkpointing=False,
                 freeze_bn=False, frozen_stages=-1):
        super().__init__()
        name = str(name)
        if name not in ARCHS:
            raise ValueError(f"unknown backbone {name!r}: expected one of {sorted(ARCHS)}")
        idx = [int(i) for i in out_indices]
        if not idx:
            raise ValueError("backbone out_indices must not be empty")
        if idx[0] != 1 or any(b <= a for a, b in zip(idx, idx[1:])) or idx[-1] > 4:
            raise ValueError(f"backbone out_indices must increase from 1 (stride 4) up to at most 4, got {idx}")
        if pretrained:
            warnings.warn(f"backbone {name!r}: no pretrained weights are available; "
                          "starting from random initialisation", UserWarning, stacklevel=2)
        stem_ch, widths, depths = ARCHS[name]
        self.name = name
        self.out_indices = idx
        self.grad_checkpointing = bool(grad_checkpointing)
        self.freeze_bn = bool(freeze_bn)
        self.frozen_stages = int(frozen_stages)

        self.stem = _conv_bn(3, stem_ch, 2)
        stages = []
        cin = stem_ch
        for s in range(idx[-1]):
            blocks = [_conv_bn(cin, widths[s], 2)] + [_BasicBlock(widths[s]) for _ in range(depths[s])]
            stages.append(nn.Sequential(*blocks))
            cin = widths[s]
        self.stages = nn.ModuleList(stages)
        self.channels = [widths[i - 1] for i in idx]
        self.strides = [2 ** (i + 1) for i in idx]

        for m in self.modules():
            if isinstance(m, nn.Conv2d):
                nn.init.kaiming_normal_(m.weight, mode="fan_out", nonlinearity="relu")
            elif isinstance(m, nn.BatchNorm2d):
                nn.init.ones_(m.weight)
                nn.init.zeros_(m.bias)
        # residual branches start near identity
        for m in self.modules():
            if isinstance(m, _BasicBlock):
                nn.init.zeros_(m.bn2.weight)
        self._freeze()

    def _frozen_modules(self):
        if self.frozen_stages < 0:
            return []
        return [self.stem] + list(self.stages[: self.frozen_stages])

    def _freeze(self):
        for m in self._frozen_modules():
            for p in m.parameters():
                p.requires_grad_(False)
        if self.freeze_bn:
            for m in self.modules():
                if isinstance(m, nn.BatchNorm2d):
                    for p in m.parameters():
                        p.requires_grad_(False)
        self._set_frozen_eval()

    def _set_frozen_eval(self):
        # frozen parts keep their normalisation statistics
        for m in self._frozen_modules():
            m.eval()
        if self.freeze_bn:
            for m in self.modules():
                if isinstance(m, nn.BatchNorm2d):
                    m.eval()

    def train(self, mode=True):
        super().train(mode)
        if mode:
            self._set_frozen_eval()
        return self

    def forward(self, x):
        feats = []
        use_ckpt = self.grad_checkpointing and self.training and torch.is_grad_enabled()
        x = self.stem(x)
        for i, stage in enumerate(self.stages, start=1):
            if use_ckpt and x.requires_grad:
                x = checkpoint(stage, x, use_reentrant=False)
            else:
                x = stage(x)
            if i in self.out_indices:
                feats.append(x)
        return feats
