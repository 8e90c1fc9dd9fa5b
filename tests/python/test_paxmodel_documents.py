"""vorn.Paxmodel's extreme-classification methods: documents and labels,
output buckets, association, up-voting, balancing cold starts and the index,
through a recording backend and on trained models of both MACH backends."""

import re

import numpy as np
import pytest

from _kestrin import dataset, vorn
from _kestrin.data import transformations as T
from _kestrin.dataset import FileDataSource
from memory_limit import memory_refusal, run_script
from paxmodel_helpers import (LABELS, csv, mach_model, recording,  # noqa: F401
                              quiet, small_classifier, trained_mach, write_ids)


@pytest.fixture
def documents(tmp_path):
    return str(write_ids(tmp_path / "documents.csv", copies=1))


@pytest.mark.parametrize("call, key, expected", [
    (lambda m, d: m.set_decode_params(5, 10), "set_decode_params", (5, 10)),
    (lambda m, d: m.insert_new_doc_ids(d), "insert_new_doc_ids", True),
    (lambda m, d: m.introduce_documents(d, ["text"], ["label"]), "introduce_documents",
     (True, ["text"], ["label"], None, 0, False, False, True, False, True)),
    (lambda m, d: m.introduce_documents(d, [], [], 4, 2, True, True, False, True),
     "introduce_documents", (True, [], [], 4, 2, True, True, False, True, True)),
    (lambda m, d: m.introduce_document({"text": "a"}, ["text"], [], label="12"),
     "introduce_document", ({"text": "a"}, ["text"], [], "12", None, 0, False, False)),
    (lambda m, d: m.introduce_document({"text": "a"}, [], ["text"], label=12,
                                       num_buckets_to_sample=3, num_random_hashes=1,
                                       load_balancing=True, sort_random_hashes=True),
     "introduce_document", ({"text": "a"}, [], ["text"], 12, 3, 1, True, True)),
    (lambda m, d: m.introduce_label([{"text": "a"}], 7), "introduce_label",
     ([{"text": "a"}], 7, None, 0, False, False)),
    (lambda m, d: m.forget("doc"), "forget", "doc"),
    (lambda m, d: m.forget(4), "forget", 4),
    (lambda m, d: m.clear_index(), "clear_index", True),
    (lambda m, d: m.predict_hashes({"text": "a"}), "predict_hashes",
     ({"text": "a"}, False, True, None)),
    (lambda m, d: m.predict_hashes_batch([{"text": "a"}], True, False, 2),
     "predict_hashes_batch", ([{"text": "a"}], True, False, 2)),
    (lambda m, d: m.associate([("a", "b")], 4), "associate",
     ([("a", "b")], 4, 16, 50, pytest.approx(0.001), 3, True, 200)),
    (lambda m, d: m.associate([("a", "b")], 4, 1, 2, 0.5, 6, False, 7), "associate",
     ([("a", "b")], 4, 1, 2, 0.5, 6, False, 7)),
    (lambda m, d: m.upvote([("q", 7)]), "upvote", ([("q", 7)], 16, 50, pytest.approx(0.001), 3,
                                                   200)),
    # batch_size takes 64 bits.
    (lambda m, d: m.associate([("a", "b")], 4, batch_size=2**32 + 5), "associate",
     ([("a", "b")], 4, 16, 50, pytest.approx(0.001), 3, True, 2**32 + 5)),
    (lambda m, d: m.upvote([("q", 7)], batch_size=2**64 - 1), "upvote",
     ([("q", 7)], 16, 50, pytest.approx(0.001), 3, 2**64 - 1)),
    (lambda m, d: m.enable_rlhf(), "enable_rlhf", (1000, 10)),
    (lambda m, d: m.enable_rlhf(3, 4), "enable_rlhf", (3, 4)),
    (lambda m, d: m.set_mach_sampling_threshold(0.05), "set_mach_sampling_threshold",
     pytest.approx(0.05)),
], ids=["decode-params", "insert-doc-ids", "introduce-documents", "introduce-documents-all",
        "introduce-document-str-label", "introduce-document-int-label", "introduce-label",
        "forget-str", "forget-int", "clear-index", "predict-hashes", "predict-hashes-batch",
        "associate", "associate-all", "upvote", "associate-64-bit-batch", "upvote-64-bit-batch",
        "enable-rlhf", "enable-rlhf-all",
        "sampling-threshold"])
