import os
import pickle
import struct

import numpy as np
import pytest

import _kestrin
from _kestrin import search

DELETION = "Function not yet implemented: Deleting documents is not yet implemented."
AXES = [[1, 0], [0, 1], [-1, 0], [0, -1]]


def rows(*values):
    return np.array(values, dtype=np.float32)


@pytest.fixture
def index():
    return search.DocRetrieval(AXES, 4, 16, 2)


def unit_rows(generator, count, dim):
    values = generator.standard_normal((count, dim)).astype(np.float32)
    return values / np.linalg.norm(values, axis=1, keepdims=True)


@pytest.mark.parametrize(
    "centroids, k, l, d, message",
    [
        ([[1, 2], [3]], 4, 4, 2,
         "Every centroids must have dimension equal to dense_dim. Instead found centroid 1 with "
         "dimension of 1 and passed in dense_dim of 2"),
        ([[1, 2]], 0, 4, 2, "The passed in dense dimension, number of tables, and hashes per table "
                            "must all be greater than 0."),
        ([], 4, 0, 2, "The passed in dense dimension, number of tables, and hashes per table must "
                      "all be greater than 0."),
        ([[1, 2]], 4, 4, 0, "The passed in dense dimension, number of tables, and hashes per table "
                            "must all be greater than 0."),
        ([], 4, 4, 2, "Must pass in at least one centroid, found 0."),
    ],
)
def test_construction_refusals(centroids, k, l, d, message):
    with pytest.raises(ValueError) as error:
        search.DocRetrieval(centroids, k, l, d)
    assert str(error.value) == message


def test_construction_takes_keywords_and_arrays_and_refuses_negative_counts():
    search.DocRetrieval(centroids=np.eye(3), hashes_per_table=2, num_tables=4,
                        dense_input_dimension=3)
    with pytest.raises(TypeError):
        search.DocRetrieval(AXES, -1, 4, 2)


def test_documents_are_added_once_and_never_deleted(index):
    assert index.add_doc("a", "first", rows([1, 0], [0.9, 0.1])) is True
    assert index.add_doc("b", "", rows([0, 1])) is True
    with pytest.raises(RuntimeError) as error:
        index.add_doc("a", "second", rows([0, 1]))
    assert str(error.value) == DELETION
    assert index.get_doc("a") == "first"
    assert index.get_doc("b") == ""
    assert index.get_doc("c") is None
    assert index.delete_doc("c") is False
    with pytest.raises(RuntimeError) as error:
        index.delete_doc("b")
    assert str(error.value) == DELETION


def answers(index, queries):
    return [index.query(query, 3).tolist() for query in queries]


QUERIES = [rows([1, 0]), rows([0, 1], [0.5, 0.5]), rows([-1, -1])]


def test_failed_adds_leave_the_index_unchanged(index, tmp_path):
    index.add_doc("a", "first", rows([1, 0]))
    before = answers(index, QUERIES)
    with pytest.raises(IndexError):
        index.add_doc("b", "second", rows([0, 1], [1, 0]), [1, 4])
    with pytest.raises(ValueError) as error:
        index.add_doc("b", "second", rows([0, 1, 2]))
    assert str(error.value) == (
        "Embedding 0 has dimension 3 but should have dimension equal to the original passed in "
        "dense dimension, 2")
    with pytest.raises(ValueError):
        index.add_doc("b", "second", rows([0, 1, 2]), [0])
    with pytest.raises(ValueError) as error:
        index.add_doc("b", "second", np.zeros((0, 2), dtype=np.float32))
    assert str(error.value) == "Must pass in at least one batch to the dataset constructor but found 0."
    assert index.get_doc("b") is None
    assert answers(index, QUERIES) == before
    assert index.add_doc("b", "second", rows([0, 1]), [1]) is True


NOT_FINITE = [
    np.full((2, 2), np.nan, dtype=np.float32),
    rows([1, 0], [np.inf, 0]),
    rows([1, 0], [0, 1], [0, -np.inf]),
    np.array([[1, np.nan]]),  # float64, cast on the way in
]


@pytest.mark.parametrize("embeddings", NOT_FINITE)
def test_values_that_are_not_finite_are_legal_input(index, embeddings):
    index.add_doc("a", "first", rows([1, 0]))
    assert index.add_doc("b", "second", embeddings) is True
    assert index.add_doc("c", "third", embeddings, [0] * len(embeddings)) is True
    for result in (index.query(embeddings, 3), index.query(embeddings, [0, 1], 3)):
        found = [doc for doc, _ in result.tolist()]
        assert found and set(found) <= {"a", "b", "c"}


