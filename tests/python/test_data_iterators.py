import gc

import pytest

from _kestrin import data, dataset
from _kestrin.data import ColumnMap, columns
from _kestrin.data import transformations as T
import _kestrin_iterator_threads as threads
import _kestrin_transformations as native  # after _kestrin, whose classes it returns

PURE = 'Tried to call pure virtual function "ColumnMapIterator::{}"'


def write(tmp_path, content, name="rows.csv"):
    path = tmp_path / name
    path.write_text(content)
    return str(path)


def strings(*values, name="s"):
    return ColumnMap({name: columns.StringColumn(list(values))})


class Chunks(data.ColumnMapIterator):
    """The given string chunks of column `s`, one per `next`."""

    def __init__(self, *chunks, name="chunks"):
        super().__init__()
        self._chunks = chunks
        self._name = name
        self._position = 0
        self.restarts = 0

    def next(self):
        if self._position == len(self._chunks):
            return None
        self._position += 1
        return strings(*self._chunks[self._position - 1])

    def restart(self):
        self.restarts += 1
        self._position = 0

    def resource_name(self):
        return self._name


class OnlyNext(data.ColumnMapIterator):
    def __init__(self, result):
        super().__init__()
        self._result = result

    def next(self):
        return self._result() if callable(self._result) else self._result


def lookup():
    return T.Transformation.deserialize(native.string_id_lookup_bytes("s", "ids", "labels"))


def drain(iterator):
    return [chunk["ids"].data() for chunk in iter(iterator.next, None)]


def test_class_layout():
    for cls in (data.CsvIterator, data.JsonIterator, data.TransformedIterator):
        assert issubclass(cls, data.ColumnMapIterator)
        assert cls.__module__ == "_kestrin.data"


@pytest.mark.parametrize("method", ["next", "restart", "resource_name"])
def test_bare_interface_is_pure(method):
    with pytest.raises(RuntimeError) as raised:
        getattr(data.ColumnMapIterator(), method)()
    assert str(raised.value) == PURE.format(method)


def test_native_consumers_call_the_overrides():
    chunks = Chunks(["a", "b"], ["c"], name="mine")
    transformed = data.TransformedIterator(chunks, T.ToStringArrays("s", "ids", " "))
    assert transformed.resource_name() == "mine"
    assert drain(transformed) == [[["a"], ["b"]], [["c"]]]
    transformed.restart()
    assert chunks.restarts == 1
    assert drain(transformed) == [[["a"], ["b"]], [["c"]]]


def test_missing_overrides_raise_the_pure_message():
    transformed = data.TransformedIterator(OnlyNext(None), T.ToTokens("s", "s"))
    assert transformed.next() is None
    for method in ("restart", "resource_name"):
        with pytest.raises(RuntimeError) as raised:
            getattr(transformed, method)()
        assert str(raised.value) == PURE.format(method)
    with pytest.raises(RuntimeError) as raised:
        data.TransformedIterator(data.ColumnMapIterator(), T.ToTokens("s", "s")).next()
    assert str(raised.value) == PURE.format("next")


def test_override_results_are_converted():
    with pytest.raises(RuntimeError, match="[Uu]nable to cast"):
        data.TransformedIterator(OnlyNext(5), T.ToTokens("s", "s")).next()

    class BadName(Chunks):
        def resource_name(self):
            return 5

    with pytest.raises(RuntimeError, match="[Uu]nable to cast"):
        data.TransformedIterator(BadName(), T.ToTokens("s", "s")).resource_name()


def test_a_map_the_program_holds_is_copied_and_a_fresh_one_taken_over():
    held = strings("1", "2")
    column = held["s"]
    out = data.TransformedIterator(OnlyNext(held), T.ToTokens("s", "t")).next()
    assert out["t"].data() == [1, 2]
    assert held.num_rows() == 2 and held.columns() == ["s"]
    assert held["s"] is column and column.data() == ["1", "2"]

    # A map only the override made reaches the consumer with its own columns.
    fresh = columns.StringColumn(["3"])
    out = data.TransformedIterator(OnlyNext(lambda: ColumnMap({"s": fresh})), T.ToTokens("s", "t")).next()
    assert out["s"] is fresh and out["t"].data() == [3]


