import re

import numpy as np
import pytest

import _kestrin
import _kestrin_featurizers as featurizers
from _kestrin import dataset, dataset_internal
from dataset_helpers import batch_sizes, sparse_rows


def write_lines(tmp_path, lines, name="rows.txt"):
    path = tmp_path / name
    path.write_text("".join(line + "\n" for line in lines))
    return str(path)


def first_values(datasets):
    return [vector.to_numpy()[0] for batch in datasets[0] for vector in batch]


@pytest.fixture
def ten_rows(tmp_path):
    return write_lines(tmp_path, [f"{i},{10 * i}" for i in range(10)])


def loader_over(path, widths=(1, 1), **kwargs):
    featurizer = featurizers.dense_columns_featurizer(list(widths))
    return dataset.DatasetLoader(dataset.FileDataSource(path), featurizer, **kwargs)


# --- ShuffleConfig and the loader's defaults -------------------------------

def default_shuffle_seed():
    doc = dataset.ShuffleConfig.__init__.__doc__
    return int(re.search(r"seed: int = (\d+)", doc).group(1))


def shuffled_order(path, **kwargs):
    return first_values(loader_over(path, shuffle=True, **kwargs).load_all(10, verbose=False))


def test_shuffle_config_defaults_hold_one_seed_across_set_seed(ten_rows):
    seed = default_shuffle_seed()
    explicit = shuffled_order(ten_rows, shuffle_config=dataset.ShuffleConfig(64000, seed))
    assert sorted(explicit) == list(range(10))
    assert explicit != list(range(10))  # the seed really shuffles these rows
    loader_default = shuffled_order(ten_rows)

    _kestrin.set_seed(12345)
    for config in (dataset.ShuffleConfig(), dataset.ShuffleConfig(seed=seed),
                   dataset.ShuffleConfig(min_vecs_in_buffer=64000)):
        assert shuffled_order(ten_rows, shuffle_config=config) == explicit
    assert shuffled_order(ten_rows) == loader_default
    assert default_shuffle_seed() == seed


def test_shuffle_config_with_buffer_size_keeps_default_seed(ten_rows):
    seed = default_shuffle_seed()
    # A buffer of 100 rows still holds all ten, so only the seed decides.
    assert (shuffled_order(ten_rows, shuffle_config=dataset.ShuffleConfig(100))
            == shuffled_order(ten_rows, shuffle_config=dataset.ShuffleConfig(100, seed)))
    other = shuffled_order(ten_rows, shuffle_config=dataset.ShuffleConfig(100, seed + 1))
    assert sorted(other) == list(range(10))


def test_shuffle_config_exposes_no_attributes():
    config = dataset.ShuffleConfig(100, 7)
    assert [name for name in dir(config) if not name.startswith("_")] == []
    with pytest.raises(AttributeError):
        config.seed


@pytest.mark.parametrize(
    "args",
    [(-1,), (1.5,), (100, 2**32), (100, -1)],
)
def test_shuffle_config_refuses_bad_numbers(args):
    with pytest.raises(TypeError):
        dataset.ShuffleConfig(*args)


# --- DatasetLoader ----------------------------------------------------------

def test_load_some_walks_the_source_then_gives_none(ten_rows):
    loader = loader_over(ten_rows, shuffle=False)
    calls = [loader.load_some(4, 2, verbose=False) for _ in range(3)]
    assert [[batch_sizes(ds) for ds in datasets] for datasets in calls[:2]] == [
        [[4, 4], [4, 4]],
        [[2], [2]],
    ]
    assert calls[2] is None
    assert first_values(calls[0]) + first_values(calls[1]) == list(range(10))
    labels = [vector.to_numpy()[0] for batch in calls[0][1] for vector in batch]
    assert labels == [10.0 * i for i in range(8)]
    assert loader.load_some(4, 0, verbose=False) is None


def test_load_all_then_nothing_until_restart(ten_rows):
    loader = loader_over(ten_rows, shuffle=False)
    datasets = loader.load_all(4, verbose=False)
    assert [batch_sizes(ds) for ds in datasets] == [[4, 4, 2], [4, 4, 2]]
    with pytest.raises(ValueError, match="^Did not find any data to load from the data source.$"):
        loader.load_all(4, verbose=False)
    loader.restart()
    assert first_values(loader.load_all(batch_size=10, verbose=False)) == list(range(10))


