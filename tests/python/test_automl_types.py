import math
import re
import textwrap

import pytest

import _kestrin_automl_types as native
from _kestrin import vorn
from _kestrin.data import transformations as T
from _kestrin.dataset import CharKGramTokenizer, FileDataSource, WordpieceTokenizer
from _kestrin.vorn import temporal, types
from memory_limit import memory_refusal, outcome_within_memory
from paxmodel_helpers import SMALL, quiet


@pytest.mark.parametrize("column, text", [
    (types.categorical(), '{"type": "categorical"}'),
    (types.categorical(delimiter=' '), '{"type": "categorical", "delimiter": " "}'),
    (types.categorical(delimiter=None), '{"type": "categorical"}'),
    (types.numerical(range=(0, 25)), '{"type": "numerical", "range": [0, 25], "granularity": "m"}'),
    (types.numerical(range=(0.5, 2.25), granularity='xs'),
     '{"type": "numerical", "range": [0.5, 2.25], "granularity": "xs"}'),
    (types.neighbors(), '{"type": "neighbors"}'),
    (types.node_id(), '{"type": "node id"}'),
    (types.text(), '{"type": "text"}'),
    (types.date(), '{"type": "date"}'),
    (types.sequence(), '{"type": "sequence"}'),
    (types.token_tags(tags=['PER', 'LOC'], default_tag='O'), '{"type": "token tags"}'),
])
def test_str_and_repr_are_the_one_line_text(column, text):
    assert str(column) == text and repr(column) == text
    assert isinstance(column, types.ColumnType)


@pytest.mark.parametrize("column, name", [
    (types.neighbors(), "neighbours"),
    (types.node_id(), "node_id"),
    (types.categorical(), "categorical"),
    (types.numerical(range=(0, 1)), "numerical"),
    (types.text(), "text"),
    (types.date(), "date"),
    (types.sequence(), "sequence"),
    (types.token_tags(tags=[], default_tag='O'), "token_tags"),
])
def test_type_names(column, name):
    assert native.type_name(column) == name


def test_constructors_store_their_arguments_unchecked():
    meta = types.metadata("users.csv", "user", {"age": types.numerical(range=(0, 99))}, delimiter=';')
    column = types.categorical(n_classes=7, type="whatever", delimiter='|', metadata=meta)
    assert native.categorical_fields(column) == (7, "whatever", "|", meta)
    assert column.delimiter == "|" and types.categorical().delimiter is None
    # The range keeps its order and the granularity word waits for the model to read it.
    assert native.numerical_fields(types.numerical(range=(10, 1), granularity='huge')) == (
        (10.0, 1.0), "huge", None)
    assert native.numerical_fields(types.numerical((0, 1), "s", 40)) == ((0.0, 1.0), "s", 40)
    assert native.sequence_fields(types.sequence(n_classes=3, delimiter=',', max_length=9)) == (
        3, ",", 9)
    assert native.text_fields(types.text(lowercase=False))[1] is False
    assert native.text_fields(types.text())[1] is True


