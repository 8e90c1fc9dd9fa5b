"""vorn.Paxmodel: construction, the training and inference methods, their
conversions both ways, and where native output goes."""

import io
import math
import pickle
import random
import re
import sys

import numpy as np
import pytest

import _kestrin
from _kestrin import vorn
from _kestrin.data import transformations as T
from _kestrin.dataset import FileDataSource
from _kestrin.vorn import types
from memory_limit import memory_refusal, outcome_within_memory, run_script
from paxmodel_helpers import (LABELS, SMALL, csv, mach_model, quiet, recording,  # noqa: F401
                              small_classifier)

TEXT_TYPES = {"text": types.text(), "label": types.categorical(n_classes=2)}


@pytest.mark.parametrize("kwargs, message", [
    (dict(integer_target=True, n_target_classes=3, target="label"),
     "Argument 'integer_target' is deprecated. Please use vorn.types.categorical(type='int'), or "
     "type='str' for the target data type."),
    (dict(n_target_classes=3),
     "Argument 'n_target_classes' is deprecated. Please use vorn.types.categorical(n_classes=10) "
     "for the target data type."),
    (dict(options={}, target="label"),
     "Argument 'options' is deprecated. Please use pass any args from options as regular kwargs "
     "to PAX."),
    (dict(integer_target=None), "Argument 'integer_target' is deprecated. Please use "
     "vorn.types.categorical(type='int'), or type='str' for the target data type."),
    (dict(), "The 'target' parameter is required but was not specified. Please provide a valid "
     "column name."),
    (dict(target=None), "The 'target' parameter is required but was not specified. Please "
     "provide a valid column name."),
], ids=["integer-target-first", "n-target-classes", "options", "any-value", "no-target",
        "none-target"])
def test_constructor_refusals(kwargs, message):
    with pytest.raises(ValueError) as raised:
        vorn.Paxmodel(TEXT_TYPES, **kwargs)
    assert str(raised.value) == message


@pytest.mark.parametrize("delimiter", [",,", "", None])
def test_a_delimiter_of_other_than_one_character_fails_before_the_keyword_checks(delimiter):
    with pytest.raises(ValueError) as raised:
        vorn.Paxmodel(TEXT_TYPES, target="label", delimiter=delimiter, integer_target=True)
    assert "deprecated" not in str(raised.value)


def test_a_tab_delimited_model_is_built_and_announces_itself(capfd):
    model = vorn.Paxmodel(TEXT_TYPES, target="label", delimiter="\t")
    assert isinstance(model, vorn.Paxmodel)
    # Only the constructor and the training calls reach sys.stdout; with
    # pytest's own capture both are the process's output here.
    assert "Initialized a Paxmodel for" in capfd.readouterr().out


@pytest.mark.parametrize("kwargs, error", [
    (dict(pretrained_model=3), RuntimeError),
    (dict(model_config=3), TypeError),
    (dict(temporal_tracking_relationships={"text": [3]}), TypeError),
    (dict(data_types={"label": "text"}), TypeError),
])
def test_constructor_argument_types(kwargs, error):
    arguments = {"data_types": TEXT_TYPES, "target": "label", **kwargs}
    with pytest.raises(error):
        vorn.Paxmodel(**arguments)


def test_train_forwards_its_arguments_and_returns_the_history(recording, csv):
    model, record = recording
    history = model.train(csv, 0.01, 3, train_metrics=["categorical_accuracy"], val_data=csv)
    assert history == {"train_loss": [1.0]}
    call = record["train"]
    assert call["data"] and call["val_data"] and call["interrupt_check"]
    assert call["learning_rate"] == pytest.approx(0.01) and call["epochs"] == 3
    assert call["train_metrics"] == ["categorical_accuracy"]


def test_train_without_options_always_shuffles_with_the_seed_drawn_at_import(recording, csv):
    model, record = recording
    seeds = []
    for _ in range(2):
        model.train(csv, 0.01, 1)
        seeds.append(record["train"]["shuffle_seed"])
    _kestrin.set_seed(random.randrange(2**32))
    model.train(csv, 0.01, 1)
    assert seeds[0] == seeds[1] == record["train"]["shuffle_seed"]
    options = vorn.TrainOptions()
    model.train(csv, 0.01, 1, options=options)
    own = record["train"]["shuffle_seed"]
    model.train(csv, 0.01, 1, options=vorn.TrainOptions())
    assert record["train"]["shuffle_seed"] not in (own, seeds[0])
    model.train(csv, 0.01, 1, options=options)
    assert record["train"]["shuffle_seed"] == own


def test_train_batch_defaults_to_a_learning_rate_of_one_thousandth(recording):
    model, record = recording
    assert model.train_batch([{"text": "a", "label": "1"}]) is None
    batch, learning_rate = record["train_batch"]
    assert batch == [{"text": "a", "label": "1"}]
    assert learning_rate == pytest.approx(0.001)
    model.set_output_sparsity(0.5)
    assert record["set_output_sparsity"] == (0.5, False)