def test_python_exceptions_pass_through_unchanged():
    class Failing(data.ColumnMapIterator):
        def next(self):
            raise KeyError("from next")

    with pytest.raises(KeyError, match="from next"):
        data.TransformedIterator(Failing(), T.ToTokens("s", "s")).next()
    with pytest.raises(KeyError, match="from next"):
        threads.row_counts_on_other_thread(Failing())


def test_subclass_must_call_the_base_init():
    class NoInit(data.ColumnMapIterator):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match=r"ColumnMapIterator\.__init__\(\) must be called when overriding __init__$"):
        NoInit()


def test_overrides_run_from_a_thread_without_the_lock():
    assert threads.row_counts_on_other_thread(Chunks(["a", "b"], ["c"])) == [2, 1]


def test_native_holders_keep_the_python_iterator_alive():
    transformed = data.TransformedIterator(Chunks(["a"], name="kept"), T.ToStringArrays("s", "ids", " "))
    gc.collect()
    assert transformed.resource_name() == "kept"
    assert drain(transformed) == [[["a"]]]


@pytest.mark.parametrize("make", [
    lambda: data.TransformedIterator(None, T.ToTokens("s", "s")),
    lambda: data.TransformedIterator(Chunks(), None),
    lambda: data.CsvIterator(None),
    lambda: data.CsvIterator.all(None, ","),
    lambda: data.JsonIterator(None, ["a"]),
    lambda: data.JsonIterator(dataset.DataSource(), "a"),
    lambda: data.CsvIterator("x.csv", rows_per_load=-1),
    lambda: data.CsvIterator("x.csv", rows_per_load=2**64),
    lambda: data.CsvIterator.all(dataset.DataSource()),
])
def test_arguments_fitting_no_form_are_type_errors(make):
    with pytest.raises(TypeError):
        make()


def test_csv_file_in_chunks(tmp_path):
    path = write(tmp_path, "a,b\n1,x\n2,y\n3,z\n")
    iterator = data.CsvIterator(path, rows_per_load=2)
    assert iterator.resource_name() == path
    first = iterator.next()
    assert type(first) is ColumnMap and sorted(first.columns()) == ["a", "b"]
    assert first["a"].data() == ["1", "2"]
    assert iterator.next()["b"].data() == ["z"]
    assert iterator.next() is None
    iterator.restart()
    assert iterator.next()["a"].data() == ["1", "2"]


@pytest.mark.parametrize("delimiter, content, fields", [
    ("\t", "a\tb\n1\t2\n", {"a": ["1"], "b": ["2"]}),
    ("\u00e9", "a\xe9b\n1\xe92\n", {"a": ["1"], "b": ["2"]}),
    (",", "a\tb\n1\t2\n", {"a\tb": ["1\t2"]}),
])
def test_csv_delimiter_is_one_byte(tmp_path, delimiter, content, fields):
    path = tmp_path / "rows.csv"
    path.write_bytes(content.encode("latin-1"))
    chunk = data.CsvIterator(filename=str(path), delimiter=delimiter).next()
    assert {name: chunk[name].data() for name in chunk.columns()} == fields


@pytest.mark.parametrize("delimiter, message", [
    ("ab", "Expected a character, but multi-character string found"),
    ("", "Cannot convert empty string to a character"),
    ("\u0100", "Character code point not in range(0x100)"),
])
def test_csv_delimiter_errors(tmp_path, delimiter, message):
    path = write(tmp_path, "a\n1\n")
    source = dataset.FileDataSource(path)
    for make in (lambda: data.CsvIterator(path, delimiter),
                 lambda: data.CsvIterator(source, delimiter),
                 lambda: data.CsvIterator.all(source, delimiter)):
        with pytest.raises(ValueError) as raised:
            make()
        assert str(raised.value) == message


def test_csv_source_errors(tmp_path):
    missing = str(tmp_path / "missing.csv")
    with pytest.raises(RuntimeError) as raised:
        data.CsvIterator(missing)
    assert str(raised.value) == f"Unable to open input file '{missing}'"

    empty = write(tmp_path, "", "empty.csv")
    for make in (lambda: data.CsvIterator(empty), lambda: data.CsvIterator(dataset.FileDataSource(empty)),
                 lambda: data.CsvIterator.all(dataset.FileDataSource(empty), ",")):
        with pytest.raises(ValueError, match=r"^DataSource was found to be empty\.$"):
            make()

    header = write(tmp_path, "a,b\n", "header.csv")
    with pytest.raises(ValueError) as raised:
        data.CsvIterator.all(dataset.FileDataSource(header), ",")
    assert str(raised.value) == f"Unable to load data from '{header}'."

    with pytest.raises(ValueError, match="Expected 2 columns"):
        data.CsvIterator(write(tmp_path, "a,b\n1\n", "short.csv")).next()