def test_text_shares_a_wordpiece_tokenizer_and_leaves_casing_to_it(tmp_path):
    vocab = tmp_path / "vocab.txt"
    vocab.write_text("\n".join(["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "hello"]) + "\n")
    tokenizer = WordpieceTokenizer(str(vocab))
    held, lowercase = native.text_fields(types.text(tokenizer, contextual_encoding="local"))
    assert held is tokenizer and lowercase is False
    with pytest.raises(TypeError):
        types.text(CharKGramTokenizer(k=3))


def test_token_tags_take_names_and_learned_tags():
    column = types.token_tags(tags=['PER', T.NERLearnedTag("PHONE", supported_type="int")],
                              default_tag='O\tX')
    assert native.token_tags_fields(column) == (["PER", "PHONE"], "O\tX")


@pytest.mark.parametrize("make, error, message", [
    (lambda: types.categorical(n_classes=-1), TypeError, None),
    (lambda: types.categorical(n_classes=2.0), TypeError, None),
    (lambda: types.sequence(max_length=2**32), TypeError, None),
    (lambda: types.numerical(range=(1, 2, 3)), TypeError, None),
    (lambda: types.categorical(delimiter='ab'), ValueError, None),
    (lambda: types.metadata("f", "k", {}, delimiter=None), ValueError, None),
    (lambda: types.ColumnType(), TypeError, None),
    (lambda: types.sequence(max_length=0), ValueError, "Sequence max_length cannot be 0."),
    (lambda: types.token_tags(tags=['PER', 'NEW YORK', 'A B'], default_tag='O'), ValueError,
     "Tags with spaces are not allowed. Found tag: 'NEW YORK'"),
    (lambda: types.token_tags(tags=['PER', 'LOC'], default_tag='NO TAG'), ValueError,
     "Tags with spaces are not allowed. Found tag: 'NO TAG'"),
    (lambda: types.token_tags(tags=[T.NERLearnedTag("BAD TAG")], default_tag='O'), ValueError,
     "Tags with spaces are not allowed. Found tag: 'BAD TAG'"),
    (lambda: types.text(tokenizer='char-0'), ValueError,
     "Created text column with invalid tokenizer 'char-0', please choose one of 'words', "
     "'words-punct', or 'char-k' (k is a number, e.g. 'char-5')."),
    # The tokenizer is made first, so its word is the one reported.
    (lambda: types.text(tokenizer='chars', contextual_encoding='bad'), ValueError,
     "Created text column with invalid tokenizer 'chars', please choose one of 'words', "
     "'words-punct', or 'char-k' (k is a number, e.g. 'char-5')."),
    (lambda: types.text(contextual_encoding='bad'), ValueError,
     "Created text column with invalid contextual_encoding 'bad', please choose one of 'none', "
     "'local', 'ngram-N', or 'global'."),
    (lambda: types.text(contextual_encoding='ngram-0'), ValueError,
     "Specified 'ngram-N' option with N = 0. Please use N > 0."),
], ids=["negative-count", "float-count", "length-overflow", "long-range", "long-delimiter",
        "none-delimiter", "base", "zero-length", "spaced-tag", "spaced-default", "spaced-learned",
        "tokenizer", "tokenizer-first", "encoding", "ngram-0"])
def test_refused_columns(make, error, message):
    with pytest.raises(error) as raised:
        make()
    if message is not None:
        assert str(raised.value) == message


def test_sequence_without_max_length_is_accepted():
    assert native.sequence_fields(types.sequence()) == (None, " ", None)


@pytest.mark.parametrize("config, fields", [
    (temporal.categorical(column_name='a', track_last_n=5),
     dict(kind="categorical", column_name="a", track_last_n=5, history_length=0,
          column_known_during_inference=False, use_metadata=False)),
    (temporal.categorical('x', 0, True, True),
     dict(kind="categorical", column_name="x", track_last_n=0, history_length=0,
          column_known_during_inference=True, use_metadata=True)),
    (temporal.numerical(column_name='b', history_length=10, column_known_during_inference=True),
     dict(kind="numerical", column_name="b", track_last_n=0, history_length=10,
          column_known_during_inference=True, use_metadata=False)),
])
def test_temporal_configs_hold_their_fields(config, fields):
    assert isinstance(config, temporal.TemporalConfig)
    assert native.temporal_fields(config) == fields


@pytest.mark.parametrize("make", [
    lambda: temporal.numerical(column_name='b', history_length=10, use_metadata=True),
    lambda: temporal.categorical(column_name='x', track_last_n=-1),
    lambda: temporal.categorical(column_name='x', track_last_n=2**32),
    lambda: temporal.categorical(column_name='x', track_last_n=1.5),
    lambda: temporal.categorical(column_name='x'),
    lambda: temporal.TemporalConfig(),
], ids=["use-metadata", "negative", "overflow", "float", "missing", "base"])
def test_refused_temporal_configs(make):
    with pytest.raises(TypeError):
        make()


def test_a_model_tracking_more_than_a_million_items_per_key_saves_and_loads(tmp_path):
    rows = tmp_path / "rows.csv"
    rows.write_text("user,item,date,label\n" + "".join(
        f"u{i % 3},i{i % 5},2024-01-{1 + i:02d},{i % 2}\n" for i in range(20)))
    tracked = temporal.categorical(column_name="item", track_last_n=2**20 + 1)
    model = vorn.Paxmodel({"user": types.categorical(), "item": types.categorical(),
                           "date": types.date(), "label": types.categorical(n_classes=2)},
                          target="label", temporal_tracking_relationships={"user": [tracked]},
                          **SMALL)
    model.train(FileDataSource(str(rows)), 0.05, 1, options=quiet())
    path = tmp_path / "model"
    model.save(str(path))
    row = {"user": "u1", "item": "i2", "date": "2024-02-01"}
    assert vorn.Paxmodel.load(str(path)).predict(row).tolist() == model.predict(row).tolist()


def test_a_history_too_long_for_memory_raises_memory_error_naming_it():
    # 16 GiB for the one row's history: more than a few GiB of address space
    # can give, so refused before it is allocated (without the check the
    # allocation itself fails, naming nothing, or without the limit the kernel
    # kills the process). In a process of its own, for the limit.
    setup = textwrap.dedent("""
        from _kestrin import vorn
        from _kestrin.vorn import temporal, types
        model = vorn.Paxmodel(
            {"user": types.categorical(), "q": types.numerical(range=(0, 10)),
             "date": types.date(), "label": types.categorical(n_classes=2)},
            target="label", embedding_dimension=32, fhr=2000,
            temporal_tracking_relationships={
                "user": [temporal.numerical(column_name="q", history_length=2**32 - 1)]})
    """)
    outcome = outcome_within_memory(
        setup, 'model.predict({"user": "u1", "q": "3", "date": "2024-02-01"})')
    assert re.fullmatch("MemoryError: " + memory_refusal("history_len", 17179870898),
                        outcome), outcome


def test_a_regression_target_may_reach_the_largest_float(tmp_path):
    largest = 3.4028234e38
    rows = tmp_path / "rows.csv"
    rows.write_text("text,y\n" + "".join(f"w{i} filler,{i * 3e37}\n" for i in range(10)))
    model = vorn.Paxmodel({"text": types.text(), "y": types.numerical(range=(0.0, largest))},
                          target="y", **SMALL)
    model.train(FileDataSource(str(rows)), 0.05, 1, options=quiet())
    value = model.predict({"text": "w3 filler"})
    assert math.isfinite(value) and 0 < value < largest