def test_arguments_reach_the_backend_in_order(recording, csv, call, key, expected):
    model, record = recording
    call(model, csv)
    assert record[key] == expected


def test_results_of_the_bucket_methods(recording):
    model, record = recording
    assert model.train_with_hashes([{"text": "a", "id": "1 2"}]) is None
    batch, learning_rate = record["train_with_hashes"]
    assert batch == [{"text": "a", "id": "1 2"}] and learning_rate == pytest.approx(0.001)
    assert model.predict_hashes({"text": "a"}) == [3, 1]
    assert model.predict_hashes_batch([{"text": "a"}, {"text": "b"}]) == [[3, 1], [2]]


def test_learning_rate_defaults_keep_their_declared_precision():
    # train_with_hashes declares a double; associate and upvote a float.
    assert "learning_rate: float = 0.001)" in vorn.Paxmodel.train_with_hashes.__doc__
    for method in (vorn.Paxmodel.associate, vorn.Paxmodel.upvote):
        assert "learning_rate: float = 0.0010000000474974513" in method.__doc__


ASSOCIATE_TRAIN = dict(source_target_samples=[("a", "b")], n_buckets=4, n_association_samples=2,
                       learning_rate=0.01, epochs=1, metrics=["loss"])


def test_association_training_hands_over_its_options(recording, csv):
    model, record = recording
    options = vorn.TrainOptions()
    options.batch_size = 32
    options.shuffle_config = dataset.ShuffleConfig(64000, 1234)
    history = model.associate_train_data_source(csv, **ASSOCIATE_TRAIN, options=options)
    assert history == {"train_loss": [1.0]}
    call = record["associate_train"]
    assert call["arguments"] == (True, [("a", "b")], 4, 2, pytest.approx(0.01), 1, ["loss"], True)
    assert call["batch_size"] == 32 and call["shuffle_seed"] == 1234
    history = model.associate_cold_start_data_source(csv, ["text"], [], **ASSOCIATE_TRAIN,
                                                     options=options)
    assert history == {"train_loss": [2.0]}
    assert record["associate_cold_start"]["arguments"] == (
        True, ["text"], [], [("a", "b")], 4, 2, pytest.approx(0.01), 1, ["loss"], True)


def test_balancing_cold_start_builds_fresh_options_per_call(recording, csv):
    model, record = recording
    seeds = []
    for _ in range(2):
        assert model.cold_start_with_balancing_samples(csv, ["text"], [], 0.1, 2) == {
            "train_loss": [3.0]}
        call = record["cold_start_with_balancing_samples"]
        assert call["arguments"] == (True, ["text"], [], pytest.approx(0.1), 2, [], 0, True)
        assert {key: call[key] for key in ("batch_size", "verbose", "shuffle_buffer",
                                           "max_in_memory_batches", "steps_per_validation",
                                           "logging_interval", "sparse_validation")} == dict(
            batch_size=None, verbose=True, shuffle_buffer=64000, max_in_memory_batches=None,
            steps_per_validation=None, logging_interval=None, sparse_validation=False)
        assert call["variable_length"].__getstate__() == T.VariableLengthConfig().__getstate__()
        seeds.append(call["shuffle_seed"])
    assert seeds[0] != seeds[1]

    model.cold_start_with_balancing_samples(csv, ["text"], [], 0.1, 2, ["loss"], [], 64, False,
                                            None)
    call = record["cold_start_with_balancing_samples"]
    assert call["batch_size"] == 64 and call["verbose"] is False
    assert call["arguments"][5] == ["loss"] and call["variable_length"] is None
    model.cold_start_with_balancing_samples(csv, ["text"], [], 0.1, 2,
                                            variable_length=T.VariableLengthConfig())
    assert record["cold_start_with_balancing_samples"]["variable_length"] is not None


