import gc
import weakref

import numpy as np
import pytest

import _kestrin_dataset_holders as holders
from _kestrin import dataset


def batch_of(size, start=0):
    return dataset.VornBatch([dataset.make_dense_vector([float(start + i)]) for i in range(size)])


def texts(container):
    return [str(item) for item in container]


def test_class_layout():
    assert issubclass(dataset.NumpyInMemoryDataset, dataset.VornDataset)
    for cls in (dataset.VornDataset, dataset.VornBatch, dataset.NumpyInMemoryDataset):
        assert cls.__module__ == "_kestrin.dataset"
    with pytest.raises(TypeError):
        dataset.NumpyInMemoryDataset()
    assert "costly" in dataset.VornBatch.__init__.__doc__
    assert "costly" in dataset.VornDataset.__init__.__doc__


def test_batch_copies_its_vectors():
    vectors = [dataset.make_sparse_vector([7, 3], [1.0, 2.0]), dataset.make_dense_vector([4.0])]
    batch = dataset.VornBatch(tuple(vectors))
    assert len(batch) == batch.batch_size() == 2
    del vectors
    gc.collect()
    assert texts(batch) == ["[(7, 1), (3, 2)]", "[4]"]
    assert str(batch.get(1)) == str(batch[1]) == "[4]"


@pytest.mark.parametrize(
    "sizes, batches, vectors",
    [([4, 4, 2], 3, 10), ([3], 1, 3), ([2, 2], 2, 4)],
    ids=["remainder", "single", "even"],
)
def test_dataset_from_batches(sizes, batches, vectors):
    ds = dataset.VornDataset([batch_of(size) for size in sizes])
    assert len(ds) == batches
    assert [len(batch) for batch in ds] == sizes
    assert sum(len(batch) for batch in ds) == vectors


@pytest.mark.parametrize(
    "sizes, message",
    [
        ([], "Must pass in at least one batch to the dataset constructor but found 0."),
        ([2, 4], "The last batch in the dataset is larger than the others, when it should be equal "
                 "to or smaller than them in length."),
        ([3, 2, 2], "All batches but the last batch must have the same size."),
        ([0, 1], "The first batch was found to have an invalid length of 0."),
        ([2, 0], "The last batch was found to have an invalid length of 0."),
    ],
    ids=["empty", "last-larger", "uneven", "first-empty", "last-empty"],
)
def test_dataset_refuses_uneven_batches(sizes, message):
    with pytest.raises(ValueError) as raised:
        dataset.VornDataset([batch_of(size) for size in sizes])
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "build",
    [
        lambda: dataset.VornBatch(dataset.make_dense_vector([1.0]) for _ in range(2)),
        lambda: dataset.VornBatch([dataset.make_dense_vector([1.0]), 3]),
        lambda: dataset.VornDataset(batch_of(1) for _ in range(2)),
        lambda: dataset.VornDataset([batch_of(1), dataset.make_dense_vector([1.0])]),
    ],
    ids=["batch-generator", "batch-wrong-item", "dataset-generator", "dataset-wrong-item"],
)
def test_items_that_do_not_convert(build):
    with pytest.raises(RuntimeError, match="Unable to cast"):
        build()


@pytest.mark.parametrize("build", [lambda: dataset.VornBatch(3), lambda: dataset.VornDataset(None)])
def test_non_iterables_are_type_errors(build):
    with pytest.raises(TypeError):
        build()


@pytest.mark.parametrize("container", [lambda: dataset.VornDataset([batch_of(2), batch_of(1)]),
                                       lambda: batch_of(3)], ids=["dataset", "batch"])
def test_indexing_past_the_end_and_iteration(container):
    items = container()
    for index in (len(items), len(items) + 5):
        for read in (items.get, items.__getitem__):
            with pytest.raises(IndexError, match="^vector$"):
                read(index)
    with pytest.raises(TypeError):
        items[-1]
    assert len(list(items)) == len(items)
    assert len([item for item in items]) == len(items)


def test_views_share_and_keep_their_container():
    array = np.arange(6, dtype=np.float32).reshape(3, 2)
    ds = dataset.from_numpy(array, 2)
    first, again = ds[0], ds.get(0)
    assert first is again
    vector = ds[1][0]
    del ds, first, again, array
    gc.collect()
    assert str(vector) == "[4, 5]"

    batch = batch_of(2, start=5)
    view = batch[1]
    del batch
    gc.collect()
    assert str(view) == "[6]"


def test_save_and_load(tmp_path):
    path = str(tmp_path / "dataset.bin")
    ds = dataset.from_numpy(
        (
            np.array([1, 5, 2], dtype=np.uint32),
            np.array([0.5, 1.0, 2.0], dtype=np.float32),
            np.array([0, 2, 2, 3], dtype=np.uint32),
        ),
        2,
    )
    assert ds.save(filename=path) is None
    loaded = dataset.VornDataset.load(path)
    assert type(loaded) is dataset.VornDataset
    assert [texts(batch) for batch in loaded] == [texts(batch) for batch in ds]
    assert [texts(batch) for batch in loaded] == [["[(1, 0.5), (5, 1)]", "[]"], ["[(2, 2)]"]]


def test_load_refuses_missing_and_damaged_files(tmp_path):
    missing = str(tmp_path / "missing.bin")
    with pytest.raises(RuntimeError) as raised:
        dataset.VornDataset.load(filename=missing)
    assert str(raised.value) == f"Unable to open input file '{missing}'"

    path = tmp_path / "damaged.bin"
    dataset.VornDataset([batch_of(2), batch_of(1)]).save(str(path))
    path.write_bytes(path.read_bytes()[:-3])
    with pytest.raises(RuntimeError):
        dataset.VornDataset.load(str(path))


def test_native_holder_releases_the_arrays_off_the_interpreter_thread():
    array = np.arange(6, dtype=np.float32).reshape(3, 2)
    alive = weakref.ref(array)
    holders.hold_dataset(dataset.from_numpy(array, 2))
    del array
    gc.collect()
    assert alive() is not None
    holders.release_on_other_thread()
    assert alive() is None