def test_verbose_prints_one_summary_line(ten_rows, capfd):
    loader = loader_over(ten_rows, shuffle=False)
    loader.load_some(4, 1, verbose=False)
    loader.restart()
    assert capfd.readouterr().out == ""
    loader = loader_over(ten_rows, shuffle=False)
    loader.load_all(4)
    out = capfd.readouterr().out
    lines = [line for line in out.splitlines() if line]
    assert len(lines) == 1
    assert re.fullmatch(
        rf"loaded data \| source '{re.escape(ten_rows)}' \| vectors 10 \| batches 3 "
        r"\| time [0-9.e+-]+s \| complete", lines[0])


def test_dimensions(ten_rows):
    loader = loader_over(ten_rows, widths=(1, 1), shuffle=False)
    assert (loader.get_input_dim(), loader.get_label_dim()) == (1, 1)
    one = loader_over(ten_rows, widths=(2,), shuffle=False)
    assert one.get_input_dim() == 2
    with pytest.raises(IndexError, match="^vector$"):
        one.get_label_dim()


def test_header_featurizer_over_empty_file(tmp_path):
    path = write_lines(tmp_path, [])
    featurizer = featurizers.dense_columns_featurizer([1], has_header=True)
    with pytest.raises(ValueError, match="^Cannot read empty file.$"):
        dataset.DatasetLoader(dataset.FileDataSource(path), featurizer, False)


def test_header_is_dropped_on_every_pass(tmp_path):
    path = write_lines(tmp_path, ["a", "1", "2"])
    featurizer = featurizers.dense_columns_featurizer([1], has_header=True)
    loader = dataset.DatasetLoader(dataset.FileDataSource(path), featurizer, False)
    assert first_values(loader.load_all(5, verbose=False)) == [1.0, 2.0]
    loader.restart()
    assert first_values(loader.load_all(5, verbose=False)) == [1.0, 2.0]


def test_loader_over_python_source():
    class Lines(dataset.DataSource):
        def __init__(self):
            dataset.DataSource.__init__(self)
            self.lines = ["1,2", "3,4", "5,6"]

        def next_batch(self, n):
            taken, self.lines = self.lines[:n], self.lines[n:]
            return taken or None

        def next_line(self):
            return None

        def resource_name(self):
            return "python"

        def restart(self):
            pass

    loader = dataset.DatasetLoader(Lines(), featurizers.dense_columns_featurizer([1, 1]), False)
    assert first_values(loader.load_all(2, verbose=False)) == [1.0, 3.0, 5.0]


# --- SVM and click-through loading ------------------------------------------

def test_svm_five_lines(tmp_path):
    path = write_lines(tmp_path, [f"{i}\t{i}:1.5" for i in range(5)])
    data, labels = dataset.load_vorn_svm_dataset(path, 2)
    assert batch_sizes(data) == batch_sizes(labels) == [2, 2, 1]
    assert sparse_rows(labels) == [{i: 1.0} for i in range(5)]
    assert sparse_rows(data) == [{i: 1.5} for i in range(5)]


@pytest.mark.parametrize("softmax, expected", [(True, {1: 0.5, 4: 0.5}), (False, {1: 1.0, 4: 1.0})])
def test_svm_multiclass_labels(tmp_path, softmax, expected):
    path = write_lines(tmp_path, ["1,4\t3:0.5"])
    data, labels = dataset.load_vorn_svm_dataset(path, 2, softmax_for_multiclass=softmax)
    assert sparse_rows(labels) == [expected]
    assert sparse_rows(data) == [{3: 0.5}]


def test_svm_data_source_overload_and_errors(tmp_path):
    path = write_lines(tmp_path, ["1\t2:1", "0\t3:1", "1\t1:1"])
    data, labels = dataset.load_vorn_svm_dataset(dataset.FileDataSource(path), 2**32)
    assert batch_sizes(data) == [3]
    with pytest.raises(TypeError):
        dataset.load_vorn_svm_dataset(path, 2**32)
    for first in (path, dataset.FileDataSource(path)):
        with pytest.raises(ValueError, match=r"^Invalid parameter: batch_size must be greater than 0\.$"):
            dataset.load_vorn_svm_dataset(first, 0)
    empty = write_lines(tmp_path, [], name="empty.txt")
    with pytest.raises(ValueError, match="^Did not find any data to load from the data source.$"):
        dataset.load_vorn_svm_dataset(empty, 2)
    with pytest.raises(RuntimeError, match="Unable to open input file"):
        dataset.load_vorn_svm_dataset(str(tmp_path / "missing.txt"), 2)


