import gc
import math

import pytest

from _kestrin import data
from _kestrin.data import ColumnMap, OutputColumns, columns
from _kestrin.data import transformations as T
from _kestrin.vorn import nn
import _kestrin_transformations as native  # after _kestrin, whose classes it returns

NO_DIM = "No dimension found for column 'x'. Indices must have dimension to convert to tensor."
ZERO_BATCH = "Invalid parameter: batch_size must be greater than 0."


def rows(tensor):
    """(ids, values) of every row of a sparse tensor."""
    assert type(tensor) is nn.Tensor
    result = []
    for i in range(len(tensor)):
        ids, values = tensor[i].to_numpy()
        result.append((ids.tolist(), values.tolist()))
    return result


def batch_rows(batches):
    """Per batch, the rows of each of its tensors."""
    return [[rows(tensor) for tensor in batch] for batch in batches]


@pytest.fixture
def csv_path(tmp_path):
    path = tmp_path / "rows.csv"
    path.write_text("id,label,tags,weights,unused\n" + "".join(
        f"{i},{i % 3},{i} {i + 10},0.5 {i},z\n" for i in range(10)))
    return str(path)


def casts():
    return T.Pipeline([T.ToTokens("id", "id", dim=100), T.ToTokens("label", "label", dim=3)])


INPUTS = [OutputColumns("id")]
LABELS = [OutputColumns("label")]


def loader(path, shuffle=False, batch_size=4, **options):
    return data.Loader(data.CsvIterator(path), casts(), None, INPUTS, LABELS, batch_size,
                       shuffle=shuffle, **options)


def expected_batches(path, batch_size=4):
    every_row = casts()(data.CsvIterator(path).next())
    return (batch_rows(data.to_tensors(every_row, INPUTS, batch_size)),
            batch_rows(data.to_tensors(every_row, LABELS, batch_size)))


class Chunks(data.ColumnMapIterator):
    """The given chunks of string column `s`, one per `next`."""

    def __init__(self, *chunks):
        super().__init__()
        self._chunks = chunks
        self._position = 0

    def next(self):
        if self._position == len(self._chunks):
            return None
        self._position += 1
        return ColumnMap({"s": columns.StringColumn(list(self._chunks[self._position - 1]))})

    def resource_name(self):
        return "chunks"


def test_unshuffled_batches_match_to_tensors(csv_path):
    batches = loader(csv_path).next()
    assert [len(batch[0]) for batch in batches[0]] == [4, 4, 2]
    assert (batch_rows(batches[0]), batch_rows(batches[1])) == expected_batches(csv_path)
    assert batch_rows(batches[0])[2] == [[([8], [1.0]), ([9], [1.0])]]


def test_batch_limits(csv_path):
    source = loader(csv_path)
    inputs, labels = source.next(1)
    assert len(inputs) == len(labels) == 1 and len(inputs[0][0]) == 4
    assert source.next(0) == ([], [])
    rest = source.next(max_batches=18446744073709551615)
    assert [len(batch[0]) for batch in rest[0]] == [4, 2]
    assert source.next(0) is None
    assert source.next() is None
    assert source.next_column_map() is None
    with pytest.raises(TypeError):
        source.next(-1)


def test_all_returns_every_row_or_refuses_an_empty_source(csv_path, tmp_path):
    inputs, labels = loader(csv_path, batch_size=3).all()
    assert [len(batch[0]) for batch in inputs] == [3, 3, 3, 1]
    header = tmp_path / "header.csv"
    header.write_text("id,label\n")
    for empty in (data.CsvIterator(str(header)), Chunks()):
        with pytest.raises(ValueError) as raised:
            data.Loader(empty, casts(), None, INPUTS, LABELS, 4).all()
        assert str(raised.value) == f"Could not load data from '{empty.resource_name()}'."


def test_seeds_decide_the_shuffle(csv_path):
    def order(**options):
        return [ids for batch in loader(csv_path, shuffle=True, **options).all()[0]
                for ids, _ in rows(batch[0])]

    assert order(shuffle_seed=7) == order(shuffle_seed=7)
    assert sorted(order(shuffle_seed=7)) == [[i] for i in range(10)]
    assert order(shuffle_seed=7) != order(shuffle_seed=8)
    assert order() == order()
    for seed in (2**32, -1):
        with pytest.raises(TypeError):
            loader(csv_path, shuffle_seed=seed)


