import gc

import numpy as np
import pytest

from _kestrin import dataset
from dataset_helpers import batch_sizes, sparse_rows


def dense_rows(ds):
    return [vector.to_numpy().tolist() for batch in ds for vector in batch]


@pytest.mark.parametrize(
    "data, batch_size, sizes",
    [
        (np.zeros((10, 3), dtype=np.float32), 4, [4, 4, 2]),
        (np.zeros(5, dtype=np.float32), 2, [2, 2, 1]),
        (np.zeros((10, 3), dtype=np.float32), 100, [10]),
        (np.zeros((10, 3), dtype=np.float32), 2**64 - 1, [10]),
        (np.zeros((6, 2), dtype=np.float32), 3, [3, 3]),
        (np.zeros((3, 2), dtype=np.uint32), 2**64 - 1, [3]),
        (
            (
                np.array([1], dtype=np.uint32),
                np.array([1.0], dtype=np.float32),
                np.array([0, 0, 1], dtype=np.uint32),
            ),
            2**64 - 1,
            [2],
        ),
    ],
    ids=["dense-2d", "dense-1d", "large-batch", "max-batch", "exact", "tokens-max", "sparse-max"],
)
def test_batches_of_the_batch_size(data, batch_size, sizes):
    ds = dataset.from_numpy(data, batch_size)
    assert type(ds) is dataset.VornDataset
    assert batch_sizes(ds) == sizes


def test_dense_rows_view_the_array():
    array = np.arange(30, dtype=np.float32).reshape(10, 3)
    ds = dataset.from_numpy(array, batch_size=4)
    assert dense_rows(ds) == array.tolist()
    assert all(len(v.to_numpy()) == 3 for batch in ds for v in batch)
    array[9, 2] = -1.0
    assert ds[2][1].to_numpy().tolist() == [27.0, 28.0, -1.0]


def test_one_dimensional_rows_hold_one_value():
    ds = dataset.from_numpy(np.array([1, 2, 3, 4, 5], dtype=np.float32), 2)
    assert dense_rows(ds) == [[1], [2], [3], [4], [5]]


@pytest.mark.parametrize(
    "make",
    [
        lambda a: a.T,
        lambda a: a[:, ::2],
        lambda a: np.frombuffer(bytearray(b"\0" + a.tobytes()), dtype=np.float32, offset=1).reshape(
            a.shape
        ),
    ],
    ids=["transposed", "strided", "misaligned"],
)
def test_arrays_that_cannot_be_viewed_are_copied(make):
    view = make(np.arange(12, dtype=np.float32).reshape(3, 4))
    assert not (view.flags["C_CONTIGUOUS"] and view.flags["ALIGNED"])
    expected = view.tolist()
    ds = dataset.from_numpy(view, 10)
    assert dense_rows(ds) == expected
    view[...] = 100.0
    assert dense_rows(ds) == expected


def test_kept_arrays_outlive_the_caller():
    ds = dataset.from_numpy(np.arange(6, dtype=np.float32).reshape(3, 2), 2)
    sparse = dataset.from_numpy(
        (
            np.array([4, 9], dtype=np.uint32),
            np.array([0.5, 2.0], dtype=np.float32),
            np.array([0, 1, 2], dtype=np.uint32),
        ),
        2,
    )
    gc.collect()
    np.zeros((1000, 1000), dtype=np.float32)  # reuses freed memory if it were freed
    assert dense_rows(ds) == [[0, 1], [2, 3], [4, 5]]
    assert sparse_rows(sparse) == [{4: 0.5}, {9: 2.0}]


def test_token_rows_are_copied_with_unit_activations():
    tokens = np.array([[3, 3, 7]], dtype=np.uint32)
    ds = dataset.from_numpy(tokens, 1)
    tokens[0, 0] = 99
    ids, values = ds[0][0].to_numpy()
    assert ids.tolist() == [3, 3, 7]
    assert values.tolist() == [1.0, 1.0, 1.0]
    one_d = dataset.from_numpy(np.array([5, 6], dtype=np.uint32), 5)
    assert sparse_rows(one_d) == [{5: 1.0}, {6: 1.0}]


def test_sparse_rows_view_the_slices():
    indices = np.array([1, 5, 2], dtype=np.uint32)
    values = np.array([0.5, 1.0, 2.0], dtype=np.float32)
    ds = dataset.from_numpy((indices, values, np.array([0, 2, 2, 3], dtype=np.uint32)), 10)
    assert batch_sizes(ds) == [3]
    assert sparse_rows(ds) == [{1: 0.5, 5: 1.0}, {}, {2: 2.0}]
    values[2] = 8.0
    assert sparse_rows(ds)[2] == {2: 8.0}
    skipped = dataset.from_numpy((indices, values, np.array([1, 3], dtype=np.uint32)), 10)
    assert sparse_rows(skipped) == [{5: 1.0, 2: 8.0}]


def u32(*values):
    return np.array(values, dtype=np.uint32)


def f32(*values):
    return np.array(values, dtype=np.float32)


TUPLE = "If passing in a tuple to specify a sparse dataset, "