def test_evaluate_defaults(recording, csv):
    model, record = recording
    assert model.evaluate(csv) == {"val_categorical_accuracy": [0.5]}
    call = record["evaluate"]
    assert call["metrics"] == [] and call["sparse_inference"] is False and call["verbose"] is True


def test_cold_start_hands_over_the_default_variable_length_or_none(recording, csv):
    model, record = recording
    later = dict(learning_rate=0.1, epochs=2, train_metrics=[], val_data=None, val_metrics=[],
                 callbacks=[], options=vorn.TrainOptions())
    model.cold_start(csv, ["text"], ["label"], **later)
    call = record["cold_start"]
    assert call["columns"] == (["text"], ["label"]) and call["epochs"] == 2
    assert call["variable_length"].__getstate__() == T.VariableLengthConfig().__getstate__()
    model.cold_start(csv, ["text"], ["label"], None, *later.values())
    assert record["cold_start"]["variable_length"] is None
    with pytest.raises(TypeError):
        model.cold_start(csv, ["text"], ["label"])


@pytest.mark.parametrize("call", [
    lambda model, data: model.train(data, 0.1, -1),
    lambda model, data: model.train(data, 0.1, 1.5),
    lambda model, data: model.predict({"result": "none"}, top_k=-5),
    lambda model, data: model.predict_batch([{"result": "none"}], top_k=-5),
    lambda model, data: model.predict("text"),
    lambda model, data: model.predict_batch("text"),
    lambda model, data: model.output_correctness([{}], [-1]),
    # The reference cast of a None TrainOptions fails, so no overload matches.
    lambda model, data: model.train(data, 0.1, 1, options=None),
], ids=["negative-epochs", "float-epochs", "negative-top-k", "negative-batch-top-k", "str-sample",
        "str-batch", "negative-label", "none-options"])
def test_arguments_that_do_not_convert(recording, csv, call):
    model, record = recording
    with pytest.raises(TypeError):
        call(model, csv)
    assert "train" not in record and "predict" not in record


@pytest.mark.parametrize("call", [
    lambda model: model.train(None, 0.1, 1),
    lambda model: model.evaluate(None),
    lambda model: model.cold_start(None, [], [], None, 0.1, 1, [], None, [], [],
                                   vorn.TrainOptions()),
    lambda model: model.index_nodes(None),
])
def test_a_missing_source_is_refused_before_the_backend_runs(recording, call):
    model, record = recording
    with pytest.raises(TypeError):
        call(model)
    assert len(record) == 0


@pytest.mark.parametrize("kwargs, expected", [
    (dict(), dict(threshold=None, as_unicode=None, return_offsets=False, top_k=None,
                  use_splade_in_validation=False, splade_config=False)),
    (dict(threshold=0.25, as_unicode=True, return_offsets=2, top_k=4,
          use_splade_in_validation=1),
     dict(threshold=0.25, as_unicode=True, return_offsets=True, top_k=4,
          use_splade_in_validation=True)),
    # An int threshold and a non-bool as_unicode are ignored; None leaves
    # every option unset.
    (dict(threshold=1, as_unicode=1, return_offsets=None, top_k=None, splade_config=None,
          use_splade_in_validation=None),
     dict(threshold=None, as_unicode=None, return_offsets=False, top_k=None,
          use_splade_in_validation=False, splade_config=False)),
    (dict(return_offsets=0.0), dict(return_offsets=False)),
    # Any object counts by its truth value.
    (dict(return_offsets="yes"), dict(return_offsets=True)),
    (dict(return_offsets=[1]), dict(return_offsets=True)),
    (dict(return_offsets=[]), dict(return_offsets=False)),
], ids=["absent", "given", "ignored-or-none", "falsy", "text", "list", "empty-list"])
def test_keywords_become_the_backends_call_options(recording, csv, kwargs, expected):
    model, record = recording
    model.evaluate(csv, **kwargs)
    options = record["evaluate"]
    assert {key: options[key] for key in expected} == expected


@pytest.mark.parametrize("kwargs", [dict(top_k="x"), dict(splade_config=3),
                                    dict(return_offsets=np.array([1, 2]))],
                         ids=["top-k", "splade", "no-truth-value"])
def test_keywords_that_do_not_convert(recording, csv, kwargs):
    model, record = recording
    with pytest.raises(RuntimeError):
        model.evaluate(csv, **kwargs)
    assert "evaluate" not in record


def test_keywords_no_backend_reads_are_ignored(recording):
    model, record = recording
    assert model.predict({"result": "none"}, unknown_keyword="x") is None
    assert "predict" in record


