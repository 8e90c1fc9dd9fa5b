"""The `vorn.NER` class and the tensor-to-numpy conversions of the native front ends."""

import json
import pickle
import re

import numpy as np
import pytest

import _kestrin
import _kestrin_ner as helpers
from _kestrin import dataset, vorn
from memory_limit import memory_refusal, outcome_within_memory

TAGS = {"O": 0, "ENT": 1, "MISC": 2}


@pytest.fixture
def pretrained(tmp_path):
    path = tmp_path / "pretrained.ner"
    helpers.write_pretrained(str(path))
    return str(path)


@pytest.fixture
def tagger(pretrained):
    return vorn.NER.from_pretrained(pretrained, "tokens", "tags", TAGS)


def training_file(path, sentences=40):
    with open(path, "w") as out:
        for s in range(sentences):
            tokens = [str(10 + (s + t) % 30) for t in range(4)] + ["7", "50 51"]
            tags = ["O"] * 4 + ["O", "ENT"]
            out.write(json.dumps({"tokens": tokens, "tags": tags}) + "\n")
    return dataset.FileDataSource(str(path))


def all_tags(ner):
    return ner.get_ner_tags([["10", "7", "50 51"], ["3"]], top_k=3)


def test_the_class_has_no_constructor_and_makes_taggers_from_saved_ones(tagger):
    for call in (lambda: vorn.NER(), lambda: vorn.NER(1)):
        with pytest.raises(TypeError, match="NER: No constructor defined!"):
            call()
    assert (tagger.type(), tagger.tokens_column(), tagger.tags_column()) == (
        "vorn_ner",
        "tokens",
        "tags",
    )
    found = {tag for sentence in all_tags(tagger) for token in sentence for tag, _ in token}
    assert found and found <= set(TAGS)


def test_pretrained_file_is_only_read(pretrained):
    before = open(pretrained, "rb").read()
    vorn.NER.from_pretrained(pretrained, "a", "b", {"O": 0})
    assert open(pretrained, "rb").read() == before


@pytest.mark.parametrize("label", [-1, 4294967296, 1.5])
def test_labels_outside_32_bits_are_refused_before_the_file_is_read(tmp_path, label):
    with pytest.raises(TypeError):
        vorn.NER.from_pretrained(str(tmp_path / "missing"), "a", "b", {"O": label})


def test_an_empty_tag_map_is_refused_before_the_file_is_read(tmp_path):
    with pytest.raises(ValueError, match="tag_to_label must not be empty"):
        vorn.NER.from_pretrained(str(tmp_path / "missing"), "a", "b", {})


# The map's largest label sets the output width, so a refusal names its entry.
@pytest.mark.parametrize("labels, outcome", [
    ({"O": 0, "PER": 2**31}, "MemoryError: " + memory_refusal("tag_to_label['PER']")),
    ({"B": 2**32 - 1, "A": 2**32 - 1},
     r"ValueError: Invalid parameter: tag_to_label\['A'\] \+ 1 must be less than 2\^32\."),
])
def test_a_label_too_large_to_build_is_refused_naming_its_tag(pretrained, labels, outcome):
    # In a process of its own, for the limit.
    got = outcome_within_memory(
        "from _kestrin import vorn",
        f"vorn.NER.from_pretrained({pretrained!r}, 'tokens', 'tags', {labels!r})")
    assert re.fullmatch(outcome, got), got


def test_tags_keep_the_decoders_nesting_and_order(tagger):
    tags = tagger.get_ner_tags([["1", "2 3"], ("4",), []], top_k=2)
    assert isinstance(tags, list) and [len(sentence) for sentence in tags] == [2, 1, 0]
    for sentence in tags:
        for token in sentence:
            assert isinstance(token, list) and len(token) == 2
            for candidate in token:
                assert isinstance(candidate, tuple)
                assert isinstance(candidate[0], str) and isinstance(candidate[1], float)
            assert token[0][1] >= token[1][1]
    assert [[[tag for tag, _ in token] for token in sentence] for sentence in tagger.get_ner_tags([["1"]])] == [[[tags[0][0][0][0]]]]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda n: n.get_ner_tags(["a", "b"]), TypeError),
        (lambda n: n.get_ner_tags([["a"]], top_k=-1), TypeError),
        (lambda n: n.get_ner_tags([["a"]], top_k=1.5), TypeError),
        (lambda n: n.get_ner_tags([["1"]], top_k=0), ValueError),
        (lambda n: n.get_ner_tags([["1"]], top_k=4), ValueError),
        (lambda n: n.train(None), TypeError),
        (lambda n: n.train(5), TypeError),
        (lambda n: n.save(filename="x"), TypeError),
        (lambda n: vorn.NER.__new__(vorn.NER).__setstate__(bytearray(n.__getstate__())), TypeError),
    ],
)
def test_bad_arguments_are_refused(tagger, call, error):
    with pytest.raises(error):
        call(tagger)


