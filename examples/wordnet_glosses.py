"""WordNet's synset glosses labelled with their lexicographer category.

Reads the database of Debian's wordnet-base package (data.noun, data.verb,
data.adj, data.adv) and the category names of its lexnames(5WN) page, and
writes the glosses as CSV files split 80/20 by a stable hash of each synset's
offset, so that every run holds out the same synsets.
"""

import csv
import gzip
import re
import zlib
from pathlib import Path

WORDNET = Path("/usr/share/wordnet")
LEXNAMES_PAGE = Path("/usr/share/man/man5/lexnames.5WN.gz")
PARTS_OF_SPEECH = ("noun", "verb", "adj", "adv")
HEADER = ("gloss", "category")
# One row of the page's table: file number, name, contents, tab-separated.
_LEXNAME_ROW = re.compile(r"([0-9]{2})\t(\S+)\s*\t")


def lexnames(page=LEXNAMES_PAGE):
    """The category names, indexed by lexicographer file number."""
    with gzip.open(page, "rt", encoding="utf-8") as text:
        rows = [m.groups() for m in map(_LEXNAME_ROW.match, text) if m]
    names = [name for _, name in sorted((int(number), name) for number, name in rows)]
    if [int(number) for number, _ in rows] != list(range(len(names))) or not names:
        raise ValueError(f"{page} does not list the lexicographer files 00, 01, ... in order")
    return names


def synsets(path, names):
    """(offset, gloss, category) of every synset of one data file."""
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            # The license at the top of each file is indented by two spaces.
            if line.startswith(" "):
                continue
            fields, _, gloss = line.partition(" | ")
            offset, lex_filenum = fields.split(" ", 2)[:2]
            # The CSV reader keeps a doubled quote as it is, so the examples'
            # quotes would reach the model as noise.
            yield offset, gloss.strip().replace('"', ""), names[int(lex_filenum)]


def is_held_out(offset):
    return zlib.crc32(offset.encode()) % 5 == 0


def write_splits(train_path, test_path, wordnet=WORDNET, page=LEXNAMES_PAGE):
    """Writes the train and held-out CSV files; returns the category names."""
    names = lexnames(page)
    with open(train_path, "w", newline="", encoding="utf-8") as train, \
            open(test_path, "w", newline="", encoding="utf-8") as test:
        writers = [csv.writer(file, lineterminator="\n") for file in (train, test)]
        for writer in writers:
            writer.writerow(HEADER)
        for part in PARTS_OF_SPEECH:
            for offset, gloss, category in synsets(Path(wordnet) / f"data.{part}", names):
                writers[is_held_out(offset)].writerow((gloss, category))
    return names
