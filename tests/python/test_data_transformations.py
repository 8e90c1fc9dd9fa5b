import pytest

import _kestrin
from _kestrin.data import ColumnMap
from _kestrin.data import columns
from _kestrin.data import transformations as T
import _kestrin_transformations as native  # after _kestrin, whose classes it returns

CASTS = [
    (T.ToTokens, ("s", "out")),
    (T.ToTokens, ("s", "out", 9)),
    (T.ToTokenArrays, ("s", "out", " ", 9)),
    (T.ToStringArrays, ("s", "out", " ")),
    (T.ToDecimals, ("s", "out")),
    (T.ToDecimalArrays, ("s", "out", " ", 2**32)),
    (T.ToTimestamps, ("s", "out", "%d/%m/%Y")),
]


def strings(*values, name="s"):
    return ColumnMap({name: columns.StringColumn(list(values))})


def test_submodule_has_no_docstring():
    assert T.__doc__ is None
    assert _kestrin.data.columns.__doc__ is None


@pytest.mark.parametrize("cast, texts, column_class, rows", [
    (T.ToTokens("s", "out", dim=9), ["1", "8"], columns.TokenColumn, [1, 8]),
    (T.ToTokenArrays("s", "out", " "), ["1", "8 2"], columns.TokenArrayColumn, [[1], [8, 2]]),
    (T.ToStringArrays(input_column="s", output_column="out", delimiter=" "), ["1", "8 2"],
     columns.StringArrayColumn, [["1"], ["8", "2"]]),
    (T.ToDecimals("s", "out"), ["1", "8"], columns.DecimalColumn, [1.0, 8.0]),
    (T.ToDecimalArrays("s", "out", " "), ["1", "8 2"], columns.DecimalArrayColumn, [[1.0], [8.0, 2.0]]),
])
def test_casts_parse_string_columns(cast, texts, column_class, rows):
    output = cast(strings(*texts))["out"]
    assert type(output) is column_class
    assert output.data() == rows


def test_timestamps_use_the_format():
    assert T.ToTimestamps("s", "out")(strings("1970-01-02"))["out"].data() == [86400]
    assert T.ToTimestamps("s", "out", format="%d/%m/%Y")(strings("02/01/1970"))["out"].data() == [86400]


@pytest.mark.parametrize("build", [
    lambda: T.ToTokens("s", "out", dim=2**32),
    lambda: T.ToTokenArrays("s", "out", ",", dim=2**32),
    lambda: T.ToStringArrays("s", "out", ",", dim=-1),
    lambda: T.ToTokenArrays("s", "out"),
    lambda: T.ToDecimalArrays("s", "out"),
    lambda: T.ToDecimals("s", "out", 3),
    lambda: T.ToTokens("s", "out", dim=1.5),
    lambda: T.Transformation(),
])
def test_arguments_fitting_no_form_are_type_errors(build):
    with pytest.raises(TypeError):
        build()


@pytest.mark.parametrize("delimiter", ["ab", "", None, "\u0100"])
def test_delimiter_must_be_one_latin1_character(delimiter):
    with pytest.raises(ValueError):
        T.ToTokenArrays("s", "out", delimiter)


def test_a_call_leaves_its_input_map_unchanged():
    source = strings("3", "4")
    before = source["s"]
    output = T.ToTokens("s", "s")(source)
    assert output is not source
    assert type(output["s"]) is columns.TokenColumn
    assert source["s"] is before and source["s"].data() == ["3", "4"]
    assert source.columns() == ["s"] and source.num_rows() == 2


def test_a_failing_call_raises_the_row_error_and_keeps_the_map():
    source = strings("3", "x")
    with pytest.raises(ValueError, match="^Invalid row 'x' in column 's'"):
        T.ToTokens("s", "out")(source)
    assert source.columns() == ["s"]


def test_state_keeps_what_a_lookup_learns():
    lookup = T.Transformation.deserialize(native.string_id_lookup_bytes("s", "ids", "labels"))
    assert type(lookup) is T.Transformation
    assert lookup(strings("x"))["ids"].data() == [[0]]
    assert lookup(strings("y"))["ids"].data() == [[0]]

    state = T.State()
    assert lookup(strings("x"), state)["ids"].data() == [[0]]
    assert lookup(columns=strings("y", "x"), state=state)["ids"].data() == [[1], [0]]
    assert lookup.serialize() == native.string_id_lookup_bytes("s", "ids", "labels")


@pytest.mark.parametrize("state", [T.State(), T.State(None), T.State(mach_index=None)])
def test_mach_labels_need_an_index(state):
    label = T.Transformation.deserialize(native.mach_label_bytes("ids", "buckets"))
    ids = ColumnMap({"ids": columns.TokenArrayColumn([[1]])})
    with pytest.raises(ValueError, match=r"^Transformation state does not contain MachIndex\.$"):
        label(ids, state)
    with pytest.raises(ValueError, match="MachIndex"):
        label(ids)


def test_state_shares_the_given_index():
    index = native.mach_index(num_buckets=16, num_hashes=2, num_entities=5)
    assert type(index) is _kestrin.dataset.MachIndex
    label = T.Transformation.deserialize(native.mach_label_bytes("ids", "buckets"))
    buckets = label(ColumnMap({"ids": columns.TokenArrayColumn([[1], [4]])}), T.State(index))["buckets"]
    assert buckets.dim() == 16
    assert [len(row) for row in buckets.data()] == [2, 2]
    with pytest.raises(TypeError):
        _kestrin.dataset.MachIndex()


