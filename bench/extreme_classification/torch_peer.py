"""The dense peer: the same network trained with PyTorch on the CPU.

Input(dim) -> Linear(hidden, relu) -> Linear(classes) with dense softmax
cross-entropy and Adam, over the files written by generate.py. The input
layer is either a Linear applied to a sparse input batch, updated by Adam like
the rest, or an EmbeddingBag with sparse gradients whose touched rows
SparseAdam updates (the form that does not make the peer pay for its wide
input). With --autocast the forward runs under bf16 autocast, which is
different arithmetic from the engine's and the fp32 peer's. After every
epoch, outside the epoch's clock, it measures precision@1 (the argmax over
all classes on the test split); with --stop-at it ends after the first epoch
reaching that precision. With --max-samples it trains only that many samples
of the first epoch and evaluates nothing: its rate, for sizes where whole
epochs would take too long. Prints one JSON line: each epoch's seconds and
precision@1, and the resident high-water mark after the first epoch's
training (before any evaluation).
"""

import argparse
import contextlib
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


def precision_at_1(model, test, batch_size, arithmetic):
    correct = 0
    with torch.no_grad(), arithmetic():
        for labels, offsets, features in batches(test, batch_size, torch.arange(len(test[0]))):
            correct += (model(offsets, features).argmax(1) == labels).sum().item()
    return correct / len(test[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--data", type=Path, required=True)
    parser.add_argument("--dim", type=int, default=100_000)
    parser.add_argument("--classes", type=int, required=True)
    parser.add_argument("--hidden", type=int, default=128)
    parser.add_argument("--epochs", type=int, default=2, help="at most this many")
    parser.add_argument("--batch-size", type=int, default=1024)
    parser.add_argument("--learning-rate", type=float, default=1e-3)
    parser.add_argument("--threads", type=int, default=0, help="0: PyTorch's default")
    parser.add_argument("--input-layer", choices=["linear", "embedding_bag"],
                        default="embedding_bag")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--stop-at", type=float, default=2.0,
                        help="end after the first epoch reaching this precision@1")
    parser.add_argument("--autocast", action="store_true", help="bf16 autocast on the CPU")
    parser.add_argument("--max-samples", type=int,
                        help="train only this many samples of one epoch, without evaluation")
    args = parser.parse_args()

    if args.threads:
        torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    train = read_split(args.data / "train.txt", args.dim, args.classes)
    test = read_split(args.data / "test.txt", args.dim, args.classes)

    model = Net(args.dim, args.hidden, args.classes, args.input_layer)
    optimizers = model.optimizers(args.learning_rate)
    loss_fn = torch.nn.CrossEntropyLoss()
    if args.autocast:
        arithmetic = lambda: torch.autocast("cpu", dtype=torch.bfloat16)  # noqa: E731
    else:
        arithmetic = contextlib.nullcontext

    # The file's order, which the generator shuffled, in every epoch: the
    # engine's trainer takes its batches as they are, so both see the same.
    order = torch.arange(len(train[0]))
    if args.max_samples is not None:
        order = order[:args.max_samples]
        args.epochs = 1
    epoch_seconds, precisions = [], []
    peak_rss_mb = 0.0
    while len(epoch_seconds) < args.epochs and (not precisions or precisions[-1] < args.stop_at):
        start = time.perf_counter()
        for labels, offsets, features in batches(train, args.batch_size, order):
            for optimizer in optimizers:
                optimizer.zero_grad()
            with arithmetic():
                loss = loss_fn(model(offsets, features), labels)
            loss.backward()
            for optimizer in optimizers:
                optimizer.step()
        epoch_seconds.append(time.perf_counter() - start)
        if not precisions:
            peak_rss_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        if args.max_samples is not None:
            break
        precisions.append(precision_at_1(model, test, args.batch_size, arithmetic))

    print(json.dumps({
        "side": f"torch[{args.input_layer}{', bf16 autocast' if args.autocast else ''}]",
        "threads": torch.get_num_threads(),
        "seed": args.seed,
        "epoch_seconds": epoch_seconds,
        "precision_at_1": precisions,
        "samples_per_second": len(order) / float(np.mean(epoch_seconds)),
        "peak_rss_mb": peak_rss_mb,
    }))


if __name__ == "__main__":
    main()
