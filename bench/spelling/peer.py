"""symspellpy's side of the spelling comparison (run.py runs it beside
bench_spelling_lookup): the same dictionary, settings, queries and output as
the engine's program, one thread, timed with time.perf_counter.

    python3 bench/spelling/peer.py --dictionary PATH --query-dir DIR --out DIR
        [--sets real,typos,correct] [--distance D] [--idle]

Prints one JSON line like the engine's: build seconds, the resident
high-water mark after the build, and lookups per second per set and
verbosity; every result list goes to <out>/<set>.<Verbosity>.txt. --idle
prints the high-water mark of the interpreter with symspellpy imported and
nothing built, the baseline run.py subtracts.
"""

import argparse
import json
import resource
import sys
import time
from pathlib import Path

try:
    from symspellpy import SymSpell, Verbosity
except ImportError:
    sys.exit("The peer is symspellpy: python3 -m pip install symspellpy")

PREFIX_LENGTH = 7
COUNT_THRESHOLD = 1
VERBOSITIES = (("Top", Verbosity.TOP), ("Closest", Verbosity.CLOSEST), ("All", Verbosity.ALL))


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def read_queries(path):
    with open(path, encoding="utf-8", errors="surrogateescape") as lines:
        return [line.rstrip("\n").split("\t", 1)[0] for line in lines]


def write_results(path, queries, results):
    with open(path, "w", encoding="utf-8", errors="surrogateescape") as out:
        for query, suggestions in zip(queries, results):
            out.write(query)
            for item in suggestions:
                out.write(f"\t{item.term} {item.distance} {item.count}")
            out.write("\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dictionary")
    parser.add_argument("--query-dir", type=Path)
    parser.add_argument("--out", type=Path)
    parser.add_argument("--sets", default="real,typos,correct")
    parser.add_argument("--distance", type=int, default=2)
    parser.add_argument("--idle", action="store_true")
    args = parser.parse_args()
    if args.idle:
        print(json.dumps({"peak_rss_mb": peak_rss_mb()}))
        return
    if not (args.dictionary and args.query_dir and args.out):
        parser.error("--dictionary, --query-dir and --out are needed")

    start = time.perf_counter()
    engine = SymSpell(max_dictionary_edit_distance=args.distance, prefix_length=PREFIX_LENGTH,
                      count_threshold=COUNT_THRESHOLD)
    if not engine.load_dictionary(args.dictionary, term_index=0, count_index=1, separator=" "):
        sys.exit(f"symspellpy indexed no word of {args.dictionary}")
    build_seconds = time.perf_counter() - start
    peak = peak_rss_mb()

    sets = [name for name in args.sets.split(",") if name]
    queries = {name: read_queries(args.query_dir / f"{name}.txt") for name in sets}
    args.out.mkdir(parents=True, exist_ok=True)
    rates = {}
    for name in sets:
        rates[name] = {}
        for verbosity_name, verbosity in VERBOSITIES:
            start = time.perf_counter()
            results = [engine.lookup(query, verbosity, max_edit_distance=args.distance,
                                     include_unknown=False, transfer_casing=False)
                       for query in queries[name]]
            rates[name][verbosity_name] = len(queries[name]) / (time.perf_counter() - start)
            write_results(args.out / f"{name}.{verbosity_name}.txt", queries[name], results)

    print(json.dumps({"side": "symspellpy", "distance": args.distance, "words": len(engine.words),
                      "build_seconds": build_seconds, "peak_rss_mb": peak,
                      "lookups_per_second": rates,
                      "queries": {name: len(queries[name]) for name in sets}}))


if __name__ == "__main__":
    main()
