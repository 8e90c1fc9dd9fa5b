"""One retrieval system over one corpus, measured in a process of its own.

Builds the system's index from the corpus written by corpus.py, then answers
the queries one at a time on one thread and, where the system has a
threaded batch call, all at once on --threads threads, each pass timed on
its own. With --pipeline canonical every system receives the canonical
tokens (kestrin as the tokens joined by single spaces, through a tokenizer
that splits them back exactly); with --pipeline own each system turns the
raw texts into tokens its own default way, inside the clock.

A system with a saved form (OnDiskIndex, bm25s) is built and saved by a
process of its own and opened by this one before its queries, timed with
how far the open and then the queries raise the resident memory, so that
what building left behind is not counted.

Outside the clock it writes, per answered query, the top-k ids and scores
and every document scoring at least the k-th score (ties at the boundary
included), for the runner's agreement figures. Prints one JSON line: the
seconds to build the index, the queries/s of both passes, the resident
memory before the index was built and its high-water mark while building,
and for a saved form the seconds to open it and the memory growth of the
open and of the queries.
"""

import argparse
import json
import multiprocessing
import os
import resource
import shutil
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from corpus import canonical_tokens  # noqa: E402

SYSTEMS = ["kestrin", "kestrin-no-cutoff", "kestrin-on-disk", "bm25s", "rank_bm25"]
K1, B = 1.2, 0.75
# Scores within this relative distance of the k-th count as tied with it:
# one system scores equal documents with equal float32 arithmetic, so ties
# are exact, but this leaves room for a last-bit difference in summation.
TIE_TOLERANCE = 1e-6


def resident_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def read_lines(path):
    return path.read_text(encoding="utf-8").split("\n")[:-1]


def matched(pairs):
    """(id, score) pairs without the score-0 ones a peer fills its k places
    with when fewer documents match; no kestrin index returns those."""
    return [(int(doc), float(score)) for doc, score in pairs if score > 0]


class Kestrin:
    """`InvertedIndex` (as shipped, or with the document-frequency cutoff
    disabled) or `OnDiskIndex`, opened read-only after it was built."""

    def __init__(self, variant, pipeline, work_dir):
        from _kestrin import search
        self.search = search
        self.variant = variant
        if pipeline == "canonical":
            self.config = search.IndexConfig(
                tokenizer=search.DefaultTokenizer(stem=False, lowercase=False))
        else:
            self.config = search.IndexConfig()
        self.work_dir = work_dir
        self.batch = variant != "kestrin-on-disk"
        self.saved_form = variant == "kestrin-on-disk"

    def build(self, docs):
        ids = list(range(len(docs)))
        if self.variant == "kestrin-on-disk":
            shutil.rmtree(self.path(), ignore_errors=True)
            self.index = self.search.OnDiskIndex(str(self.path()), self.config)
        else:
            self.index = self.search.InvertedIndex(self.config)
        self.index.index(ids, docs)
        if self.variant == "kestrin-no-cutoff":
            self.index.update_idf_cutoff(1.0)

    def path(self):
        return self.work_dir / "on_disk_index"

    def save(self):
        # The index is its directory; closing it flushes what it holds.
        del self.index

    def open(self):
        self.index = self.search.OnDiskIndex.load(str(self.path()), read_only=True)

    def query_single(self, queries, k):
        return [self.index.query(query, k, parallelize=False) for query in queries]

    def query_batch(self, queries, k, threads):
        return self.index.query(queries, k)

    def scored(self, query, k):
        return self.index.query(query, k, parallelize=False)

    def pairs(self, answers):
        return [matched(result) for result in answers]


