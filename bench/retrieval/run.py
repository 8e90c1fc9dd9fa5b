"""BM25 retrieval against established peers, side by side.

Over the real corpus (the Python 3.11 documentation's paragraphs, queried by
its section titles), with --dictionary a dictionary's headwords queried by
the first clauses of their definitions, and a synthetic one of --synthetic
documents drawn from the real one (corpus.py writes each once, under
--work-dir), runs every system in a
process of its own (systems.py) with the same documents, tokens, queries,
k = 10, k1 = 1.2 and b = 0.75, and prints per corpus:

- per system: the seconds to build its index, its resident high-water mark
  while building (and how far above the loaded corpus it rose); for a system
  with a saved form (OnDiskIndex, bm25s), built and saved by a process of its
  own, the seconds to open it and how far the open, and then the open and
  the queries, raised the resident memory; queries/s on one thread and on
  --threads threads (a saved form's once opened), and on the real corpus
  recall@10 of each title's own section (on the dictionary, of each clause's
  own headword);
- per pair of systems: top-10 agreement over the queries both answered, the
  mean overlap of the id sets and the share of identical sets, counting a
  document one side ranks in its top 10 as agreeing when the other side
  scores it level with its own 10th (and strictly, without that);
- for the cutoff-free InvertedIndex against bm25s, how far kestrin's score
  times the number of query tokens is from one fixed multiple of bm25s's.

The first table per corpus gives every system the canonical tokens; on the
real and dictionary corpora a second gives InvertedIndex, bm25s and rank_bm25 each its own
default text pipeline.

    python3 bench/retrieval/run.py [--threads T] [--large]

--large adds a synthetic corpus of 10^6 documents. The peers and the corpus
are not installed by the build: python3 -m pip install bm25s rank-bm25
PyStemmer; apt-get install python3.11-doc (and dict-gcide, for
--dictionary /usr/share/dictd/gcide.dict.dz).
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

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(HERE))
import corpus as corpus_builder  # noqa: E402
from systems import K1, SYSTEMS  # noqa: E402

# What kestrin's defaults fix and Python cannot change: the in-memory
# index's share of documents above which a token gets no idf, the on-disk
# index's floor under that cutoff, and the documents one query may score.
CUTOFF_FRACTION = 0.2
ON_DISK_CUTOFF_FLOOR = 1000
MAX_DOCS_TO_SCORE = 10_000
PEERS = ["bm25s", "rank_bm25"]
# The other two kestrin systems tokenize as InvertedIndex does, and differ
# from it by their cutoffs alone, which the canonical table shows.
OWN_SYSTEMS = ["kestrin", "bm25s", "rank_bm25"]


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--synthetic", type=int, nargs="*", default=[100_000],
                        help="sizes of the synthetic corpora")
    parser.add_argument("--large", action="store_true", help="also 10^6 synthetic documents")
    parser.add_argument("--no-real", action="store_true", help="leave out the real corpus")
    parser.add_argument("--dictionary", type=Path,
                        help="also the dictionary corpus of this dictd database")
    parser.add_argument("--systems", nargs="+", choices=SYSTEMS, default=SYSTEMS)
    parser.add_argument("--own-systems", nargs="+", choices=SYSTEMS, default=OWN_SYSTEMS,
                        help="the systems of the own-pipeline table")
    parser.add_argument("--subset", type=int, default=200,
                        help="queries rank_bm25 answers (evenly spaced; it is slow)")
    parser.add_argument("--sources", type=Path, default=corpus_builder.SOURCES)
    parser.add_argument("--work-dir", type=Path, default=ROOT / "build" / "retrieval")
    parser.add_argument("--build-dir", type=Path,
                        default=Path(os.environ.get("KESTRIN_BUILD_DIR", ROOT / "build")),
                        help="where the built _kestrin is (its python/ folder goes first on "
                             "the systems' PYTHONPATH)")
    args = parser.parse_args()
    if args.large and 1_000_000 not in args.synthetic:
        args.synthetic.append(1_000_000)
    return args


def child_env(args):
    threads = str(args.threads)
    path = [str(args.build_dir / "python")] + [p for p in [os.environ.get("PYTHONPATH")] if p]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(path), OMP_NUM_THREADS=threads,
                OPENBLAS_NUM_THREADS=threads, MKL_NUM_THREADS=threads,
                NUMBA_NUM_THREADS=threads, OMP_WAIT_POLICY="PASSIVE")


def require(args):
    missing = []
    for module, package in [("bm25s", "bm25s"), ("rank_bm25", "rank-bm25"),
                            ("Stemmer", "PyStemmer")]:
        try:
            __import__(module)
        except ImportError:
            missing.append(package)
    if missing:
        sys.exit(f"The peers are missing: python3 -m pip install {' '.join(missing)}")
    if not args.no_real and not any(args.sources.rglob("*.rst.txt")):
        sys.exit(f"The corpus is missing ({args.sources}): apt-get install python3.11-doc")
    check = subprocess.run([sys.executable, "-c", "import _kestrin"], env=child_env(args),
                           capture_output=True, text=True)
    if check.returncode:
        sys.exit(f"_kestrin does not import from {args.build_dir / 'python'} (build it first, "
                 f"see README.md): {check.stderr.strip().splitlines()[-1:]}")


def ensure_corpus(args, corpus):
    """The corpus directory, written unless it holds this builder's output
    for these settings."""
    synthetic = corpus if isinstance(corpus, int) else 0
    name = f"synthetic_{synthetic}" if synthetic else corpus
    directory = args.work_dir / name
    builder = HERE / "corpus.py"
    stamp_value = {"sources": str(args.sources), "synthetic": synthetic,
                   "builder": hashlib.sha256(builder.read_bytes()).hexdigest()}
    if corpus == "dictionary":
        stamp_value["dictionary"] = str(args.dictionary)
    stamp = directory / "settings.json"
    if not (stamp.exists() and json.loads(stamp.read_text()) == stamp_value):
        command = [sys.executable, str(builder), "--sources", str(args.sources),
                   "--out", str(directory)]
        if synthetic:
            command += ["--synthetic", str(synthetic)]
        elif corpus == "dictionary":
            command += ["--dictionary", str(args.dictionary)]
        subprocess.run(command, check=True)
        stamp.write_text(json.dumps(stamp_value))
    return directory


def check_tokenizer(args, directory):
    """That kestrin's tokenizer splits the joined canonical tokens back into
    exactly those tokens: its word step (shared by both search tokenizers and
    run here through a WordKGrams whose only gram per word is the word
    itself) must give the tokens, and no text may hold a character of the
    DefaultTokenizer's joined-word separators."""
    script = f"""
from pathlib import Path
from _kestrin import search
words = search.WordKGrams(k=1 << 30, soft_start=False, include_whole_words=True,
                          stem=False, lowercase=False)
for path in ["tokens.txt", "query_tokens.txt"]:
    for line in Path({str(directory)!r}, path).read_text().split("\\n")[:-1]:
        tokens = line.split(" ") if line else []
        if words.tokenize(line) != tokens + tokens or any(c in line for c in ".-&+"):
            raise SystemExit(f"{{path}}: kestrin's tokens differ for {{line[:80]!r}}")
"""
    subprocess.run([sys.executable, "-c", script], env=child_env(args), check=True)