def test_a_query_of_nan_values_probes_the_lowest_centroids(index):
    # NaN scores rank below every number and tie with each other, so the
    # nearest centroids of a NaN row are the lowest ids; its sketch matches a
    # NaN document's in every table.
    index.add_doc("nan", "n", np.full((1, 2), np.nan, dtype=np.float32), [1])
    index.add_doc("far", "f", rows([0, -1]), [3])
    assert index.query(np.full((1, 2), np.nan, dtype=np.float32), 2).tolist() == [["nan", "n"]]


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ((rows([1, 0]), 0), ValueError, "The passed in top_k must be at least 1, was 0"),
        ((rows([1, 0]), 10, 5), ValueError,
         "The passed in top_k must be <= the passed in num_to_rerank"),
        ((np.ones((2, 3), dtype=np.float32), 1), ValueError,
         "Embedding 0 has dimension 3 but should have dimension equal to the original passed in "
         "dense dimension, 2"),
        ((rows([1, 0]), [0, 4], 1), IndexError, None),
        ((rows([1, 0]), -1), TypeError, None),
    ],
)
def test_query_refusals(index, arguments, error, message):
    index.add_doc("a", "first", rows([1, 0]))
    with pytest.raises(error) as raised:
        index.query(*arguments)
    if message is not None:
        assert str(raised.value) == message


def test_query_results(index):
    empty = index.query(rows([1, 0]), 5)
    assert isinstance(empty, np.ndarray) and empty.size == 0

    index.add_doc("east", "e", rows([1, 0]))
    index.add_doc("north-east", "ne", rows([0.7, 0.7]), [0, 1])
    index.add_doc("north", "n", rows([0, 1]))
    index.add_doc("west", "w", rows([-1, 0]))
    result = index.query(rows([1, 0.1]), 10)
    assert result.shape == (3, 2)
    assert {tuple(row) for row in result.tolist()} == {
        ("east", "e"), ("north-east", "ne"), ("north", "n")}
    # The precomputed form takes the ids as given, repeats included.
    assert index.query(rows([1, 0]), [2], 3).tolist() == [["west", "w"]]
    assert index.query(rows([1, 0]), [0, 2, 2], 1, 1).tolist() == [["west", "w"]]
    assert index.query(rows([1, 0]), [2, 0, 0], 1, 1).tolist() == [["east", "e"]]
    assert index.query(rows([1, 0]), [0, 1], 1, num_to_rerank=1).tolist() == [["north-east", "ne"]]
    # Any nested sequence converts.
    assert index.query([[1.0, 0.0]], [2], 1).tolist() == [["west", "w"]]


def test_one_centroid_probes_itself():
    index = search.DocRetrieval([[1, 0]], 2, 4, 2)
    index.add_doc("only", "text", rows([-1, 0]))
    assert index.query(rows([1, 0]), 1).tolist() == [["only", "text"]]


def test_documents_are_found_from_noisy_copies_of_their_vectors():
    generator = np.random.default_rng(5)
    _kestrin.set_seed(11)
    dim, docs, per_doc = 32, 60, 5
    index = search.DocRetrieval(unit_rows(generator, 16, dim), 3, 64, dim)
    documents = [unit_rows(generator, per_doc, dim) for _ in range(docs)]
    for number, document in enumerate(documents):
        noisy = document + 0.1 * unit_rows(generator, per_doc, dim)
        assert index.add_doc(str(number), f"text {number}", noisy)
    for number, document in enumerate(documents):
        noisy = document + 0.1 * unit_rows(generator, per_doc, dim)
        assert index.query(noisy, 1).tolist() == [[str(number), f"text {number}"]]


def test_files(index, tmp_path):
    path = str(tmp_path / "index")
    empty_path = str(tmp_path / "empty")
    index.serialize_to_file(empty_path)
    empty = search.DocRetrieval.deserialize_from_file(empty_path)
    assert empty.query(rows([1, 0]), 1).size == 0

    index.add_doc("east", "e", rows([1, 0], [0.9, 0.1]))
    index.add_doc("north", "n", rows([0, 1]))
    assert index.serialize_to_file(path) is None
    loaded = search.DocRetrieval.deserialize_from_file(input_path=path)
    assert isinstance(loaded, search.DocRetrieval)
    assert answers(loaded, QUERIES) == answers(index, QUERIES)
    assert loaded.get_doc("north") == "n"
    with open(path, "rb") as file:
        assert struct.unpack("<I", file.read(4)) == (2,)

    missing = str(tmp_path / "missing")
    with pytest.raises(RuntimeError) as error:
        search.DocRetrieval.deserialize_from_file(missing)
    assert str(error.value) == f"Unable to open input file '{missing}'"

    data = open(path, "rb").read()
    for length in range(0, len(data), 7):
        with open(empty_path, "wb") as file:
            file.write(data[:length])
        with pytest.raises(RuntimeError):
            search.DocRetrieval.deserialize_from_file(empty_path)


def test_no_pickling_and_docstrings(index):
    with pytest.raises(TypeError):
        pickle.dumps(index)
    assert search.DocRetrieval.__doc__ == (
        "The DocRetrieval module allows you to build, query, save, and load a semantic document "
        "search index.")
    assert "Serialize the DocRetrieval index to a file." in search.DocRetrieval.serialize_to_file.__doc__
    assert ("A normal query, except also accepts the ids of the closest centroidto each of the "
            "query_embeddings") in search.DocRetrieval.query.__doc__
    assert "Returns true if thiswas a new document" in search.DocRetrieval.add_doc.__doc__