def test_a_keyword_is_converted_only_by_the_backend_that_reads_it(csv):
    classifier = small_classifier()
    classifier.train(csv, 0.01, 1, options=quiet(), top_k=-1, threshold="high")
    classifier.evaluate(csv, verbose=False, top_k="x", return_offsets=np.array([1, 2]))
    with pytest.raises(RuntimeError) as raised:
        classifier.train(csv, 0.01, 1, options=quiet(), splade_config=5)
    assert "Unable to cast Python instance of type <class 'int'>" in str(raised.value)

    tagger = vorn.Paxmodel(
        {"text": types.text(), "tags": types.token_tags(tags=["PER"], default_tag="O")},
        target="tags")
    tagger.predict({"text": "a b"}, splade_config=5, use_splade_in_validation=[1])
    with pytest.raises(RuntimeError):
        tagger.predict({"text": "a b"}, return_offsets=np.array([1, 2]))
    assert tagger.predict({"text": "?!"}, return_offsets="yes") == []


@pytest.mark.parametrize("default_tag, expected", [
    ("O", []),
    ("NONE", [{"BeginOffset": 0, "EndOffset": 2, "Score": 1.0, "Type": "NONE"}]),
])
def test_offsets_leave_out_only_the_literal_outside_tag(default_tag, expected):
    # Punctuation alone takes the default tag with the score 1.
    tagger = vorn.Paxmodel({"text": types.text(),
                            "tags": types.token_tags(tags=["PER"], default_tag=default_tag)},
                           target="tags")
    assert tagger.predict({"text": "?!"}, return_offsets=True) == expected


@pytest.mark.parametrize("kwargs", [dict(), dict(return_offsets=True)])
def test_a_top_k_past_the_tags_gives_every_tag(kwargs):
    # Three tags: a top_k of 3 already asks for all of them, as the largest
    # top_k does, whose top_k + 1 must not wrap around to none.
    tagger = vorn.Paxmodel({"text": types.text(),
                            "tags": types.token_tags(tags=["NAME", "PLACE"], default_tag="O")},
                           target="tags")
    text = {"text": "john smith"}
    every_tag = tagger.predict(text, top_k=3, **kwargs)
    assert tagger.predict(text, top_k=2**32 - 1, **kwargs) == every_tag
    assert tagger.predict_batch([text, text], top_k=2**32 - 1, **kwargs) == [every_tag] * 2
    if not kwargs:
        assert [len(tags) for tags in every_tag] == [2, 2]


@pytest.mark.parametrize("target, data_types, message", [
    ("y", {"x": types.text()}, "Target column 'y' not found in data types."),
    ("y", {"x": types.text(), "y": types.categorical()},
     "For classification tasks the target categorical type must have the n_classes attribute "
     "specified. For example 'target': vorn.types.categorical(n_classes=10)."),
    ("y", {"x": types.text(), "y": types.numerical(range=(0, 1))},
     "Pretrained models are only supported for classification or NER tasks."),
], ids=["missing-target", "no-n-classes", "numerical"])
def test_the_fronts_own_checks_come_before_the_pretrained_model_is_converted(target, data_types,
                                                                             message):
    with pytest.raises(ValueError) as raised:
        vorn.Paxmodel(data_types=data_types, target=target, pretrained_model=5)
    assert str(raised.value) == message


def test_a_regression_binning_is_checked_before_the_model_is_built():
    # A model of this many outputs would take about 24 GB.
    target = types.numerical(range=(0.0, 3.4028234e38), explicit_granularity=9115592)
    with pytest.raises(ValueError) as raised:
        vorn.Paxmodel({"x": types.text(), "y": target}, target="y")
    assert str(raised.value) == (
        "Invalid parameter: min + (num_bins - 0.5) * binsize must be a finite number, found inf.")


def test_a_new_class_name_in_a_query_joins_the_vocabulary_while_there_is_room(csv):
    model = vorn.Paxmodel({"text": types.text(), "label": types.categorical(n_classes=4)},
                          target="label", **SMALL)
    model.train(csv, 0.01, 1, options=quiet())
    embedding = model.get_entity_embedding("newname")
    assert embedding.shape == (SMALL["embedding_dimension"],)
    assert model.class_name(2) == "newname"
    model.explain({"text": "red apple"}, target_class="other")
    assert model.class_name(3) == "other"
    with pytest.raises(ValueError) as raised:
        model.get_entity_embedding("third")
    assert str(raised.value) == ("StringBufferOverflow: Cannot assign id to a new string 'third'. "
                                 "The buffer has reached its maximum size of 4.")


def test_a_refused_output_sparsity_leaves_the_model_usable(tmp_path):
    path = tmp_path / "rows.csv"
    path.write_text("text,label\nred apple,0\ngreen leaf,1\nblue sky,2\n")
    model = vorn.Paxmodel({"text": types.text(), "label": types.categorical(n_classes=3)},
                          target="label", **SMALL)
    saved = pickle.dumps(model._get_model())
    # A tenth of three neurons is none per row.
    with pytest.raises(ValueError, match="^Cannot allocate tensor with 0 nonzeros.$"):
        model.set_output_sparsity(0.1, False)
    assert pickle.dumps(model._get_model()) == saved
    model.train(FileDataSource(str(path)), 0.01, 1, options=quiet())
    model.train_batch([{"text": "red apple", "label": "0"}])
    assert model.predict({"text": "red apple"}, sparse_inference=True).shape == (3,)


