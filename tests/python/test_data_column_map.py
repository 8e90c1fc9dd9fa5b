import pytest

from _kestrin.data import ColumnMap
from _kestrin.data import columns
import _kestrin_transformations as native  # after _kestrin, whose classes it returns


def token_map(**named_rows):
    return ColumnMap({name: columns.TokenColumn(rows) for name, rows in named_rows.items()})


def names_text(column_map):
    return "[" + ", ".join(f"'{name}'" for name in column_map.columns()) + "]"


def test_empty_dict_gives_an_empty_map():
    empty = ColumnMap({})
    assert (empty.num_rows(), len(empty), empty.columns(), list(empty)) == (0, 0, [], [])
    with pytest.raises(ValueError, match=r"^invalid split offset 0 for ColumnMap with 0 rows\.$"):
        empty.split(0)


def test_samples_become_string_columns():
    one = ColumnMap({"a": "1", "b": "2"})
    assert one.num_rows() == 1 and sorted(one.columns()) == ["a", "b"]
    assert isinstance(one["a"], columns.StringColumn) and one["b"].data() == ["2"]
    batch = ColumnMap([{"a": "x"}, {"a": "y"}])
    assert batch.columns() == ["a"] and batch["a"].data() == ["x", "y"]
    assert ColumnMap(({"a": "x"},)).num_rows() == 1
    same_keys = ColumnMap([{"a": "1", "b": "x"}, {"b": "y", "a": "2"}])
    assert (same_keys["a"].data(), same_keys["b"].data()) == (["1", "2"], ["x", "y"])
    assert ColumnMap([]).columns() == []
    assert (ColumnMap([{}, {}]).num_rows(), ColumnMap([{}, {}]).columns()) == (0, [])


@pytest.mark.parametrize("build", [
    lambda: ColumnMap([{"a": "1"}, {"a": "2", "b": "3"}]),
    lambda: ColumnMap({"a": columns.TokenColumn([1]), "b": columns.TokenColumn([1, 2])}),
])
def test_unequal_rows_are_refused(build):
    with pytest.raises(ValueError, match=r"^All columns must have the same number of rows\.$"):
        build()


# The last three would give columns of equal length whose rows mix samples.
@pytest.mark.parametrize("samples", [
    [{"a": "1", "b": "2"}, {"a": "3"}],
    [{"a": "1"}, {"b": "2"}],
    [{"a": "1", "b": "x"}, {"a": "2"}, {"b": "y"}],
    [{}, {"a": "1"}, {"a": "2"}],
])
def test_samples_with_other_keys_than_the_first_are_refused(samples):
    with pytest.raises(ValueError, match=r"^All columns must have the same number of rows\.$"):
        ColumnMap(samples)


@pytest.mark.parametrize("bad", [{"a": None}, {"a": columns.TokenColumn([1]), "b": None}])
def test_none_column_is_refused(bad):
    with pytest.raises(TypeError):
        ColumnMap(bad)


@pytest.mark.parametrize("bad", [None, {1: columns.TokenColumn([1])}, "a", 3])
def test_arguments_fitting_no_constructor_are_type_errors(bad):
    with pytest.raises(TypeError):
        ColumnMap(bad)


def test_lookup_shares_the_column_object():
    token = columns.TokenColumn([1, 2])
    column_map = ColumnMap({"a": token, "b": columns.StringColumn(["x", "y"])})
    assert column_map["a"] is token
    assert column_map["b"] is column_map["b"]
    assert isinstance(column_map["b"], columns.StringColumn)
    with pytest.raises(ValueError) as info:
        column_map["c"]
    assert str(info.value) == (f"Unable to find column with name 'c'. ColumnMap contains columns "
                               f"{names_text(column_map)}.")
    assert names_text(column_map) in ("['a', 'b']", "['b', 'a']")


def test_a_kind_without_a_class_comes_back_as_column():
    column_map = ColumnMap({"pairs": native.offset_pair_column()})
    assert type(column_map["pairs"]) is columns.Column
    assert len(column_map["pairs"]) == 2


def test_shuffle_reorders_shared_columns_by_seed():
    rows = list(range(50))
    first, second = token_map(a=rows), token_map(b=rows)
    taken = first["a"]
    first.shuffle(7)
    second.shuffle(seed=7)
    assert sorted(taken.data()) == rows and taken.data() != rows
    assert second["b"].data() == taken.data()

    defaults = [token_map(a=rows), token_map(a=rows)]
    for column_map in defaults:
        column_map.shuffle()
    assert defaults[0]["a"].data() == defaults[1]["a"].data()


@pytest.mark.parametrize("seed", [-1, 2**32, 1.5])
def test_shuffle_seed_must_be_uint32(seed):
    with pytest.raises(TypeError):
        token_map(a=[1]).shuffle(seed)


def test_iteration_follows_columns_order():
    column_map = token_map(a=[1], b=[2], c=[3])
    entries = list(column_map)
    assert [name for name, _ in entries] == column_map.columns()
    assert all(column is column_map[name] for name, column in entries)
    iterator = iter(column_map)
    assert type(iterator).__name__ == "iterator" and iter(iterator) is iterator
    assert len(list(iterator)) == 3
    with pytest.raises(StopIteration):
        next(iterator)
    assert len(list(column_map)) == 3


def test_iterating_across_a_concat_reads_the_snapshot():
    first, second = token_map(a=[1], b=[2]), token_map(a=[3], b=[4])
    iterator = iter(first)
    name, _ = next(iterator)
    first.concat(second)
    rest = list(iterator)
    assert len(rest) == 1 and rest[0][0] != name
    assert first.columns() == []