def test_each_loader_without_a_state_has_its_own_vocabulary():
    def ids(iterator, state):
        lookup = T.Transformation.deserialize(native.string_id_lookup_bytes("s", "ids", "labels"))
        source = data.Loader(iterator, lookup, state, [OutputColumns("ids")], [], 4, shuffle=False)
        return source.next_column_map()["ids"].data()

    # One row per chunk, so the lookup numbers rows in order.
    assert ids(Chunks(["x"], ["y"]), None) == [[0], [1]]
    assert ids(Chunks(["y"], ["x"]), None) == [[0], [1]]
    state = T.State()
    assert ids(Chunks(["x"], ["y"]), state) == [[0], [1]]
    assert ids(Chunks(["y"], ["x"]), state) == [[1], [0]]


def test_next_column_map_holds_only_the_named_columns(csv_path):
    pipeline = T.Pipeline([T.ToTokenArrays("tags", "tags", " ", dim=100),
                           T.ToDecimalArrays("weights", "weights", " "), T.ToTokens("label", "label", dim=3)])
    source = data.Loader(data.CsvIterator(csv_path), pipeline, T.State(),
                         [OutputColumns("tags", "weights")], [OutputColumns("label")], 4, shuffle=False)
    chunk = source.next_column_map(2)
    assert type(chunk) is ColumnMap
    assert sorted(chunk.columns()) == ["label", "tags", "weights"]
    assert chunk["tags"].data()[:2] == [[0, 10], [1, 11]] and len(chunk) == 8
    inputs, _ = source.next()
    assert rows(inputs[0][0]) == [([8, 18], [0.5, 8.0]), ([9, 19], [0.5, 9.0])]


def test_value_fill_types():
    assert (int(data.Ones), int(data.SumToOne)) == (0, 1)
    assert data.Ones is data.ValueFillType.Ones and data.SumToOne is data.ValueFillType.SumToOne
    ids = ColumnMap({"x": columns.TokenArrayColumn([[1, 2, 3, 4], [5]], dim=10),
                     "v": columns.DecimalArrayColumn([[1, 2, 3, 4], [6]])})
    cases = [
        (OutputColumns("x"), [1.0] * 4),
        (OutputColumns("x", data.SumToOne), [0.25] * 4),
        (OutputColumns(indices="x", value_fill_type=data.ValueFillType.Ones), [1.0] * 4),
        (OutputColumns("x", "v"), [1.0, 2.0, 3.0, 4.0]),
    ]
    for spec, first_values in cases:
        [[tensor]] = data.to_tensors(ids, [spec], 2)
        assert rows(tensor)[0] == ([1, 2, 3, 4], first_values)
    with pytest.raises(TypeError):
        OutputColumns("x", 5)


def test_to_tensors_shapes():
    ids = ColumnMap({"x": columns.TokenColumn(list(range(5)), dim=5)})
    assert data.to_tensors(ids, [], 2) == [[], [], []]
    assert data.to_tensors(ColumnMap({"x": columns.TokenColumn([], dim=5)}), [OutputColumns("x")], 2) == []
    batches = data.to_tensors(column_map=ids, columns_to_convert=(OutputColumns("x"), OutputColumns("x")),
                              batch_size=3)
    assert [[len(tensor) for tensor in batch] for batch in batches] == [[3, 3], [2, 2]]
    assert ids.num_rows() == 5 and ids["x"].data() == [0, 1, 2, 3, 4]
    with pytest.raises(TypeError):
        data.to_tensors(None, [], 2)


def test_conversion_errors(csv_path):
    no_dim = ColumnMap({"x": columns.TokenColumn([1])})
    with pytest.raises(ValueError) as raised:
        data.to_tensors(no_dim, [OutputColumns("x")], 1)
    assert str(raised.value) == NO_DIM
    cast = T.ToTokens("id", "x")
    for call in ("next", "all"):
        source = data.Loader(data.CsvIterator(csv_path), cast, None, [OutputColumns("x")], [], 4)
        with pytest.raises(ValueError) as raised:
            getattr(source, call)()
        assert str(raised.value) == NO_DIM
    with pytest.raises(ValueError, match="Unable to find column with name 'missing'"):
        data.to_tensors(no_dim, [OutputColumns("missing")], 1)


@pytest.mark.parametrize("make, message", [
    (lambda path: data.to_tensors(ColumnMap({}), [], 0), ZERO_BATCH),
    (lambda path: loader(path, batch_size=0), ZERO_BATCH),
])
def test_refused_loaders(csv_path, make, message):
    with pytest.raises(ValueError) as raised:
        make(csv_path)
    assert str(raised.value) == message


