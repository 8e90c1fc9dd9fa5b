import numpy as np
import pytest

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
