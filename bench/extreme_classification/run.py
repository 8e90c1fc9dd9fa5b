"""Sparse training against a dense PyTorch peer, side by side.

For every class count N: writes the synthetic data set once (generate.py,
kept under --work-dir and rewritten only when its settings change), then for
every seed trains the fp32 PyTorch peer (torch_peer.py) for --epochs epochs,
whose precision@1 after them is the target, and then the engine
(bench_extreme_classification) at each sparsity and the bf16-autocast peer
until they reach that target (at most --max-epochs). All run with the same
threads, batch size, data order and initialisation, each at its own learning
rate, one after the other, and evaluate precision@1 on the test split after
every epoch, outside the clock. Prints a table per N: per side, over the
seeds, the median samples/s, epoch time and peak memory, precision@1 after
the last epoch, epochs and seconds to the target (median, then min-max), and
how many times shorter that time is than each peer's.

From --rate-only-from classes on, where the peers' epochs would take hours,
the peers train only the first --peer-samples samples of one epoch (no
target), the engine trains --epochs epochs, and the table gives each side's
rate and the engine's precision@1. With more than one N, a last table shows
how each side's cost per sample grows with N.

    python3 bench/extreme_classification/run.py [--threads T] [--large]

The default sizes are N = 10^4 and 10^5; --large adds 3 * 10^5.
The peer needs PyTorch, which the build does not install.
"""

import argparse
import hashlib
import json
import os
import statistics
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
# Idle OpenMP threads sleep instead of spinning (both sides' runtimes read
# this): on a machine shared with other work, spinning threads took the cores
# from the ones still working, and the engine's epoch at N = 10^4 on 8 threads
# took 12 s instead of 1.6 s here.
THREAD_ENV = {"OMP_WAIT_POLICY": "PASSIVE"}
# The engine's learning rate, sparsity and updates between hash-table
# rebuilds below and from LARGE_CLASSES on, the settings that reached the
# target in the least time over the seeds (see docs/benchmarks.md).
ENGINE_SETTINGS_SMALL = {"learning_rate": 0.018, "sparsity": 0.0125, "rebuild_hash_tables": 30}
ENGINE_SETTINGS_LARGE = {"learning_rate": 0.002, "sparsity": 0.003, "rebuild_hash_tables": 25}
LARGE_CLASSES = 100_000


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--classes", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--large", action="store_true", help="also N = 300000")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--epochs", type=int, default=2,
                        help="the fp32 peer's; its precision@1 after them is the target")
    parser.add_argument("--max-epochs", type=int, default=10,
                        help="at most this many for the engine and the bf16 peer")
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    parser.add_argument("--no-autocast-peer", action="store_true",
                        help="leave out the bf16-autocast peer")
    parser.add_argument("--rate-only-from", type=int, default=300_000,
                        help="from this N on, measure the peers' rate only (the fp32 peer "
                             "had not finished 2 epochs at N = 300000 after 28 min on 2 cores)")
    parser.add_argument("--peer-samples", type=int, default=51_200,
                        help="samples the peers train where only their rate is measured")
    parser.add_argument("--batch-size", type=int, default=1024)
    parser.add_argument("--learning-rate", type=float, default=0.01,
                        help="the peer's (0.01 beat 0.003 for it at N = 10^5)")
    parser.add_argument("--engine-learning-rate", type=float,
                        help="the engine's at every N (default: "
                             f"{ENGINE_SETTINGS_SMALL['learning_rate']} below N = {LARGE_CLASSES}, "
                             f"{ENGINE_SETTINGS_LARGE['learning_rate']} from it on)")
    parser.add_argument("--sparsity", type=float, nargs="+",
                        help="one engine run per value, at every N (default: "
                             f"{ENGINE_SETTINGS_SMALL['sparsity']} below N = {LARGE_CLASSES}, "
                             f"{ENGINE_SETTINGS_LARGE['sparsity']} from it on)")
    parser.add_argument("--rebuild-hash-tables", type=int,
                        help="updates between rebuilds at every N (0: none; default: "
                             f"{ENGINE_SETTINGS_SMALL['rebuild_hash_tables']} below N = "
                             f"{LARGE_CLASSES}, {ENGINE_SETTINGS_LARGE['rebuild_hash_tables']} "
                             "from it on)")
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