@pytest.mark.parametrize("call", [
    lambda m, d: m.set_mach_sampling_threshold(threshold=0.05),
    lambda m, d: m.set_mach_sampling_threshold(arg0=0.05),
    lambda m, d: m.upvote([("q", -1)]),
    lambda m, d: m.upvote([("q", "7")]),
    lambda m, d: m.associate([("a", "b")], -4),
    lambda m, d: m.associate("ab", 4),
    lambda m, d: m.associate([("a", "b")], 4, batch_size=2**64),
    lambda m, d: m.upvote([("q", 7)], batch_size=-1),
    lambda m, d: m.introduce_document({"text": "a"}, [], [], label=-1),
    lambda m, d: m.introduce_documents(d, "text", []),
    lambda m, d: m.associate_train_data_source(d, **ASSOCIATE_TRAIN, options=None),
    lambda m, d: m.cold_start_with_balancing_samples(d, ["text"], [], 0.1),
] + [
    # No argument of the association runs has a default.
    (lambda missing: lambda m, d: m.associate_train_data_source(**{
        key: value for key, value in dict(balancing_data=d, **ASSOCIATE_TRAIN,
                                          options=vorn.TrainOptions()).items()
        if key != missing}))(missing)
    for missing in ["balancing_data", *ASSOCIATE_TRAIN, "options"]
] + [
    lambda m, d: m.associate_cold_start_data_source(d, ["text"], **ASSOCIATE_TRAIN),
])
def test_arguments_that_do_not_convert_refuse_the_call(recording, csv, call):
    model, record = recording
    with pytest.raises(TypeError):
        call(model, csv)
    assert len(record) == 0


@pytest.mark.parametrize("call", [
    lambda m: m.insert_new_doc_ids(None),
    lambda m: m.introduce_documents(None, [], []),
    lambda m: m.associate_train_data_source(None, **ASSOCIATE_TRAIN, options=vorn.TrainOptions()),
    lambda m: m.associate_cold_start_data_source(None, [], [], **ASSOCIATE_TRAIN,
                                                 options=vorn.TrainOptions()),
    lambda m: m.cold_start_with_balancing_samples(None, [], [], 0.1, 1),
    lambda m: m.set_index(None),
])
def test_a_missing_source_or_index_is_refused_before_the_backend_runs(recording, call):
    model, record = recording
    with pytest.raises(TypeError):
        call(model)
    assert len(record) == 0


CLASSIFIER_REFUSALS = [
    (lambda m, d: m.set_decode_params(1, 2), "set_decode_params"),
    (lambda m, d: m.insert_new_doc_ids(d), "insert_new_doc_ids"),
    (lambda m, d: m.introduce_documents(d, ["text"], []), "introduce_documents"),
    (lambda m, d: m.introduce_document({"text": "a"}, ["text"], [], 1), "introduce_document"),
    (lambda m, d: m.introduce_label([{"text": "a"}], 1), "introduce_label"),
    (lambda m, d: m.forget(1), "forget"),
    (lambda m, d: m.clear_index(), "clear_index"),
    (lambda m, d: m.train_with_hashes([{"text": "a"}]), "train_with_hashes"),
    (lambda m, d: m.predict_hashes({"text": "a"}), "predict_hashes"),
    (lambda m, d: m.predict_hashes_batch([{"text": "a"}]), "predict_hashes_batch"),
    (lambda m, d: m.associate([("a", "b")], 1), "associate"),
    (lambda m, d: m.upvote([("a", 1)]), "upvote"),
    (lambda m, d: m.associate_train_data_source(d, **ASSOCIATE_TRAIN,
                                                options=vorn.TrainOptions()), "associate_train"),
    (lambda m, d: m.associate_cold_start_data_source(d, [], [], **ASSOCIATE_TRAIN,
                                                     options=vorn.TrainOptions()),
     "associate_cold_start"),
    (lambda m, d: m.cold_start_with_balancing_samples(d, [], [], 0.1, 1),
     "cold_start_with_balancing_samples"),
    (lambda m, d: m.enable_rlhf(), "enable_rlhf"),
    (lambda m, d: m.get_index(), "get_index"),
    (lambda m, d: m.set_index(mach_model().get_index()), "set_index"),
    (lambda m, d: m.set_mach_sampling_threshold(0.1), "set_mach_sampling_threshold"),
]


@pytest.mark.parametrize("call, name", CLASSIFIER_REFUSALS,
                         ids=[name for _, name in CLASSIFIER_REFUSALS])
def test_a_plain_classifier_refuses_every_method(csv, call, name):
    model = small_classifier()
    with pytest.raises(RuntimeError) as raised:
        call(model, csv)
    assert str(raised.value) == f"Method '{name}' is not supported for this type of model."


# Both extreme-classification backends: the newer one and the older one of `v1=True`.
@pytest.fixture(params=[False, True], ids=["newer", "older"])
def v1(request):
    return request.param


