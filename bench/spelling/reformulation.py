"""Query reformulation with and without its spell checker
(`use_spell_checker`), on real misspellings of the words it was trained on.

The vocabulary is every single-word lemma of Debian's wordnet-base (lower-case
a-z, at least two letters; --words takes any file of one word per line
instead). Two training files are written once under --work-dir: the words
alone (a `right` column), and each word beside one random misspelling of it
(`wrong,right`). Three query sets of --queries each: codespell's real
misspellings whose correction is a vocabulary word and which are no
vocabulary word themselves, fresh random typos of vocabulary words (1 or 2
edits, never those of the training file), and the vocabulary words
themselves. For each training file, a model with the spell checker off and
one with it on train in processes of their own (the default dataset_size,
"medium"; --threads OpenMP threads, passive waiting) and answer every set
through predict_batch in batches of --batch rows at top_k 5. Prints one table:
training seconds, the resident high-water mark after training, and per set
queries answered per second and top-1 and top-5 accuracy (the intended word
first, or among the five).

    python3 bench/spelling/reformulation.py [--threads T] [--queries N]
        [--words PATH] [--seed S]
"""

import argparse
import json
import os
import random
import re
import resource
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(HERE))
import queries as query_sets  # noqa: E402  (the codespell pairs and the typo edits)

WORDNET = Path("/usr/share/wordnet")
WORD = re.compile("[a-z]{2,}")
SETS = ("real", "typos", "correct")
TRAINING = (("words", "the words alone"), ("pairs", "each word with one misspelling"))
TOP_K = 5


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--words", type=Path,
                        help="one word per line (default: wordnet-base's lemmas)")
    parser.add_argument("--queries", type=int, default=2000, help="queries per set at most")
    parser.add_argument("--batch", type=int, default=1000, help="rows per predict_batch call")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--work-dir", type=Path, default=ROOT / "build" / "reformulation")
    parser.add_argument("--build-dir", type=Path,
                        default=Path(os.environ.get("KESTRIN_BUILD_DIR", ROOT / "build")),
                        help="where the built _kestrin is (its python/ folder)")
    parser.add_argument("--child", nargs=3, metavar=("TRAINING", "SPELL", "DIR"),
                        help=argparse.SUPPRESS)
    return parser.parse_args()


def vocabulary(path):
    if path:
        lines = path.read_text(encoding="utf-8", errors="surrogateescape").split()
    elif (WORDNET / "index.noun").exists():
        lines = [line.split(" ", 1)[0] for part in ("noun", "verb", "adj", "adv")
                 for line in (WORDNET / f"index.{part}").read_text().splitlines()
                 if not line.startswith(" ")]
    else:
        sys.exit("The default vocabulary is Debian's wordnet-base: apt-get install wordnet-base "
                 "(or give --words)")
    return sorted({word for word in lines if WORD.fullmatch(word)})


def write_data(args, directory):
    """The training files and query sets, written unless they exist."""
    stamp = directory / "settings.json"
    settings = {"words": str(args.words), "queries": args.queries, "seed": args.seed}
    if stamp.exists() and json.loads(stamp.read_text()) == settings:
        return
    directory.mkdir(parents=True, exist_ok=True)
    words = vocabulary(args.words)
    known = set(words)
    training_rng = random.Random(f"{args.seed}/training")
    (directory / "words.csv").write_text("right\n" + "".join(f"{w}\n" for w in words))
    (directory / "pairs.csv").write_text(
        "wrong,right\n" + "".join(f"{query_sets.typo(w, training_rng)},{w}\n" for w in words))
    real = [(wrong, right) for wrong, right in query_sets.real_misspellings(known)]
    if len(real) > args.queries:
        real = random.Random(f"{args.seed}/real").sample(real, args.queries)
    typo_rng = random.Random(f"{args.seed}/typos")
    typos = [(query_sets.typo(w, typo_rng), w) for w in typo_rng.choices(words, k=args.queries)]
    correct = [(w, w) for w in random.Random(f"{args.seed}/correct").choices(words,
                                                                             k=args.queries)]
    for name, pairs in (("real", real), ("typos", typos), ("correct", correct)):
        query_sets.write_set(directory / f"{name}.txt", pairs)
    stamp.write_text(json.dumps(settings))
    print(f"{len(words)} words; {len(real)} real misspellings", file=sys.stderr)


def child(args):
    """One model: train, answer every set, print one JSON line."""
    import _kestrin
    from _kestrin import vorn
    from _kestrin.dataset import FileDataSource
    from _kestrin.vorn import types

    training, spell, directory = args.child[0], args.child[1] == "1", Path(args.child[2])
    columns = {"right": types.text()}
    if training == "pairs":
        columns["wrong"] = types.text()
    _kestrin.set_seed(args.seed)
    model = vorn.Paxmodel(data_types=columns, target="right", use_spell_checker=spell)
    options = vorn.TrainOptions()
    options.verbose = False
    start = time.perf_counter()
    model.train(FileDataSource(str(directory / f"{training}.csv")), 0.001, 1, options=options)
    row = {"train_seconds": time.perf_counter() - start,
           "peak_rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0}
    # One untimed call first, so that no set pays for the first call's setup.
    model.predict_batch([{"phrase": "warm up"}], top_k=TOP_K)
    for name in SETS:
        pairs = [line.split("\t") for line in
                 (directory / f"{name}.txt").read_text().splitlines()]
        answers = []
        start = time.perf_counter()
        for first in range(0, len(pairs), args.batch):
            rows = [{"phrase": query} for query, _ in pairs[first:first + args.batch]]
            answers += model.predict_batch(rows, top_k=TOP_K)[0]
        seconds = time.perf_counter() - start
        row[name] = {
            "queries": len(pairs),
            "per_second": len(pairs) / seconds,
            "top1": sum(1 for (_, want), got in zip(pairs, answers) if got[:1] == [want]),
            "top5": sum(1 for (_, want), got in zip(pairs, answers) if want in got),
        }
    print(json.dumps(row))


def run_child(args, training, spell, directory):
    path = [str(args.build_dir / "python")] + [p for p in [os.environ.get("PYTHONPATH")] if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path), OMP_NUM_THREADS=str(args.threads),
               OMP_WAIT_POLICY="PASSIVE")
    command = [sys.executable, __file__, "--child", training, "1" if spell else "0",
               str(directory), "--seed", str(args.seed), "--batch", str(args.batch)]
    out = subprocess.run(command, env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    args = parse_args()
    if args.child:
        child(args)
        return
    directory = args.work_dir / f"seed{args.seed}"
    write_data(args, directory)
    words = len((directory / "words.csv").read_text().splitlines()) - 1
    print(f"{words} training words, {args.threads} threads, top_k {TOP_K}, "
          f"predict_batch of {args.batch} rows")
    print()
    print("| trained on | use_spell_checker | train s | peak MB | " +
          " | ".join(f"{name} top-1 | {name} top-5 | {name} queries/s" for name in SETS) + " |")
    print("|---|---|---:|---:|" + "---:|---:|---:|" * len(SETS))
    for training, description in TRAINING:
        for spell in (False, True):
            row = run_child(args, training, spell, directory)
            cells = []
            for name in SETS:
                result = row[name]
                cells += [f"{result['top1'] / result['queries']:.3f}",
                          f"{result['top5'] / result['queries']:.3f}",
                          f"{result['per_second']:,.0f}"]
            print(f"| {description} | {spell} | {row['train_seconds']:.1f} | "
                  f"{row['peak_rss_mb']:.0f} | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