@pytest.mark.parametrize("kind, expected", [
    ("none", None),
    ("history", {"val_acc": [0.5, 0.75]}),
    ("class", 7),
    ("text", "abc"),
    ("texts", ["a", "b"]),
    ("float", 2.5),
    ("tags", [[("PER", 0.5)], [("O", 1.0)]]),
    ("spans", [{"BeginOffset": 0, "EndOffset": 4, "Score": 0.5, "Type": "PER"}]),
    ("scored_texts", ([["x", "y"]], [[0.5, 0.25]])),
    ("scored_ids", [(3, 0.5), (1, 0.25)]),
    ("scored_id_rows", [[(3, 0.5)], []]),
    ("id_lists", [[1, 2], [3]]),
    ("counts", [4, 0]),
])
def test_results_become_python_values(recording, kind, expected):
    model, _ = recording
    assert model.predict({"result": kind}) == expected


@pytest.mark.parametrize("kind, dtype, shape, values", [
    ("classes", np.uint32, (2,), [7, 3]),
    ("floats", np.float32, (2,), [2.5, 1]),
    ("dense_row", np.float32, (3,), [0.1, 0.2, 0.7]),
    ("dense_rows", np.float32, (2, 2), [[1, 2], [3, 4]]),
])
def test_arrays_of_results(recording, kind, dtype, shape, values):
    model, _ = recording
    array = model.predict({"result": kind})
    assert array.dtype == dtype and array.shape == shape
    np.testing.assert_allclose(array, values, rtol=1e-6)


def test_sparse_activations_are_the_pair_of_neurons_and_values(recording):
    model, _ = recording
    ids, values = model.predict({"result": "sparse_row"})
    assert ids.dtype == np.uint32 and ids.tolist() == [4, 1]
    np.testing.assert_allclose(values, [0.9, 0.1], rtol=1e-6)


@pytest.mark.parametrize("kind", ["dense_row", "dense_rows", "sparse_row"])
def test_activation_arrays_own_the_results_buffers(recording, kind):
    model, _ = recording
    result = model.predict({"result": kind})
    for array in result if isinstance(result, tuple) else (result,):
        # Copied once out of the output tensor, never again into the array.
        assert type(array.base).__name__ == "PyCapsule"
        assert array.flags.writeable and array.flags.c_contiguous


@pytest.mark.parametrize("kind", ["ragged", "empty_single"])
def test_malformed_results_are_refused(recording, kind):
    model, _ = recording
    with pytest.raises(RuntimeError):
        model.predict({"result": kind})


def test_operations_a_backend_lacks_name_themselves(recording):
    model, _ = recording
    with pytest.raises(RuntimeError) as raised:
        model.list_ner_tags()
    assert str(raised.value) == "Method 'list_ner_tags' is not supported for this type of model."
    with pytest.raises(RuntimeError, match="Method 'clear_graph' is not"):
        model.clear_graph()
    classifier = vorn.Paxmodel(TEXT_TYPES, target="label")
    with pytest.raises(RuntimeError) as raised:
        classifier.list_ner_tags()
    assert str(raised.value) == "Method 'list_ner_tags' is not supported for this type of model."


def test_temporal_indexing_without_a_featurizer_does_nothing(recording):
    model, record = recording
    assert model.index({"text": "a"}) is None
    assert model.index_batch([{"text": "a"}]) is None
    assert model.reset_temporal_trackers() is None
    assert len(record) == 0


def test_only_building_and_training_calls_write_into_python_streams(recording, csv, capfd,
                                                                    monkeypatch):
    model, _ = recording
    out, err = io.StringIO(), io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    monkeypatch.setattr(sys, "stderr", err)
    vorn.Paxmodel(TEXT_TYPES, target="label")
    model.train(csv, 0.1, 1)
    model.train_batch([{"text": "a"}])
    model.set_output_sparsity(0.1)
    model.evaluate(csv)
    model.cold_start(csv, [], [], None, 0.1, 1, [], None, [], [], vorn.TrainOptions())
    model.predict({"result": "none"})
    calls = ["train", "train_batch", "set_output_sparsity", "evaluate", "cold_start"]
    assert out.getvalue().startswith("Initialized a Paxmodel for")
    assert out.getvalue().splitlines()[1:] == [f"{call} writes to stdout" for call in calls]
    # The unflushed stderr text is written out when each call ends.
    assert err.getvalue() == "".join(f"{call} writes to stderr" for call in calls)
    captured = capfd.readouterr()
    assert captured.out == "predict writes to stdout\n" and captured.err == "predict writes to stderr"