def test_the_index_is_shared_both_ways(documents, v1):
    model = mach_model(v1=v1)
    # The older backend starts with every label of the target's range in its index.
    model.clear_index()
    model.introduce_documents(FileDataSource(documents), ["text"], [], verbose=False)
    index = model.get_index()
    assert index.num_entities() == LABELS
    model.forget(3)
    assert index.num_entities() == LABELS - 1
    model.clear_index()
    assert index.num_entities() == 0

    donor = mach_model(v1=v1)
    donor.clear_index()
    other = donor.get_index()
    model.set_index(other)
    model.introduce_document({"text": "w1a w1b"}, ["text"], [], label=LABELS)
    assert other.num_entities() == 1 and index.num_entities() == 0
    assert model.predict({"text": "w1a w1b"})[0][0] == LABELS


def test_an_empty_index_is_refused():
    model = mach_model()
    index = model.get_index()
    with pytest.raises(TypeError):
        model.set_index(None)
    assert model.get_index() is index


@pytest.fixture(scope="module")
def ids_path(tmp_path_factory):
    return write_ids(tmp_path_factory.mktemp("ids") / "ids.csv", copies=2)


def learned(ids_path, v1, **options):
    """A model that predicts every label of `ids_path` from its own text."""
    return trained_mach(ids_path, epochs=20, v1=v1, **options)


def text(label):
    return {"text": f"w{label}a w{label}b"}


def top_label(model, label):
    return model.predict(text(label))[0][0]


def test_introduced_documents_take_the_buckets_the_network_gives_them(ids_path, documents, v1):
    model = learned(ids_path, v1)
    model.clear_index()
    model.introduce_documents(FileDataSource(documents), ["text"], [], verbose=False)
    assert model.get_index().num_entities() == LABELS
    assert [top_label(model, label) for label in range(LABELS)] == list(range(LABELS))

    model.forget(4)
    model.introduce_document(text(4), ["text"], [], label=LABELS)
    model.introduce_label([text(5)], LABELS + 1)
    assert model.get_index().num_entities() == LABELS + 1
    assert top_label(model, 4) == LABELS
    # Label LABELS + 1 took the buckets of label 5, which it now ties with.
    assert {label for label, _ in model.predict(text(5), top_k=2)} == {5, LABELS + 1}


REFUSED_CHANGES = [
    (lambda m: m.introduce_label([text(1)], "doc"), ValueError, "Must use integer label."),
    (lambda m: m.introduce_label([text(1)], 3), ValueError,
     "Manually adding a previously seen label: 3. Please use a new label for any new insertions."),
    (lambda m: m.introduce_label([text(1)], LABELS, num_random_hashes=100), ValueError,
     "num_random_hashes cannot be greater than num hashes."),
    (lambda m: m.forget(LABELS), ValueError, f"Invalid entity in index: {LABELS}."),
    (lambda m: m.forget("doc"), ValueError, "Must use integer label."),
    (lambda m: m.upvote([("w1a w1b", LABELS)]), ValueError,
     f"Invalid entity in index: {LABELS}."),
    (lambda m: m.associate([("w1a w1b", "w5a w5b")], 2), RuntimeError,
     "This model was not configured to support rlhf. Please pass {'rlhf': True} in the model "
     "options or call enable_rlhf()."),
]


@pytest.mark.parametrize("call, error, message", REFUSED_CHANGES,
                         ids=["text-label", "known-label", "random-hashes",
                              "forget-unknown", "forget-text", "upvote-unknown", "no-rlhf"])
def test_refused_changes_leave_the_model_as_it_was(ids_path, v1, call, error, message):
    model = learned(ids_path, v1)
    parameters = model.get_parameters()
    with pytest.raises(error) as raised:
        call(model)
    assert str(raised.value) == message
    assert model.get_index().num_entities() == LABELS
    np.testing.assert_array_equal(model.get_parameters(), parameters)


def test_the_older_backend_names_a_missing_strong_column(ids_path):
    model = learned(ids_path, v1=True)
    with pytest.raises(ValueError) as raised:
        model.introduce_document(text(1), ["title"], [], label=LABELS)
    assert str(raised.value) == "Strong column not found in the provided document."
    assert model.get_index().num_entities() == LABELS


def test_forgetting_every_label_warns_once(ids_path, v1, capfd):
    model = learned(ids_path, v1)
    capfd.readouterr()
    for label in range(LABELS):
        model.forget(label)
    assert model.get_index().num_entities() == 0
    assert capfd.readouterr().out == (
        "Warning. Every learned class has been forgotten. The model will currently return "
        "nothing on calls to evaluate, predict, or predictBatch.\n")


