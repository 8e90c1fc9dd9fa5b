"""vorn.Paxmodel's members around the model itself: explanation and class
names, the engine model and its parameters, saving, loading and pickling,
the older MACH backend's check, and the functions over several models."""

import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import _kestrin
from _kestrin import vorn
from _kestrin.data import transformations as T
from _kestrin.dataset import FileDataSource
from _kestrin.vorn import train, types
from paxmodel_helpers import (LABELS, SMALL, mach_model, quiet, small_classifier, trained_mach,
                              write_ids)

SAMPLES = [{"text": f"w{i}a w{i}b"} for i in range(0, LABELS, 3)]


@pytest.fixture(scope="module")
def data_dir(tmp_path_factory):
    path = tmp_path_factory.mktemp("data")
    (path / "labels.csv").write_text("text,label\n" + "".join(
        f"{'red apple' if i % 2 else 'green leaf'} {i},{i % 2}\n" for i in range(40)))
    write_ids(path / "ids.csv", copies=2)
    return path


@pytest.fixture(scope="module")
def trained_classifier(data_dir):
    model = small_classifier()
    model.train(FileDataSource(str(data_dir / "labels.csv")), 0.05, 3, options=quiet())
    return model


@pytest.fixture(scope="module")
def trained_mach_model(data_dir):
    return trained_mach(data_dir / "ids.csv")


@pytest.fixture(scope="module", params=["trained_classifier", "trained_mach_model"])
def trained(request):
    return request.getfixturevalue(request.param)


def predictions(model):
    results = [model.predict(sample) for sample in SAMPLES]
    return [r.tolist() if isinstance(r, np.ndarray) else r for r in results]


def test_the_pickled_state_is_the_saved_file(trained, tmp_path):
    path = tmp_path / "model.vorn"
    trained.save(str(path))
    state = pickle.dumps(trained)
    assert trained.__getstate__() == path.read_bytes()
    assert path.read_bytes() in state


def test_unpickling_gives_an_independent_model_that_predicts_the_same(trained):
    copy = pickle.loads(pickle.dumps(trained))
    assert copy is not trained and predictions(copy) == predictions(trained)
    before = trained.get_parameters()
    copy.set_parameters(np.zeros_like(before))
    np.testing.assert_array_equal(trained.get_parameters(), before)


def test_saved_and_checkpointed_files_load(trained, tmp_path):
    saved, checkpoint = tmp_path / "saved.vorn", tmp_path / "checkpoint.vorn"
    trained.save(str(saved))
    trained.checkpoint(str(checkpoint))
    # Only the checkpoint carries the optimizer state.
    assert checkpoint.stat().st_size > saved.stat().st_size
    for path in (saved, checkpoint):
        loaded = vorn.Paxmodel.load(str(path))
        assert isinstance(loaded, vorn.Paxmodel) and predictions(loaded) == predictions(trained)
    # A pickle after a checkpoint leaves the optimizer state out again.
    assert trained.__getstate__() == saved.read_bytes()


def test_file_errors(trained_classifier, tmp_path):
    with pytest.raises(RuntimeError) as raised:
        vorn.Paxmodel.load("missing")
    assert str(raised.value) == "Unable to open input file 'missing'"
    target = str(tmp_path / "absent" / "model.vorn")
    for method in (trained_classifier.save, trained_classifier.checkpoint):
        with pytest.raises(RuntimeError) as raised:
            method(target)
        assert str(raised.value) == f"Unable to open output file '{target}'"


@pytest.mark.parametrize("state", ["text", bytearray(b"abc"), None])
def test_only_bytes_unpickle(state):
    model = vorn.Paxmodel.__new__(vorn.Paxmodel)
    with pytest.raises(TypeError):
        model.__setstate__(state)


