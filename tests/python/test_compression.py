import re

import numpy as np
import pytest

from _kestrin.vorn import compression
from memory_limit import memory_refusal, outcome_within_memory

DRAGON_MESSAGE = "Cannot extend a DragonVector with a CountSketch"


@pytest.fixture
def gradient():
    return np.random.RandomState(1).standard_normal(1000).astype(np.float32)


def words(buffer):
    return np.frombuffer(buffer.tobytes(), dtype="<u4")


def test_buffer_sizes_and_leading_words(gradient):
    dragon = compression.compress(gradient, "dragon", 0.1, 7, 100)
    sketch = compression.compress(gradient, "count_sketch", 0.1, 7, 3)
    assert dragon.dtype == np.int8 and dragon.shape == (820,)
    assert sketch.dtype == np.int8 and sketch.shape == (1268,)
    assert list(dragon[:4]) == [0, 0, 0, 0]
    assert list(sketch[:4]) == [1, 0, 0, 0]
    # Size, 3 rows, then the seeds 7, 8, 9 for the index and for the sign hashes.
    assert list(words(sketch)[1:12]) == [1000, 3, 3, 7, 8, 9, 3, 7, 8, 9, 101]


@pytest.mark.parametrize("scheme", ["dragon", "DRAGON", "Count_Sketch", "COUNT_sketch"])
def test_scheme_names_ignore_case_and_shapes_flatten(gradient, scheme):
    buffer = compression.compress(gradient.reshape(10, 100), scheme, 0.1, 3, 50)
    dense = compression.decompress(buffer)
    assert dense.dtype == np.float32 and dense.shape == (1000,)


def test_dragon_keeps_exact_values_of_large_entries(gradient):
    dense = compression.decompress(compression.compress(gradient, "dragon", 0.1, 5, 200))
    kept = dense != 0
    assert 0 < kept.sum() <= 100
    np.testing.assert_array_equal(dense[kept], gradient[kept])
    assert np.abs(gradient[kept]).min() > np.median(np.abs(gradient))


def test_inputs_are_cast_and_made_contiguous(gradient):
    as_float32 = compression.compress(gradient, "dragon", 0.1, 5, 200)
    for other in [gradient.astype(np.float64), gradient.tolist(),
                  np.repeat(gradient, 2)[::2]]:
        np.testing.assert_array_equal(compression.compress(other, "dragon", 0.1, 5, 200),
                                      as_float32)
    # A float array of byte values stands for the same bytes.
    np.testing.assert_array_equal(compression.decompress(as_float32.astype(np.float32)),
                                  compression.decompress(as_float32))


def test_concat_joins_buffers_as_float_bytes(gradient):
    a = compression.compress(gradient, "dragon", 0.1, 1, 100)
    b = compression.compress(gradient[::-1].copy(), "dragon", 0.1, 2, 100)
    single = compression.concat([a])
    assert single.dtype == np.float32
    np.testing.assert_array_equal(single, a.astype(np.float32))
    joined = compression.concat((a, b))
    np.testing.assert_array_equal(compression.decompress(joined),
                                  compression.decompress(a) + compression.decompress(b))
    np.testing.assert_array_equal(compression.concat([joined]), joined)

    sketch = compression.compress(gradient, "count_sketch", 0.1, 1, 3)
    joined_sketch = compression.concat(iter([sketch, sketch]))
    assert words(joined_sketch.astype(np.int8))[2] == 6
    np.testing.assert_allclose(compression.decompress(joined_sketch),
                               compression.decompress(sketch), atol=1e-5)


def test_buffers_padded_to_one_length_read_as_their_layouts(gradient):
    # An all-gather makes every worker's buffer as long as the longest.
    buffers = [compression.compress(gradient, "dragon", 0.1, 1, 100),
               compression.compress(gradient[:600], "dragon", 0.1, 2, 100),
               compression.compress(gradient, "count_sketch", 0.1, 3, 3)]
    longest = max(b.size for b in buffers)
    for buffer in buffers:
        padded = np.zeros(longest + 16, dtype=np.int8)
        padded[:buffer.size] = buffer
        np.testing.assert_array_equal(compression.decompress(padded),
                                      compression.decompress(buffer))
        np.testing.assert_array_equal(compression.concat([padded]), buffer.astype(np.float32))

    # A shorter vector joins a longer one, which keeps its size; the other
    # way round its indices could lie past the result's end.
    full, shorter = (np.pad(b, (0, longest - b.size)) for b in buffers[:2])
    joined = compression.decompress(compression.concat([full, shorter]))
    expected = compression.decompress(buffers[0])
    expected[:600] += compression.decompress(buffers[1])
    np.testing.assert_array_equal(joined, expected)