def run_system(args, directory, system, pipeline):
    answers = args.work_dir / f"{directory.name}.{pipeline}.{system}.npz"
    command = [sys.executable, str(HERE / "systems.py"), "--system", system, "--pipeline",
               pipeline, "--corpus", str(directory), "--threads", str(args.threads),
               "--subset", str(args.subset), "--work-dir", str(args.work_dir),
               "--answers", str(answers)]
    result = subprocess.run(command, check=True, env=child_env(args), stdout=subprocess.PIPE,
                            text=True)
    row = json.loads(result.stdout.strip().splitlines()[-1])
    with np.load(answers) as saved:
        row["answers"] = {key: saved[key] for key in saved.files}
    return row


def answer_sets(answers):
    """Per answered query: its top-k set and the ids scoring level with the
    k-th or above."""
    ids, tied, offsets = answers["top_ids"], answers["tied"], answers["tied_offsets"]
    return {int(query): (set(ids[row][ids[row] >= 0].tolist()),
                         set(tied[offsets[row]:offsets[row + 1]].tolist()))
            for row, query in enumerate(answers["queries"])}


def agreement(mine, theirs):
    """Mean overlap and share of identical sets, counting ties and strictly,
    and the queries whose sets differ even with ties counted."""
    ours, peers = answer_sets(mine), answer_sets(theirs)
    common = sorted(set(ours) & set(peers))
    overlap, same, strict, strict_same, differing = [], 0, [], 0, []
    for query in common:
        (top_a, tied_a), (top_b, tied_b) = ours[query], peers[query]
        size = len(top_a) + len(top_b)
        agreeing = len(top_a & tied_b) + len(top_b & tied_a)
        overlap.append(agreeing / size if size else 1.0)
        strict.append(2 * len(top_a & top_b) / size if size else 1.0)
        if agreeing == size:
            same += 1
        else:
            differing.append(query)
        strict_same += top_a == top_b
    count = len(common)
    return {"queries": count, "overlap": statistics.mean(overlap), "same": same / count,
            "strict": statistics.mean(strict), "strict_same": strict_same / count,
            "differing": differing}