def test_a_cut_state_is_refused():
    state = small_classifier().__getstate__()
    model = vorn.Paxmodel.__new__(vorn.Paxmodel)
    with pytest.raises((RuntimeError, ValueError)):
        model.__setstate__(state[: len(state) // 2])


def test_parameters_round_trip(trained_classifier):
    model = small_classifier()
    params = trained_classifier.get_parameters()
    assert params.dtype == np.float32 and params.ndim == 1
    model.set_parameters(params)
    np.testing.assert_array_equal(model.get_parameters(), params)
    assert predictions(model) == predictions(trained_classifier)
    model.set_parameters(params.astype(np.float64).tolist())
    np.testing.assert_array_equal(model.get_parameters(), params)
    # The array is the model's copy: changing it leaves the model as it was.
    params[:] = 0
    assert np.any(trained_classifier.get_parameters() != 0)


@pytest.mark.parametrize("value, error, message", [
    (lambda n: np.zeros((1, n), np.float32), ValueError, "Expected params to be flattened."),
    (lambda n: np.float32(1), ValueError, "Expected params to be flattened."),
    (lambda n: np.zeros(n + 1, np.float32), ValueError,
     "Expected {n} parameters in setValues, but received {m} parameters."),
])
def test_parameters_of_the_wrong_shape_are_refused(value, error, message):
    model = small_classifier()
    before = model.get_parameters()
    n = before.size
    with pytest.raises(error) as raised:
        model.set_parameters(value(n))
    assert str(raised.value) == message.format(n=n, m=n + 1)
    np.testing.assert_array_equal(model.get_parameters(), before)
    with pytest.raises(TypeError):
        model.set_parameters(params=before)


def test_class_names_take_the_neuron_positionally(trained_classifier):
    # New labels are numbered in the order the featurizing threads meet them,
    # so which neuron is which label is not fixed.
    assert {trained_classifier.class_name(0), trained_classifier.class_name(1)} == {"0", "1"}
    with pytest.raises(TypeError):
        trained_classifier.class_name(neuron_id=1)


def test_explanations_of_a_classifier(trained_classifier):
    explanation = trained_classifier.explain({"text": "red apple"}, target_class="1")
    assert explanation and all(isinstance(text, str) and isinstance(weight, float)
                               for text, weight in explanation)


class ExplainingExchange(train.Communication):
    """Explains a row where a data-parallel exchange reads the gradients,
    or, without a model to explain, only counts the exchanges."""

    def __init__(self, explained=None):
        super().__init__()
        self.explained = explained
        self.exchanges = 0

    def min_num_batches(self, num_batches):
        return num_batches

    def broadcast_metrics(self, metrics):
        return metrics

    def communicate(self, model):
        self.exchanges += 1
        if self.explained is None:
            return
        before = model.get_gradients().copy()
        assert np.any(before)
        self.explained.explain({"text": "red apple"}, target_class=0)
        np.testing.assert_array_equal(model.get_gradients(), before)


@pytest.mark.parametrize("batch_size", [8, 1])
def test_an_explanation_between_backward_and_update_leaves_the_batch_as_it_was(
        data_dir, batch_size):
    def trained(explain):
        _kestrin.set_seed(5)
        # Integer labels fix which neuron is which class: string labels are
        # numbered in the order the featurizing threads meet them.
        model = vorn.Paxmodel({"text": types.text(),
                               "label": types.categorical(type="int", n_classes=2)},
                              target="label", **SMALL)
        exchange = ExplainingExchange(model if explain else None)
        options = quiet()
        options.batch_size = batch_size
        history = model.train(FileDataSource(str(data_dir / "labels.csv")), 0.05, 2,
                              train_metrics=["categorical_accuracy"], options=options,
                              comm=exchange)
        assert exchange.exchanges == 2 * -(-40 // batch_size)
        return model, history["train_categorical_accuracy"]

    explained, accuracy = trained(explain=True)
    assert all(0 <= value <= 1 for value in accuracy)
    if batch_size == 1:
        # One row a batch runs on one thread, so a twin trains bit for bit
        # alike; the batch's metrics read its own outputs, not the
        # explanation's.
        plain, plain_accuracy = trained(explain=False)
        assert accuracy == plain_accuracy
        np.testing.assert_array_equal(explained.get_parameters(), plain.get_parameters())


def graph_rows(path, count):
    """A chain of nodes, each beside its two neighbours, with a numerical and
    a categorical column; class 1 from x = 5 on."""
    lines = ["node,nbrs,x,c,label"]
    for node in range(1, count + 1):
        after = node + 1 if node < count else node - 2
        before = node - 1 if node > 1 else node + 2
        lines.append(f"{node},{after} {before},{node % 10},{'ab'[node % 2]},{int(node % 10 >= 5)}")
    path.write_text("\n".join(lines) + "\n")
    return FileDataSource(str(path))


@pytest.mark.parametrize("read", [
    lambda model, path: model.get_parameters(),
    lambda model, path: model._get_model().num_params(),
    lambda model, path: pickle.dumps(model),
    lambda model, path: model.save(str(path)),
    lambda model, path: model.checkpoint(str(path)),
], ids=["get_parameters", "num_params", "pickle", "save", "checkpoint"])
def test_reading_a_trained_graph_model_changes_none_of_its_predictions(tmp_path, read):
    # Its dense layers over sparse inputs are stored for sparse updates once
    # trained; a read that stored them back would change the rounding.
    model = vorn.Paxmodel({"node": types.node_id(), "nbrs": types.neighbors(),
                           "x": types.numerical(range=(0, 10)), "c": types.categorical(),
                           "label": types.categorical(type="int", n_classes=2)}, target="label")
    options = quiet()
    options.batch_size = 8
    model.train(graph_rows(tmp_path / "graph.csv", 80), 0.01, 2, options=options)
    rows = [{"node": str(n), "nbrs": f"{n + 1} {n - 1}", "x": str(n % 10), "c": "ab"[n % 2]}
            for n in (2, 6, 13, 18)]
    before = model.predict_batch(rows)
    read(model, tmp_path / "model.vorn")
    np.testing.assert_array_equal(model.predict_batch(rows), before)


def test_the_engine_model_is_shared():
    first, second = small_classifier(), small_classifier()
    first._set_model(second._get_model())
    second.set_parameters(np.zeros_like(second.get_parameters()))
    assert not np.any(first.get_parameters())


def test_model_dims_list_the_inputs_first():
    dims = mach_model().model_dims()
    # The hashed text input, then the hidden and output layers.
    assert dims == [2000, 32, LABELS]


def test_text_dataset_config_is_a_copy():
    model = mach_model()
    config = model.text_dataset_config()
    del model
    assert (config.text_column, config.label_column) == ("text", "id")


def test_older_backend_checks_on_newer_models():
    for model in (small_classifier(), mach_model()):
        assert model.is_v1() is False
        assert model.migrate_to_v2() is None
        assert model.is_v1() is False


def test_the_standalone_classifier_is_exported(trained_classifier, tmp_path):
    path = tmp_path / "classifier.bin"
    trained_classifier.save_cpp_classifier(str(path))
    assert path.stat().st_size > 0


REGRESSION_TYPES = {"x": types.numerical(range=(0, 1)), "y": types.numerical(range=(0, 1))}

REFUSALS = [
    (mach_model, lambda m: m.explain({"text": "a"}), "explain"),
    (mach_model, lambda m: m.class_name(0), "class_name"),
    (mach_model, lambda m: m.save_cpp_classifier("unused"), "save_cpp_classifier"),
    (mach_model, lambda m: m.add_ner_rule("email"), "add_new_rule"),
    (mach_model, lambda m: m.add_ner_entities(["PER"]), "add_new_entity_to_model"),
    (small_classifier, lambda m: m.text_dataset_config(), "text_dataset_config"),
    (lambda: vorn.Paxmodel(REGRESSION_TYPES, target="y"), lambda m: m.verify_can_distribute(),
     "train_distributed"),
]


@pytest.mark.parametrize("make, call, name", REFUSALS, ids=[name for *_, name in REFUSALS])
def test_members_a_backend_lacks(make, call, name):
    with pytest.raises(RuntimeError) as raised:
        call(make())
    assert str(raised.value) == f"Method '{name}' is not supported for this type of model."


def test_distribution_checks_pass_where_they_hold():
    assert small_classifier().verify_can_distribute() is None


def test_ner_entities_are_names_or_learned_tags():
    model = vorn.Paxmodel({"text": types.text(), "tags": types.token_tags(tags=["PER"],
                                                                          default_tag="O")},
                          target="tags")
    tag = T.NERLearnedTag("CITY")
    model.add_ner_entities(["ORG", tag])
    assert {"ORG", "CITY"} <= set(model.list_ner_tags())
    with pytest.raises(TypeError):
        model.add_ner_entities([3])


def test_parallel_inference_gives_each_models_own_predictions(data_dir, trained_mach_model):
    other = trained_mach(data_dir / "ids.csv")
    models = [trained_mach_model, other]
    assert vorn.Paxmodel.parallel_inference([], SAMPLES) == []
    for batch in (SAMPLES, SAMPLES[:1]):
        results = vorn.Paxmodel.parallel_inference(models, batch, top_k=3)
        assert results == [model.predict_batch(batch, top_k=3) for model in models]
    with pytest.raises(ValueError) as raised:
        vorn.Paxmodel.parallel_inference([small_classifier()], SAMPLES)
    assert str(raised.value) == "Cannot perform parallel inference on non mach model."


def test_label_probing_over_single_hash_models(data_dir):
    models = [trained_mach(data_dir / "ids.csv", extreme_num_hashes=1, mach_index_seed=seed)
              for seed in (1, 2)]
    merged = vorn.Paxmodel.label_probe_multiple_mach(models, SAMPLES, top_k=2)
    assert len(merged) == len(SAMPLES)
    for row, sample in zip(merged, SAMPLES):
        scores = [score for _, score in row]
        assert len(row) == 2 and scores == sorted(scores, reverse=True)
    shards = vorn.Paxmodel.label_probe_multiple_shards([models, models[:1]], SAMPLES, top_k=2)
    assert shards[0] == merged
    assert shards[1] == vorn.Paxmodel.label_probe_multiple_mach(models[:1], SAMPLES, top_k=2)


@pytest.mark.parametrize("models, message", [
    ([], "Atleast 1 model should be passed for decoding"),
    ([small_classifier()], "Cannot perform decoding on non mach model."),
    ([mach_model(extreme_num_hashes=2)],
     "Cannot perform label probing for a mach model with more than 1 hash"),
])
def test_label_probing_refusals(models, message):
    with pytest.raises(ValueError) as raised:
        vorn.Paxmodel.label_probe_multiple_mach(models, SAMPLES)
    assert str(raised.value) == message
    with pytest.raises(ValueError) as raised:
        vorn.Paxmodel.label_probe_multiple_shards([models], SAMPLES)
    assert str(raised.value) == message


@pytest.mark.parametrize("call", [
    lambda: vorn.Paxmodel.parallel_inference([3], SAMPLES),
    lambda: vorn.Paxmodel.label_probe_multiple_shards([[3]], SAMPLES),
    lambda: vorn.Paxmodel.estimate_hash_table_size(-1),
])
def test_multi_model_arguments_that_do_not_convert(call):
    with pytest.raises(TypeError):
        call()


def test_hash_table_size_estimates():
    assert vorn.Paxmodel.estimate_hash_table_size(100000, 0.01) == 515899392
    # Above 1 the formula goes on: round(64 * 1.5) tables of 64 buckets.
    assert vorn.Paxmodel.estimate_hash_table_size(1000, 1.5) == 4 * 96 * 64 * 60
    # output_dim is taken as 64 bits and used as its low 32.
    assert vorn.Paxmodel.estimate_hash_table_size(2**32 + 1000, 1.5) == 4 * 96 * 64 * 60
    assert vorn.Paxmodel.estimate_hash_table_size(2**33 + 100000) == (
        vorn.Paxmodel.estimate_hash_table_size(100000))
    with pytest.raises(ValueError) as raised:
        vorn.Paxmodel.estimate_hash_table_size(1000, -0.5)
    assert str(raised.value) == "Invalid parameter: sparsity must be at least 0."
    # 0.005 is the autotuned sparsity from 20000 up to a million neurons.
    assert vorn.Paxmodel.estimate_hash_table_size(100000) == (
        vorn.Paxmodel.estimate_hash_table_size(100000, 0.005))
    assert vorn.Paxmodel.estimate_hash_table_size(100000) != (
        vorn.Paxmodel.estimate_hash_table_size(100000, 0.01))


def test_docstrings():
    save_lines = [
        "\nSerializes an instance of Paxmodel (PAX) into a file on disk. \n",
        "\nThe serialized PAX includes its current temporal context. The `save` method just saves "
        "\nthe model parameters, the `checkpoint` method saves additional information such as "
        "\nthe optimizer state to use if training is resumed.\n\nArgs:\n",
        "\n    filename (str): The file on disk to serialize this instance of PAX into.\n\nExample:\n"
        "    >>> model.save(\"pax_savefile.vorn\")\n",
    ]
    for method in (vorn.Paxmodel.save, vorn.Paxmodel.checkpoint):
        assert all(line in method.__doc__ for line in save_lines)
    load = vorn.Paxmodel.load.__doc__
    assert ("\nLoads a serialized instance of a Paxmodel (PAX) model from a \nfile on disk. \n\n"
            "Args:\n    filename (str): The file on disk from where to load an instance of PAX.\n\n"
            "Returns:\n    Paxmodel:\n    The loaded instance of PAX\n\nExample:\n") in load
    explain = vorn.Paxmodel.explain.__doc__
    assert ("\nIdentifies the columns that are most responsible for a predicted outcome \n"
            "and provides a brief description of the column's value.\n\n"
            "If a target is provided, the model will identify the columns that need \n"
            "to change for the model to predict the target class.\n") in explain
    assert ("\n    List[Tuple[str, float]]:\n    A list of explanations from the input features "
            "along with weights representing the \n    significance of that feature.\n") in explain
    class_name = vorn.Paxmodel.class_name.__doc__
    assert "\nReturns the target class name associated with an output neuron ID.\n" in class_name
    assert "\n    str:\n    The class names that corresponds to the given neuron_id.\n" in class_name


@pytest.fixture
def older_backend_model(data_dir):
    return trained_mach(data_dir / "ids.csv", v1=True)


def test_an_older_backend_model_is_refused_what_only_the_newer_offers(older_backend_model,
                                                                      data_dir, tmp_path):
    model = older_backend_model
    assert model.is_v1() is True
    source = FileDataSource(str(data_dir / "ids.csv"))
    for call, name in [
        (lambda: model.insert_new_doc_ids(source), "insert_new_doc_ids"),
        (lambda: model.cold_start_with_balancing_samples(source, ["text"], [], 0.01, 1),
         "cold_start_with_balancing_samples"),
    ]:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == f"Method '{name}' is not supported for this type of model."
    for call in (lambda: model.save(str(tmp_path / "saved.vorn")),
                 lambda: model.checkpoint(str(tmp_path / "checkpoint.vorn")),
                 lambda: pickle.dumps(model)):
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == "To archive is not supported for v1 mach."


def test_an_older_backend_model_runs_its_own_methods(older_backend_model):
    model = older_backend_model
    model.set_decode_params(2, 5)
    model.set_mach_sampling_threshold(0.05)
    index = model.get_index()
    assert index.num_entities() == LABELS
    model.set_index(index)
    assert model.text_dataset_config().label_column == "id"
    assert vorn.Paxmodel.parallel_inference([model], SAMPLES) == [model.predict_batch(SAMPLES)]


def test_migration_to_the_newer_backend_makes_the_model_saveable(older_backend_model, tmp_path):
    model = older_backend_model
    before = predictions(model)
    assert model.migrate_to_v2() is None
    assert model.is_v1() is False and predictions(model) == before
    path = tmp_path / "migrated.vorn"
    model.save(str(path))
    assert predictions(vorn.Paxmodel.load(str(path))) == before
    assert predictions(pickle.loads(pickle.dumps(model))) == before
    model.migrate_to_v2()
    assert model.is_v1() is False


def as_plain(result):
    return result.tolist() if isinstance(result, np.ndarray) else result


def dense_and_sparse(model):
    return [(as_plain(model.predict(s)), as_plain(model.predict(s, sparse_inference=True)))
            for s in SAMPLES]


def test_an_output_sampled_through_the_mach_index_samples_so_after_a_round_trip(data_dir,
                                                                                 tmp_path):
    model = trained_mach(data_dir / "ids.csv", extreme_output_dim=1000,
                         mach_sampling_threshold=0.5)
    before = dense_and_sparse(model)
    assert all(sparse for _, sparse in before)
    path = tmp_path / "sampled.vorn"
    model.save(str(path))
    for copy in (vorn.Paxmodel.load(str(path)), pickle.loads(pickle.dumps(model))):
        assert dense_and_sparse(copy) == before


LOAD_PEAK = """
import resource, sys
sys.path.insert(0, sys.argv[2])
from _kestrin import vorn
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
model = vorn.Paxmodel.load(sys.argv[1])
model.predict({"text": "w0a w0b"}, sparse_inference=True)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024)
"""


# A file whose output layer sampled through its MACH index holds no hash
# tables, and loading it builds none for the index the backend puts back.
@pytest.mark.parametrize("buckets, hashes, labels, width", [
    (1000, 1, 1, 32), (4096, 1, 2, 32), (4096, 2, 5, 64), (50000, 8, 1, 512)])
def test_every_extreme_classifier_loads_within_a_small_multiple_of_its_file(
        tmp_path, buckets, hashes, labels, width):
    (tmp_path / "ids.csv").write_text(
        "text,id\n" + "".join(f"w{i}a w{i}b,{i}\n" for i in range(labels)))
    model = vorn.Paxmodel(
        {"text": types.text(), "id": types.categorical(type="int", n_classes=labels)},
        target="id", extreme_classification=True, extreme_output_dim=buckets,
        extreme_num_hashes=hashes, embedding_dimension=width, fhr=2000)
    model.train(FileDataSource(str(tmp_path / "ids.csv")), 0.05, 1, options=quiet())
    path = tmp_path / "model.vorn"
    model.save(str(path))
    module_dir = os.path.dirname(_kestrin.__file__)
    run = subprocess.run([sys.executable, "-c", LOAD_PEAK, str(path), module_dir],
                         capture_output=True, text=True, check=True)
    assert int(run.stdout) <= 4 * path.stat().st_size + (64 << 20)