def test_docstrings():
    assert vorn.Paxmodel.__init__.__doc__.count("Paxmodel (PAX) Constructor.") == 1
    for method, line in [("train_batch", "Trains the model on the given training batch."),
                         ("predict", "Performs inference on a single sample."),
                         ("predict_batch", "Performs inference on a batch of samples in parallel."),
                         ("clear_graph", "Clears all graph info that is being tracked by the model.")]:
        assert f"\n\n{line}\n" in getattr(vorn.Paxmodel, method).__doc__, method
    assert vorn.Paxmodel.__doc__ is None
    # What top_k returns, as the docstrings tell it.
    assert "With top_k the pair (class ids, scores)" in vorn.Paxmodel.predict.__doc__
    assert "With top_k the pair\n    (class ids, scores)" in vorn.Paxmodel.predict_batch.__doc__


def test_top_k_gives_ids_and_scores_that_name_classes(tmp_path):
    path = tmp_path / "rows.csv"
    path.write_text("text,label\nred apple,fruit\ngreen leaf,plant\nblue sky,air\n")
    model = vorn.Paxmodel({"text": types.text(), "label": types.categorical(n_classes=3)},
                          target="label", embedding_dimension=32)
    model.train(FileDataSource(str(path)), 0.01, 1)
    ids, scores = model.predict({"text": "red apple"}, top_k=3)
    assert ids.shape == scores.shape == (3,) and list(scores) == sorted(scores, reverse=True)
    assert sorted(model.class_name(i) for i in ids) == ["air", "fruit", "plant"]
    ids, scores = model.predict_batch([{"text": "red"}, {"text": "sky"}], top_k=2)
    assert ids.shape == scores.shape == (2, 2)


def thousand_labels(path):
    """Two rows per label: two words of its own and one of 20 shared ones."""
    lines = ["text,id"]
    for copy in ("b", "c"):
        lines += [f"w{label}a w{label}{copy} shared{label % 20},{label}" for label in range(1000)]
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def test_an_extreme_classification_model_learns_a_thousand_labels(tmp_path, monkeypatch):
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    model = vorn.Paxmodel({"text": types.text(), "id": types.categorical(type="int", n_classes=1000)},
                          target="id", extreme_classification=True, embedding_dimension=128,
                          fhr=20000)
    assert out.getvalue() == "Initialized a Paxmodel for Extreme Classification\n"
    data = thousand_labels(tmp_path / "labels.csv")
    options = vorn.TrainOptions()
    options.batch_size, options.verbose = 256, False
    model.train(FileDataSource(data), 0.03, 10, options=options)
    metrics = model.evaluate(FileDataSource(data), metrics=["precision@1"], verbose=False)
    # Chance is one in a thousand.
    assert metrics["val_precision@1"][-1] >= 0.1
    # Held-out documents the index lacks count as misses; evaluating indexes nothing.
    unseen = tmp_path / "unseen.csv"
    unseen.write_text("text,id\nw1a w1b,5001\nw2a w2c,2\n")
    held_out = model.evaluate(FileDataSource(str(unseen)), metrics=["precision@1"], verbose=False)
    assert held_out["val_precision@1"][-1] <= 0.5
    assert model.get_index().num_entities() == 1000


@pytest.mark.parametrize("options", [{}, {"extreme_classification": True, "v1": True}],
                         ids=["classification", "older extreme classification"])
def test_class_counts_beyond_32_bits_are_refused_not_wrapped(options):
    data_types = {"text": types.text(), "label": types.categorical(type="int", n_classes=2**32 + 3)}
    with pytest.raises(ValueError, match=r"^Invalid parameter: n_classes must be less than 2\^32\.$"):
        vorn.Paxmodel(data_types, target="label", **options)


def test_an_older_extreme_classifier_of_more_classes_than_memory_is_refused_at_once():
    # Its index gives every class its buckets when it is built. In a process
    # of its own, for the limit.
    out = run_script("""
        from _kestrin import vorn
        from _kestrin.vorn import types
        from memory_limit import limit_address_space
        from paxmodel_helpers import SMALL
        limit_address_space(4 << 30)
        data_types = {"text": types.text(),
                      "id": types.categorical(type="int", n_classes=2**32 - 1)}
        try:
            vorn.Paxmodel(data_types, target="id", extreme_classification=True, v1=True,
                          extreme_output_dim=1000, **SMALL)
        except MemoryError as error:
            print(error)
    """)
    assert re.fullmatch(memory_refusal("n_classes"), out.splitlines()[-1])


EXTREME, OLDER = dict(extreme_classification=True), dict(extreme_classification=True, v1=True)
# Sources of the data types, for a process of their own.
IDS = 'dict(text=types.text(), id=types.categorical(type="int", n_classes={}))'
GRAPH = ('dict(node=types.node_id(), neighbors=types.neighbors(), x=types.numerical(range=(0, 1)), '
         'label=types.categorical(type="int", n_classes=2**26))')