def engine_settings(args, classes):
    """The engine's learning rate, sparsities and updates between hash-table
    rebuilds at `classes`."""
    chosen = ENGINE_SETTINGS_LARGE if classes >= LARGE_CLASSES else ENGINE_SETTINGS_SMALL
    learning_rate = args.engine_learning_rate or chosen["learning_rate"]
    rebuild = chosen["rebuild_hash_tables"] if args.rebuild_hash_tables is None \
        else args.rebuild_hash_tables
    return learning_rate, args.sparsity or [chosen["sparsity"]], rebuild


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
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), **MALLOC_ENV, **THREAD_ENV)
    result = subprocess.run(command, check=True, env=env, stdout=subprocess.PIPE, text=True)
    return json.loads(result.stdout.strip().splitlines()[-1])


def time_to(target, row):
    """Seconds of training (evaluations excluded) until precision@1 first
    reached `target`, and the epochs that took; None when it never did."""
    elapsed = 0.0
    for epoch, (seconds, precision) in enumerate(zip(row["epoch_seconds"],
                                                     row["precision_at_1"]), 1):
        elapsed += seconds
        if precision >= target:
            return elapsed, epoch
    return None


def rate_only(args, classes):
    return classes >= args.rate_only_from


def run_seed(args, classes, data, seed):
    """Every side's runs of one seed, the fp32 peers first, and the target
    (None where only the peers' rate is measured)."""
    shared = ["--data", str(data), "--classes", str(classes), "--dim", str(args.dim),
              "--batch-size", str(args.batch_size), "--threads", str(args.threads),
              "--seed", str(seed)]
    peer = [sys.executable, str(HERE / "torch_peer.py"), *shared,
            "--learning-rate", str(args.learning_rate)]
    if rate_only(args, classes):
        peer += ["--max-samples", str(args.peer_samples)]
    runs = [measure([*peer, "--epochs", str(args.epochs), "--input-layer", layer], args.threads)
            for layer in args.peers]
    if rate_only(args, classes):
        target, until = None, ["--epochs", str(args.epochs)]
    else:
        target = runs[0]["precision_at_1"][-1]
        until = ["--epochs", str(args.max_epochs), "--stop-at", repr(target)]
    learning_rate, sparsities, rebuild = engine_settings(args, classes)
    for sparsity in sparsities:
        row = measure([str(args.bench), *shared, *until, "--sparsity", str(sparsity),
                       "--learning-rate", str(learning_rate),
                       "--rebuild-hash-tables", str(rebuild),
                       "--reconstruct-hash-functions", str(args.reconstruct_hash_functions)],
                      args.threads)
        row["side"] += f" (sparsity {sparsity:g})"
        runs.append(row)
    if not args.no_autocast_peer:
        runs.append(measure([*peer, *until, "--input-layer", args.peers[0], "--autocast"],
                            args.threads))
    return target, runs


def spread(values, form):
    """The median, then the range when the values differ."""
    middle = statistics.median(values)
    if len(values) == 1 or min(values) == max(values):
        return form.format(middle)
    return f"{form.format(middle)} ({form.format(min(values))}-{form.format(max(values))})"


def rate_table(classes, seeds_runs):
    """One row per side over the seeds, where the peers only measured their
    rate: samples/s, each peer's divided by the engine's."""
    sides = [row["side"] for row in seeds_runs[0]]
    header = ["side", "samples/s", "epoch s", "peak MB", "P@1 last epoch",
              "x the fp32 peer's samples/s"]
    lines = [f"N = {classes}, the peers' rate over their first samples only",
             "| " + " | ".join(header) + " |", "|---" + "|---:" * (len(header) - 1) + "|"]
    for index, side in enumerate(sides):
        rows = [runs[index] for runs in seeds_runs]
        ratios = [row["samples_per_second"] / runs[0]["samples_per_second"]
                  for row, runs in zip(rows, seeds_runs)]
        epochs = [statistics.mean(row["epoch_seconds"]) for row in rows]
        cells = [side, spread([row["samples_per_second"] for row in rows], "{:.0f}"),
                 spread(epochs, "{:.2f}") + (" (partial)" if side.startswith("torch") else ""),
                 spread([row["peak_rss_mb"] for row in rows], "{:.0f}"),
                 spread([row["precision_at_1"][-1] for row in rows], "{:.4f}")
                 if rows[0]["precision_at_1"] else "",
                 "" if index == 0 else spread(ratios, "{:.2f}x")]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def growth_table(sizes_runs):
    """Per side, the median cost of a sample at every N relative to the
    smallest N's; a sparse side's should grow far slower than a dense one's."""
    def kind(side):
        return side.split(" (sparsity")[0]
    sizes = [classes for classes, _ in sizes_runs]
    header = ["side"] + [f"us/sample at N = {classes}" for classes in sizes] + \
             [f"x at N = {sizes[-1]} over N = {sizes[0]}"]
    lines = ["cost per sample as N grows (median over the seeds)",
             "| " + " | ".join(header) + " |", "|---" + "|---:" * (len(header) - 1) + "|"]
    for side in [kind(row["side"]) for row in sizes_runs[0][1][0]]:
        costs = []
        for _, seeds_runs in sizes_runs:
            rates = [row["samples_per_second"] for runs in seeds_runs for row in runs
                     if kind(row["side"]) == side]
            costs.append(1e6 / statistics.median(rates))
        lines.append("| " + " | ".join([side] + [f"{cost:.1f}" for cost in costs] +
                                       [f"{costs[-1] / costs[0]:.1f}x"]) + " |")
    return "\n".join(lines)