@pytest.mark.parametrize(
    "data, batch_size, error, message",
    [
        (np.zeros(3, dtype=np.float32), 0, ValueError,
         "Passed in batch size was 0, but must be greater than 0"),
        ([1, 2], 0, ValueError, "Passed in batch size was 0, but must be greater than 0"),
        (np.zeros(3), 1, ValueError,
         "Expected a numpy array of type uint32 or float32 but instead recieved a numpy array of "
         "type float64"),
        (np.zeros(3, dtype=np.int64), 1, ValueError,
         "Expected a numpy array of type uint32 or float32 but instead recieved a numpy array of "
         "type int64"),
        (np.zeros(3, dtype=">f4"), 1, ValueError,
         "Expected a numpy array of type uint32 or float32 but instead recieved a numpy array of "
         "type >f4"),
        ([1.0, 2.0], 1, ValueError,
         "Expected a numpy array or a tuple of numpy arrays, but instead received an object of "
         "type <class 'list'>"),
        (np.ma.masked_array(f32(1, 2)), 1, ValueError,
         "Expected a numpy array or a tuple of numpy arrays, but instead received an object of "
         "type <class 'numpy.ma.MaskedArray'>"),
        (np.zeros((2, 2, 2), dtype=np.float32), 1, ValueError,
         "For now, Numpy dense data must be 2D (each row is a dense data vector) or 1D (each "
         "element is treated as a row)."),
        (np.zeros((2, 2, 2), dtype=np.uint32), 1, ValueError, "Expected 1D or 2D array of tokens."),
        (np.array(5, dtype=np.uint32), 1, ValueError, "Expected 1D or 2D array of tokens."),
        (np.array(5.0, dtype=np.float32), 1, IndexError, None),
        (np.zeros((0, 3), dtype=np.float32), 1, ValueError,
         "Must pass in at least one batch to the dataset constructor but found 0."),
        ((u32(1), f32(1)), 1, ValueError,
         TUPLE + "you must pass in a tuple of 3 arrays (indices, values, offsets), but you passed "
         "in a tuple of length: 2"),
        ((u32(1), [1.0], u32(0, 1)), 1, ValueError,
         TUPLE + "the tuple must be of 3 numpy arrays (indices, values, offsets), but you passed "
         "in a non numpy array for one of the tuple elements."),
        ((f32(1), f32(1), u32(0, 1)), 1, ValueError,
         "The first element of a tuple for conversion must be a uint32 numpy array"),
        ((u32(1), u32(1), u32(0, 1)), 1, ValueError,
         "The second element of a tuple for conversion must be a float32 numpy array"),
        ((u32(1), f32(1), f32(0, 1)), 1, ValueError,
         "The third element of a tuple for conversion must be a uint32 numpy array"),
        ((u32(1), f32(1), u32()), 1, ValueError,
         "Offsets array must be at least of size 1, since it has n + 1 entries (where n is the "
         "number of vectors in the sparse dataset)"),
        ((u32(1), f32(1), np.array(0, dtype=np.uint32)), 1, IndexError, None),
        ((u32(1, 5, 2), f32(1, 1, 1), u32(0, 2, 4)), 1, ValueError,
         "According to the offsets array, the flattened indices array should be of length 4, but "
         "it is actually of length 3"),
        ((u32(1, 5, 2), f32(1, 1), u32(0, 2, 3)), 1, ValueError,
         "According to the offsets array, the flattened values array should be of length 3, but "
         "it is actually of length 2"),
        ((np.zeros((3, 0), dtype=np.uint32), f32(1, 1, 1), u32(0, 3)), 1, ValueError,
         "According to the offsets array, the flattened indices array should be of length 3, but "
         "it is actually of length 0"),
        ((u32(1, 5, 2), f32(1, 1, 1), u32(0, 2, 1, 3)), 1, ValueError,
         "The offsets array must not decrease, but offset 2 (1) is below offset 1 (2)."),
        ((u32(1), f32(1), u32(1)), 1, ValueError,
         "Must pass in at least one batch to the dataset constructor but found 0."),
    ],
    ids=[
        "zero-batch", "zero-batch-first", "float64", "int64", "big-endian", "list", "subclass",
        "dense-3d", "tokens-3d", "tokens-0d", "dense-0d", "no-rows", "tuple-of-2",
        "tuple-with-list", "float-indices", "uint-values", "float-offsets", "no-offsets",
        "offsets-0d", "short-indices", "short-values", "empty-trailing-dim", "decreasing",
        "one-offset",
    ],
)
def test_refused_data(data, batch_size, error, message):
    with pytest.raises(error) as raised:
        dataset.from_numpy(data, batch_size)
    if message is not None:
        assert str(raised.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda: dataset.from_numpy(np.zeros(3, dtype=np.float32)),
        lambda: dataset.from_numpy(np.zeros(3, dtype=np.float32), -1),
        lambda: dataset.from_numpy(np.zeros(3, dtype=np.float32), 2.0),
        lambda: dataset.from_numpy(np.zeros(3, dtype=np.float32), 2**64),
    ],
    ids=["missing", "negative", "float", "too-large"],
)
def test_batch_size_must_convert(call):
    with pytest.raises(TypeError):
        call()
