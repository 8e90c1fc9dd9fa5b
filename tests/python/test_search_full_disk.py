"""Keyword stores on a small file system that is then filled: every
writable open fails with the storage error of the open, in its own process
so that an abort inside the database library shows as a signal, and leaves
each file as it was; read-only opens work, and once space is freed every
document is there."""

import os
import subprocess
import sys

import pytest

import _kestrin
from _kestrin import search
from folder_helpers import contents

# Children import the module this process tests.
CHILD_ENVIRONMENT = dict(os.environ, PYTHONPATH=os.path.dirname(_kestrin.__file__))

DOCS = {i: f"doc{i} words {'zebra' if i % 3 == 0 else 'yak'}" for i in range(1, 151)}


@pytest.fixture
def small_disk(tmp_path):
    """A 4 MB tmpfs of its own, which needs root; skipped where it cannot be
    mounted."""
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(disk)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + mounted.stderr.decode(errors="replace"))
    yield disk
    subprocess.run(["umount", "-l", str(disk)], check=True)


def fill(disk):
    with open(disk / "filler", "wb", buffering=0) as filler:
        for size in (1 << 16, 512, 1):
            try:
                while True:
                    filler.write(b"\0" * size)
            except OSError:
                pass


def run(statement):
    """Runs the statement in a child process; returns its exit status and
    what it printed: the message of a RuntimeError it raised, or its result."""
    program = f"""
from _kestrin import search
try:
    print({statement})
except RuntimeError as error:
    print(error)
"""
    child = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, env=CHILD_ENVIRONMENT)
    return child.returncode, child.stdout.strip() + child.stderr[-300:]


def make_stores(disk):
    index = search.OnDiskIndex(str(disk / "index"))
    index.index(list(DOCS), list(DOCS.values()))
    del index
    retriever = search.FinetunableRetriever(save_path=str(disk / "retriever"))
    retriever.index(list(DOCS), list(DOCS.values()))
    retriever.finetune([[3]], ["stripes"])
    del retriever


def test_writable_opens_on_a_full_disk_fail_and_change_nothing(small_disk):
    make_stores(small_disk)
    index, retriever = str(small_disk / "index"), str(small_disk / "retriever")
    expected = run(f"search.OnDiskIndex.load({index!r}, read_only=True).query('zebra doc3', 3)")
    fill(small_disk)
    before = contents(small_disk)
    for opening in (f"search.OnDiskIndex.load({index!r})",
                    f"search.OnDiskIndex({index!r})",
                    f"search.FinetunableRetriever.load({retriever!r})",
                    f"search.FinetunableRetriever(save_path={retriever!r})"):
        status, message = run(opening)
        assert status == 0, (opening, status, message)
        assert message.startswith("IO error: No space left on device: "), (opening, message)
        assert message.endswith("open database"), (opening, message)
        assert contents(small_disk) == before, opening
    assert run(f"search.OnDiskIndex.load({index!r}, read_only=True).query('zebra doc3', 3)") == expected
    os.remove(small_disk / "filler")
    assert run(f"search.OnDiskIndex.load({index!r}).query('zebra doc3', 3)") == expected
    status, found = run(f"[doc for doc, _ in search.FinetunableRetriever.load({retriever!r}).query('stripes', 1)]")
    assert (status, found) == (0, "[3]")


def test_the_part_of_a_save_a_full_disk_left_opens_or_fails_cleanly(small_disk, tmp_path):
    index = search.OnDiskIndex(str(tmp_path / "live"))
    index.index(list(DOCS), list(DOCS.values()))
    fill(small_disk)
    os.remove(small_disk / "filler")
    with open(small_disk / "filler", "wb") as filler:
        filler.write(b"\0" * (os.statvfs(small_disk).f_bavail * os.statvfs(small_disk).f_frsize - 24576))
    saved = str(small_disk / "saved")
    with pytest.raises(RuntimeError, match="^filesystem error: cannot copy: No space left on device"):
        index.save(saved)
    assert os.listdir(saved)
    before = contents(small_disk)
    for read_only in (False, True):
        status, message = run(f"search.OnDiskIndex.load({saved!r}, read_only={read_only})")
        assert status == 0, (read_only, status, message)
        if not read_only:
            assert message.startswith("IO error: No space left on device: "), message
            assert message.endswith("open database"), message
        assert contents(small_disk) == before, read_only
