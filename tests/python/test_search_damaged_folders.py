"""Saved on-disk keyword indexes damaged one file at a time: a load, or a
constructor reopening its own folder, either refuses, naming the damaged
database's folder, with every file of the copy left as it was, or answers
every query as before; the undamaged folder still loads."""

import glob
import os
import shutil

import pytest

from _kestrin import search

DOCS = {i: f"doc{i} shared words {'apple' if i % 2 else 'pear'} {'plum ' * (i % 5)}" for i in range(1, 301)}
QUERIES = ["apple", "pear plum", "doc7 shared", "doc150", "words plum plum"]


def remove_one(folder, pattern):
    for path in glob.glob(os.path.join(folder, pattern)):
        os.remove(path)


def halve(path):
    with open(path, "r+b") as file:
        file.truncate(os.path.getsize(path) // 2)


def largest(folder, pattern):
    return max(glob.glob(os.path.join(folder, pattern)), key=os.path.getsize)


def flip_middle_byte(folder):
    path = largest(folder, "*.sst")
    with open(path, "r+b") as file:
        file.seek(os.path.getsize(path) // 2)
        byte = file.read(1)
        file.seek(-1, os.SEEK_CUR)
        file.write(bytes([byte[0] ^ 0xFF]))


def flip_every_byte(folder):
    path = largest(folder, "*.sst")
    with open(path, "rb") as file:
        data = file.read()
    with open(path, "wb") as file:
        file.write(bytes(b ^ 0xFF for b in data))


DAMAGES = {
    "CURRENT deleted": lambda folder: os.remove(os.path.join(folder, "CURRENT")),
    "MANIFEST cut to half": lambda folder: halve(largest(folder, "MANIFEST-*")),
    "one SST byte flipped": flip_middle_byte,
    "every SST byte flipped": flip_every_byte,
    "OPTIONS removed": lambda folder: remove_one(folder, "OPTIONS-*"),
}


def contents(folder):
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as file:
                files[os.path.relpath(path, folder)] = file.read()
    return files


def answers(index):
    return [index.query(query, 10) for query in QUERIES]


def check_damaged_loads(tmp_path, saved, database, load, expected, modes=(True, False)):
    """Damages `database` (a folder relative to `saved`) in each way, in a
    fresh copy per load, and loads the copy in each of the read-only
    `modes`."""
    for damage_name, damage in DAMAGES.items():
        for read_only in modes:
            copy = str(tmp_path / f"copy-{len(os.listdir(tmp_path))}")
            shutil.copytree(saved, copy)
            damaged = os.path.join(copy, database) if database else copy
            damage(damaged)
            before = contents(copy)
            case = f"{damage_name} in '{database}', read_only={read_only}"
            try:
                loaded = load(copy, read_only)
            except RuntimeError as error:
                assert damaged in str(error), case
                assert contents(copy) == before, case
                continue
            assert answers(loaded) == expected, case
            del loaded
            if read_only:
                assert contents(copy) == before, case


@pytest.fixture
def saved_index(tmp_path):
    index = search.OnDiskIndex(str(tmp_path / "live"))
    index.index(list(DOCS), list(DOCS.values()))
    saved = str(tmp_path / "saved")
    index.save(saved)
    expected = answers(index)
    del index
    return saved, expected


def test_a_damaged_on_disk_index_is_refused_and_kept(tmp_path, saved_index):
    saved, expected = saved_index
    assert glob.glob(os.path.join(saved, "*.sst"))
    copies = tmp_path / "copies"
    copies.mkdir()
    check_damaged_loads(copies, saved, "", search.OnDiskIndex.load, expected)
    # The constructor reopens an index of its own configuration as load does.
    check_damaged_loads(copies, saved, "", lambda copy, _: search.OnDiskIndex(copy), expected, modes=(False,))
    assert answers(search.OnDiskIndex.load(saved, read_only=True)) == expected
    assert answers(search.OnDiskIndex.load(saved)) == expected


def test_loading_a_missing_database_creates_nothing(tmp_path, saved_index):
    saved, _ = saved_index
    empty = tmp_path / "empty"
    empty.mkdir()
    shutil.copy(os.path.join(saved, "metadata"), empty)
    for read_only in (True, False):
        with pytest.raises(RuntimeError, match="open database '" + str(empty) + "'$"):
            search.OnDiskIndex.load(str(empty), read_only=read_only)
        assert os.listdir(empty) == ["metadata"]


def test_a_damaged_finetunable_retriever_is_refused_and_kept(tmp_path):
    retriever = search.FinetunableRetriever(save_path=str(tmp_path / "live"))
    retriever.index(list(DOCS), list(DOCS.values()))
    retriever.finetune([[i] for i in range(1, 101)], [f"query {i}" for i in range(1, 101)])
    saved = str(tmp_path / "saved")
    retriever.save(saved)
    expected = answers(retriever)
    del retriever
    copies = tmp_path / "copies"
    copies.mkdir()
    for database in (os.path.join("primary", "shard_0"), "secondary", "id_map"):
        assert glob.glob(os.path.join(saved, database, "*.sst")), database
        check_damaged_loads(copies, saved, database, search.FinetunableRetriever.load, expected)
        check_damaged_loads(copies, saved, database, lambda copy, _: search.FinetunableRetriever(save_path=copy),
                            expected, modes=(False,))
    assert answers(search.FinetunableRetriever.load(saved, read_only=True)) == expected
    assert answers(search.FinetunableRetriever.load(saved)) == expected
