"""Single-word spelling lookups against symspellpy, on the same dictionary and
queries.

Writes the query sets once (queries.py, under --work-dir, rewritten only when
their settings change), then runs the engine (bench_spelling_lookup) and the
peer (peer.py) in separate processes, one after the other, each building
from the same dictionary file at the same edit distance, prefix length 7
and count threshold 1 and looking up every query of every set once per
verbosity on one thread. Prints one table: lookups/s per set and verbosity
on both sides with their ratio and how the result lists agree, build
seconds and peak memory (the resident high-water mark after the build, less
that of an idle process of the same program or interpreter), top-1 accuracy
on the sets whose intended words are known, the engine's --threads row apart,
and the first differing queries of each row.

    python3 bench/spelling/run.py [--distance 1|2|3] [--threads T] [--all]
        [--dictionary PATH]

The default dictionary is the frequency list symspellpy ships; a word list
without counts (such as /usr/share/dict/american-english) is copied with
count 1 on every word, so both sides read the same file.
"""

import argparse
import hashlib
import json
import subprocess
import sys
from collections import Counter
from importlib import resources
from importlib.util import find_spec
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
SETS = ("real", "typos", "correct")
# Sets whose queries carry the intended word, for top-1 accuracy.
ACCURACY_SETS = ("real", "typos")
VERBOSITIES = ("Top", "Closest", "All")
BUNDLED_DICTIONARY = "frequency_dictionary_en_82_765.txt"


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--distance", type=int, choices=(1, 2, 3), default=2,
                        help="dictionary and lookup edit distance of both sides")
    parser.add_argument("--dictionary", type=Path,
                        help=f"a word-count file (default: symspellpy's {BUNDLED_DICTIONARY})")
    parser.add_argument("--threads", type=int, default=2,
                        help="threads of the engine's extra row (0: no such row)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--size", type=int, default=20_000, help="queries per set at most")
    parser.add_argument("--all", action="store_true", help="every qualifying codespell pair")
    parser.add_argument("--examples", type=int, default=3,
                        help="differing queries shown per set and verbosity")
    parser.add_argument("--work-dir", type=Path, default=ROOT / "build" / "spelling")
    parser.add_argument("--bench", type=Path,
                        default=ROOT / "build" / "bench" / "bench_spelling_lookup")
    return parser.parse_args()


def require_peers(args):
    missing = [package for package, module in (("symspellpy", "symspellpy"),
                                               ("codespell", "codespell_lib"))
               if find_spec(module) is None]
    if missing:
        sys.exit("The benchmark needs " + " and ".join(missing) +
                 " (setup does not install them): python3 -m pip install " + " ".join(missing))
    if not args.bench.exists():
        sys.exit(f"{args.bench} is missing: build it first "
                 "(cmake --build build -j4 --target bench_spelling_lookup)")


def dictionary_file(source, directory):
    """The file both sides read: the given one, or a copy with count 1 on
    every line that has no count."""
    lines = source.read_bytes().splitlines()
    if all(b" " in line for line in lines if line):
        return source
    counted = directory / "dictionary.txt"
    counted.write_bytes(b"".join((line if b" " in line else line + b" 1") + b"\n"
                                 for line in lines if line))
    return counted


def ensure_queries(args, dictionary, directory):
    """The query directory, written unless it holds queries of these settings."""
    generator = HERE / "queries.py"
    stamp_value = {"dictionary": hashlib.sha256(dictionary.read_bytes()).hexdigest(),
                   "seed": args.seed, "size": args.size, "all": args.all,
                   "generator": hashlib.sha256(generator.read_bytes()).hexdigest()}
    queries = directory / "queries"
    stamp = queries / "settings.json"
    if stamp.exists() and json.loads(stamp.read_text()) == stamp_value:
        return queries
    command = [sys.executable, str(generator), "--dictionary", str(dictionary),
               "--out", str(queries), "--seed", str(args.seed), "--size", str(args.size)]
    subprocess.run(command + (["--all"] if args.all else []), check=True)
    stamp.write_text(json.dumps(stamp_value))
    return queries


def measure(command):
    result = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True)
    return json.loads(result.stdout.strip().splitlines()[-1])


def run_sides(args, dictionary, queries, directory):
    """Each side's JSON, its peak memory less its idle process's, and its results."""
    shared = ["--dictionary", str(dictionary), "--query-dir", str(queries),
              "--distance", str(args.distance)]
    engine = [str(args.bench)]
    peer = [sys.executable, str(HERE / "peer.py")]
    sides = {}
    for name, command, extra, idle in (
            ("kestrin", engine, ["--threads", str(args.threads)], ["--idle", "1"]),
            ("symspellpy", peer, [], ["--idle"])):
        out = directory / f"d{args.distance}" / name
        row = measure(command + shared + ["--out", str(out)] + extra)
        row["peak_rss_mb"] -= measure(command + idle)["peak_rss_mb"]
        row["results"] = out
        sides[name] = row
    return sides


def read_results(path):
    """Per query, its suggestions as (term, distance, count) tuples in order."""
    rows = []
    with open(path, encoding="utf-8", errors="surrogateescape") as lines:
        for line in lines:
            fields = line.rstrip("\n").split("\t")
            suggestions = []
            for field in fields[1:]:
                term, distance, count = field.rsplit(" ", 2)
                suggestions.append((term, int(distance), int(count)))
            rows.append((fields[0], suggestions))
    return rows