class Bm25s:
    """bm25s with Lucene's idf; its own pipeline is its tokenizer (with its
    default English stop words) and PyStemmer's English stemmer."""

    batch = True
    saved_form = True

    def __init__(self, pipeline, work_dir):
        import bm25s
        self.bm25s = bm25s
        self.work_dir = work_dir
        self.stemmer = None
        if pipeline == "own":
            import Stemmer
            self.stemmer = Stemmer.Stemmer("english")

    def tokens(self, texts, **options):
        return self.bm25s.tokenize(texts, stemmer=self.stemmer, show_progress=False, **options)

    def build(self, docs):
        self.retriever = self.bm25s.BM25(method="lucene", k1=K1, b=B)
        self.size = len(docs)
        corpus = self.tokens(docs) if self.stemmer else docs
        self.retriever.index(corpus, show_progress=False)

    def path(self):
        return self.work_dir / "bm25s_index"

    def save(self):
        shutil.rmtree(self.path(), ignore_errors=True)
        self.retriever.save(str(self.path()), show_progress=False)

    def open(self):
        self.retriever = self.bm25s.BM25.load(str(self.path()), show_progress=False)
        self.size = self.retriever.scores["num_docs"]

    def retrieve(self, queries, k, threads):
        if self.stemmer:
            queries = self.tokens(queries, return_ids=False)
        return self.retriever.retrieve(queries, k=min(k, self.size), n_threads=threads,
                                       show_progress=False)

    def query_single(self, queries, k):
        return self.retrieve(queries, k, 1)

    def query_batch(self, queries, k, threads):
        return self.retrieve(queries, k, threads)

    def scored(self, query, k):
        ids, scores = self.retrieve([query], k, 1)
        return list(zip(ids[0].tolist(), scores[0].tolist()))

    def pairs(self, answers):
        ids, scores = answers
        return [matched(zip(row, row_scores)) for row, row_scores in zip(ids, scores)]


class RankBm25:
    """rank_bm25's `BM25Okapi`, single-threaded; its own pipeline is the
    canonical tokens, computed inside the clock."""

    batch = False
    saved_form = False

    def __init__(self, pipeline):
        import rank_bm25
        self.rank_bm25 = rank_bm25
        self.tokenize = pipeline == "own"
        self.last = None

    def build(self, docs):
        if self.tokenize:
            docs = [canonical_tokens(doc) for doc in docs]
        self.index = self.rank_bm25.BM25Okapi(docs, k1=K1, b=B)

    def scores(self, query):
        return self.index.get_scores(canonical_tokens(query) if self.tokenize else query)

    def top(self, scores, k):
        k = min(k, len(scores))
        best = np.argpartition(-scores, k - 1)[:k]
        best = best[np.argsort(-scores[best], kind="stable")]
        return best, scores[best]

    def query_single(self, queries, k):
        return [self.top(self.scores(query), k) for query in queries]

    def scored(self, query, k):
        # Outside the clock every query is scored once for all the depths
        # the tie search asks for.
        if self.last is None or self.last[0] is not query:
            self.last = (query, self.scores(query))
        best, scores = self.top(self.last[1], k)
        return list(zip(best.tolist(), scores.tolist()))

    def pairs(self, answers):
        return [matched(zip(best, scores)) for best, scores in answers]


def make_system(name, pipeline, work_dir):
    if name.startswith("kestrin"):
        return Kestrin(name, pipeline, work_dir)
    return Bm25s(pipeline, work_dir) if name == "bm25s" else RankBm25(pipeline)


def inputs(name, pipeline, corpus, subset):
    """The documents and queries in the form system `name` takes, and the
    indices of the queries it answers."""
    if pipeline == "own":
        docs, queries = read_lines(corpus / "docs.txt"), read_lines(corpus / "queries.txt")
    else:
        docs, queries = read_lines(corpus / "tokens.txt"), read_lines(corpus / "query_tokens.txt")
        if not name.startswith("kestrin"):
            docs = [doc.split() for doc in docs]
            queries = [query.split() for query in queries]
    chosen = np.arange(len(queries))
    if name == "rank_bm25" and subset < len(queries):
        chosen = np.linspace(0, len(queries) - 1, subset).round().astype(np.int64)
    return docs, [queries[i] for i in chosen], chosen


