import numpy as np
import pytest

from _kestrin import dataset


def test_vector_class_layout():
    assert dataset.VornVector.__module__ == "_kestrin.dataset"
    with pytest.raises(TypeError, match="No constructor defined!"):
        dataset.VornVector()


@pytest.mark.parametrize(
    "vector, text",
    [
        (dataset.make_dense_vector([1.5, 2.0]), "[1.5, 2]"),
        (dataset.make_sparse_vector([3, 7], [0.5, 1.0]), "[(3, 0.5), (7, 1)]"),
        (dataset.make_sparse_vector([7, 3, 7], [1.0, 2.0, 3.0]), "[(7, 1), (3, 2), (7, 3)]"),
        (dataset.make_dense_vector([1234567.0, 1e-7, -0.25]), "[1.23457e+06, 1e-07, -0.25]"),
        (dataset.make_dense_vector([]), "[]"),
        (dataset.make_sparse_vector([], []), "[]"),
    ],
    ids=["dense", "sparse", "unsorted-repeats", "notation", "empty-dense", "empty-sparse"],
)
def test_text_forms(vector, text):
    assert vector.to_string() == str(vector) == repr(vector) == text


def test_dense_to_numpy():
    array = dataset.make_dense_vector([1.5, 2.0]).to_numpy()
    assert array.dtype == np.float32
    np.testing.assert_array_equal(array, [1.5, 2.0])


def test_sparse_to_numpy_keeps_order():
    ids, values = dataset.make_sparse_vector([7, 3, 7], [1.0, 2.0, 3.0]).to_numpy()
    assert ids.dtype == np.uint32 and values.dtype == np.float32
    np.testing.assert_array_equal(ids, [7, 3, 7])
    np.testing.assert_array_equal(values, [1.0, 2.0, 3.0])


def test_empty_vector_is_sparse_in_numpy():
    ids, values = dataset.make_dense_vector([]).to_numpy()
    assert ids.size == 0 and values.size == 0


def test_to_numpy_returns_copies():
    vector = dataset.make_sparse_vector([3, 7], [0.5, 1.0])
    ids, values = vector.to_numpy()
    ids[:] = 0
    values[:] = 9.0
    again_ids, again_values = vector.to_numpy()
    np.testing.assert_array_equal(again_ids, [3, 7])
    np.testing.assert_array_equal(again_values, [0.5, 1.0])


def test_factories_take_any_number_sequence():
    vector = dataset.make_sparse_vector(np.array([1, 2]), (1, 2.5))
    assert str(vector) == "[(1, 1), (2, 2.5)]"
    assert str(dataset.make_dense_vector(values=[3])) == "[3]"


@pytest.mark.parametrize(
    "call",
    [
        lambda: dataset.make_sparse_vector([-1], [1.0]),
        lambda: dataset.make_sparse_vector([2**32], [1.0]),
        lambda: dataset.make_sparse_vector([1.5], [1.0]),
        lambda: dataset.make_dense_vector("12"),
    ],
    ids=["negative-id", "id-too-large", "float-id", "string-values"],
)
def test_unconvertible_arguments_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_unequal_lengths_message():
    with pytest.raises(ValueError, match=r"^Cannot make a sparse vector from 2 indices and 1 values\.$"):
        dataset.make_sparse_vector([1, 2], [1.0])