REGRESSION = ("dict(x=types.numerical(range=(0, 1)), "
              "y=types.numerical(range=(0, 1), explicit_granularity=2**26))")
RECURRENT = "dict(text=types.text(), next=types.sequence(n_classes=2**16, max_length=2**10))"


# A model too large to build is refused naming the setting the caller gave,
# not the layer's own "dim * input_dim" or a bucket count the caller never set.
@pytest.mark.parametrize("data_types, target, options, outcome", [
    (IDS.format(20), "id", dict(OLDER, extreme_num_hashes=2**32 - 1),
     "ValueError: Can't have more hashes than buckets"),
    (IDS.format(2**32 - 1), "id", {},
     r"ValueError: Invalid parameter: n_classes asks for more than 2\^40 bytes\."),
    (IDS.format(2**26), "id", SMALL, "MemoryError: " + memory_refusal("n_classes")),
    (IDS.format(2), "id", dict(embedding_dimension=2**30, fhr=2000),
     r"ValueError: Invalid parameter: input_dim \* dim asks for more than 2\^40 bytes\."),
    (IDS.format(2**32 - 1), "id", dict(EXTREME, **SMALL),
     "MemoryError: " + memory_refusal("n_classes")),
    (IDS.format(2**64 - 1), "id", EXTREME,
     r"ValueError: Invalid parameter: n_classes / 25 must be less than 2\^32\."),
    (IDS.format(2**64 - 1), "id", dict(EXTREME, extreme_output_dim=100, **SMALL), "returned"),
    (IDS.format(20), "id", dict(EXTREME, extreme_output_dim=2**26, **SMALL),
     "MemoryError: " + memory_refusal("extreme_output_dim")),
    (IDS.format(20), "id", dict(OLDER, extreme_output_dim=2**26, **SMALL),
     "MemoryError: " + memory_refusal("extreme_output_dim")),
    # Its neuron index alone would be 10 TB.
    (IDS.format(20), "id", dict(EXTREME, extreme_output_dim=2**32 - 1, **SMALL),
     r"ValueError: Invalid parameter: extreme_output_dim asks for more than 2\^40 bytes\."),
    (GRAPH, "label", SMALL, "MemoryError: " + memory_refusal("n_classes")),
    (REGRESSION, "y", SMALL, "MemoryError: " + memory_refusal("explicit_granularity")),
    (RECURRENT, "next", SMALL, "MemoryError: " + memory_refusal("(n_classes + 1) * max_length")),
], ids=["older extreme hashes", "classes past 2^40 bytes", "classes past memory",
        "wide hidden layer", "extreme classes past memory", "extreme classes past 32-bit buckets",
        "extreme buckets given", "extreme buckets past memory", "older extreme buckets past memory",
         "extreme buckets past 2^40 bytes",
        "graph classes", "regression bins", "recurrent classes"])
def test_an_oversized_model_is_refused_naming_what_sized_it(data_types, target, options, outcome):
    # In a process of its own, for the limit.
    setup = "from _kestrin import vorn\nfrom _kestrin.vorn import types"
    got = outcome_within_memory(
        setup, f"vorn.Paxmodel({data_types}, target={target!r}, **{options!r})")
    assert re.fullmatch(outcome, got), got


# A 128 MB hidden layer is admitted, but its first training step would add
# its gradients and Adam's two moments: refused before any of them, naming
# the option that sized the layer, by every call that trains.
@pytest.mark.parametrize("call", [
    "model.train(FileDataSource(PATH), 0.01, 1, options=QUIET)",
    "model.train_batch([{'text': 'red apple', 'label': '0'}], 0.01)",
])
def test_a_first_training_step_past_memory_is_refused_naming_embedding_dimension(tmp_path, call):
    path = tmp_path / "rows.csv"
    path.write_text("text,label\nred apple,0\ngreen leaf,1\n")
    setup = "\n".join([
        "from _kestrin import vorn",
        "from _kestrin.vorn import types",
        "from _kestrin.dataset import FileDataSource",
        f"PATH = {str(path)!r}",
        "QUIET = vorn.TrainOptions()",
        "QUIET.verbose = False",
        "model = vorn.Paxmodel({'text': types.text(), 'label': types.categorical(n_classes=2)},",
        "                      target='label', embedding_dimension=4096, fhr=8192)",
    ])
    got = outcome_within_memory(setup, call, extra_bytes=256 << 20)
    assert re.fullmatch("MemoryError: " + memory_refusal("embedding_dimension"), got), got


# 1e300 is past a 32-bit float and arrives as infinity.
@pytest.mark.parametrize("rate, written", [(float("nan"), "nan"), (float("inf"), "inf"),
                                           (float("-inf"), "-inf"), (1e300, "inf")])
