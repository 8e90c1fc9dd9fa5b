import numpy as np
import pytest

import _kestrin
import _kestrin_featurizers as featurizers
from paxmodel_helpers import csv, recording  # noqa: F401 - fixtures

vorn = _kestrin.vorn

OPTIONALS = ["batch_size", "max_in_memory_batches", "steps_per_validation", "logging_interval"]


def test_validation_keeps_its_settings_under_the_train_option_names():
    plain = vorn.Validation("v.csv", [])
    assert (plain.filename, plain.metrics) == ("v.csv", [])
    assert plain.steps_per_validation is None
    assert plain.sparse_validation is False

    full = vorn.Validation("v.csv", ("precision@1", "loss"), interval=10, use_sparse_inference=True)
    assert full.metrics == ["precision@1", "loss"]
    assert full.steps_per_validation == 10
    assert full.sparse_validation is True
    assert "stores the necessary information for the model" in vorn.Validation.__doc__


def test_the_validation_docstring_example_runs(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    rows = "text,label\n" + "red apple,fruit\nold car,vehicle\n" * 10
    for name in ("train.csv", "validation.csv"):
        (tmp_path / name).write_text(rows)
    example = "\n".join(line.strip()[4:] for line in vorn.Validation.__doc__.splitlines()
                        if line.strip().startswith((">>> ", "... ")))
    model = vorn.Paxmodel(data_types={"text": vorn.types.text(),
                                      "label": vorn.types.categorical(n_classes=2)},
                          target="label")
    namespace = {"vorn": vorn, "dataset": _kestrin.dataset, "model": model}
    exec(example, namespace)
    assert namespace["options"].steps_per_validation == 10


def test_validation_is_read_only_and_hands_out_copies():
    validation = vorn.Validation("v.csv", ["loss"])
    for name in ["interval", "use_sparse_inference"]:
        assert not hasattr(validation, name)
    for name, value in [("filename", "w.csv"), ("metrics", []), ("steps_per_validation", 3),
                        ("sparse_validation", True)]:
        with pytest.raises(AttributeError):
            setattr(validation, name, value)
    validation.metrics.append("precision@1")
    assert validation.metrics == ["loss"]


@pytest.mark.parametrize("arguments", [
    ("v.csv", "loss"),
    ("v.csv", [1]),
    ("v.csv", ["loss"], -1),
    ("v.csv", ["loss"], 2**32),
])
def test_validation_refuses_values_of_the_wrong_type(arguments):
    with pytest.raises(TypeError):
        vorn.Validation(*arguments)


def test_fresh_train_options_have_the_defaults_and_new_seeds(recording, csv):
    model, record = recording
    options = vorn.TrainOptions()
    for name in OPTIONALS:
        assert getattr(options, name) is None
    assert options.sparse_validation is False
    assert options.verbose is True
    seeds = set()
    for _ in range(4):
        model.train(csv, 0.1, 1, options=vorn.TrainOptions())
        assert record["train"]["shuffle_buffer"] == 64000
        seeds.add(record["train"]["shuffle_seed"])
    assert len(seeds) > 1


def test_train_options_set_and_unset_their_optionals():
    options = vorn.TrainOptions()
    for name, largest in [("batch_size", 2**64 - 1), ("max_in_memory_batches", 2**64 - 1),
                          ("steps_per_validation", 2**32 - 1), ("logging_interval", 2**32 - 1)]:
        setattr(options, name, 512)
        assert getattr(options, name) == 512
        setattr(options, name, None)
        assert getattr(options, name) is None
        setattr(options, name, largest)
        assert getattr(options, name) == largest
    options.sparse_validation = np.bool_(True)
    options.verbose = None
    assert (options.sparse_validation, options.verbose) == (True, False)


@pytest.mark.parametrize("name, value", [
    ("logging_interval", -1),
    ("steps_per_validation", 2**32),
    ("batch_size", -1),
    ("max_in_memory_batches", 2**64),
    ("batch_size", "512"),
    ("shuffle_config", 3),
])
def test_train_options_refuse_values_that_do_not_fit(name, value):
    options = vorn.TrainOptions()
    options.logging_interval = 7
    with pytest.raises(TypeError):
        setattr(options, name, value)
    assert options.logging_interval == 7
    assert options.steps_per_validation is None


def test_shuffle_config_is_shared_when_read_and_copied_when_assigned(recording, csv):
    model, record = recording

    def shuffled_with(options):
        model.train(csv, 0.1, 1, options=options)
        return record["train"]["shuffle_buffer"], record["train"]["shuffle_seed"]

    options = vorn.TrainOptions()
    drawn = shuffled_with(options)
    view = options.shuffle_config
    assert options.shuffle_config is view
    del options
    copy = vorn.TrainOptions()
    copy.shuffle_config = view
    assert shuffled_with(copy) == drawn and drawn[0] == 64000

    config = _kestrin.dataset.ShuffleConfig(min_vecs_in_buffer=5, seed=9)
    copy.shuffle_config = config
    assert copy.shuffle_config is not config
    assert shuffled_with(copy) == (5, 9)


def test_text_dataset_config_shows_its_columns_and_delimiter():
    unset = featurizers.make_text_dataset_config("text", "label", None)
    assert (unset.text_column, unset.label_column, unset.label_delimiter) == ("text", "label", None)
    assert featurizers.make_text_dataset_config("t", "l", ord(":")).label_delimiter == ":"
    assert featurizers.make_text_dataset_config("t", "l", 0xE9).label_delimiter == "\u00e9"
    with pytest.raises(AttributeError):
        unset.text_column = "other"
    with pytest.raises(TypeError):
        vorn.TextDatasetConfig()