def test_click_through_splits_on_tabs_by_default(tmp_path):
    path = write_lines(tmp_path, [f"{i % 2}\t0.5\t1.5\t{i}\t{i + 7}" for i in range(5)])
    numerical, categorical, labels = dataset.load_click_through_dataset(path, 2, 2, 2)
    for ds in (numerical, categorical, labels):
        assert batch_sizes(ds) == [2, 2, 1]
    # The featurizer takes log(1 + x) of numerical fields.
    assert numerical[0][0].to_numpy() == pytest.approx(np.log1p([0.5, 1.5]))
    comma = write_lines(tmp_path, ["1,0.5,1.5,3,4"], name="comma.txt")
    assert batch_sizes(dataset.load_click_through_dataset(comma, 2, 2, 2, delimiter=",")[2]) == [1]
    for delimiter in ("", ",,", None):
        with pytest.raises(ValueError):
            dataset.load_click_through_dataset(comma, 2, 2, 2, delimiter)


@pytest.mark.parametrize(
    "delimiter, message",
    [
        ("\n", "Cannot use newline character as delimiter."),
        ("\r", "Cannot use return character as delimiter."),
        ('"', "Cannot use double quotes '\"' as delimiter."),
        ("\\", "Cannot use escape character '\\' as delimiter."),
    ],
    ids=["newline", "return", "quote", "backslash"],
)
def test_click_through_checks_the_delimiter_where_lines_are_split(tmp_path, delimiter, message):
    # Without a line nothing is split, so only the missing data is reported.
    empty = write_lines(tmp_path, [], name="empty.txt")
    with pytest.raises(ValueError, match="^Did not find any data to load from the data source.$"):
        dataset.load_click_through_dataset(empty, 2, 2, 2, delimiter)
    lines = write_lines(tmp_path, ["1\t0.5\t1.5\t3"], name="one.txt")
    with pytest.raises(ValueError) as raised:
        dataset.load_click_through_dataset(lines, 2, 2, 2, delimiter)
    assert str(raised.value) == message


# --- Comparisons --------------------------------------------------------------

MATRIX = np.arange(12, dtype=np.float32).reshape(4, 3)


@pytest.mark.parametrize("batch_size", [1, 3, 4, 10])
def test_dataset_matches_its_matrix(batch_size):
    ds = dataset.from_numpy(MATRIX, batch_size)
    rows = MATRIX.tolist()
    assert dataset_internal.dense_vorn_dataset_matches_dense_matrix(ds, rows)
    assert dataset_internal.dense_vorn_dataset_matches_dense_matrix(ds, rows + [[99.0]])


@pytest.mark.parametrize(
    "change",
    [
        lambda rows: rows[3].__setitem__(0, 100.0),
        lambda rows: rows[1].__setitem__(2, float("nan")),
        lambda rows: rows.pop(),
        lambda rows: rows[2].pop(),
    ],
    ids=["changed value", "nan", "fewer rows", "shorter row"],
)
def test_dataset_does_not_match_changed_matrix(change):
    ds = dataset.from_numpy(MATRIX, 3)
    rows = MATRIX.tolist()
    change(rows)
    assert not dataset_internal.dense_vorn_dataset_matches_dense_matrix(ds, rows)


@pytest.mark.parametrize(
    "values, matrix, expected",
    [
        ([3, 1, 2], [[1], [2], [3]], True),
        ([3, 1, 2], [[1], [1], [3]], False),
        ([3, 1, 2], [[1], [2], [3], [4]], False),
        ([0.0, 1, 1], [[1], [-0.0], [1]], True),
        ([float("nan"), 1, 2], [[float("nan")], [1], [2]], False),
    ],
)
def test_permutation_of_matrix(values, matrix, expected):
    ds = dataset.from_numpy(np.array(values, dtype=np.float32).reshape(-1, 1), 2)
    assert dataset_internal.dense_vorn_dataset_is_permutation_of_dense_matrix(ds, matrix) is expected


def test_permutation_edge_cases():
    ds = dataset.from_numpy(np.ones((2, 1), dtype=np.float32), 2)
    with pytest.raises(IndexError):
        dataset_internal.dense_vorn_dataset_is_permutation_of_dense_matrix(ds, [[1], []])
    empty_vectors = dataset.VornDataset([dataset.VornBatch([dataset.make_dense_vector([])] * 2)])
    assert not dataset_internal.dense_vorn_dataset_is_permutation_of_dense_matrix(
        empty_vectors, [[1], [1]])