def agreement(verbosity, ours, theirs):
    """"identical", "equivalent" or "different".

    Top: equivalent when both give one word of the same distance and count
    (a tie the engine breaks by search order, the peer by its own). Closest
    and All: equivalent when both give the same multiset of suggestions in
    the same order of (distance, count), only words of equal distance and
    count ordered apart.
    """
    if ours == theirs:
        return "identical"
    if verbosity == "Top":
        same = len(ours) == len(theirs) == 1 and ours[0][1:] == theirs[0][1:]
    else:
        same = (Counter(ours) == Counter(theirs) and
                [s[1:] for s in ours] == [s[1:] for s in theirs])
    return "equivalent" if same else "different"


def compare(sides, args):
    """Per (set, verbosity): the agreement counts and the first differences."""
    rows = {}
    for name in SETS:
        for verbosity in VERBOSITIES:
            ours = read_results(sides["kestrin"]["results"] / f"{name}.{verbosity}.txt")
            theirs = read_results(sides["symspellpy"]["results"] / f"{name}.{verbosity}.txt")
            if [q for q, _ in ours] != [q for q, _ in theirs]:
                sys.exit(f"The two sides' {name}.{verbosity} results are of different queries")
            counts = Counter()
            examples = []
            for (query, mine), (_, peer) in zip(ours, theirs):
                verdict = agreement(verbosity, mine, peer)
                counts[verdict] += 1
                if (verdict == "different" and len(examples) < args.examples and
                        query not in [shown_query for shown_query, _ in examples]):
                    examples.append((query, difference(mine, peer)))
            rows[name, verbosity] = counts, examples
    return rows


def accuracy(results_dir, queries, name):
    """The share of queries whose Top suggestion is the intended word."""
    with open(queries / f"{name}.txt", encoding="utf-8", errors="surrogateescape") as lines:
        intended = [line.rstrip("\n").split("\t")[1] for line in lines]
    results = read_results(results_dir / f"{name}.Top.txt")
    hits = sum(1 for want, (_, got) in zip(intended, results) if got and got[0][0] == want)
    return hits / len(intended)


def shown(suggestions):
    return "[" + ", ".join(f"{term} {distance} {count}"
                           for term, distance, count in suggestions) + "]"


def difference(mine, peer):
    """What tells two result lists apart: the suggestions only one side gives,
    or else where their order of (distance, count) first differs."""
    only_mine, only_peer = Counter(mine) - Counter(peer), Counter(peer) - Counter(mine)
    if only_mine or only_peer:
        return (f"{len(mine)} / {len(peer)} suggestions; only kestrin "
                f"{shown(only_mine.elements())}, only symspellpy {shown(only_peer.elements())}")
    at = next(i for i, (a, b) in enumerate(zip(mine, peer)) if a[1:] != b[1:])
    return f"order from position {at}: {shown(mine[at:at + 2])} / {shown(peer[at:at + 2])}"


def print_table(args, source, sides, rows, queries):
    ours, theirs = sides["kestrin"], sides["symspellpy"]
    print(f"Dictionary {source.name}: {ours['words']} words (kestrin), "
          f"{theirs['words']} (symspellpy); edit distance {args.distance}, prefix length 7, "
          f"count threshold 1, one thread")
    print()
    print("| | kestrin | symspellpy | symspellpy / kestrin |")
    print("|---|---:|---:|---:|")
    print(f"| build s | {ours['build_seconds']:.2f} | {theirs['build_seconds']:.2f} | "
          f"{theirs['build_seconds'] / ours['build_seconds']:.2f} |")
    print(f"| peak MB | {ours['peak_rss_mb']:.0f} | {theirs['peak_rss_mb']:.0f} | "
          f"{theirs['peak_rss_mb'] / ours['peak_rss_mb']:.2f} |")
    for name in ACCURACY_SETS:
        print(f"| top-1 accuracy, {name} | {accuracy(ours['results'], queries, name):.2%} | "
              f"{accuracy(theirs['results'], queries, name):.2%} | |")
    print()
    print("| set | verbosity | queries | kestrin lookups/s | symspellpy lookups/s | "
          "kestrin / symspellpy | identical | equivalent | different |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for name in SETS:
        for verbosity in VERBOSITIES:
            mine = ours["lookups_per_second"][name][verbosity]
            peer = theirs["lookups_per_second"][name][verbosity]
            counts, _ = rows[name, verbosity]
            print(f"| {name} | {verbosity} | {ours['queries'][name]} | {mine:,.0f} | {peer:,.0f} | "
                  f"{mine / peer:.1f}x | {counts['identical']} | {counts['equivalent']} | "
                  f"{counts['different']} |")
    if "threaded_lookups_per_second" in ours:
        print()
        print(f"kestrin on {ours['threads']} threads (not compared with the peer; lists "
              f"{'identical to' if ours['threaded_identical'] else 'DIFFERENT from'} "
              "one thread's)")
        print()
        print("| set | " + " | ".join(f"{v} lookups/s" for v in VERBOSITIES) + " |")
        print("|---|" + "---:|" * len(VERBOSITIES))
        for name in SETS:
            rates = ours["threaded_lookups_per_second"][name]
            print(f"| {name} | " + " | ".join(f"{rates[v]:,.0f}" for v in VERBOSITIES) + " |")
    differences = [(key, examples) for key, (_, examples) in rows.items() if examples]
    if differences:
        print()
        print("First different result lists (suggestions as term distance count):")
        for (name, verbosity), examples in differences:
            for query, text in examples:
                print(f"  {name} {verbosity} {query!r}: {text}")


def main():
    args = parse_args()
    require_peers(args)
    source = args.dictionary or Path(resources.files("symspellpy") / BUNDLED_DICTIONARY)
    directory = args.work_dir / source.stem
    directory.mkdir(parents=True, exist_ok=True)
    dictionary = dictionary_file(source, directory)
    queries = ensure_queries(args, dictionary, directory)
    sides = run_sides(args, dictionary, queries, directory)
    print_table(args, source, sides, compare(sides, args), queries)


if __name__ == "__main__":
    main()