def test_concat_moves_both_maps_into_the_result():
    first = ColumnMap({"t": columns.TokenColumn([1, 2, 3]), "s": columns.StringColumn(["a", "b", "c"])})
    second = ColumnMap({"t": columns.TokenColumn([4, 5]), "s": columns.StringColumn(["d", "e"])})
    joined = first.concat(other=second)
    assert len(joined) == 5
    assert joined["t"].data() == [1, 2, 3, 4, 5]
    assert joined["s"].data() == ["a", "b", "c", "d", "e"]
    for spent in (first, second):
        assert (spent.num_rows(), spent.columns()) == (0, [])


def test_concat_with_itself_changes_nothing():
    column_map = token_map(a=[1, 2])
    with pytest.raises(ValueError, match=r"^Cannot concatenate a ColumnMap with itself\.$"):
        column_map.concat(column_map)
    assert column_map["a"].data() == [1, 2]


def test_concat_of_different_columns_names_both_lists():
    first, second = token_map(a=[1]), token_map(b=[1])
    with pytest.raises(ValueError) as info:
        first.concat(second)
    assert str(info.value) == ("Cannot call concat on ColumnMaps with different columns. One ColumnMap has "
                               "columns ['a'] and the other has columns ['b'].")


@pytest.mark.parametrize("other_dims", [{"x": 10, "y": 20}, {"x": 20, "y": 10}])
def test_concat_refused_at_any_column_leaves_both_whole(other_dims):
    first = ColumnMap({"x": columns.TokenColumn([1], dim=10), "y": columns.TokenColumn([2], dim=10)})
    second = ColumnMap({name: columns.TokenColumn([3], dim=dim) for name, dim in other_dims.items()})
    mismatched = next(name for name, dim in other_dims.items() if dim != 10)
    with pytest.raises(ValueError, match=(f"^Cannot concatenate column '{mismatched}'. "
                                          "The dimensions don't match between column maps.$")):
        first.concat(second)
    assert [first[name].data() for name in ("x", "y")] == [[1], [2]]
    assert [second[name].data() for name in ("x", "y")] == [[3], [3]]


def test_concat_copies_a_numeric_column_held_under_two_names_for_each_partner():
    x = columns.DecimalColumn([1.0])
    joined = ColumnMap({"p": x, "q": x}).concat(
        ColumnMap({"p": columns.DecimalColumn([2.0]), "q": columns.DecimalColumn([3.0])}))
    assert (joined["p"].data(), joined["q"].data()) == ([1.0, 2.0], [1.0, 3.0])
    # Strings are moved, so one column object cannot join two partners.
    s = columns.StringColumn(["a"])
    first = ColumnMap({"p": s, "q": s})
    with pytest.raises(ValueError, match="^Cannot concatenate column '[pq]'. Its column is also held"):
        first.concat(ColumnMap({"p": columns.StringColumn(["b"]), "q": columns.StringColumn(["c"])}))
    assert first["p"].data() == ["a"]


def test_concat_refuses_a_non_map():
    column_map = token_map(a=[1])
    with pytest.raises(TypeError):
        column_map.concat(None)
    assert column_map["a"].data() == [1]


@pytest.mark.parametrize("offset, front", [(2, [1, 2]), (0, [])])
def test_split_empties_the_map(offset, front):
    column_map = token_map(a=[1, 2, 3, 4, 5])
    head, tail = column_map.split(offset)
    assert head["a"].data() == front
    assert tail["a"].data() == [1, 2, 3, 4, 5][offset:]
    assert (column_map.num_rows(), column_map.columns()) == (0, [])


def test_split_at_the_row_count_changes_nothing():
    column_map = token_map(a=[1, 2, 3, 4, 5])
    with pytest.raises(ValueError, match=r"^invalid split offset 5 for ColumnMap with 5 rows\.$"):
        column_map.split(5)
    assert column_map["a"].data() == [1, 2, 3, 4, 5]
    with pytest.raises(TypeError):
        column_map.split(-1)



# Per kind: the column, then what a held reference reads after split and
# after concat. Numbers are copied out and stay; strings and row lists are
# moved out, and concat leaves the row count with every row empty.
SPENT_KINDS = {
    "token": (lambda: columns.TokenColumn([4, 2, 7], dim=8), [4, 2, 7], [4, 2, 7]),
    "decimal": (lambda: columns.DecimalColumn([0.5, -1.5, 2.0]), [0.5, -1.5, 2.0],
                [0.5, -1.5, 2.0]),
    "timestamp": (lambda: columns.TimestampColumn([-5, 0, 1700000000]), [-5, 0, 1700000000],
                  [-5, 0, 1700000000]),
    "string": (lambda: columns.StringColumn(["a", "b", "c"]), [], ["", "", ""]),
    "token array": (lambda: columns.TokenArrayColumn([[1], [2, 3], []], dim=4), [], [[], [], []]),
}


@pytest.mark.parametrize("spend, spent, after", [
    (lambda maps: maps[0].split(2), [0], 1),
    (lambda maps: maps[0].concat(maps[1]), [0, 1], 2),
], ids=["split", "concat"])
def test_columns_held_elsewhere_keep_their_numbers_when_the_map_is_spent(spend, spent, after):
    maps = [ColumnMap({kind: kinds[0]() for kind, kinds in SPENT_KINDS.items()}) for _ in range(2)]
    held = [{kind: column_map[kind] for kind in SPENT_KINDS} for column_map in maps]
    spend(maps)
    for index in spent:
        assert (maps[index].num_rows(), maps[index].columns()) == (0, [])
        for kind, kinds in SPENT_KINDS.items():
            column, kept = held[index][kind], kinds[after]
            assert (len(column), column.data(), column.dim()) == (len(kept), kept, None), kind
