"""How Paxmodel's tabular setting in system.py is chosen: on a held-out fifth
of each tabular classification set's training split, never on its test split.

    python3 bench/automodel/tabular_settings.py [--threads T] [--sets ...]

The training rows whose crc32 of their cells + "#validation" is 0 mod 5 are
held out; every learning rate of the grid trains on the other rows and
prints its held-out accuracy after some of the epochs, one row per set and
rate beside the held-out rows' largest class. One setting serves every set:
the rate and epoch count of the best mean held-out accuracy over the sets.
"""

import argparse
import json
import os
import subprocess
import sys
import zlib
from collections import Counter
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(HERE))
import datasets  # noqa: E402
import held_out  # noqa: E402
import system  # noqa: E402

LEARNING_RATES = (0.001, 0.005, 0.01, 0.02)
EPOCHS = 30
SHOWN_EPOCHS = (5, 10, 15, 20, 30)
SETS = tuple(name for name in datasets.TABULAR_SETS if name != "diabetes")


def held_out_row(cells):
    return zlib.crc32((",".join(cells) + "#validation").encode()) % 5 == 0


def write_slices(directory, out):
    """The training split cut into fit.csv and held_out.csv under `out`; the
    held-out rows' largest class share."""
    rows = held_out.write_slices(directory, out, lambda _, row: held_out_row(row))
    labels = [row[-1] for row in rows]
    return Counter(labels).most_common(1)[0][1] / len(labels)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--sets", nargs="+", choices=SETS, default=list(SETS))
    parser.add_argument("--work-dir", type=Path, default=ROOT / "build" / "automodel")
    parser.add_argument("--candidate", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.candidate:
        # One candidate in a process of its own, as run.py runs each system.
        slices, learning_rate = json.loads(args.candidate)
        meta = json.loads((Path(slices).parent / "set.json").read_text())
        print(json.dumps(held_out.accuracy_by_epoch(
            Path(slices), meta, lambda types: system.input_types(meta, types), learning_rate,
            EPOCHS)))
        return

    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads), OMP_WAIT_POLICY="PASSIVE")
    print(f"threads {args.threads}; held-out accuracy after each shown epoch (of {EPOCHS})")
    print("\n| set | held-out rows' largest class | lr | " +
          " | ".join(str(epoch) for epoch in SHOWN_EPOCHS) + " |")
    print("|---|---:|---:|" + "---:|" * len(SHOWN_EPOCHS))
    by_rate = {}
    for name in args.sets:
        if datasets.missing_package(name):
            print(f"| {name} | not installed (python3 -m pip install "
                  f"{datasets.missing_package(name)}) |", flush=True)
            continue
        directory, _ = datasets.ensure_set(args.work_dir, name)
        slices = directory / "held_out"
        majority = write_slices(directory, slices)
        for learning_rate in LEARNING_RATES:
            candidate = json.dumps([str(slices), learning_rate])
            output = subprocess.run([sys.executable, __file__, "--candidate", candidate], env=env,
                                    check=True, capture_output=True, text=True).stdout
            accuracy = json.loads(output.strip().splitlines()[-1])
            by_rate.setdefault(learning_rate, []).append(accuracy)
            print(f"| {name} | {majority:.4f} | {learning_rate} | " +
                  " | ".join(f"{accuracy[epoch - 1]:.4f}" for epoch in SHOWN_EPOCHS) + " |",
                  flush=True)
    if not by_rate:
        return
    mean, epochs, learning_rate = max(
        (sum(run[epoch] for run in runs) / len(runs), epoch + 1, learning_rate)
        for learning_rate, runs in by_rate.items() for epoch in range(EPOCHS))
    worst = min(run[epochs - 1] for run in by_rate[learning_rate])
    print(f"\nchosen: lr {learning_rate} x {epochs} epochs (mean held-out accuracy {mean:.4f}, "
          f"lowest {worst:.4f})")


if __name__ == "__main__":
    main()
