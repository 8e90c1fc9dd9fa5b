"""How Paxmodel's text settings in system.py were chosen: on a held-out fifth
of each text set's training split only, never on its test split.

    python3 bench/automodel/choose.py [--threads T] [--sets ...] [--quick]

The training rows whose crc32 of text + "#validation" is 0 mod 5 are held out
(the test split is not read); every candidate trains on the other rows and
prints its held-out accuracy after every epoch, one table per set.
Candidates: the text type's tokenizer and contextual encoding at each
learning rate of the grid. One setting serves every text set, so the choice
is the candidate and epoch count of the best mean accuracy over the sets.
"""

import argparse
import itertools
import json
import os
import sys
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(HERE))
import datasets  # noqa: E402
import held_out  # noqa: E402

TOKENIZERS = ("words", "words-punct")
ENCODINGS = ("none", "local")
LEARNING_RATES = (0.005, 0.01)
EPOCHS = 8


def held_out_text(text):
    return zlib.crc32((text + "#validation").encode()) % 5 == 0


def write_slices(directory, out):
    """The training split cut into fit.csv and held_out.csv under `out`."""
    held_out.write_slices(directory, out,
                          lambda header, row: held_out_text(row[header.index("text")]))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--sets", nargs="+", choices=datasets.TEXT_SETS,
                        default=list(datasets.TEXT_SETS))
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--work-dir", type=Path, default=ROOT / "build" / "automodel")
    parser.add_argument("--candidate", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.candidate:
        # One candidate in a process of its own, as run.py runs each system.
        slices, tokenizer, encoding, learning_rate = json.loads(args.candidate)
        meta = json.loads((Path(slices).parent / "set.json").read_text())

        def input_types(types):
            return {"text": types.text(tokenizer=tokenizer, contextual_encoding=encoding)}

        print(json.dumps(held_out.accuracy_by_epoch(Path(slices), meta, input_types,
                                                    learning_rate, EPOCHS)))
        return

    import subprocess

    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads), OMP_WAIT_POLICY="PASSIVE")
    by_candidate = {}
    for name in args.sets:
        directory, _ = datasets.ensure_set(args.work_dir, name, args.quick)
        slices = write_slices(directory, directory / "held_out")
        print(f"\n{name}: held-out accuracy by epoch (1..{EPOCHS})", flush=True)
        print("| tokenizer | contextual_encoding | lr | " +
              " | ".join(str(epoch) for epoch in range(1, EPOCHS + 1)) + " |")
        print("|---|---|---:|" + "---:|" * EPOCHS)
        for tokenizer, encoding, learning_rate in itertools.product(TOKENIZERS, ENCODINGS,
                                                                    LEARNING_RATES):
            candidate = json.dumps([str(slices), tokenizer, encoding, learning_rate])
            output = subprocess.run([sys.executable, __file__, "--candidate", candidate], env=env,
                                    check=True, capture_output=True, text=True).stdout
            accuracy = json.loads(output.strip().splitlines()[-1])
            by_candidate.setdefault((tokenizer, encoding, learning_rate), []).append(accuracy)
            print(f"| {tokenizer} | {encoding} | {learning_rate} | " +
                  " | ".join(f"{value:.4f}" for value in accuracy) + " |", flush=True)
    mean, epochs, candidate = max(
        (sum(run[epoch] for run in runs) / len(runs), epoch + 1, candidate)
        for candidate, runs in by_candidate.items() for epoch in range(EPOCHS))
    tokenizer, encoding, learning_rate = candidate
    print(f"\nchosen: tokenizer {tokenizer!r}, contextual_encoding {encoding!r}, "
          f"lr {learning_rate} x {epochs} epochs (mean held-out accuracy {mean:.4f})")


if __name__ == "__main__":
    main()
