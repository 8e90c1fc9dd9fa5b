import numpy as np
import pytest

from _kestrin.data import columns


def test_max_dim_is_largest_uint32():
    assert columns.MAX_DIM == 4294967295


def test_column_base_has_no_constructor():
    with pytest.raises(TypeError):
        columns.Column()


@pytest.mark.parametrize("column, dim", [
    (columns.TokenColumn([1, 5], dim=6), 6),
    (columns.TokenColumn([1, 5]), None),
    (columns.DecimalColumn([1.0]), 1),
    (columns.StringColumn(["a"]), None),
    (columns.TimestampColumn([-(2**63), 2**63 - 1]), None),
    (columns.TokenArrayColumn([[1]], dim=3), 3),
    (columns.StringArrayColumn([["a", "b"], ["c"]], dim=1), 1),
    (columns.DecimalArrayColumn([[1.0, 2.0]], dim=2), 2),
    (columns.DecimalArrayColumn([[1.0], [2.0, 3.0]]), None),
])
def test_dims_come_from_the_concrete_column(column, dim):
    assert isinstance(column, columns.Column)
    assert column.dim() == dim


@pytest.mark.parametrize("build, message", [
    (lambda: columns.TokenColumn([1, 5], dim=5), "Invalid index 5 for TokenColumn with dimension 5."),
    (lambda: columns.TokenArrayColumn([[1, 7]], dim=7),
     "Invalid index 7 for TokenArrayColumn with dimension 7."),
    (lambda: columns.TokenColumn(np.zeros((2, 3), np.uint32)), "Expected 1D array when creating ValueColumn."),
    (lambda: columns.DecimalColumn(np.float32(2.0)), "Expected 1D array when creating ValueColumn."),
    (lambda: columns.TokenArrayColumn(np.zeros(3, np.uint32)), "Expected 2D array when creating ArrayColumn."),
    (lambda: columns.DecimalArrayColumn(np.zeros((3, 0), np.float32), dim=2),
     "Not all rows in DecimalArray column match provided dimension."),
    (lambda: columns.DecimalArrayColumn(np.zeros((2, 3), np.float32), dim=4),
     "Not all rows in DecimalArray column match provided dimension."),
    (lambda: columns.DecimalArrayColumn([[1.0], [2.0, 3.0]], dim=1),
     "Not all rows in DecimalArray column match provided dimension."),
])
def test_refused_construction_is_a_value_error(build, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        build()


@pytest.mark.parametrize("build", [
    lambda: columns.TokenColumn([2**32]),
    lambda: columns.TokenColumn([-1]),
    lambda: columns.TokenColumn([1], dim=-1),
    lambda: columns.TimestampColumn([2**63]),
    lambda: columns.StringColumn([1]),
    lambda: columns.StringColumn("abc"),
])
def test_arguments_fitting_no_form_are_type_errors(build):
    with pytest.raises(TypeError):
        build()


@pytest.mark.parametrize("array, rows", [
    (np.zeros((0, 4), np.uint32), []),
    (np.zeros((3, 0), np.uint32), [[], [], []]),
    (np.arange(6, dtype=np.uint32).reshape(2, 3), [[0, 1, 2], [3, 4, 5]]),
])
def test_token_array_shapes(array, rows):
    column = columns.TokenArrayColumn(array)
    assert len(column) == len(rows)
    assert column.data() == rows
    if rows:
        assert column[0].dtype == np.uint32
        assert column[0].tolist() == rows[0]


def test_arrays_are_read_in_logical_order_and_cast():
    view = np.arange(6, dtype=np.float32).reshape(3, 2).T
    assert columns.DecimalArrayColumn(view).data() == [[0.0, 2.0, 4.0], [1.0, 3.0, 5.0]]
    assert columns.DecimalArrayColumn(np.ones((2, 3), np.float32), dim=3).dim() == 3
    assert columns.DecimalColumn(np.array([0.1, 2.5])).data() == [np.float32(0.1), 2.5]
    assert columns.TokenColumn(np.array([3, 4], np.int64)).data() == [3, 4]
    assert columns.TokenColumn(np.array([3, 4], np.uint32), dim=5).data() == [3, 4]


def test_ragged_token_rows():
    column = columns.TokenArrayColumn([[1, 2], [3]])
    assert len(column) == 2
    assert column[1].dtype == np.uint32 and column[1].tolist() == [3]
    assert column.data() == [[1, 2], [3]]


@pytest.mark.parametrize("column, rows, error", [
    (columns.TokenColumn([4, 9]), [4, 9], "ValueColumn::value"),
    (columns.DecimalColumn([0.5]), [0.5], "ValueColumn::value"),
    (columns.StringColumn(["é", "b"]), ["é", "b"], "ValueColumn::value"),
    (columns.TimestampColumn([-5]), [-5], "ValueColumn::value"),
    (columns.StringArrayColumn([["a"], []]), [["a"], []], "ArrayColumn::row"),
    (columns.TokenArrayColumn([[1], [2, 3]]), [[1], [2, 3]], "ArrayColumn::row"),
    (columns.DecimalArrayColumn([[1.5]]), [[1.5]], "ArrayColumn::row"),
])
def test_rows_read_by_index_and_iteration(column, rows, error):
    as_lists = [row.tolist() if isinstance(row, np.ndarray) else row for row in column]
    assert as_lists == rows
    with pytest.raises(IndexError, match=f"^{error}$"):
        column[len(rows)]
    with pytest.raises(TypeError):
        column[-1]


def test_string_array_index_is_named_n():
    assert columns.StringArrayColumn([["x", "y"]]).__getitem__(n=0) == ["x", "y"]


@pytest.mark.parametrize("column", [
    columns.TokenColumn([1, 2]),
    columns.StringColumn(["a"]),
    columns.TokenArrayColumn([[1, 2]]),
    columns.StringArrayColumn([["a"]]),
    columns.DecimalArrayColumn([[1.0, 2.0]]),
])
def test_reads_are_copies(column):
    before = column.data()
    copy = column.data()
    if isinstance(copy[0], list):
        copy[0].append(copy[0][0])
    copy.append(copy[0])
    row = column[0]
    if isinstance(row, np.ndarray):
        row[0] = 99
    elif isinstance(row, list):
        row.append("z")
    assert column.data() == before


@pytest.mark.parametrize("column", [
    columns.StringColumn([b"ok", b"\xff"]),
    columns.StringArrayColumn([[b"ok"], [b"\xfe\xff"]]),
])
def test_invalid_utf8_raises_decode_error(column):
    with pytest.raises(UnicodeDecodeError):
        column[1]
    with pytest.raises(UnicodeDecodeError):
        column.data()
