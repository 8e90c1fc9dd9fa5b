"""Writes the retrieval benchmark's corpora.

The real corpus is the reStructuredText source of the Python documentation
(Debian's python3.11-doc, the *.rst.txt files under the _sources folder of
its HTML documentation), split at blank lines into paragraphs; a paragraph
of at least MIN_WORDS canonical tokens is one document, numbered in file and
position order. Every section title (a line underlined, and maybe overlined,
by one repeated punctuation character) is one query, and the documents of
that section itself (up to its first subsection) are its relevant ones.

The synthetic corpus (for scale only) draws every document's length from
the real documents' lengths and its tokens from the real corpus's unigram
distribution; its queries are the real ones.

The dictionary corpus (--dictionary, a dictd database such as Debian's
dict-gcide: the .dict.dz file, its .index beside it unused) has one document
per headword: the headword and the text of all its entries, without their
pronunciations, etymologies and source lines. Its queries are the first
clauses (up to the first full stop, semicolon, colon or dash) of the first
definitions of QUERIES evenly spaced headwords among those whose clause has
at least two canonical tokens, and each query's relevant document is its
own headword's.

The canonical tokens, shared by every system, are the runs of ASCII letters
and digits, lower-cased; nothing else is dropped or changed.

A corpus directory holds, one entry per line:
    docs.txt      the raw text of a document (its lines joined by spaces)
    tokens.txt    its canonical tokens, joined by single spaces
    queries.txt   the raw text of a query
    query_tokens.txt  its canonical tokens, each once, in first-seen order
    vocab.txt     "<token> <document frequency>" for every token
and relevant.json (real and dictionary corpora): per query, its section's [first, end)
document ids.
"""

import argparse
import gzip
import json
import re
from collections import Counter
from pathlib import Path

import numpy as np

SOURCES = Path("/usr/share/doc/python3.11/html/_sources")
MIN_WORDS = 5
TOKEN = re.compile(rb"[A-Za-z0-9]+")
# Section adornments of reStructuredText: any non-alphanumeric printable
# ASCII character repeated over the whole line.
ADORNMENT = re.compile(r"^([!-/:-@\[-`{-~])\1+$")
# Interpreted-text roles in titles (":mod:`os`") read as markup, not words.
ROLE = re.compile(r":[\w.+-]+(?::[\w.+-]+)*:(?=`)")


def canonical_tokens(text):
    return [token.decode().lower() for token in TOKEN.findall(text.encode())]


def distinct(tokens):
    return list(dict.fromkeys(tokens))


def is_adornment(line, title):
    return bool(ADORNMENT.match(line)) and len(line) >= len(title.strip())


def parse_file(text):
    """The file's blocks in order, as ("title", text) and ("paragraph", text)."""
    lines = text.splitlines()
    blocks, paragraph, index = [], [], 0

    def close_paragraph():
        if paragraph:
            blocks.append(("paragraph", " ".join(line.strip() for line in paragraph)))
            paragraph.clear()

    while index < len(lines):
        line = lines[index].rstrip()
        following = lines[index + 1].rstrip() if index + 1 < len(lines) else ""
        after = lines[index + 2].rstrip() if index + 2 < len(lines) else ""
        if (not paragraph and ADORNMENT.match(line) and following.strip()
                and not following[0].isspace() and is_adornment(after, following)
                and after[0] == line[0]):
            close_paragraph()
            blocks.append(("title", following.strip()))
            index += 3
        elif (not paragraph and line.strip() and not line[0].isspace()
              and not ADORNMENT.match(line) and is_adornment(following, line)):
            blocks.append(("title", line.strip()))
            index += 2
        elif not line.strip():
            close_paragraph()
            index += 1
        else:
            paragraph.append(line)
            index += 1
    close_paragraph()
    return blocks


def real_corpus(sources):
    """Documents, queries and each query's [first, end) document ids."""
    docs, queries, relevant = [], [], []
    for path in sorted(sources.rglob("*.rst.txt")):
        for kind, text in parse_file(path.read_text(encoding="utf-8", errors="replace")):
            if kind == "title":
                query = ROLE.sub("", text)
                if canonical_tokens(query):
                    queries.append(query)
                    relevant.append([len(docs), len(docs)])
            elif len(canonical_tokens(text)) >= MIN_WORDS:
                docs.append(text)
                if relevant:
                    relevant[-1][1] = len(docs)
    return docs, queries, relevant


DICTIONARY_QUERIES = 2000
# Lines naming an entry's source, such as "[1913 Webster]".
SOURCE_LINE = re.compile(r"^\s*\[[^\]]*\]\s*$")
# What goes before a definition's text: its number and its field labels.
DEFINITION_PREFIX = re.compile(r"^(?:\d+\.\s*)?(?:\([^)]*\)\s*)*")
CLAUSE_END = re.compile(r"[.;:]|--")


