"""The hashing submodule: construction, sizes, and DWTA files and pickles.
Hashing itself has no Python surface and is tested in C++."""

import pickle
import re
import struct

import pytest

from _kestrin import hashing
from memory_limit import memory_refusal, outcome_within_memory


def dwta_state(bin_count=4, bins=(0, 0, 1, 1), positions=(0, 1, 2, 3)):
    """A DWTA hash function in its binary layout: one table of two 2-bit codes
    over four input dimensions and one permutation."""
    header = struct.pack("<8I", 1, 16, 2, 2, 4, 4, 2, 1)
    return (header
            + struct.pack("<Q", bin_count) + struct.pack(f"<{len(bins)}I", *bins)
            + struct.pack("<Q", len(positions)) + struct.pack(f"<{len(positions)}I", *positions)
            + struct.pack("<I", 5))


@pytest.fixture
def dwta_file(tmp_path):
    path = tmp_path / "dwta.bin"
    path.write_bytes(dwta_state())
    return path


def test_minhash_reports_its_sizes():
    minhash = hashing.MinHash(4, 10, 1000)
    assert isinstance(minhash, hashing.HashFunction)
    assert minhash.get_num_tables() == 10
    assert minhash.get_range() == 1000
    keywords = hashing.MinHash(hashes_per_table=1, num_tables=3, range=7)
    assert (keywords.get_num_tables(), keywords.get_range()) == (3, 7)


@pytest.mark.parametrize("arguments, tables, expected_range", [
    ((100, 8, 10), 10, 256),
    ((16, 2, 5, 3), 5, 3),
    ((16, 30, 1), 1, 2 ** 30),
    # No bits per table leave one hash value; no tables, no hashes.
    ((100, 0, 10), 10, 1),
    ((100, 8, 0), 0, 256),
    ((100, 0, 0, 5), 0, 1),
])
def test_signed_random_projection_range(arguments, tables, expected_range):
    projection = hashing.SignedRandomProjection(*arguments)
    assert isinstance(projection, hashing.HashFunction)
    assert projection.get_num_tables() == tables
    assert projection.get_range() == expected_range


@pytest.mark.parametrize("make, message", [
    (lambda: hashing.MinHash(0, 10, 1000),
     "Invalid parameter: hashes_per_table must be greater than 0."),
    (lambda: hashing.MinHash(4, 0, 1000), "Invalid parameter: num_tables must be greater than 0."),
    (lambda: hashing.MinHash(4, 10, 0), "Invalid parameter: range must be greater than 0."),
    (lambda: hashing.SignedRandomProjection(0, 8, 10),
     "Invalid parameter: input_dim must be greater than 0."),
    (lambda: hashing.SignedRandomProjection(100, 8, 10, 0),
     "Invalid parameter: range must be greater than 0."),
    (lambda: hashing.SignedRandomProjection(100, 31, 10), "For now, we require <31 SRP per hash"),
])
def test_unusable_settings_raise_value_error(make, message):
    with pytest.raises(ValueError) as error:
        make()
    assert str(error.value) == message


@pytest.mark.parametrize("make, name, size", [
    # A sign, a bin and a position per input dimension, and its shuffled order.
    ("hashing.SignedRandomProjection(2**32 - 1, 1, 1)", "input_dim * permutations",
     13 * (2**32 - 1)),
    # 2^28 bins of 8 need 2^28 permutations of 8 dimensions: the bins drive.
    ("hashing.SignedRandomProjection(8, 1, 2**28)", "hashes_per_table * num_tables",
     9 * 2**31 + 4 * 8),
    # Each hashing call holds a word per bin.
    ("hashing.MinHash(1, 2**32 - 1, 1)", "hashes_per_table * num_tables", 4 * (2**32 - 1)),
])
def test_tables_the_machine_cannot_give_raise_memory_error_naming_them(make, name, size):
    outcome = outcome_within_memory("from _kestrin import hashing", make)
    assert re.fullmatch("MemoryError: " + memory_refusal(name, size), outcome), outcome


@pytest.mark.parametrize("make", [
    lambda: hashing.HashFunction(),
    lambda: hashing.DWTA(),
    lambda: hashing.MinHash(-1, 10, 1000),
    lambda: hashing.MinHash(4, 10, 2 ** 32),
    lambda: hashing.MinHash(4.0, 10, 1000),
    lambda: hashing.SignedRandomProjection(100, 8),
])
def test_classes_without_a_matching_constructor_raise_type_error(make):
    with pytest.raises(TypeError):
        make()


def test_dwta_load_and_save_keep_the_layout(dwta_file, tmp_path):
    dwta = hashing.DWTA.load(str(dwta_file))
    assert isinstance(dwta, hashing.HashFunction)
    assert (dwta.get_num_tables(), dwta.get_range()) == (1, 16)
    copy = tmp_path / "copy.bin"
    assert dwta.save(str(copy)) is None
    assert copy.read_bytes() == dwta_state()


def test_dwta_pickles_as_its_binary_layout(dwta_file, tmp_path):
    dwta = hashing.DWTA.load(str(dwta_file))
    assert dwta.__getstate__() == dwta_state()
    restored = pickle.loads(pickle.dumps(dwta))
    assert type(restored) is hashing.DWTA
    assert restored is not dwta
    assert (restored.get_num_tables(), restored.get_range()) == (1, 16)
    restored.save(str(tmp_path / "restored.bin"))
    assert (tmp_path / "restored.bin").read_bytes() == dwta_state()


@pytest.mark.parametrize("state, message", [
    (b"", "Failed to read"),
    (dwta_state()[:-1], "Failed to read"),
    (dwta_state(bin_count=10 ** 9), "Failed to read 1000000000 bytes from input stream! Read 44"),
    (dwta_state(bins=(0, 0, 1), bin_count=3),
     "Corrupt DWTA hash function: bin_map and positions must hold input_dim * permutations = "
     "4 entries, found 3 and 4."),
], ids=["empty", "truncated", "huge count", "short bin_map"])
def test_dwta_refuses_bad_state(state, message, tmp_path):
    fresh = hashing.DWTA.__new__(hashing.DWTA)
    with pytest.raises(RuntimeError, match=re.escape(message)):
        fresh.__setstate__(state)
    path = tmp_path / "bad.bin"
    path.write_bytes(state)
    with pytest.raises(RuntimeError, match=re.escape(message)):
        hashing.DWTA.load(str(path))


def test_dwta_state_must_be_bytes():
    fresh = hashing.DWTA.__new__(hashing.DWTA)
    with pytest.raises(TypeError):
        fresh.__setstate__(bytearray(dwta_state()))


def test_dwta_files_that_cannot_be_opened(dwta_file, tmp_path):
    missing = str(tmp_path / "no-such-dir" / "dwta.bin")
    with pytest.raises(RuntimeError) as error:
        hashing.DWTA.load(missing)
    assert str(error.value) == f"Unable to open input file '{missing}'"
    with pytest.raises(RuntimeError) as error:
        hashing.DWTA.load(str(dwta_file)).save(missing)
    assert str(error.value) == f"Unable to open output file '{missing}'"