def test_a_non_finite_learning_rate_is_refused_before_the_model_changes(tmp_path, rate, written):
    path = tmp_path / "rows.csv"
    path.write_text("text,label\nred apple,0\ngreen leaf,1\n")
    ids = tmp_path / "ids.csv"
    ids.write_text("text,id\nred apple,0\ngreen leaf,1\n")
    classifier, mach = small_classifier(), mach_model()
    mach.train(FileDataSource(str(ids)), 0.05, 1, options=quiet())
    calls = {
        classifier: [
            lambda: classifier.train(FileDataSource(str(path)), rate, 1),
            lambda: classifier.train_batch([{"text": "red apple", "label": "0"}], rate),
            lambda: classifier.cold_start(FileDataSource(str(path)), ["text"], [], None, rate, 1,
                                          [], None, [], [], quiet()),
        ],
        mach: [
            lambda: mach.train(FileDataSource(str(ids)), rate, 1, options=quiet()),
            lambda: mach.train_with_hashes([{"text": "red apple", "id": "1 2"}], rate),
            lambda: mach.associate([("red", "green leaf")], 2, learning_rate=rate),
            lambda: mach.upvote([("red", 1)], learning_rate=rate),
            lambda: mach.cold_start_with_balancing_samples(
                FileDataSource(str(ids)), ["text"], [], rate, 1, verbose=False),
            lambda: mach.cold_start(FileDataSource(str(ids)), ["text"], [], None, rate, 1, [],
                                    None, [], [], quiet()),
            lambda: mach.associate_train_data_source(FileDataSource(str(ids)), [("red", "green")],
                                                     2, 2, rate, 1, [], quiet()),
            lambda: mach.associate_cold_start_data_source(
                FileDataSource(str(ids)), ["text"], [], [("red", "green")], 2, 2, rate, 1, [],
                quiet()),
        ],
    }
    message = f"Invalid parameter: learning_rate must be a finite number, found {written}."
    for model, model_calls in calls.items():
        parameters = model.get_parameters().copy()
        for call in model_calls:
            with pytest.raises(ValueError) as raised:
                call()
            assert str(raised.value) == message
        np.testing.assert_array_equal(model.get_parameters(), parameters)
    assert mach.get_index().num_entities() == 2


