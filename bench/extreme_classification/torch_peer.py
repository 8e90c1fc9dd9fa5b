"""The dense peer: the same network trained with PyTorch on the CPU.

Input(dim) -> Linear(hidden, relu) -> Linear(classes) with dense softmax
cross-entropy and Adam, over the files written by generate.py. The input
layer is either a Linear applied to a sparse input batch, updated by Adam like
the rest, or an EmbeddingBag with sparse gradients whose touched rows
SparseAdam updates (the form that does not make the peer pay for its wide
input). Prints one JSON line of measurements; precision@1 is the argmax over
all classes on the test split, and peak memory is the resident high-water
mark at the end of training.
"""

import argparse
import json
import resource
import time
from pathlib import Path

import numpy as np
import torch


def read_split(path, dim, classes):
    labels, lengths, features = [], [], []
    with open(path) as lines:
        for line in lines:
            values = line.split()
            labels.append(int(values[0]))
            lengths.append(len(values) - 1)
            features.extend(values[1:])
    labels = np.array(labels, dtype=np.int64)
    features = np.array(features, dtype=np.int64)
    if labels.size and (labels.min() < 0 or labels.max() >= classes):
        raise ValueError(f"{path}: a label is outside [0, {classes})")
    if features.size and (features.min() < 0 or features.max() >= dim):
        raise ValueError(f"{path}: a feature is outside [0, {dim})")
    offsets = np.concatenate([[0], np.cumsum(lengths)])
    return torch.from_numpy(labels), torch.from_numpy(offsets), torch.from_numpy(features)


class Net(torch.nn.Module):
    def __init__(self, dim, hidden, classes, input_layer):
        super().__init__()
        self.input_layer = input_layer
        self.dim = dim
        if input_layer == "embedding_bag":
            self.input = torch.nn.EmbeddingBag(dim, hidden, mode="sum", sparse=True)
            self.bias = torch.nn.Parameter(torch.empty(hidden))
            # Linear's initialisation, so that both input layers start as the
            # same function (EmbeddingBag's own N(0, 1) rows learn far worse).
            bound = 1 / dim ** 0.5
            torch.nn.init.uniform_(self.input.weight, -bound, bound)
            torch.nn.init.uniform_(self.bias, -bound, bound)
        else:
            self.input = torch.nn.Linear(dim, hidden)
        self.output = torch.nn.Linear(hidden, classes)

    def forward(self, offsets, features):
        if self.input_layer == "embedding_bag":
            hidden = self.input(features, offsets[:-1]) + self.bias
        else:
            rows = torch.repeat_interleave(torch.arange(len(offsets) - 1), offsets.diff())
            # The ids were checked against the dimension as they were read.
            batch = torch.sparse_coo_tensor(torch.stack([rows, features]),
                                            torch.ones(len(features)),
                                            (len(offsets) - 1, self.dim),
                                            check_invariants=False)
            hidden = torch.sparse.mm(batch, self.input.weight.t()) + self.input.bias
        return self.output(torch.relu(hidden))

    def optimizers(self, learning_rate):
        if self.input_layer != "embedding_bag":
            return [torch.optim.Adam(self.parameters(), lr=learning_rate)]
        dense = [p for name, p in self.named_parameters() if not name.startswith("input.")]
        return [torch.optim.SparseAdam(self.input.parameters(), lr=learning_rate),
                torch.optim.Adam(dense, lr=learning_rate)]


def batches(split, batch_size, order):
    """The samples in `order` as (labels, offsets, features) batches, gathered
    without a Python loop over samples so the peer's own time is the model's."""
    labels, offsets, features = split
    for start in range(0, len(order), batch_size):
        rows = order[start:start + batch_size]
        lengths = offsets[rows + 1] - offsets[rows]
        batch_offsets = torch.cat([torch.zeros(1, dtype=torch.long), lengths.cumsum(0)])
        positions = (torch.arange(int(batch_offsets[-1]))
                     + torch.repeat_interleave(offsets[rows] - batch_offsets[:-1], lengths))
        yield labels[rows], batch_offsets, features[positions]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--data", type=Path, required=True)
    parser.add_argument("--dim", type=int, default=100_000)
    parser.add_argument("--classes", type=int, required=True)
    parser.add_argument("--hidden", type=int, default=128)
    parser.add_argument("--epochs", type=int, default=2)
    parser.add_argument("--batch-size", type=int, default=1024)
    parser.add_argument("--learning-rate", type=float, default=1e-3)
    parser.add_argument("--threads", type=int, default=0, help="0: PyTorch's default")
    parser.add_argument("--input-layer", choices=["linear", "embedding_bag"],
                        default="embedding_bag")
    args = parser.parse_args()

    if args.threads:
        torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    train = read_split(args.data / "train.txt", args.dim, args.classes)
    test = read_split(args.data / "test.txt", args.dim, args.classes)

    model = Net(args.dim, args.hidden, args.classes, args.input_layer)
    optimizers = model.optimizers(args.learning_rate)
    loss_fn = torch.nn.CrossEntropyLoss()

    # The file's order, which the generator shuffled, in every epoch: the
    # engine's trainer takes its batches as they are, so both see the same.
    order = torch.arange(len(train[0]))
    epoch_times = []
    for _ in range(args.epochs):
        start = time.perf_counter()
        for labels, offsets, features in batches(train, args.batch_size, order):
            for optimizer in optimizers:
                optimizer.zero_grad()
            loss_fn(model(offsets, features), labels).backward()
            for optimizer in optimizers:
                optimizer.step()
        epoch_times.append(time.perf_counter() - start)
    # Before the evaluation, whose batches of all-class scores are not training's.
    peak_rss_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

    correct = 0
    with torch.no_grad():
        for labels, offsets, features in batches(test, args.batch_size,
                                                 torch.arange(len(test[0]))):
            correct += (model(offsets, features).argmax(1) == labels).sum().item()

    epoch_seconds = float(np.mean(epoch_times))
    print(json.dumps({
        "side": f"torch[{args.input_layer}]",
        "threads": torch.get_num_threads(),
        "epochs": args.epochs,
        "epoch_seconds": epoch_seconds,
        "samples_per_second": len(train[0]) / epoch_seconds,
        "peak_rss_mb": peak_rss_mb,
        "precision_at_1": correct / len(test[0]),
    }))


if __name__ == "__main__":
    main()