def table(classes, targets, seeds_runs):
    """One row per side over the seeds; every time to the target is also
    compared with each peer's of the same seed."""
    sides = [row["side"] for row in seeds_runs[0]]
    peers = [side for side in sides if side.startswith("torch")]
    header = ["side", "samples/s", "epoch s", "peak MB", "P@1 last epoch", "epochs to target",
              "s to target"] + [f"x shorter than {peer}" for peer in peers]
    lines = [f"N = {classes}, target P@1 {spread(targets, '{:.4f}')} "
             f"(the fp32 peer's after its last epoch)",
             "| " + " | ".join(header) + " |", "|---" + "|---:" * (len(header) - 1) + "|"]
    for index, side in enumerate(sides):
        rows = [runs[index] for runs in seeds_runs]
        reached = [time_to(target, row) for target, row in zip(targets, rows)]
        cells = [side, spread([row["samples_per_second"] for row in rows], "{:.0f}"),
                 spread([statistics.mean(row["epoch_seconds"]) for row in rows], "{:.2f}"),
                 spread([row["peak_rss_mb"] for row in rows], "{:.0f}"),
                 spread([row["precision_at_1"][-1] for row in rows], "{:.4f}")]
        if all(reached):
            cells += [spread([epochs for _, epochs in reached], "{:g}"),
                      spread([seconds for seconds, _ in reached], "{:.1f}")]
        else:
            missed = sum(1 for r in reached if r is None)
            cells += [f"not reached in {missed} of {len(rows)}", ""]
        for peer in peers:
            peer_index = sides.index(peer)
            ratios = [time_to(target, runs[peer_index])[0] / mine[0]
                      for target, runs, mine in zip(targets, seeds_runs, reached)
                      if mine and time_to(target, runs[peer_index])]
            cells.append("" if side == peer or not ratios else spread(ratios, "{:.2f}x"))
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    args = parse_args()
    require_torch()
    if not args.bench.exists():
        sys.exit(f"{args.bench} is missing: build first (./setup.sh)")
    start = time.perf_counter()
    print(f"threads {args.threads}, seeds {' '.join(map(str, args.seeds))}, batch size "
          f"{args.batch_size}, learning rate {args.learning_rate} (peer) and "
          f"{', '.join(f'{engine_settings(args, n)[0]} at N = {n}' for n in args.classes)} "
          f"(kestrin), {args.train_per_class} training samples per "
          f"class, input dim {args.dim}; the fp32 peer trains {args.epochs} epochs, the others "
          f"at most {args.max_epochs}; kestrin rebuilds its hash tables every "
          f"{', '.join(f'{engine_settings(args, n)[2]} updates at N = {n}' for n in args.classes)}"
          f" and draws new hash functions every "
          f"{args.reconstruct_hash_functions} (0 and 0: the trainer's autotuning); from N = "
          f"{args.rate_only_from} on the peers train {args.peer_samples} samples only and "
          f"kestrin {args.epochs} epochs", flush=True)
    sizes_runs = []
    for classes in args.classes:
        data = ensure_data(args, classes)
        results = [run_seed(args, classes, data, seed) for seed in args.seeds]
        seeds_runs = [runs for _, runs in results]
        if rate_only(args, classes):
            print("\n" + rate_table(classes, seeds_runs), flush=True)
        else:
            targets = [target for target, _ in results]
            print("\n" + table(classes, targets, seeds_runs), flush=True)
        sizes_runs.append((classes, seeds_runs))
    if len(sizes_runs) > 1:
        print("\n" + growth_table(sizes_runs), flush=True)
    print(f"\ntotal {time.perf_counter() - start:.0f} s")


if __name__ == "__main__":
    main()