def test_bucket_predictions(ids_path, v1):
    model = learned(ids_path, v1)
    index = model.get_index()
    hashes = model.predict_hashes(text(1))
    assert len(hashes) == index.num_hashes() and len(set(hashes)) == len(hashes)
    assert all(isinstance(bucket, int) and 0 <= bucket < index.output_range() for bucket in hashes)
    assert model.predict_hashes(text(1), num_hashes=2) == hashes[:2]
    assert model.predict_hashes_batch([text(1), text(2)]) == [hashes, model.predict_hashes(text(2))]


def test_training_with_hashes_moves_only_the_network(ids_path, v1):
    model = learned(ids_path, v1)
    bucket = next(b for b in range(model.get_index().output_range())
                  if b not in model.predict_hashes(text(1)))
    for _ in range(20):
        assert model.train_with_hashes([{**text(1), "id": str(bucket)}], 0.05) is None
    assert model.predict_hashes(text(1), num_hashes=1) == [bucket]
    assert model.get_index().num_entities() == LABELS


@pytest.mark.parametrize("teach", [
    lambda m: m.associate([("w1a w1b", "w5a w5b")], 100, learning_rate=0.05, epochs=10),
    lambda m: m.upvote([("w1a w1b", 5)], learning_rate=0.05, epochs=10),
], ids=["associate", "upvote"])
def test_association_and_upvoting_teach_the_source_the_targets_buckets(ids_path, v1, teach):
    model = learned(ids_path, v1, rlhf=True)
    assert top_label(model, 1) == 1
    assert teach(model) is None
    assert top_label(model, 1) == 5 and top_label(model, 2) == 2
    assert model.get_index().num_entities() == LABELS


# Calls whose count asks for that many rows per pair, and the count's name.
HUGE_COUNTS = [
    ("n_association_samples", "model.associate(pair, 3, n_association_samples=HUGE)"),
    ("n_balancing_samples", "model.associate(pair, 3, n_balancing_samples=HUGE)"),
    ("n_upvote_samples", "model.upvote([('w1a w1b', 5)], n_upvote_samples=HUGE)"),
    ("n_balancing_samples", "model.upvote([('w1a w1b', 5)], n_balancing_samples=HUGE)"),
    ("n_association_samples",
     "model.associate_train_data_source(source(), pair, 3, HUGE, 0.05, 1, [], quiet())"),
    ("n_association_samples", "model.associate_cold_start_data_source("
                              "source(), ['text'], [], pair, 3, HUGE, 0.05, 1, [], quiet())"),
]


def test_sample_counts_past_memory_are_refused_at_once(ids_path, v1):
    # 2^24 rows are more than an address space of a few GiB holds (2^32 - 1
    # ask for more than 2^40 bytes): each count is refused before any work,
    # naming it. In a process of its own, for the limit.
    out = run_script(f"""
        import numpy as np
        from _kestrin.dataset import FileDataSource
        from memory_limit import limit_address_space, print_memory_errors
        from paxmodel_helpers import quiet, trained_mach
        HUGE = 2**24
        model = trained_mach({str(ids_path)!r}, epochs=2, v1={v1}, rlhf=True)
        source = lambda: FileDataSource({str(ids_path)!r})
        pair = [("w1a w1b", "w5a w5b")]
        parameters = model.get_parameters()
        limit_address_space(4 << 30)
        print_memory_errors({[call for _, call in HUGE_COUNTS]!r}, globals())
        print(np.array_equal(model.get_parameters(), parameters), model.get_index().num_entities())
    """)
    # After the lines the model's construction printed.
    lines = out.splitlines()[-len(HUGE_COUNTS) - 1:]
    for (name, _), line in zip(HUGE_COUNTS, lines):
        assert re.fullmatch(memory_refusal(name), line), (name, line)
    assert lines[len(HUGE_COUNTS):] == [f"True {LABELS}"]


def test_clearing_the_index_empties_the_balancing_samples(ids_path, v1):
    model = learned(ids_path, v1, rlhf=True)
    model.clear_index()
    with pytest.raises(RuntimeError) as raised:
        model.associate([("w1a w1b", "w5a w5b")], 2)
    assert str(raised.value) == (
        "Cannot call associate before training, coldstarting, or introducing documents.")
    parameters = model.get_parameters()
    model.associate([("w1a w1b", "w5a w5b")], 2, n_balancing_samples=0)
    assert not np.array_equal(model.get_parameters(), parameters)