def read_vocab(directory):
    frequencies = {}
    for line in (directory / "vocab.txt").read_text(encoding="utf-8").split("\n")[:-1]:
        token, df = line.split(" ")
        frequencies[token] = int(df)
    return frequencies


def causes(queries, query_tokens, frequencies, documents):
    """How many of `queries` hold a token above kestrin's cutoff, above the
    on-disk one, in more than half the documents (a negative Okapi idf), or
    reach more documents (summed over their tokens) than one query may score."""
    cutoff = int(np.float32(documents) * np.float32(CUTOFF_FRACTION))
    on_disk = cutoff if cutoff > ON_DISK_CUTOFF_FLOOR else ON_DISK_CUTOFF_FLOOR
    counts = {"cutoff": 0, "on_disk": 0, "half": 0, "cap": 0}
    for query in queries:
        dfs = [frequencies.get(token, 0) for token in query_tokens[query]]
        counts["cutoff"] += any(df > cutoff for df in dfs)
        counts["on_disk"] += any(df >= on_disk for df in dfs)
        counts["half"] += any(df > documents / 2 for df in dfs)
        counts["cap"] += sum(dfs) > MAX_DOCS_TO_SCORE
    return counts


def score_check(mine, theirs, query_tokens, frequencies):
    """kestrin's score times its number of query tokens over bm25s's score
    for every document both ranked: the median and the largest relative
    distance from it."""
    peer_rows = {int(query): row for row, query in enumerate(theirs["queries"])}
    ratios = []
    for row, query in enumerate(mine["queries"].tolist()):
        peer_row = peer_rows.get(query)
        if peer_row is None:
            continue
        nq = sum(token in frequencies for token in query_tokens[query])
        peer = dict(zip(theirs["top_ids"][peer_row].tolist(),
                        theirs["top_scores"][peer_row].tolist()))
        for doc, score in zip(mine["top_ids"][row].tolist(), mine["top_scores"][row].tolist()):
            if doc >= 0 and peer.get(doc, 0) > 0:
                ratios.append(score * nq / peer[doc])
    ratios = np.array(ratios)
    median = float(np.median(ratios))
    return len(ratios), median, float(np.max(np.abs(ratios / median - 1)))


def recall(answers, relevant):
    """Mean over the queries with a section of their own of the share of
    min(10, its documents) found in the top 10."""
    shares = []
    for row, query in enumerate(answers["queries"].tolist()):
        first, end = relevant[query]
        if end > first:
            top = answers["top_ids"][row]
            found = int(np.count_nonzero((top >= first) & (top < end)))
            shares.append(found / min(len(top), end - first))
    return statistics.mean(shares)


