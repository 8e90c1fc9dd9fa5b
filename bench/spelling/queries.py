"""Writes the query sets of the spelling benchmark, deterministically from
--seed, as <out>/<set>.txt, one "query<TAB>intended word" line per query:

  real     codespell's own misspellings: the "wrong->right" lines of its
           dictionary.txt whose right side is one dictionary word and whose
           wrong side is not, both lower-case ASCII letters only;
  typos    dictionary words drawn in proportion to their counts, each with
           1 or 2 random edits (deletion, insertion, substitution, adjacent
           swap) over a-z;
  correct  dictionary words drawn in proportion to their counts.

    python3 bench/spelling/queries.py --dictionary PATH --out DIR [--seed S]
        [--size N | --all]

The dictionary has "word count" lines; a line without a count is a word of
count 1. Each set holds at most --size queries (20000); --all keeps every
qualifying codespell pair (the drawn sets stay at --size).
"""

import argparse
import random
import re
import sys
from importlib import resources
from pathlib import Path

LETTERS = "abcdefghijklmnopqrstuvwxyz"
LOWER_ASCII_WORD = re.compile("[a-z]+")
EDITS = ("deletion", "insertion", "substitution", "swap")


def read_counts(path):
    """The words of a word-count file with their counts, in file order."""
    counts = {}
    with open(path, encoding="utf-8", errors="surrogateescape") as lines:
        for line in lines:
            fields = line.rstrip("\n").split(" ")
            if fields[0]:
                counts[fields[0]] = int(fields[1]) if len(fields) > 1 else 1
    return counts


def codespell_pairs():
    """The (wrong, right) lines of codespell's dictionary, in its order."""
    try:
        data = resources.files("codespell_lib") / "data" / "dictionary.txt"
    except ModuleNotFoundError:
        sys.exit("The real misspellings come from codespell: python3 -m pip install codespell")
    for line in data.read_text(encoding="utf-8").splitlines():
        wrong, arrow, right = line.partition("->")
        if arrow:
            yield wrong, right


def real_misspellings(counts):
    return [(wrong, right) for wrong, right in codespell_pairs()
            if LOWER_ASCII_WORD.fullmatch(wrong) and LOWER_ASCII_WORD.fullmatch(right)
            and right in counts and wrong not in counts]


def edit(word, rng):
    """The word with one random edit; deletions and swaps only where the word
    keeps at least one letter and has two to swap."""
    kinds = EDITS if len(word) > 1 else ("insertion", "substitution")
    kind = rng.choice(kinds)
    if kind == "deletion":
        i = rng.randrange(len(word))
        return word[:i] + word[i + 1:]
    if kind == "insertion":
        i = rng.randrange(len(word) + 1)
        return word[:i] + rng.choice(LETTERS) + word[i:]
    if kind == "substitution":
        i = rng.randrange(len(word))
        return word[:i] + rng.choice(LETTERS.replace(word[i], "")) + word[i + 1:]
    i = rng.randrange(len(word) - 1)
    return word[:i] + word[i + 1] + word[i] + word[i + 2:]


def typo(word, rng):
    """1 or 2 edits, redrawn until the result differs from the word."""
    while True:
        result = word
        for _ in range(rng.choice((1, 2))):
            result = edit(result, rng)
        if result != word:
            return result


def drawn_words(counts, size, rng):
    words = list(counts)
    return rng.choices(words, weights=[counts[word] for word in words], k=size)


def write_set(path, pairs):
    with open(path, "w", encoding="utf-8", errors="surrogateescape") as out:
        for query, intended in pairs:
            out.write(f"{query}\t{intended}\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dictionary", type=Path, required=True)
    parser.add_argument("--out", type=Path, required=True)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--size", type=int, default=20_000)
    parser.add_argument("--all", action="store_true", help="every qualifying codespell pair")
    args = parser.parse_args()

    counts = read_counts(args.dictionary)
    # One generator per set, so that one set's size never changes another's queries.
    real = real_misspellings(counts)
    if not args.all and len(real) > args.size:
        real = random.Random(f"{args.seed}/real").sample(real, args.size)
    typo_rng = random.Random(f"{args.seed}/typos")
    typos = [(typo(word, typo_rng), word) for word in drawn_words(counts, args.size, typo_rng)]
    correct = [(word, word) for word in
               drawn_words(counts, args.size, random.Random(f"{args.seed}/correct"))]

    args.out.mkdir(parents=True, exist_ok=True)
    for name, pairs in (("real", real), ("typos", typos), ("correct", correct)):
        write_set(args.out / f"{name}.txt", pairs)


if __name__ == "__main__":
    main()
