import pickle
import re

import pytest

from _kestrin import dataset
from _kestrin.data import ColumnMap
from _kestrin.data import columns
from _kestrin.data import transformations as T
from _kestrin.vorn import nn
import _kestrin_models as models  # after _kestrin, whose Model class it returns

# Plain words, and entries the filter drops: too short, a continuation, a
# digit, punctuation.
VOCAB = ["[UNK]", "[MASK]", "the", "cat", "sat", "on", "mat", "dog", "ran", "##s", "12", ".", "ox"]
SEVEN_TOKENS = "the cat sat on the mat ."
PLAIN_WORD = re.compile(r"[a-zA-Z]{3,}")


@pytest.fixture
def files(tmp_path):
    vocab = tmp_path / "vocab.txt"
    vocab.write_text("\n".join(VOCAB) + "\n")
    model = tmp_path / "model.bin"
    models.embedding_model(len(VOCAB), len(VOCAB)).save(str(model))
    return str(model), str(vocab)


def texts(*values):
    ids = columns.TokenColumn(list(range(len(values))), dim=100)
    return ColumnMap({"text": columns.StringColumn(list(values)), "id": ids})


def direct(vocab, model=None, **options):
    model = model or models.embedding_model(len(VOCAB), len(VOCAB))
    return T.SpladeAugmentation("text", "aug", model, dataset.WordpieceTokenizer(vocab), **options)


def words(augmentation, *values):
    return [row.split() for row in augmentation(texts(*values))["aug"].data()]


def test_a_config_of_vocabulary_width_builds_a_transformation(files):
    augmentation = T.SpladeAugmentation("text", "aug", T.SpladeConfig(*files))
    assert isinstance(augmentation, T.Transformation)
    assert T.SpladeAugmentation.__mro__[1] is T.Transformation


BOTH_OR_NEITHER = "Must specified exactly one of n_augmented_tokens and augmentation_frac."