def test_training_with_the_defaults_returns_the_loss_history(tagger, tmp_path):
    history = tagger.train(training_file(tmp_path / "train.json"))
    assert len(history["train_loss"]) == 5
    assert all(isinstance(value, float) for value in history["train_loss"])


@pytest.mark.parametrize("rate", [float("nan"), float("-inf")])
def test_a_non_finite_learning_rate_is_refused_only_where_a_step_would_use_it(tagger, tmp_path,
                                                                              rate):
    before = all_tags(tagger)
    with pytest.raises(ValueError, match="^Invalid parameter: learning_rate must be a finite number"):
        tagger.train(training_file(tmp_path / "train.json"), learning_rate=rate)
    tagger.train(training_file(tmp_path / "train.json"), learning_rate=rate, epochs=0)
    assert all_tags(tagger) == before


def test_training_with_validation_and_metrics(tagger, tmp_path):
    history = tagger.train(
        training_file(tmp_path / "train.json"),
        learning_rate=0.01,
        epochs=2,
        batch_size=16,
        train_metrics=["categorical_accuracy"],
        val_data=training_file(tmp_path / "val.json", 5),
        val_metrics=["categorical_accuracy"],
    )
    assert len(history["train_categorical_accuracy"]) == 2
    assert len(history["val_categorical_accuracy"]) == 2


def test_saved_and_pickled_taggers_are_the_same(tagger, tmp_path):
    path = tmp_path / "tagger.ner"
    tagger.save(str(path))
    loaded = vorn.NER.load(filename=str(path))
    assert (loaded.type(), loaded.tokens_column(), loaded.tags_column()) == (
        "vorn_ner",
        "tokens",
        "tags",
    )
    assert all_tags(loaded) == all_tags(tagger)

    state = pickle.dumps(tagger)
    assert tagger.__getstate__() == path.read_bytes()
    assert all_tags(pickle.loads(state)) == all_tags(tagger)


def test_saving_over_a_file_replaces_it(tagger, tmp_path):
    path = tmp_path / "tagger.ner"
    path.write_bytes(b"x" * 1_000_000)
    tagger.save(str(path))
    assert path.read_bytes() == tagger.__getstate__()


def test_missing_files_and_other_backend_types_are_refused(tmp_path):
    missing = str(tmp_path / "missing.ner")
    for call in (lambda: vorn.NER.load(missing), lambda: vorn.NER.from_pretrained(missing, "a", "b", TAGS)):
        with pytest.raises(RuntimeError, match=f"^Unable to open input file '{missing}'$"):
            call()
    assert not (tmp_path / "missing.ner").exists()
    for backend in ("Vorn_ner", "vorn_ner "):
        path = str(tmp_path / "typed.ner")
        helpers.write_typed(path, backend)
        for call in (lambda: vorn.NER.load(path), lambda: vorn.NER.from_pretrained(path, "a", "b", TAGS)):
            with pytest.raises(ValueError) as error:
                call()
            assert str(error.value) == f"Cannot load a NER backend of type: {backend}"


def restored(state):
    ner = vorn.NER.__new__(vorn.NER)
    ner.__setstate__(state)
    return ner