@pytest.mark.parametrize("bad_state", [None, 3, columns.TokenColumn([1])])
def test_call_refuses_what_is_not_a_state(bad_state):
    with pytest.raises(TypeError):
        T.ToTokens("s", "out")(strings("1"), bad_state)


@pytest.mark.parametrize("cast, arguments", CASTS)
def test_casts_come_back_as_their_own_class(cast, arguments):
    transformation = cast(*arguments)
    loaded = T.Transformation.deserialize(transformation.serialize())
    assert type(loaded) is cast
    assert loaded.serialize() == transformation.serialize()


def test_pipeline_round_trip_keeps_members_in_order():
    pipeline = T.Pipeline([cast(*arguments) for cast, arguments in CASTS])
    loaded = T.Transformation.deserialize(pipeline.serialize())
    assert type(loaded) is T.Pipeline
    assert loaded.serialize() == pipeline.serialize()
    # Both members write "out"; the later one wins only when order holds.
    ordered = T.Pipeline([T.ToTokens("s", "out"), T.ToDecimals("s", "out")])
    output = T.Transformation.deserialize(ordered.serialize())(strings("5"))
    assert type(output["out"]) is columns.DecimalColumn


def test_then_builds_a_new_pipeline():
    empty = T.Pipeline()
    cast = T.ToTokens("s", "out")
    extended = empty.then(cast)
    assert type(extended) is T.Pipeline
    assert empty(strings("2")).columns() == ["s"]
    assert extended(strings("2"))["out"].data() == [2]
    both = extended.then(transformation=T.ToDecimals("s", "decimal"))
    assert sorted(both(strings("2")).columns()) == ["decimal", "out", "s"]
    assert sorted(extended(strings("2")).columns()) == ["out", "s"]


@pytest.mark.parametrize("build", [lambda: T.Pipeline([None]), lambda: T.Pipeline().then(None)])
def test_pipeline_refuses_none_members(build):
    with pytest.raises(TypeError):
        build()


def test_unknown_type_is_refused():
    with pytest.raises(RuntimeError, match=r"^Invalid transformation type 'foo' in fromArchive\.$"):
        T.Transformation.deserialize(native.tree_bytes_of_type("foo"))


def test_deserialize_takes_str_as_utf8():
    with pytest.raises(RuntimeError):
        T.Transformation.deserialize("not a tree")


def test_damaged_bytes_raise():
    good = T.Pipeline([cast(*arguments) for cast, arguments in CASTS]).serialize()
    for length in range(len(good)):
        with pytest.raises(Exception):
            T.Transformation.deserialize(good[:length])
    for position in range(len(good)):
        damaged = bytearray(good)
        damaged[position] ^= 0xFF
        try:
            T.Transformation.deserialize(bytes(damaged))
        except (RuntimeError, ValueError, IndexError):
            pass


# One instance of every transformation class of the submodule that writes its
# configuration; a class added without an entry here fails the test below.
SAVED_EXAMPLES = {
    "Pipeline": lambda: T.Pipeline([T.ToTokens("s", "out")]),
    "ToTokens": lambda: T.ToTokens("s", "out", 9),
    "ToTokenArrays": lambda: T.ToTokenArrays("s", "out", " ", 9),
    "ToStringArrays": lambda: T.ToStringArrays("s", "out", " "),
    "ToDecimals": lambda: T.ToDecimals("s", "out"),
    "ToDecimalArrays": lambda: T.ToDecimalArrays("s", "out", ","),
    "ToTimestamps": lambda: T.ToTimestamps("s", "out"),
    "NerTokenFromStringArray": lambda: T.NerTokenFromStringArray(
        "src", "tok", "next", "prev", "tags", {"O": 0}),
    "NerTokenFromStringArray without labels": lambda: T.NerTokenFromStringArray(
        "src", "tok", "next", "prev", None, None),
}
# Classes that write no configuration at all: saving one fails by design.
NEVER_SAVED = {"SpladeAugmentation"}


def test_every_transformation_class_is_covered():
    bound = {name for name, value in vars(T).items()
             if isinstance(value, type) and issubclass(value, T.Transformation)
             and value is not T.Transformation}
    examples = {name.split(" ")[0] for name in SAVED_EXAMPLES}
    assert bound == examples | NEVER_SAVED


@pytest.mark.parametrize("make", SAVED_EXAMPLES.values(), ids=SAVED_EXAMPLES.keys())
def test_a_pipeline_of_every_kind_saves_and_loads(make):
    example = make()
    pipeline = T.Pipeline([example])
    saved = pipeline.serialize()
    loaded = T.Transformation.deserialize(saved)
    assert type(loaded) is T.Pipeline
    assert loaded.serialize() == saved
    assert type(T.Transformation.deserialize(example.serialize())) is type(example)


def test_a_pipeline_saves_only_the_nesting_it_can_read_back():
    def nested(levels):
        pipeline = T.ToTokens("a", "b", 10)
        for _ in range(levels):
            pipeline = T.Pipeline([pipeline])
        return pipeline

    # Each Pipeline is two levels of the tree, a map and its list, under the
    # 512 that a reader accepts.
    written = nested(255).serialize()
    assert len(T.Transformation.deserialize(written).serialize()) == len(written)
    with pytest.raises(ValueError, match=r"^Cannot save an archive whose nodes are nested deeper "
                                         r"than 512 levels: it could not be read back\.$"):
        nested(256).serialize()
