"""A PyTorch training script as the command line searches it: a small CNN trained at one input size.

    python examples/torch_training.py --size SIZE [--epochs N] [--seed S]

It makes a synthetic image set (shapes with fine texture, drawn at 256 x 256
pixels), resizes it to SIZE x SIZE, trains a small convolutional network for
a few epochs on the device it is given (``CUDA_VISIBLE_DEVICES``, as the
command line sets it per worker below; the CPU when there is no GPU) and
prints a line per epoch ending with ``val_loss=...``. The search looks for
the size of lowest validation loss, in steps of 32 (the sizes a CNN or a
ViT takes), at most 8 trainings, one GPU per worker:

    resolution-search run 32 512 --step 32 --minimize --max-evaluations 8 --workers 2 \\
        --metric-regex 'val_loss=(?P<val_loss>\\S+)' \\
        -- env CUDA_VISIBLE_DEVICES={worker} python examples/torch_training.py --size {}

It needs PyTorch (``pip install torch``), which the package does not depend on.
"""

import argparse
import math
import os
import sys
import time
from typing import List, Optional, Tuple

try:
    import torch
    from torch import nn
    from torch.nn import functional
except ImportError:  # the example only; the package does not need it
    torch = None

NATIVE = 256  # the size the images are drawn at
CLASSES = 4


def images(count: int, generator: "torch.Generator") -> Tuple["torch.Tensor", "torch.Tensor"]:
    """``count`` grey images of NATIVE x NATIVE pixels and their classes: a square or a disc, with
    a texture of fine or of coarse stripes, which only enough pixels tell apart."""
    labels = torch.randint(0, CLASSES, (count,), generator=generator)
    axis = torch.linspace(-1.0, 1.0, NATIVE)
    y, x = torch.meshgrid(axis, axis, indexing="ij")
    centres = torch.rand(count, 2, 1, 1, generator=generator) * 0.6 - 0.3
    dx, dy = x - centres[:, 0], y - centres[:, 1]
    disc = (dx ** 2 + dy ** 2 < 0.3).float()
    square = ((dx.abs() < 0.5) & (dy.abs() < 0.5)).float()
    shape = torch.where((labels % 2 == 0).view(-1, 1, 1), disc, square)
    period = torch.where((labels // 2 == 0).view(-1, 1, 1), torch.tensor(3.0), torch.tensor(12.0))
    stripes = torch.sin(torch.arange(NATIVE).float().view(1, 1, -1) * (2 * math.pi / period)) > 0
    noise = torch.randn(count, NATIVE, NATIVE, generator=generator) * 0.3
    return (shape * stripes.float() + noise).unsqueeze(1), labels


def network() -> "nn.Module":
    """A small CNN: two convolutions, pooled to 4 x 4 whatever the input size, and a linear head."""
    return nn.Sequential(
        nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
        nn.Conv2d(8, 16, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(4),
        nn.Flatten(), nn.Linear(16 * 4 * 4, CLASSES))


def resized(batch: "torch.Tensor", size: int) -> "torch.Tensor":
    return functional.interpolate(batch, size=(size, size), mode="bilinear", align_corners=False,
                                  antialias=size < NATIVE)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Train a small CNN at one input size; print its val_loss.")
    parser.add_argument("--size", type=int, required=True, help="input size in pixels (SIZE x SIZE)")
    parser.add_argument("--epochs", type=int, default=3)
    parser.add_argument("--samples", type=int, default=128, help="training images (a quarter as many to validate)")
    parser.add_argument("--seed", type=int, default=0)
    arguments = parser.parse_args(argv)
    if torch is None:
        print("this example needs PyTorch: pip install torch", file=sys.stderr)
        return 2
    started = time.monotonic()
    torch.manual_seed(arguments.seed)
    device = torch.device("cuda" if torch.cuda.is_available() else "cpu")
    print("size %d on %s (CUDA_VISIBLE_DEVICES=%s, worker %s)" % (
        arguments.size, device, os.environ.get("CUDA_VISIBLE_DEVICES", "-"), os.environ.get("WORKER", "-")))
    generator = torch.Generator().manual_seed(arguments.seed)
    train_x, train_y = images(arguments.samples, generator)
    val_x, val_y = images(max(1, arguments.samples // 4), generator)
    train_x, val_x = resized(train_x, arguments.size), resized(val_x, arguments.size)
    train = torch.utils.data.DataLoader(torch.utils.data.TensorDataset(train_x, train_y), batch_size=32,
                                        shuffle=True, generator=generator)
    model = network().to(device)
    optimizer = torch.optim.Adam(model.parameters(), lr=3e-3)
    for epoch in range(1, arguments.epochs + 1):
        model.train()
        total = 0.0
        for batch, labels in train:
            optimizer.zero_grad()
            loss = functional.cross_entropy(model(batch.to(device)), labels.to(device))
            loss.backward()
            optimizer.step()
            total += loss.item() * len(labels)
        model.eval()
        with torch.no_grad():
            val_loss = functional.cross_entropy(model(val_x.to(device)), val_y.to(device)).item()
        print("epoch %d: train_loss=%.4f val_loss=%.4f" % (epoch, total / len(train_x), val_loss))
    # A last line with a number that is no metric: --metric-regex picks val_loss.
    print("done in %.1f s" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