def timed(call, *args):
    start = time.perf_counter()
    result = call(*args)
    return result, time.perf_counter() - start


def tied_top(system, query, top, k, extend):
    """Every id scoring within TIE_TOLERANCE of the k-th of `top` or above
    it, asking for more until the boundary ties end."""
    if len(top) < k:
        return [doc for doc, _ in top]
    floor = top[-1][1] * (1 - TIE_TOLERANCE)
    depth = extend
    while True:
        more = matched(system.scored(query, depth))
        tied = [doc for doc, score in more if score >= floor]
        if len(tied) < len(more) or len(more) < depth:
            return tied
        depth *= 4


def save_answers(path, chosen, system, queries, answers, k, extend):
    top_ids = np.full((len(queries), k), -1, dtype=np.int64)
    top_scores = np.zeros((len(queries), k), dtype=np.float64)
    tied, offsets = [], [0]
    for row, (query, top) in enumerate(zip(queries, system.pairs(answers))):
        boundary = tied_top(system, query, top, k, extend)
        ids, scores = [doc for doc, _ in top], [score for _, score in top]
        top_ids[row, : len(ids)] = ids
        top_scores[row, : len(scores)] = scores
        tied.extend(boundary)
        offsets.append(len(tied))
    np.savez(path, queries=chosen, top_ids=top_ids, top_scores=top_scores,
             tied=np.array(tied, dtype=np.int64), tied_offsets=np.array(offsets, dtype=np.int64))


def build_saved(name, pipeline, corpus, subset, work_dir):
    """In a process of its own: builds system `name` and saves it; the
    build's seconds and memory."""
    system = make_system(name, pipeline, work_dir)
    docs, _, _ = inputs(name, pipeline, corpus, subset)
    before = resident_mb()
    _, seconds = timed(system.build, docs)
    peak = peak_mb()
    system.save()
    return {"index_seconds": seconds, "rss_before_mb": before, "peak_rss_mb": peak}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--system", choices=SYSTEMS, required=True)
    parser.add_argument("--pipeline", choices=["canonical", "own"], default="canonical")
    parser.add_argument("--corpus", type=Path, required=True)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--extend", type=int, default=100,
                        help="depth of the first search for documents tied with the k-th")
    parser.add_argument("--subset", type=int, default=200,
                        help="rank_bm25 answers this many queries, evenly spaced")
    parser.add_argument("--work-dir", type=Path, required=True)
    parser.add_argument("--answers", type=Path, required=True)
    args = parser.parse_args()

    system = make_system(args.system, args.pipeline, args.work_dir)
    docs, queries, chosen = inputs(args.system, args.pipeline, args.corpus, args.subset)
    row = {"system": args.system, "documents": len(docs), "queries": len(queries)}
    if system.saved_form:
        with multiprocessing.get_context("spawn").Pool(1) as pool:
            row.update(pool.apply(build_saved, (args.system, args.pipeline, args.corpus,
                                                args.subset, args.work_dir)))
        before_open = resident_mb()
        _, row["open_seconds"] = timed(system.open)
        row["open_mb"] = resident_mb() - before_open
    else:
        row["rss_before_mb"] = resident_mb()
        _, row["index_seconds"] = timed(system.build, docs)
    answers, single_seconds = timed(system.query_single, queries, args.k)
    row["qps_single"] = len(queries) / single_seconds
    row["qps_batch"] = None
    if system.batch:
        _, batch_seconds = timed(system.query_batch, queries, args.k, args.threads)
        row["qps_batch"] = len(queries) / batch_seconds
    if system.saved_form:
        row["queried_mb"] = resident_mb() - before_open
    else:
        row["peak_rss_mb"] = peak_mb()
    save_answers(args.answers, chosen, system, queries, answers, args.k, args.extend)
    print(json.dumps(row))


if __name__ == "__main__":
    main()
