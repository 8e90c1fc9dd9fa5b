import gc

import numpy as np
import pytest

from _kestrin import dataset
from _kestrin.vorn import nn


def test_dense_tensor_from_values():
    values = np.arange(15, dtype=np.float32).reshape(3, 5)
    tensor = nn.Tensor(values)
    assert len(tensor) == 3
    assert tensor.active_neurons is None and tensor.gradients is None
    np.testing.assert_array_equal(tensor.activations, values)
    assert tensor.activations.dtype == np.float32


def test_sparse_tensor_from_indices_and_values():
    indices = np.array([[0, 7], [3, 4]], dtype=np.uint32)
    values = np.array([[0.5, 1.5], [2.5, 3.5]], dtype=np.float32)
    tensor = nn.Tensor(indices, values, dense_dim=8, with_grad=True)
    assert len(tensor) == 2
    assert tensor.active_neurons.dtype == np.uint32
    np.testing.assert_array_equal(tensor.active_neurons, indices)
    np.testing.assert_array_equal(tensor.activations, values)
    assert tensor.gradients.shape == (2, 2) and not tensor.gradients.any()


# A batch of no rows holds empty arrays: they come back as (0, nonzeros)
# arrays, and None only for what the tensor does not hold.
@pytest.mark.parametrize("arguments, expected", [
    ((np.zeros((0, 5), np.float32),), dict(active_neurons=None, activations=(0, 5), gradients=None)),
    ((np.zeros((0, 5), np.float32), True), dict(active_neurons=None, activations=(0, 5), gradients=(0, 5))),
    ((np.zeros((0, 2), np.uint32), np.zeros((0, 2), np.float32), 8, True),
     dict(active_neurons=(0, 2), activations=(0, 2), gradients=(0, 2))),
    ((np.zeros((0, 2), np.uint32), np.zeros((0, 2), np.float32), 8),
     dict(active_neurons=(0, 2), activations=(0, 2), gradients=None)),
], ids=["dense", "dense-with-grad", "sparse-with-grad", "sparse"])
def test_a_tensor_of_no_rows_gives_empty_arrays(arguments, expected):
    tensor = nn.Tensor(*arguments)
    assert len(tensor) == 0 and list(tensor) == []
    for name, shape in expected.items():
        array = getattr(tensor, name)
        if shape is None:
            assert array is None, name
        else:
            assert array.shape == shape, name
            assert array.dtype == (np.uint32 if name == "active_neurons" else np.float32), name


def test_arguments_are_converted():
    tensor = nn.Tensor(np.array([[1, 2]], dtype=np.int64), [[0.25, 0.5]], 4)
    np.testing.assert_array_equal(tensor.active_neurons, [[1, 2]])
    np.testing.assert_array_equal(nn.Tensor(np.ones((2, 3))).activations, np.ones((2, 3), dtype=np.float32))


def test_returned_arrays_are_copies():
    tensor = nn.Tensor(np.ones((2, 3), dtype=np.float32), with_grad=True)
    for name in ("activations", "gradients"):
        array = getattr(tensor, name)
        array[:] = 7.0
        assert not (getattr(tensor, name) == 7.0).any()


ONE_ROW = np.ones((1, 2), dtype=np.float32)


@pytest.mark.parametrize(
    "arguments, message",
    [
        ((np.array([0, 1], dtype=np.uint32), ONE_ROW, 8), "Expected indices to be 2D."),
        ((np.array([[0, 1]], dtype=np.uint32), np.ones(2, dtype=np.float32), 8), "Expected values to be 2D."),
        ((np.ones(2, dtype=np.float32),), "Expected values to be 2D."),
        ((np.array([[0, 1, 2]], dtype=np.uint32), ONE_ROW, 8), "Expected indices and values to have the same shape"),
        ((np.array([[0, 9]], dtype=np.uint32), ONE_ROW, 8), "Invalid index 9 for tensor with dimension 8."),
        ((np.array([[0, 1]], dtype=np.uint32), ONE_ROW, 2), "Cannot specify indices for a dense tensor."),
        ((np.zeros((1, 0), dtype=np.uint32), np.zeros((1, 0), dtype=np.float32), 8), "Cannot allocate tensor with 0 nonzeros."),
        ((np.zeros((3, 0), dtype=np.float32),), "Cannot allocate tensor with 0 nonzeros."),
    ],
    ids=["1d-indices", "1d-values", "1d-dense", "shapes", "index", "dense-indices", "no-columns", "dense-no-columns"],
)
def test_bad_arrays_are_refused(arguments, message):
    with pytest.raises(ValueError) as error:
        nn.Tensor(*arguments)
    assert str(error.value).startswith(message)


@pytest.mark.parametrize("index", [2, 5, -1])
def test_indexing_past_the_batch_is_an_index_error(index):
    with pytest.raises(IndexError):
        nn.Tensor(np.ones((2, 3), dtype=np.float32))[index]


def test_tensor_from_sparse_vector():
    vector = dataset.make_sparse_vector([7, 3], [0.5, 1.5])
    tensor = nn.Tensor(vector, dim=8)
    assert len(tensor) == 1
    assert str(tensor[0]) == "[(7, 0.5), (3, 1.5)]"
    # The tensor holds its own copy: the argument is untouched and usable.
    assert str(vector) == "[(7, 0.5), (3, 1.5)]"


def test_tensor_from_dense_vector():
    tensor = nn.Tensor(dataset.make_dense_vector([1.0, 2.0, 3.0]), 3)
    np.testing.assert_array_equal(tensor[0].to_numpy(), [1.0, 2.0, 3.0])


@pytest.mark.parametrize(
    "vector, dim, message",
    [
        (dataset.make_sparse_vector([1, 9], [1.0, 1.0]), 8, "Found sparse index 9 that exceeded dimension 8."),
        (dataset.make_dense_vector([1.0, 2.0]), 3, "All dense vectors must have the same length to convert to tensor."),
    ],
    ids=["sparse-index", "dense-length"],
)
def test_bad_vectors_are_refused_and_kept(vector, dim, message):
    text = str(vector)
    with pytest.raises(ValueError, match=f"^{message}$"):
        nn.Tensor(vector, dim)
    assert str(vector) == text


@pytest.mark.parametrize("name", ["active_neurons", "activations", "gradients"])
def test_tensor_from_vector_has_no_fixed_nonzeros(name):
    tensor = nn.Tensor(dataset.make_sparse_vector([1], [1.0]), 4)
    with pytest.raises(RuntimeError, match="^Cannot convert tensor to numpy if the number of nonzeros is not fixed.$"):
        getattr(tensor, name)


def test_indexed_vector_is_an_owning_copy():
    indices = np.array([[0, 7], [3, 4]], dtype=np.uint32)
    values = np.array([[0.5, 1.5], [2.5, 3.5]], dtype=np.float32)
    tensor = nn.Tensor(indices, values, 8)
    vector = tensor[1]
    assert isinstance(vector, dataset.VornVector)
    del tensor
    gc.collect()
    ids, activations = vector.to_numpy()
    np.testing.assert_array_equal(ids, [3, 4])
    np.testing.assert_array_equal(activations, [2.5, 3.5])


def test_list_of_tensor_yields_each_row():
    values = np.arange(6, dtype=np.float32).reshape(3, 2)
    vectors = list(nn.Tensor(values))
    assert [str(vector) for vector in vectors] == ["[0, 1]", "[2, 3]", "[4, 5]"]