@pytest.mark.parametrize("call, error, message", [
    (lambda g: compression.compress(g, "zip", 0.1, 1, 10), ValueError,
     "Invalid compression scheme specified."),
    (lambda g: compression.decompress(np.array([2, 0, 0, 0], dtype=np.int8)), ValueError,
     "Compression Scheme not supported. Only supports dragon and count_sketch"),
    (lambda g: compression.concat([]), RuntimeError,
     "No compressed vectors provided for concatenating."),
    (lambda g: compression.concat([compression.compress(g, "dragon", 0.1, 1, 10),
                                   compression.compress(g, "count_sketch", 0.1, 1, 3)]),
     ValueError, DRAGON_MESSAGE),
    (lambda g: compression.concat([compression.compress(g, "count_sketch", 0.1, 1, 3),
                                   compression.compress(g, "dragon", 0.1, 1, 10)]),
     ValueError, "Cannot extend a CountSketch with a DragonVector"),
    (lambda g: compression.concat([compression.compress(g, "count_sketch", 0.1, 1, 3),
                                   compression.compress(g, "count_sketch", 0.05, 1, 3)]),
     ValueError, "Cannot extend a count sketch with another count sketch of different size."),
    (lambda g: compression.concat([compression.compress(g[:999], "dragon", 0.1, 1, 10),
                                   compression.compress(g, "dragon", 0.1, 1, 10)]),
     ValueError, "Cannot extend a DragonVector of uncompressed size 999 with one of "
                 "uncompressed size 1000."),
    (lambda g: compression.compress(g, "dragon", 0.05, 1, 10), ValueError,
     "Invalid compression_density 0.05 for DragonVector: it keeps 0 of 10 samples, but must "
     "keep at least 1 and at most sample_population_size."),
    (lambda g: compression.decompress(compression.compress(g, "dragon", 0.1, 1, 10)[:-1]),
     ValueError, "Compressed vector buffer of 819 bytes ends inside its values: 400 bytes "
                 "needed at offset 420."),
])
def test_errors(gradient, call, error, message):
    with pytest.raises(error) as info:
        call(gradient)
    assert str(info.value) == message


@pytest.mark.parametrize("arguments", [
    ("dragon", 0.1, -1, 10),
    ("dragon", 0.1, 2**32, 10),
    ("dragon", 0.1, 1, -5),
    ("dragon", "0.1", 1, 10),
    (3, 0.1, 1, 10),
])
def test_wrong_argument_types_raise_type_error(gradient, arguments):
    with pytest.raises(TypeError):
        compression.compress(gradient, *arguments)


@pytest.mark.parametrize("argument", [5, [np.zeros(20, np.int8), "not bytes"]])
def test_concat_refuses_what_cannot_be_listed_or_converted(argument):
    with pytest.raises(TypeError):
        compression.concat(argument)


def memory_error(name, size=r"\d+"):
    return "MemoryError: " + memory_refusal(name, size)


@pytest.mark.parametrize("call, refusal", [
    ("compression.compress(ones, 'dragon', 0.1, 1, 2**32 - 1)",
     memory_error("sample_population_size", 4 * (2**32 - 1))),
    # Each row holds two hash tables of 16 KiB beside its 101 cells.
    ("compression.compress(ones, 'count_sketch', 0.1, 1, 10**6)",
     memory_error("sample_population_size")),
    # One row of 4e9 cells: the density sets its length.
    ("compression.compress(ones, 'count_sketch', 4e6, 1, 1)",
     memory_error("compression_density", 4 * 4000000001)),
    ("compression.compress(ones, 'count_sketch', 0.1, 1, 2**32 - 1)",
     re.escape("ValueError: Invalid parameter: sample_population_size asks for more than 2^40 "
               "bytes.")),
    # A sketch of no rows and a vector of no slots, each claiming 2^32 - 1 values.
    ("compression.decompress(buffer(1, 2**32 - 1, 0, 0, 0))",
     memory_error("uncompressed_size", 4 * (2**32 - 1))),
    ("compression.decompress(buffer(0, 2**32 - 1, 7, 0, 0))",
     memory_error("uncompressed_size", 4 * (2**32 - 1))),
], ids=["dragon samples", "sketch rows", "sketch row length", "sketch rows past 2^40 bytes", "sketch values",
        "dragon values"])
def test_sizes_the_machine_cannot_give_are_refused_naming_them(call, refusal):
    setup = "\n".join([
        "import struct", "import numpy as np", "from _kestrin.vorn import compression",
        "ones = np.ones(1000, np.float32)",
        "def buffer(*words): return np.frombuffer(struct.pack(f'<{len(words)}I', *words), np.int8)",
    ])
    assert re.fullmatch(refusal, outcome_within_memory(setup, call))


# A count sketch row holds two hash tables of 16 KiB where its buffer holds
# eight bytes of seeds: the read of 20,000 rows fits, its copy does not.
def test_concat_refuses_a_copy_the_machine_cannot_give():
    setup = "\n".join([
        "import numpy as np", "from _kestrin.vorn import compression",
        "sketch = compression.compress(np.ones(1, np.float32), 'count_sketch', 0.0, 1, 20000)",
    ])
    outcome = outcome_within_memory(setup, "compression.concat([sketch])", extra_bytes=1 << 30)
    assert re.fullmatch(memory_error("compressed_vectors"), outcome), outcome