@pytest.fixture(scope="module")
def half_known(tmp_path_factory):
    """A saved extreme-classification model with RLHF that knows the first
    half of the labels, and a file of all of them."""
    folder = tmp_path_factory.mktemp("half_known")
    half, full = folder / "half.csv", folder / "full.csv"
    half.write_text("text,id\n" + "".join(f"w{i}a w{i}b,{i}\n" for i in range(LABELS // 2)))
    full.write_text("text,id\n" + "".join(f"w{i}a w{i}b,{i}\n" for i in range(LABELS)))
    model = mach_model()
    model.enable_rlhf()
    model.train(FileDataSource(str(half)), 0.05, 2, options=quiet())
    model.save(str(folder / "model"))
    return str(folder / "model"), str(full)


# Calls of zero epochs, each with a rate that no step could use, and the
# labels the model knows afterwards (None: a classifier, which has no index).
ZERO_EPOCHS = [
    ("train", lambda m, src: m.train(src, math.nan, 0, options=quiet()), LABELS),
    ("cold_start", lambda m, src: m.cold_start(src, ["text"], [], None, math.inf, 0, [], None, [],
                                               [], quiet()), LABELS),
    ("cold_start-variable-length",
     lambda m, src: m.cold_start(src, ["text"], [], learning_rate=-math.inf, epochs=0,
                                 train_metrics=[], val_data=None, val_metrics=[], callbacks=[],
                                 options=quiet()), LABELS),
    ("associate", lambda m, src: m.associate([("w1a", "w2a w2b")], 2, learning_rate=math.nan,
                                             epochs=0), LABELS // 2),
    ("upvote", lambda m, src: m.upvote([("w1a", 2)], learning_rate=math.inf, epochs=0),
     LABELS // 2),
    ("associate_train_data_source",
     lambda m, src: m.associate_train_data_source(src, [("w1a", "w2a")], 2, 2, math.nan, 0, [],
                                                  quiet()), LABELS),
    ("associate_cold_start_data_source",
     lambda m, src: m.associate_cold_start_data_source(src, ["text"], [], [("w1a", "w2a")], 2, 2,
                                                       -math.inf, 0, [], quiet()), LABELS),
    ("cold_start_with_balancing_samples",
     lambda m, src: m.cold_start_with_balancing_samples(src, ["text"], [], math.nan, 0,
                                                        verbose=False), LABELS),
    ("classifier-train", lambda m, src: m.train(src, math.inf, 0, options=quiet()), None),
    ("classifier-cold_start", lambda m, src: m.cold_start(src, ["text"], [], None, math.nan, 0, [],
                                                          None, [], [], quiet()), None),
]


@pytest.mark.parametrize("call, labels", [case[1:] for case in ZERO_EPOCHS],
                         ids=[case[0] for case in ZERO_EPOCHS])
def test_zero_epochs_take_any_rate_and_do_the_rest_of_their_work(half_known, tmp_path, call,
                                                                 labels):
    # No step reads the rate: the new labels still join the index and the
    # model stays as it was.
    path, full = half_known
    if labels is None:
        rows = tmp_path / "rows.csv"
        rows.write_text("text,label\nred apple,0\ngreen leaf,1\n")
        model, source = small_classifier(), FileDataSource(str(rows))
    else:
        model, source = vorn.Paxmodel.load(path), FileDataSource(full)
    parameters = model.get_parameters().copy()
    assert call(model, source) in ({}, None)
    np.testing.assert_array_equal(model.get_parameters(), parameters)
    if labels is not None:
        assert model.get_index().num_entities() == labels


# Calls that take their batch as a list of rows, on models whose hidden
# layer alone needs 64 KiB a row: 100000 rows are more than a few GiB hold.
HUGE_BATCHES = [
    "classifier.predict_batch(rows)",
    "classifier.train_batch(labelled)",
    "classifier.embedding_representation(rows)",
    "regression.predict_batch(points)",
    "mach.predict_hashes_batch(rows)",
    "mach.predict_activations_batch(rows)",
    "mach.score_batch(rows, [[1]] * len(rows))",
    "mach.train_with_hashes(hashed)",
    "older.predict_batch(rows)",
    "older.predict_hashes_batch(rows)",
    "older.train_batch(ids)",
    "older.train_with_hashes(hashed)",
]


def test_a_batch_of_more_rows_than_memory_is_refused_naming_its_rows():
    # None of these calls has a batch_size argument to name. In a process of
    # its own, for the limit.
    out = run_script(f"""
        from _kestrin import vorn
        from _kestrin.vorn import types
        from memory_limit import limit_address_space, print_memory_errors
        WIDE = dict(embedding_dimension=8192, fhr=2000)
        ids = {{"text": types.text(), "id": types.categorical(type="int", n_classes=20)}}
        classifier = vorn.Paxmodel({{"text": types.text(), "label": types.categorical(n_classes=2)}},
                                   target="label", **WIDE)
        regression = vorn.Paxmodel({{"x": types.numerical(range=(0, 1)),
                                    "y": types.numerical(range=(0, 1))}}, target="y", **WIDE)
        mach = vorn.Paxmodel(ids, target="id", extreme_classification=True, **WIDE)
        older = vorn.Paxmodel(ids, target="id", extreme_classification=True, v1=True, **WIDE)
        rows = [{{"text": "w1 w2"}}] * 100000
        points = [{{"x": "0.5"}}] * 100000
        labelled = [{{"text": "w1 w2", "label": "1"}}] * 100000
        ids = [{{"text": "w1 w2", "id": "1"}}] * 100000
        hashed = [{{"text": "w1 w2", "id": "1 2"}}] * 100000
        limit_address_space(4 << 30)
        print_memory_errors({HUGE_BATCHES!r}, globals())
    """)
    lines = out.splitlines()[-len(HUGE_BATCHES):]
    for call, line in zip(HUGE_BATCHES, lines):
        assert re.fullmatch(memory_refusal("the number of rows in the batch"), line), (call, line)


def test_a_seeded_query_reformulation_model_answers_alike_every_time(tmp_path):
    # Its index draws its hash functions when the model is built, so the seed
    # set before building decides every score.
    path = tmp_path / "queries.csv"
    path.write_text("wrong,right\nwether forcast,weather forecast\nwhether forecast,weather forecast\n"
                    "tran schedule,train schedule\ntrain shedule,train schedule\n"
                    "resturant near me,restaurant near me\nrestarant near me,restaurant near me\n")
    queries = [{"phrase": "wheather forecst"}, {"phrase": "trian schedul"}, {"phrase": "restaurnt"}]

    def answers():
        _kestrin.set_seed(42)
        model = vorn.Paxmodel({"wrong": types.text(), "right": types.text()}, target="right")
        model.train(FileDataSource(str(path)), 0.001, 1)
        return model.predict_batch(queries, top_k=2)

    first = answers()
    assert first[0][0][0] == "weather forecast"
    assert answers() == first


def test_a_query_reformulation_index_past_memory_is_refused_naming_dataset_size():
    # "large" asks for about 7.2 GB of buckets and hash functions, made when the
    # model is built.
    out = run_script("""
        from _kestrin import vorn
        from _kestrin.vorn import types
        from memory_limit import limit_address_space
        limit_address_space(3 << 30)
        try:
            vorn.Paxmodel({"wrong": types.text(), "right": types.text()}, target="right",
                          dataset_size="large")
        except MemoryError as error:
            print(error)
    """)
    assert re.fullmatch(memory_refusal("dataset_size", "7184825744"), out.splitlines()[-1])
