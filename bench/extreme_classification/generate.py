"""Writes a deterministic synthetic extreme-classification data set.

Every class owns a signature of feature ids; a sample of a class carries a
random part of its class's signature plus uniform noise features, so the
class is learnable from the features but never given away by one of them.
Every class has the same number of training samples, so no test sample asks
for a class that training never showed.

Format, one sample per line (both the engine benchmark and the peer read it):
    <label> <feature> <feature> ...
with features sorted and distinct, all of value 1.
"""

import argparse
from pathlib import Path

import numpy as np


def sample_features(labels, signatures, rng, dim, from_signature, noise):
    """A (samples x from_signature + noise) array of sorted feature ids."""
    signature_size = signatures.shape[1]
    picks = rng.random((len(labels), signature_size)).argsort(axis=1)[:, :from_signature]
    picked = signatures[labels[:, None], picks]
    features = np.concatenate([picked, rng.integers(0, dim, (len(labels), noise))], axis=1)
    features.sort(axis=1)
    return features


def write_split(path, labels, features):
    with open(path, "w") as out:
        for label, row in zip(labels.tolist(), features):
            distinct = row[np.concatenate([[True], row[1:] != row[:-1]])]
            out.write(f"{label} " + " ".join(map(str, distinct.tolist())) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--classes", type=int, required=True)
    parser.add_argument("--train-per-class", type=int, default=2)
    parser.add_argument("--test", type=int, default=10000)
    parser.add_argument("--dim", type=int, default=100_000)
    parser.add_argument("--signature", type=int, default=12)
    parser.add_argument("--from-signature", type=int, default=10)
    parser.add_argument("--noise", type=int, default=4)
    parser.add_argument("--seed", type=int, default=17)
    parser.add_argument("--out", type=Path, required=True)
    args = parser.parse_args()
    if not 0 < args.from_signature <= args.signature:
        parser.error("--from-signature must be between 1 and --signature")

    rng = np.random.default_rng(args.seed)
    signatures = rng.integers(0, args.dim, size=(args.classes, args.signature))
    train_labels = rng.permutation(np.repeat(np.arange(args.classes), args.train_per_class))
    test_labels = rng.integers(0, args.classes, args.test)
    args.out.mkdir(parents=True, exist_ok=True)
    for name, labels in [("train", train_labels), ("test", test_labels)]:
        features = sample_features(labels, signatures, rng, args.dim, args.from_signature,
                                   args.noise)
        write_split(args.out / f"{name}.txt", labels, features)


if __name__ == "__main__":
    main()