@pytest.mark.parametrize("model, options, message", [
    (lambda: models.embedding_model(len(VOCAB), len(VOCAB) + 1), {},
     "SpladeAugmentation model input and output dim should match tokenizer vocab size."),
    (lambda: models.embedding_model(len(VOCAB) - 1, len(VOCAB)), {},
     "SpladeAugmentation model input and output dim should match tokenizer vocab size."),
    (lambda: models.two_output_model(len(VOCAB)), {},
     "SpladeAugmentation model must have 1 input and output."),
    (lambda: models.two_output_model(len(VOCAB) + 1), {},
     "SpladeAugmentation model must have 1 input and output."),
    (lambda: None, {"augmentation_frac": 0.5}, BOTH_OR_NEITHER),
    (lambda: None, {"n_augmented_tokens": None}, BOTH_OR_NEITHER),
], ids=["output-width", "input-width", "two-outputs", "outputs-before-width", "both", "neither"])
def test_direct_constructor_checks(files, model, options, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        direct(files[1], model(), **options)


def test_config_checks_wait_for_the_augmentation(files):
    config = T.SpladeConfig(*files, augmentation_frac=0.5)
    with pytest.raises(ValueError, match=re.escape(BOTH_OR_NEITHER)):
        T.SpladeAugmentation("text", "aug", config)


def test_missing_files_fail_in_their_loaders(files, tmp_path):
    missing = str(tmp_path / "absent")
    with pytest.raises(Exception) as from_model:
        nn.Model.load(missing)
    with pytest.raises(type(from_model.value), match=re.escape(str(from_model.value))):
        T.SpladeConfig(missing, files[1])
    with pytest.raises(Exception):
        T.SpladeConfig(files[0], missing)


def test_a_fraction_counts_the_texts_tokens(files):
    augmentation = direct(files[1], n_augmented_tokens=None, augmentation_frac=0.5,
                          filter_tokens=False)
    seven, one = words(augmentation, SEVEN_TOKENS, "dog")
    assert len(seven) == 3 and len(set(seven)) == 3
    assert one == []


def test_the_filter_keeps_plain_words_only(files):
    unfiltered, = words(direct(files[1], n_augmented_tokens=len(VOCAB) + 5, filter_tokens=False),
                        SEVEN_TOKENS)
    assert sorted(unfiltered) == sorted(VOCAB)
    filtered, = words(direct(files[1], n_augmented_tokens=len(VOCAB)), SEVEN_TOKENS)
    assert filtered and all(PLAIN_WORD.fullmatch(word) for word in filtered)
    assert sorted(filtered) == sorted(word for word in VOCAB if PLAIN_WORD.fullmatch(word))


def test_a_count_of_zero_gives_empty_strings(files):
    assert direct(files[1], n_augmented_tokens=0)(texts("the cat", ""))["aug"].data() == ["", ""]


def test_columns_are_kept_and_the_output_may_replace_the_text(files):
    model = models.embedding_model(len(VOCAB), len(VOCAB))
    tokenizer = dataset.WordpieceTokenizer(files[1])
    inputs = texts(SEVEN_TOKENS, "dog", "cat sat")
    output = T.SpladeAugmentation("text", "aug", model, tokenizer, n_augmented_tokens=4,
                                  filter_tokens=False, batch_size=2)(inputs)
    assert set(output.columns()) == {"text", "id", "aug"}
    assert output["text"].data() == [SEVEN_TOKENS, "dog", "cat sat"]
    assert output["id"].data() == [0, 1, 2]
    assert all(len(row.split()) == 4 for row in output["aug"].data())
    assert inputs["text"].data() == [SEVEN_TOKENS, "dog", "cat sat"]
    assert set(inputs.columns()) == {"text", "id"}

    replaced = T.SpladeAugmentation("text", "text", model, tokenizer, n_augmented_tokens=4,
                                    filter_tokens=False)(inputs)
    assert replaced["text"].data() == output["aug"].data()


def test_progress_ends_with_the_elapsed_time(files, capfd):
    direct(files[1], batch_size=1)(texts("the cat", "dog", "mat"))
    lines = [line.strip() for line in re.split(r"[\r\n]", capfd.readouterr().out) if line.strip()]
    assert "augmenting data" in lines[0]
    assert re.fullmatch(r"data augmentation completed in \d+\.\d{6}s\.", lines[-1])


def test_serialize_refuses(files):
    message = "toArchive is not supported for SpladeAugmentation."
    with pytest.raises(RuntimeError, match=re.escape(message)):
        direct(files[1]).serialize()


def restored(config):
    return pickle.loads(pickle.dumps(config))


@pytest.mark.parametrize("options", [
    {"filter_tokens": False, "strong_sample_override": 3},
    {"strong_sample_override": None, "batch_size": 2, "lowercase": False},
    {"n_augmented_tokens": None, "augmentation_frac": 0.25},
])
def test_pickles_come_back_as_saved(files, options):
    config = T.SpladeConfig(*files, **options)
    copy = restored(config)
    assert type(copy) is T.SpladeConfig
    assert copy.__getstate__() == config.__getstate__()
    assert restored(copy).__getstate__() == config.__getstate__()


def test_each_setting_changes_the_pickle(files):
    states = {T.SpladeConfig(*files, **options).__getstate__() for options in [
        {}, {"filter_tokens": False}, {"strong_sample_override": 3},
        {"strong_sample_override": None}, {"batch_size": 2}, {"lowercase": False},
        {"n_augmented_tokens": 5}, {"n_augmented_tokens": None, "augmentation_frac": 0.5}]}
    assert len(states) == 8


def test_an_unfiltered_config_stays_unfiltered(files):
    copy = restored(T.SpladeConfig(*files, n_augmented_tokens=len(VOCAB), filter_tokens=False))
    row, = words(T.SpladeAugmentation("text", "aug", copy), SEVEN_TOKENS)
    assert sorted(row) == sorted(VOCAB)


def test_unpickling_loads_the_files_again(files, tmp_path):
    state = pickle.dumps(T.SpladeConfig(*files))
    (tmp_path / "model.bin").rename(tmp_path / "moved.bin")
    with pytest.raises(Exception) as from_model:
        nn.Model.load(files[0])
    with pytest.raises(type(from_model.value), match=re.escape(str(from_model.value))):
        pickle.loads(state)
