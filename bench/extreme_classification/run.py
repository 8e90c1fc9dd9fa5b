"""Sparse training against a dense PyTorch peer, side by side.

For every class count N: writes the synthetic data set once (generate.py,
kept under --work-dir and rewritten only when its settings change), trains
the engine (bench_extreme_classification) at each sparsity and the PyTorch
peer (torch_peer.py) on it with the same threads, epochs, batch size and
initialisation, each side at its own learning rate, one after the other, and
prints a table per N with every side's samples/s, epoch time, peak memory
and precision@1, and the engine's speed-up and precision@1 difference
against each peer.

    python3 bench/extreme_classification/run.py [--threads T] [--large]

The default sizes are N = 10^4 and 10^5; --large adds 3 * 10^5.
The peer needs PyTorch, which the build does not install.
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent

# The peer's all-class score tensors come and go every batch; glibc would
# otherwise hand them back to the kernel and fault them in again, which cost
# the peer close to half its time at N = 10^5 here (for a higher peak
# memory). Both sides run with the same setting.
MALLOC_ENV = {"MALLOC_MMAP_THRESHOLD_": "4294967296", "MALLOC_TRIM_THRESHOLD_": "68719476736"}


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--classes", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--large", action="store_true", help="also N = 300000")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--epochs", type=int, default=2)
    parser.add_argument("--batch-size", type=int, default=1024)
    parser.add_argument("--learning-rate", type=float, default=0.01,
                        help="the peer's (0.01 beat 0.003 for it at N = 10^5)")
    parser.add_argument("--engine-learning-rate", type=float, default=0.003,
                        help="the engine's (0.003 beat 0.01 and 0.001 at N = 10^5)")
    parser.add_argument("--sparsity", type=float, nargs="+", default=[0.005, 0.02],
                        help="one engine run per value")
    parser.add_argument("--rebuild-hash-tables", type=int, default=25,
                        help="updates between rebuilds (0: none)")
    parser.add_argument("--reconstruct-hash-functions", type=int, default=100,
                        help="updates between new hash functions (0: none; 0 for both: "
                             "the trainer's autotuning)")
    parser.add_argument("--train-per-class", type=int, default=2)
    parser.add_argument("--test", type=int, default=10_000)
    parser.add_argument("--dim", type=int, default=100_000)
    parser.add_argument("--peers", nargs="+", choices=["embedding_bag", "linear"],
                        default=["embedding_bag"])
    parser.add_argument("--work-dir", type=Path, default=ROOT / "build" / "extreme_classification")
    parser.add_argument("--bench", type=Path,
                        default=ROOT / "build" / "bench" / "bench_extreme_classification")
    args = parser.parse_args()
    if args.large and 300_000 not in args.classes:
        args.classes.append(300_000)
    return args


def require_torch():
    try:
        import torch  # noqa: F401
    except ImportError:
        sys.exit("The peer needs PyTorch (CPU): python3 -m pip install torch")


def ensure_data(args, classes):
    """The data directory for `classes`, written unless it holds data of these
    settings from this generator."""
    settings = {"classes": classes, "train_per_class": args.train_per_class,
                "test": args.test, "dim": args.dim}
    generator = HERE / "generate.py"
    stamp_value = dict(settings, generator=hashlib.sha256(generator.read_bytes()).hexdigest())
    directory = args.work_dir / f"n{classes}"
    stamp = directory / "settings.json"
    if stamp.exists() and json.loads(stamp.read_text()) == stamp_value:
        return directory
    command = [sys.executable, str(generator), "--out", str(directory)]
    for key, value in settings.items():
        command += ["--" + key.replace("_", "-"), str(value)]
    subprocess.run(command, check=True)
    stamp.write_text(json.dumps(stamp_value))
    return directory


def measure(command, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), **MALLOC_ENV)
    result = subprocess.run(command, check=True, env=env, stdout=subprocess.PIPE, text=True)
    return json.loads(result.stdout.strip().splitlines()[-1])


def run_sides(args, classes, data):
    shared = ["--data", str(data), "--classes", str(classes), "--dim", str(args.dim),
              "--epochs", str(args.epochs), "--batch-size", str(args.batch_size),
              "--threads", str(args.threads)]
    engines = [measure([str(args.bench), *shared, "--sparsity", str(sparsity),
                        "--learning-rate", str(args.engine_learning_rate),
                        "--rebuild-hash-tables", str(args.rebuild_hash_tables),
                        "--reconstruct-hash-functions", str(args.reconstruct_hash_functions)],
                       args.threads)
               for sparsity in args.sparsity]
    peers = [measure([sys.executable, str(HERE / "torch_peer.py"), *shared,
                      "--learning-rate", str(args.learning_rate), "--input-layer", peer],
                     args.threads)
             for peer in args.peers]
    return engines, peers


def table(classes, engines, peers):
    """Every side's measurements; each engine row also holds its speed-up and
    precision@1 difference against each peer."""
    header = ["side", "samples/s", "epoch s", "peak MB", "P@1"]
    for peer in peers:
        header += [f"speed-up vs {peer['side']}", f"P@1 gap vs {peer['side']}"]
    lines = [f"N = {classes}", "| " + " | ".join(header) + " |",
             "|---" + "|---:" * (len(header) - 1) + "|"]
    for row, is_engine in [(engine, True) for engine in engines] + [(peer, False) for peer in peers]:
        side = row["side"] + (f" (sparsity {row['sparsity']:g})" if is_engine else "")
        cells = [side, f"{row['samples_per_second']:.0f}", f"{row['epoch_seconds']:.2f}",
                 f"{row['peak_rss_mb']:.0f}", f"{row['precision_at_1']:.4f}"]
        for peer in peers:
            if is_engine:
                cells += [f"{row['samples_per_second'] / peer['samples_per_second']:.2f}x",
                          f"{100 * (row['precision_at_1'] - peer['precision_at_1']):+.1f} pt"]
            else:
                cells += ["", ""]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    args = parse_args()
    require_torch()
    if not args.bench.exists():
        sys.exit(f"{args.bench} is missing: build first (./setup.sh)")
    start = time.perf_counter()
    print(f"threads {args.threads}, epochs {args.epochs}, batch size {args.batch_size}, "
          f"learning rate {args.learning_rate} (peer) and {args.engine_learning_rate} (kestrin), "
          f"{args.train_per_class} training samples per "
          f"class, input dim {args.dim}; kestrin rebuilds its hash tables every "
          f"{args.rebuild_hash_tables} updates and draws new hash functions every "
          f"{args.reconstruct_hash_functions} (0 and 0: the trainer's autotuning)", flush=True)
    for classes in args.classes:
        data = ensure_data(args, classes)
        engines, peers = run_sides(args, classes, data)
        print("\n" + table(classes, engines, peers), flush=True)
    print(f"\ntotal {time.perf_counter() - start:.0f} s")


if __name__ == "__main__":
    main()