@pytest.mark.parametrize("feedback", [
    lambda m: m.associate([("w1a w1b", "w5a w5b")] * 64, 2, n_balancing_samples=2**31),
    lambda m: m.upvote([("w1a w1b", 5)] * 64, n_balancing_samples=2**31),
], ids=["associate", "upvote"])
def test_balancing_samples_per_pair_are_counted_without_wrapping(ids_path, v1, feedback):
    # 64 pairs of 2^31 samples ask for 2^37 rows, where a 32-bit product asks for none.
    model = learned(ids_path, v1, rlhf=True)
    parameters = model.get_parameters()
    with pytest.raises(ValueError, match=r"^Invalid parameter: n_balancing_samples asks for more "
                                         r"than 2\^40 bytes\.$"):
        feedback(model)
    assert np.array_equal(model.get_parameters(), parameters)


def test_enabling_rlhf_engages_an_empty_sampler_once(v1, capfd):
    model = mach_model(v1=v1)
    capfd.readouterr()
    model.enable_rlhf()
    assert capfd.readouterr().out == ""
    with pytest.raises(RuntimeError, match="^Cannot call associate before training"):
        model.associate([("a", "b")], 2)
    model.associate([("a", "b")], 2, n_balancing_samples=0)
    model.enable_rlhf(5, 2)
    # Only the older backend says so.
    assert capfd.readouterr().out == ("rlhf already enabled.\n" if v1 else "")


# A source of 2000 words is about 10 KB of features in every sample that
# copies it, so that 2^16 samples are more than a gigabyte holds: each count
# is refused before its samples are made, naming it.
def test_feedback_copies_of_long_rows_past_memory_are_refused(ids_path, v1):
    out = run_script(f"""
        from memory_limit import limit_address_space, print_memory_errors
        from paxmodel_helpers import trained_mach
        model = trained_mach({str(ids_path)!r}, epochs=0, v1={v1}, rlhf=True)
        long = " ".join(f"a{{i}}" for i in range(2000))
        limit_address_space(1 << 30)
        print_memory_errors([
            "model.associate([(long, 'w1a w1b')], 2, n_association_samples=2**16, "
            "n_balancing_samples=0)",
            "model.upvote([(long, 1)], n_upvote_samples=2**16, n_balancing_samples=0)",
        ], globals())
    """)
    lines = out.splitlines()[-2:]
    for name, line in zip(["n_association_samples", "n_upvote_samples"], lines):
        assert re.fullmatch(memory_refusal(name), line), (name, line)


# A store without a slot per document would draw one out of range: the
# refusal names what the caller set.
def test_a_store_without_room_for_a_sample_is_refused_naming_its_setting(v1):
    with pytest.raises(ValueError, match=r"^Invalid parameter: rlhf_balancing_samples_per_doc "
                                         r"must be greater than 0\.$"):
        mach_model(v1=v1, rlhf=True, rlhf_balancing_samples_per_doc=0)
    model = mach_model(v1=v1)
    with pytest.raises(ValueError, match=r"^Invalid parameter: num_balancing_samples_per_doc "
                                         r"must be greater than 0\.$"):
        model.enable_rlhf(5, 0)
    with pytest.raises(RuntimeError, match="^This model was not configured to support rlhf"):
        model.associate([("a", "b")], 2)


def test_association_over_a_data_source_trains_without_a_sampler(ids_path, documents, v1, capfd):
    model = learned(ids_path, v1)
    capfd.readouterr()
    history = model.associate_train_data_source(
        FileDataSource(str(ids_path)), [("w1a w1b", "w5a w5b")], 100, 16, 0.05, 2,
        ["loss", "hash_precision@1", "precision@1"], quiet())
    assert set(history) >= {"train_loss", "train_hash_precision@1", "train_precision@1"}
    assert len(history["train_loss"]) == 2
    assert capfd.readouterr().err.count("Warning: using precision/recall with associate_train") == 1
    history = model.associate_cold_start_data_source(
        FileDataSource(documents), ["text"], [], [("w1a w1b", "w5a w5b")], 100, 16, 0.05, 2,
        ["loss"], quiet())
    assert len(history["train_loss"]) == 2 and capfd.readouterr().err == ""
    assert model.get_index().num_entities() == LABELS
