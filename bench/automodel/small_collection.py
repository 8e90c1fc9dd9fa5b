"""Document retrieval on a small collection: a cold-started vorn.Paxmodel
against a BM25 index, from Python as a user would run them.

The collection is the Python FAQ that Debian's python3.11-doc ships (the
faq/*.rst.txt sources under its HTML documentation): every section whose
title is followed by text is one document, its text the answer, and its
title the query that should find it. Nothing is downloaded.

Per --settings entry "LR:EPOCHS", an extreme-classification Paxmodel (a text
query column, an integer document-id target, n_classes the number of
documents) is cold-started on the answers and asked every query; then
search.InvertedIndex, as shipped, indexes the same answers and answers the
same queries. Prints one markdown table: seconds to a trained model or
index, precision@1 and recall@5 of each query's own document, and how many
distinct documents come first over all queries.

    python3 bench/automodel/small_collection.py [--threads T] [--settings 0.005:5 ...]

It needs apt-get install python3.11-doc.
"""

import argparse
import os
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "bench" / "retrieval"))
import corpus  # noqa: E402
import datasets  # noqa: E402

FAQ = corpus.SOURCES / "faq"
TOP_K = 5
# Idle OpenMP threads sleep instead of spinning, as in run.py.
THREAD_ENV = {"OMP_WAIT_POLICY": "PASSIVE"}


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--settings", nargs="+", default=["0.005:5", "0.005:50", "0.02:20"],
                        help="Paxmodel cold starts as learning rate:epochs")
    parser.add_argument("--work-dir", type=Path,
                        default=ROOT / "build" / "automodel" / "small_collection")
    return parser.parse_args()


def setting(text):
    learning_rate, _, epochs = text.partition(":")
    return float(learning_rate), int(epochs)


def faq_pairs(faq=FAQ):
    """(question, answer) of every FAQ section with text, in file order."""
    pairs = []
    for path in sorted(faq.glob("*.rst.txt")):
        title, answer = None, []
        for kind, text in corpus.parse_file(path.read_text(encoding="utf-8")) + [("title", "")]:
            if kind == "paragraph":
                answer.append(text)
                continue
            if title is not None and answer:
                pairs.append((title, datasets.clean(" ".join(answer))))
            title, answer = datasets.clean(corpus.ROLE.sub("", text)), []
    return pairs


def scores(ranked):
    """P@1, R@5 and distinct first answers of ranked document ids, query i
    asking for document i."""
    firsts = [ids[0] if ids else None for ids in ranked]
    hits = sum(1 for doc, first in enumerate(firsts) if first == doc)
    found = sum(1 for doc, ids in enumerate(ranked) if doc in ids[:TOP_K])
    distinct = len({first for first in firsts if first is not None})
    return hits / len(ranked), found / len(ranked), distinct


def paxmodel(vorn, source, n_docs, questions, learning_rate, epochs):
    start = time.perf_counter()
    model = vorn.Paxmodel(
        data_types={"query": vorn.types.text(),
                    "id": vorn.types.categorical(type="int", n_classes=n_docs)},
        target="id", extreme_classification=True)
    options = vorn.TrainOptions()
    options.verbose = False
    model.cold_start(source(), strong_column_names=[], weak_column_names=["answer"],
                     learning_rate=learning_rate, epochs=epochs, train_metrics=[],
                     val_data=None, val_metrics=[], callbacks=[], options=options)
    seconds = time.perf_counter() - start
    results = model.predict_batch([{"query": question} for question in questions], top_k=TOP_K)
    return seconds, [[label for label, _ in labels] for labels in results]


def bm25(search, answers, questions):
    start = time.perf_counter()
    index = search.InvertedIndex()
    index.index(list(range(len(answers))), answers)
    seconds = time.perf_counter() - start
    return seconds, [[doc for doc, _ in results] for results in index.query(questions, TOP_K)]


def main():
    args = parse_args()
    if not FAQ.is_dir():
        sys.exit(f"{FAQ} is missing: apt-get install python3.11-doc")
    os.environ.update(OMP_NUM_THREADS=str(args.threads), **THREAD_ENV)
    sys.path.insert(0, str(Path(os.environ.get("KESTRIN_BUILD_DIR", ROOT / "build")) / "python"))
    import _kestrin
    from _kestrin import search, vorn

    pairs = faq_pairs()
    questions = [question for question, _ in pairs]
    answers = [answer for _, answer in pairs]
    args.work_dir.mkdir(parents=True, exist_ok=True)
    documents = args.work_dir / "documents.csv"
    datasets.write_rows(documents, ("answer", "id"),
                        ((answer, doc) for doc, answer in enumerate(answers)))
    print(f"threads {args.threads}; {len(pairs)} documents (Python FAQ answers) and their "
          f"{len(pairs)} questions as queries; Paxmodel extreme_classification=True, "
          f"n_classes {len(pairs)}, a text() query column, cold start on the answers as the "
          f"weak column; search.InvertedIndex() as shipped; P@1 and R@{TOP_K} of each "
          f"question's own answer", flush=True)

    header = ["system", "lr", "epochs", "train s", "P@1", f"R@{TOP_K}", "distinct first answers"]
    lines = ["| " + " | ".join(header) + " |", "|---" + "|---:" * (len(header) - 1) + "|"]
    for learning_rate, epochs in map(setting, args.settings):
        seconds, ranked = paxmodel(vorn, lambda: _kestrin.dataset.FileDataSource(str(documents)),
                                   len(pairs), questions, learning_rate, epochs)
        precision, recall, distinct = scores(ranked)
        lines.append(f"| Paxmodel | {learning_rate:g} | {epochs} | {seconds:.2f} | "
                     f"{precision:.4f} | {recall:.4f} | {distinct} |")
    seconds, ranked = bm25(search, answers, questions)
    precision, recall, distinct = scores(ranked)
    lines.append(f"| InvertedIndex (BM25) | | | {seconds:.2f} | {precision:.4f} | {recall:.4f} "
                 f"| {distinct} |")
    print("\n" + "\n".join(lines))


if __name__ == "__main__":
    main()