def test_datasets_are_equal_is_driven_by_the_first():
    a = dataset.from_numpy(MATRIX[:, :2], 2)
    longer = dataset.from_numpy(np.hstack([MATRIX[:, :2], np.ones((4, 1), np.float32)]), 2)
    more = dataset.from_numpy(np.vstack([MATRIX[:, :2], np.ones((2, 2), np.float32)]), 2)
    equal = dataset_internal.dense_vorn_datasets_are_equal
    assert equal(a, a) and equal(a, longer) and equal(a, more)
    assert not equal(longer, a)
    assert not equal(more, a)
    assert not equal(a, dataset.from_numpy(MATRIX[:, :2] + 1, 2))
    empty_second = dataset.VornDataset([dataset.VornBatch([dataset.make_dense_vector([])] * 2)])
    assert not equal(a, empty_second)


# --- Ranker -------------------------------------------------------------------

def test_keyword_overlap_ranker():
    ranker = dataset.KeywordOverlapRanker()
    assert isinstance(ranker, dataset.QueryDocumentRanker)
    assert ranker.rank("hello world", ["Hello, World!", "goodbye"]) == ([0, 1], [4.0, 0.0])
    assert ranker.rank("hello world", []) == ([], [])
    strict = dataset.KeywordOverlapRanker(lowercase=False, replace_punct=False)
    # Only "ello" and "orld" survive the capitals and the punctuation.
    assert strict.rank("hello world", ["Hello, World!", "hello world"]) == ([1, 0], [4.0, 2.0])
    zero = dataset.KeywordOverlapRanker(min_word_length=0)
    with pytest.raises(ValueError, match=r"^Invalid parameter: min_word_length must be greater than 0\.$"):
        zero.rank("hello", ["hello"])
    with pytest.raises(TypeError):
        dataset.QueryDocumentRanker()


# --- Explanations and the MACH index ------------------------------------------

@pytest.mark.parametrize(
    "significance, shown",
    [(0.5, "0.5"), (1234567, "1.23457e+06"), (-0.25, "-0.25")],
)
def test_explanation_text(significance, shown):
    explanation = featurizers.make_explanation("age", "25", significance)
    text = f'column_name: "age" | keyword: "25" | percentage_significance: {shown}'
    assert str(explanation) == repr(explanation) == text
    assert (explanation.column_name, explanation.keyword) == ("age", "25")
    assert explanation.percentage_significance == pytest.approx(significance)
    with pytest.raises(AttributeError):
        explanation.keyword = "x"


@pytest.mark.parametrize("cls", [dataset.Explanation, dataset.MachIndex, dataset.ColdStartDataSource,
                                 dataset_internal.Featurizer])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_the_loader_takes_a_featurizer_of_its_own_class():
    featurizer = featurizers.dense_columns_featurizer([1])
    assert type(featurizer) is dataset_internal.Featurizer
    assert [name for name in vars(dataset_internal.Featurizer) if not name.startswith("_")] == []
    assert "featurizer: _kestrin.dataset_internal.Featurizer" in dataset.DatasetLoader.__init__.__doc__


def test_mach_index_save_and_load(tmp_path):
    index = featurizers.make_mach_index(20, 3, 7, seed=5)
    path = str(tmp_path / "index.bin")
    index.save(path)
    loaded = dataset.MachIndex.load(path)
    counts = lambda i: (i.num_entities(), i.num_hashes(), i.output_range())
    assert counts(loaded) == counts(index) == (7, 3, 20)
    for entity in range(7):
        assert featurizers.entity_buckets(loaded, entity) == featurizers.entity_buckets(index, entity)
    state = _kestrin.data.transformations.State(dataset.MachIndex.load(path))
    assert isinstance(state, _kestrin.data.transformations.State)
    with pytest.raises(TypeError):
        dataset.MachIndex.load(path=path)


def test_mach_index_file_in_the_plain_layout(tmp_path):
    # No entities, 3 empty buckets, 2 hashes per entity: 8 + 8 + 3 * 8 + 4 bytes.
    body = (0).to_bytes(8, "little") + (3).to_bytes(8, "little") + bytes(24) + (2).to_bytes(4, "little")
    assert len(body) == 44
    path = tmp_path / "plain.bin"
    path.write_bytes(body)
    index = dataset.MachIndex.load(str(path))
    assert (index.num_entities(), index.num_hashes(), index.output_range()) == (0, 2, 3)
    path.write_bytes(body[:8])
    with pytest.raises(RuntimeError):
        dataset.MachIndex.load(str(path))
    with pytest.raises(RuntimeError, match="^Unable to open input file '"):
        dataset.MachIndex.load(str(tmp_path / "missing.bin"))


def test_mach_index_save_to_unwritable_path(tmp_path):
    index = featurizers.make_mach_index(4, 1, 2)
    target = str(tmp_path / "no_such_dir" / "index.bin")
    with pytest.raises(RuntimeError, match=f"^Unable to open output file '{re.escape(target)}'$"):
        index.save(target)
