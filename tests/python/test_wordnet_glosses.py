"""The demo's data: WordNet glosses with their lexicographer category."""

import csv
import gzip
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import wordnet_glosses  # noqa: E402

LICENSE = "  1 This software and database is being provided to you, the LICENSEE, by  \n"
PAGE = (".TS\n\\fBFile Number\\fP\t\\fBName\\fP\t\\fBContents\\fP\n_\n"
        "00\tadj.all\tall adjective clusters\n01\tnoun.person  \tnouns denoting people\n.TE\n")


def test_the_packaged_page_names_45_categories():
    names = wordnet_glosses.lexnames()
    assert len(names) == 45
    assert (names[0], names[3], names[18], names[44]) == ("adj.all", "noun.Tops", "noun.person",
                                                         "adj.ppl")


@pytest.fixture
def wordnet(tmp_path):
    page = tmp_path / "lexnames.5WN.gz"
    with gzip.open(page, "wt") as file:
        file.write(PAGE)
    offsets = [f"{n:08d}" for n in range(40)]
    (tmp_path / "data.noun").write_text(LICENSE + "".join(
        f"{offset} 01 n 01 thing 0 000 | a person, or \"some\" one {offset}  \n"
        for offset in offsets))
    (tmp_path / "data.adj").write_text(LICENSE + "00000000 00 a 01 able 0 000 | having skill  \n")
    for part in ("verb", "adv"):
        (tmp_path / f"data.{part}").write_text(LICENSE)
    return tmp_path, page, offsets


def read(path):
    with open(path, newline="") as file:
        return list(csv.reader(file))


def test_rows_hold_the_gloss_without_quotes_and_the_category_name(wordnet, tmp_path):
    folder, page, offsets = wordnet
    train, test = tmp_path / "train.csv", tmp_path / "test.csv"
    assert wordnet_glosses.write_splits(train, test, folder, page) == ["adj.all", "noun.person"]
    rows = {path: read(path) for path in (train, test)}
    for path in (train, test):
        assert rows[path][0] == ["gloss", "category"]
    everything = rows[train][1:] + rows[test][1:]
    assert len(everything) == 41
    assert ["a person, or some one 00000007", "noun.person"] in everything
    assert ["having skill", "adj.all"] in everything
    # Only the fields that hold the delimiter are quoted.
    lines = train.read_text().splitlines() + test.read_text().splitlines()
    assert '"a person, or some one 00000007",noun.person' in lines
    assert "having skill,adj.all" in lines


def test_the_split_follows_the_offset_alone(wordnet, tmp_path):
    folder, page, offsets = wordnet
    wordnet_glosses.write_splits(tmp_path / "a.csv", tmp_path / "b.csv", folder, page)
    held_out = {row[0].rsplit(" ", 1)[-1] for row in read(tmp_path / "b.csv")[1:]
                if row[1] == "noun.person"}
    assert held_out == {offset for offset in offsets if wordnet_glosses.is_held_out(offset)}
    assert 0 < len(held_out) < len(offsets)
    # The same offset is held out in every file and every run.
    assert wordnet_glosses.is_held_out("00000000") == ("having skill" in {
        row[0] for row in read(tmp_path / "b.csv")})


def test_a_page_without_the_table_is_refused(tmp_path):
    page = tmp_path / "empty.gz"
    with gzip.open(page, "wt") as file:
        file.write(".TH LEXNAMES\n")
    with pytest.raises(ValueError):
        wordnet_glosses.lexnames(page)