@pytest.mark.parametrize("make", [
    lambda path: data.Loader(data.CsvIterator(path), casts(), None, "id", LABELS, 4),
    lambda path: data.Loader(data.CsvIterator(path), casts(), None, INPUTS, LABELS, -1),
    lambda path: data.Loader(data.CsvIterator(path), casts(), None, INPUTS, LABELS, 4, shuffle_buffer_size=-1),
    lambda path: data.Loader(data.CsvIterator(path), casts(), INPUTS, LABELS, 4),
    lambda path: data.Loader(None, casts(), None, INPUTS, LABELS, 4),
    lambda path: data.Loader(data.CsvIterator(path), None, None, INPUTS, LABELS, 4),
])
def test_arguments_fitting_no_form_are_type_errors(csv_path, make):
    with pytest.raises(TypeError):
        make(csv_path)


def test_python_iterators_feed_a_loader():
    source = data.Loader(Chunks(["1", "2"], ["3"]), T.ToTokens("s", "s", dim=4), None,
                         [OutputColumns("s")], [], 2, shuffle=False)
    gc.collect()
    inputs, labels = source.all()
    assert [rows(batch[0]) for batch in inputs] == [[([1], [1.0]), ([2], [1.0])], [([3], [1.0])]]
    assert labels == [[], []]

    with pytest.raises(RuntimeError) as raised:
        data.Loader(data.ColumnMapIterator(), T.ToTokens("s", "s"), None, [], [], 2).next()
    assert str(raised.value) == 'Tried to call pure virtual function "ColumnMapIterator::next"'

    class Empty(data.ColumnMapIterator):
        def next(self):
            return None

    assert data.Loader(Empty(), T.ToTokens("s", "s"), None, [], [], 2).next() is None


class Held(data.ColumnMapIterator):
    """Hands out maps its program still holds, one per `next`."""

    def __init__(self, *maps):
        super().__init__()
        self._maps = maps
        self._position = 0

    def next(self):
        if self._position == len(self._maps):
            return None
        self._position += 1
        return self._maps[self._position - 1]

    def resource_name(self):
        return "held"


@pytest.mark.parametrize("shuffle", [False, True])
def test_maps_the_program_holds_keep_their_rows(shuffle):
    a = ColumnMap({"t": columns.TokenArrayColumn([[1], [2]], dim=5)})
    b = ColumnMap({"t": columns.TokenArrayColumn([[3]], dim=5)})
    loaded = data.Loader(Held(a, b), T.Pipeline([]), None, [OutputColumns("t")], [], 1,
                         shuffle=shuffle).next_column_map()
    assert sorted(loaded["t"].data()) == [[1], [2], [3]]
    assert (a["t"].data(), a["t"].dim()) == ([[1], [2]], 5)
    assert (b["t"].data(), b["t"].dim()) == ([[3]], 5)


def test_a_failed_chunk_costs_only_its_rows():
    source = data.Loader(Chunks(["1"], ["x"], ["3"]), T.ToTokens("s", "s", dim=4), None,
                         [OutputColumns("s")], [], 2, shuffle=False)
    with pytest.raises(ValueError):
        source.next()
    assert source.next_column_map()["s"].data() == [1, 3]


def test_stem():
    assert data.stem([]) == []
    assert data.stem(["Running", "flies"]) == ["run", "fli"]
    assert data.stem(words=("Running",), lowercase=False) == ["Run"]
    assert data.stem("caresses") == "caress"
    assert data.stem(word="Caresses", lowercase=False) == "Caress"
    with pytest.raises(TypeError):
        data.stem(None)


def test_csv_to_tensors_end_to_end(csv_path):
    pipeline = T.Pipeline().then(T.ToTokenArrays("tags", "tags", " ", dim=100)).then(
        T.ToDecimalArrays("weights", "weights", " ")).then(T.ToTokens("label", "label", dim=3))
    source = data.Loader(data.CsvIterator(csv_path, ",", 3), pipeline, T.State(),
                         [OutputColumns("tags", "weights")], [OutputColumns("label", data.SumToOne)], 4,
                         shuffle_seed=11)
    inputs, labels = source.all()
    assert len(inputs) == len(labels) == math.ceil(10 / 4)
    seen = []
    for [features], [label] in zip(inputs, labels):
        for (tags, weights), (ids, values) in zip(rows(features), rows(label)):
            i = tags[0]
            assert tags == [i, i + 10] and weights == [0.5, float(i)]
            assert ids == [i % 3] and values == [1.0]
            seen.append(i)
    assert sorted(seen) == list(range(10))
    assert source.next() is None