def system_table(args, rows, relevant):
    header = ["system", "index s", "peak MB", "MB above corpus", "open s", "MB open",
              "MB open + queries", "QPS 1 thread", f"QPS {args.threads} threads",
              "queries answered"]
    if relevant is not None:
        header.append("recall@10")
    lines = ["| " + " | ".join(header) + " |", "|---" + "|---:" * (len(header) - 1) + "|"]
    for row in rows:
        batch = f"{row['qps_batch']:.0f}" if row["qps_batch"] else "n/a (single queries)"
        opened = ([f"{row['open_seconds']:.3f}", f"{row['open_mb']:.1f}",
                   f"{row['queried_mb']:.1f}"] if "open_seconds" in row else ["n/a"] * 3)
        cells = [row["system"], f"{row['index_seconds']:.2f}", f"{row['peak_rss_mb']:.0f}",
                 f"{row['peak_rss_mb'] - row['rss_before_mb']:.0f}", *opened,
                 f"{row['qps_single']:.1f}", batch,
                 f"{row['queries']}" + (" (fixed subset)" if row["system"] == "rank_bm25"
                                        and row["queries"] < rows[0]["queries"] else "")]
        if relevant is not None:
            cells.append(f"{recall(row['answers'], relevant):.4f}")
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def agreement_table(rows, pipeline, query_tokens, frequencies):
    header = ["system", "against", "queries", "overlap@10", "same set", "overlap@10 strict",
              "same set strict"]
    if pipeline == "canonical":
        header.append("of the differing: token >20% / >=on-disk cutoff / >50% of docs / "
                      f"over {MAX_DOCS_TO_SCORE} postings")
    lines = ["| " + " | ".join(header) + " |", "|---|---" + "|---:" * (len(header) - 2) + "|"]
    by_name = {row["system"]: row for row in rows}
    for row in rows:
        for peer in PEERS:
            if peer not in by_name or peer == row["system"] or (
                    row["system"] in PEERS and PEERS.index(row["system"]) > PEERS.index(peer)):
                continue
            found = agreement(row["answers"], by_name[peer]["answers"])
            cells = [row["system"], peer, str(found["queries"]), f"{found['overlap']:.4f}",
                     f"{found['same']:.4f}", f"{found['strict']:.4f}",
                     f"{found['strict_same']:.4f}"]
            if pipeline == "canonical":
                why = causes(found["differing"], query_tokens, frequencies, row["documents"])
                cells.append(f"{len(found['differing'])}: {why['cutoff']} / {why['on_disk']} / "
                             f"{why['half']} / {why['cap']}")
            lines.append("| " + " | ".join(cells) + " |")
    return lines


def score_line(rows, query_tokens, frequencies):
    by_name = {row["system"]: row for row in rows}
    if "kestrin-no-cutoff" not in by_name or "bm25s" not in by_name:
        return []
    pairs, median, deviation = score_check(by_name["kestrin-no-cutoff"]["answers"],
                                           by_name["bm25s"]["answers"], query_tokens,
                                           frequencies)
    multiple = min([1.0, K1 + 1], key=lambda m: abs(m - median))
    return [f"score check, kestrin-no-cutoff score x query tokens / bm25s score over {pairs} "
            f"documents both ranked: median {median:.6f} (k1 + 1 = {K1 + 1:g}), largest relative "
            f"distance from it {deviation:.2e}; the nearest fixed multiple is {multiple:g}"]


LABELS = {"real": "real corpus (Python 3.11 documentation): ",
          "dictionary": "dictionary corpus (headwords, queried by definitions' first clauses): "}


def run_corpus(args, corpus):
    directory = ensure_corpus(args, corpus)
    synthetic = isinstance(corpus, int)
    if not synthetic:
        check_tokenizer(args, directory)
    frequencies = read_vocab(directory)
    query_tokens = [line.split() for line in
                    (directory / "query_tokens.txt").read_text().split("\n")[:-1]]
    relevant = None if synthetic else json.loads((directory / "relevant.json").read_text())
    for pipeline in ["canonical"] if synthetic else ["canonical", "own"]:
        systems = args.systems if pipeline == "canonical" else args.own_systems
        rows = [run_system(args, directory, system, pipeline) for system in systems]
        label = ("synthetic corpus (drawn from the real one's unigrams and lengths): "
                 if synthetic else LABELS[corpus])
        tokens = ("canonical tokens for every system" if pipeline == "canonical" else
                  "each system's own text pipeline (kestrin DefaultTokenizer(), bm25s its "
                  "tokenizer and stop words with PyStemmer's English stemmer, rank_bm25 the "
                  "canonical tokens), tokenizing inside the clock")
        lines = [f"{label}{rows[0]['documents']} documents, {len(query_tokens)} queries; {tokens}",
                 *system_table(args, rows, relevant), "",
                 *agreement_table(rows, pipeline, query_tokens, frequencies)]
        if pipeline == "canonical":
            lines += ["", *score_line(rows, query_tokens, frequencies)]
        print("\n" + "\n".join(lines), flush=True)


def main():
    args = parse_args()
    require(args)
    args.work_dir.mkdir(parents=True, exist_ok=True)
    start = time.perf_counter()
    print(f"threads {args.threads}, k 10, k1 {K1}, b 0.75; rank_bm25 answers {args.subset} "
          f"evenly spaced queries; canonical query tokens de-duplicated", flush=True)
    corpora = ([] if args.no_real else ["real"]) + (["dictionary"] if args.dictionary else [])
    for corpus in corpora + args.synthetic:
        run_corpus(args, corpus)
    print(f"\ntotal {time.perf_counter() - start:.0f} s")


if __name__ == "__main__":
    main()
