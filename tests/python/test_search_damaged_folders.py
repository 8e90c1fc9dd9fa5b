"""Saved on-disk keyword indexes damaged one file at a time: a load, or a
constructor reopening its own folder, either refuses, naming the damaged
database's folder, with every file of the copy left as it was, or answers
every query as before; the undamaged folder still loads."""

import glob
import re
import os
import shutil
import signal
import subprocess
import sys

import pytest

import _kestrin
from _kestrin import search
from folder_helpers import contents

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


def logs(folder):
    return glob.glob(os.path.join(folder, "*.log"))


def cut_logs(keep):
    def cut(folder):
        for path in logs(folder):
            with open(path, "r+b") as file:
                file.truncate(keep(os.path.getsize(path)))
    return cut


def flip_log_bytes(folder):
    for path in logs(folder):
        size = os.path.getsize(path)
        if size >= 16:
            with open(path, "r+b") as file:
                file.seek(size // 2 - 8)
                data = file.read(16)
                file.seek(size // 2 - 8)
                file.write(bytes(b ^ 0xFF for b in data))


LOG_DAMAGES = {
    "logs cut by one byte": cut_logs(lambda size: max(size - 1, 0)),
    "logs cut to half": cut_logs(lambda size: size // 2),
    "logs emptied": cut_logs(lambda size: 0),
    "logs deleted": lambda folder: [os.remove(path) for path in logs(folder)],
    "16 log bytes flipped": flip_log_bytes,
}

DAMAGES = {
    "CURRENT deleted": lambda folder: os.remove(os.path.join(folder, "CURRENT")),
    "MANIFEST cut to half": lambda folder: halve(largest(folder, "MANIFEST-*")),
    "one SST byte flipped": flip_middle_byte,
    "every SST byte flipped": flip_every_byte,
    "OPTIONS removed": lambda folder: remove_one(folder, "OPTIONS-*"),
    **LOG_DAMAGES,
}


def answers(index):
    return [index.query(query, 10) for query in QUERIES]


def check_damaged_loads(tmp_path, saved, database, load, expected, modes=(True, False), damages=DAMAGES):
    """Damages `database` (a folder relative to `saved`) in each way, in a
    fresh copy per load, and loads the copy in each of the read-only
    `modes`."""
    for damage_name, damage in damages.items():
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
        with pytest.raises(RuntimeError, match=re.escape(str(empty)) + "/CURRENT: No such file or directoryopen database$"):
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


def test_no_completed_write_depends_on_the_log_once_closed(tmp_path):
    # Closed cleanly, every document is in the tables: whatever happens to
    # the logs, each loads back.
    live = str(tmp_path / "live")
    index = search.OnDiskIndex(live)
    index.index(list(DOCS), list(DOCS.values()))
    index.index([1000], ["zebra stripes"])
    expected = answers(index)
    del index
    copies = tmp_path / "copies"
    copies.mkdir()
    check_damaged_loads(copies, live, "", search.OnDiskIndex.load, expected, damages=LOG_DAMAGES)
    assert [doc for doc, _ in search.OnDiskIndex.load(live).query("zebra", 2)] == [1000]


WRITER = """
import os, signal, sys
from _kestrin import search
index = search.OnDiskIndex(sys.argv[1])
docs = {docs!r}
index.index(list(docs), list(docs.values()))
os.kill(os.getpid(), signal.SIGKILL)
"""


def test_a_damaged_log_of_a_killed_writer_is_refused(tmp_path):
    # Killed before it could close, the writer leaves its completed batch in
    # the log alone: the log is then the data, and damage the checksums show
    # is refused rather than replayed up to the damage.
    live = str(tmp_path / "live")
    environment = dict(os.environ, PYTHONPATH=os.path.dirname(_kestrin.__file__))
    writer = subprocess.run([sys.executable, "-c", WRITER.format(docs=DOCS), live], env=environment)
    assert writer.returncode == -signal.SIGKILL
    assert max(os.path.getsize(path) for path in logs(live)) > 1000
    copies = tmp_path / "copies"
    copies.mkdir()
    intact = str(copies / "intact")
    shutil.copytree(live, intact)
    expected = answers(search.OnDiskIndex.load(intact, read_only=True))
    assert all(expected)
    for read_only in (True, False):
        copy = str(copies / f"flipped-{read_only}")
        shutil.copytree(live, copy)
        flip_log_bytes(copy)
        before = contents(copy)
        with pytest.raises(RuntimeError, match="Corruption: .*open database$"):
            search.OnDiskIndex.load(copy, read_only=read_only)
        assert contents(copy) == before
    assert answers(search.OnDiskIndex.load(intact)) == expected