def dictionary_entries(text):
    """(headword, definition lines) of every entry: an entry starts with an
    unindented line, holding the headword and its pronunciation between
    backslashes, after a blank line."""
    entries, current, blank = [], None, True
    for line in text.split("\n"):
        if line and not line[0].isspace() and blank:
            current = [line]
            if " \\" in line and not line.startswith("00-"):
                entries.append(current)
        elif current is not None:
            current.append(line)
        blank = not line.strip()
    for lines in entries:
        head = lines[0]
        # The etymology in brackets may run on over the following lines.
        depth, first = head.count("[") - head.count("]"), 1
        while first < len(lines) and depth > 0:
            depth += lines[first].count("[") - lines[first].count("]")
            first += 1
        body = [line.strip() for line in lines[first:]
                if line.strip() and not SOURCE_LINE.match(line)]
        yield head.split(" \\")[0].strip(), body


def first_clause(body):
    text = DEFINITION_PREFIX.sub("", " ".join(body), count=1)
    return CLAUSE_END.split(text, maxsplit=1)[0].replace("{", "").replace("}", "").strip()


def dictionary_corpus(path):
    """Documents, queries and each query's [first, end) document ids."""
    headwords = {}
    for headword, body in dictionary_entries(gzip.open(path).read().decode("utf-8", "replace")):
        headwords.setdefault(headword.lower(), []).append((headword, body))
    docs, clauses = [], []
    for entries in headwords.values():
        clause = first_clause(entries[0][1])
        # A header whose pronunciation runs on leaves it in the first line.
        if len(canonical_tokens(clause)) >= 2 and "\\" not in clause:
            clauses.append((clause, len(docs)))
        docs.append(" ".join(" ".join([headword, *body]) for headword, body in entries))
    chosen = np.linspace(0, len(clauses) - 1, min(DICTIONARY_QUERIES, len(clauses)))
    picked = [clauses[i] for i in chosen.round().astype(np.int64)]
    return docs, [query for query, _ in picked], [[doc, doc + 1] for _, doc in picked]


def synthetic_tokens(real_tokens, size, seed):
    """`size` documents of tokens drawn as the module docstring says."""
    counts = Counter(token for doc in real_tokens for token in doc)
    vocab = sorted(counts)
    weights = np.array([counts[token] for token in vocab], dtype=np.float64)
    rng = np.random.default_rng(seed)
    lengths = rng.choice(np.array([len(doc) for doc in real_tokens]), size)
    draws = rng.choice(len(vocab), int(lengths.sum()), p=weights / weights.sum())
    ends = np.cumsum(lengths)
    return [[vocab[i] for i in draws[end - length:end]]
            for end, length in zip(ends.tolist(), lengths.tolist())]


def write_lines(path, lines):
    with open(path, "w", encoding="utf-8") as out:
        for line in lines:
            out.write(line + "\n")


def write_corpus(out, docs, doc_tokens, queries, relevant=None):
    out.mkdir(parents=True, exist_ok=True)
    write_lines(out / "docs.txt", docs)
    write_lines(out / "tokens.txt", (" ".join(tokens) for tokens in doc_tokens))
    write_lines(out / "queries.txt", queries)
    write_lines(out / "query_tokens.txt",
                (" ".join(distinct(canonical_tokens(query))) for query in queries))
    frequencies = Counter(token for tokens in doc_tokens for token in set(tokens))
    write_lines(out / "vocab.txt", (f"{token} {df}" for token, df in sorted(frequencies.items())))
    if relevant is not None:
        (out / "relevant.json").write_text(json.dumps(relevant))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sources", type=Path, default=SOURCES)
    parser.add_argument("--synthetic", type=int, default=0,
                        help="write this many synthetic documents instead of the real corpus")
    parser.add_argument("--dictionary", type=Path,
                        help="write the dictionary corpus of this dictd database instead")
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--out", type=Path, required=True)
    args = parser.parse_args()
    if args.dictionary:
        docs, queries, relevant = dictionary_corpus(args.dictionary)
        write_corpus(args.out, docs, [canonical_tokens(doc) for doc in docs], queries, relevant)
        return
    docs, queries, relevant = real_corpus(args.sources)
    if not docs:
        raise SystemExit(f"{args.sources} holds no *.rst.txt documents")
    doc_tokens = [canonical_tokens(doc) for doc in docs]
    if args.synthetic:
        doc_tokens = synthetic_tokens(doc_tokens, args.synthetic, args.seed)
        write_corpus(args.out, (" ".join(tokens) for tokens in doc_tokens), doc_tokens, queries)
    else:
        write_corpus(args.out, docs, doc_tokens, queries, relevant)


if __name__ == "__main__":
    main()