def test_damaged_pickles_raise_or_load_to_a_tagger_that_saves_stably(tagger):
    state = tagger.__getstate__()
    assert restored(state).__getstate__() == state
    step = max(1, len(state) // 40)
    damaged = {f"cut to {cut} of {len(state)} bytes": state[:cut] for cut in range(0, len(state), step)}
    rng = np.random.default_rng(5)
    for _ in range(60):
        at, bit = int(rng.integers(len(state))), int(rng.integers(8))
        flipped = bytearray(state)
        flipped[at] ^= 1 << bit
        damaged[f"bit {bit} of byte {at} flipped"] = bytes(flipped)
    for damage, bytes_ in damaged.items():
        try:
            loaded = restored(bytes_)
        except (ValueError, RuntimeError, IndexError):
            continue
        except Exception as error:
            pytest.fail(f"{damage}: raised {type(error).__name__}, which is not documented: {error}")
        saved = loaded.__getstate__()
        assert restored(saved).__getstate__() == saved, (
            f"{damage}: raised nothing, and the tagger it loaded does not save stable bytes")


def test_handles_that_share_a_backend_see_each_others_training(tagger, tmp_path):
    other = helpers.copy_handle(tagger)
    assert other is not tagger
    before = all_tags(other)
    tagger.train(training_file(tmp_path / "train.json"), learning_rate=0.05, epochs=3)
    assert all_tags(other) != before
    assert all_tags(other) == all_tags(tagger)


def sparse_tensor(rows):
    indices = np.arange(rows * 2, dtype=np.uint32).reshape(rows, 2)
    values = (np.arange(rows * 2, dtype=np.float32) / 10).reshape(rows, 2)
    return vorn.nn.Tensor(indices, values, dense_dim=10), indices, values


def test_tensors_become_arrays_of_their_own():
    tensor, indices, values = sparse_tensor(3)
    got_indices, got_values = helpers.tensor_to_numpy(tensor, False)
    assert (got_indices.dtype, got_indices.shape) == (np.uint32, (3, 2))
    assert (got_values.dtype, got_values.shape) == (np.float32, (3, 2))
    np.testing.assert_array_equal(got_indices, indices)
    np.testing.assert_array_equal(got_values, values)
    # One copy out of the tensor, owned by the array itself.
    assert all(type(got.base).__name__ == "PyCapsule" for got in (got_indices, got_values))
    got_values[:] = 7
    got_indices[:] = 9
    np.testing.assert_array_equal(tensor.activations, values)
    np.testing.assert_array_equal(tensor.active_neurons, indices)

    dense = np.arange(12, dtype=np.float32).reshape(3, 4)
    got = helpers.tensor_to_numpy(vorn.nn.Tensor(dense), True)
    assert (got.dtype, got.shape) == (np.float32, (3, 4))
    np.testing.assert_array_equal(got, dense)


def test_the_tensor_constructors_over_arrays_are_the_named_helpers():
    indices = np.array([[1, 9], [0, 3]], dtype=np.uint32)
    values = np.array([[0.5, 0.25], [1, 2]], dtype=np.float32)
    sparse = helpers.sparse_tensor_from_numpy(indices, values, 10, True)
    np.testing.assert_array_equal(sparse.active_neurons, indices)
    np.testing.assert_array_equal(sparse.activations, values)
    np.testing.assert_array_equal(sparse.gradients, np.zeros((2, 2), dtype=np.float32))
    dense = helpers.dense_tensor_from_numpy(values, False)
    assert (len(dense), dense.active_neurons, dense.gradients) == (2, None, None)
    np.testing.assert_array_equal(dense.activations, values)
    with pytest.raises(ValueError, match=r"^Expected indices to be 2D\.$"):
        helpers.sparse_tensor_from_numpy(indices.ravel(), np.ones(1, dtype=np.float32), 10, False)
    with pytest.raises(ValueError, match=r"^Invalid index 10 for tensor with dimension 10\.$"):
        helpers.sparse_tensor_from_numpy(indices + 1, values, 10, False)


@pytest.mark.parametrize(
    "rows, flat, shape", [(1, True, (2,)), (1, False, (1, 2)), (2, True, (2, 2)), (2, False, (2, 2))]
)
def test_only_a_flagged_single_row_is_flat(rows, flat, shape):
    tensor, _, _ = sparse_tensor(rows)
    assert [array.shape for array in helpers.tensor_to_numpy(tensor, flat)] == [shape, shape]
    dense = vorn.nn.Tensor(np.ones((rows, 2), dtype=np.float32))
    assert helpers.tensor_to_numpy(dense, flat).shape == shape
    assert [array.shape for array in helpers.tensor_to_numpy_top_k(dense, flat, 2)] == [shape, shape]


@pytest.mark.parametrize(
    "make, message",
    [
        (helpers.ragged_tensor, "Cannot convert tensor to numpy if the number of nonzeros is not fixed."),
        (lambda: helpers.empty_tensor(0, 4), "Cannot convert ragged tensor to numpy."),
            ],
)
def test_unconvertible_tensors_are_refused(make, message):
    for convert in (lambda t: helpers.tensor_to_numpy(t, False), lambda t: helpers.tensor_to_numpy_top_k(t, False, 1)):
        with pytest.raises(RuntimeError) as error:
            convert(make())
        assert str(error.value) == message


def test_top_k_orders_by_activation_with_ties_to_the_larger_id():
    row = np.array([[0.1, 0.5, 0.3, 0.5], [0.4, 0.0, 0.2, 0.1]], dtype=np.float32)
    indices, values = helpers.tensor_to_numpy_top_k(vorn.nn.Tensor(row), False, 2)
    assert (indices.dtype, indices.shape, values.dtype) == (np.uint32, (2, 2), np.float32)
    np.testing.assert_array_equal(indices, [[3, 1], [0, 2]])
    np.testing.assert_array_equal(values, np.array([[0.5, 0.5], [0.4, 0.2]], dtype=np.float32))
    flat_indices, flat_values = helpers.tensor_to_numpy_top_k(vorn.nn.Tensor(row[:1]), True, 2)
    np.testing.assert_array_equal(flat_indices, [3, 1])
    np.testing.assert_array_equal(flat_values, [0.5, 0.5])