class Lines(dataset.DataSource):
    """A data source implemented in Python over a list of lines."""

    def __init__(self, lines):
        super().__init__()
        self._lines = lines
        self._position = 0

    def next_batch(self, n):
        if self._position == len(self._lines):
            return None
        batch = self._lines[self._position:self._position + n]
        self._position += len(batch)
        return batch

    def next_line(self):
        if self._position == len(self._lines):
            return None
        self._position += 1
        return self._lines[self._position - 1]

    def resource_name(self):
        return "lines"

    def restart(self):
        self._position = 0


def test_csv_over_a_python_source():
    iterator = data.CsvIterator(Lines(["a;b", "1;2", "3;4"]), ";", 1)
    gc.collect()
    assert iterator.resource_name() == "lines"
    assert [chunk["b"].data() for chunk in iter(iterator.next, None)] == [["2"], ["4"]]
    whole = data.CsvIterator.all(data_source=Lines(["a", "1", "2"]), delimiter=",")
    assert whole["a"].data() == ["1", "2"]


def test_json_lines_over_a_source(tmp_path):
    path = write(tmp_path, '{"id": 3, "text": "x"}\n{"id": 4, "text": "y"}\n', "rows.jsonl")
    iterator = data.JsonIterator(dataset.FileDataSource(path), ("id", "text"), rows_per_load=1)
    first = iterator.next()
    assert type(first["id"]) is columns.TokenColumn and first["id"].data() == [3]
    assert iterator.next()["text"].data() == ["y"]
    assert iterator.next() is None
    iterator.restart()
    assert iterator.next()["id"].data() == [3]
    assert data.JsonIterator(Lines(['{"a": "z"}']), ["a"]).next()["a"].data() == ["z"]
    with pytest.raises(Exception):
        data.JsonIterator(Lines(['{"a": 1}']), ["b"]).next()


def test_transformed_iterator_over_an_exhausted_one_applies_nothing():
    chunks = Chunks(["1"])
    chunks.next()
    # A cast that would fail on any row: None proves it never ran.
    transformed = data.TransformedIterator(chunks, T.ToTokens("missing", "t"))
    assert transformed.next() is None
    chunks.restart()
    with pytest.raises(ValueError):
        transformed.next()


# One row per chunk: a lookup numbers the rows of one chunk in parallel.
def test_a_fresh_state_keeps_vocabulary_ids_across_chunks_and_restarts():
    transformed = data.TransformedIterator(Chunks(["x"], ["y"], ["x"]), lookup(), state=None)
    assert drain(transformed) == [[[0]], [[1]], [[0]]]
    transformed.restart()
    assert drain(transformed) == [[[0]], [[1]], [[0]]]
    # Each iterator made without a state starts its own vocabulary.
    assert drain(data.TransformedIterator(Chunks(["y"]), lookup())) == [[[0]]]


def test_a_given_state_carries_over_to_a_second_iterator():
    state = T.State()
    assert drain(data.TransformedIterator(Chunks(["x"], ["y"]), lookup(), state)) == [[[0]], [[1]]]
    second = data.TransformedIterator(iter=Chunks(["y"], ["w"], ["x"]), transformation=lookup(), state=state)
    assert drain(second) == [[[1]], [[2]], [[0]]]
    assert lookup()(strings("w"), state)["ids"].data() == [[2]]


def test_a_failed_transformation_costs_only_its_chunk():
    transformed = data.TransformedIterator(Chunks(["1"], ["x"], ["3"]), T.ToTokens("s", "t"))
    assert transformed.next()["t"].data() == [1]
    with pytest.raises(ValueError):
        transformed.next()
    assert transformed.next()["t"].data() == [3]


def test_resource_name_is_the_inner_iterators(tmp_path):
    path = write(tmp_path, "a\n1\n")
    inner = data.TransformedIterator(data.CsvIterator(path), T.ToTokens("a", "a"))
    assert data.TransformedIterator(inner, T.ToTokens("a", "b")).resource_name() == path
    assert data.TransformedIterator(Chunks(name="\u00e9"), lookup()).resource_name() == "\u00e9"
