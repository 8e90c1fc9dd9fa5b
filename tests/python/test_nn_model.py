import pickle
import sys

import numpy as np
import pytest

import _kestrin
import _kestrin_models as models
from _kestrin.vorn import nn
from nn_helpers import DIM, FIRST, INPUT_DIM, SECOND, outputs, step

# Embedding rows and biases.
NUM_PARAMS = INPUT_DIM * DIM + DIM


def rows(model):
    """The embedding rows, then the biases."""
    values = models.get_parameters(model)
    return values[: INPUT_DIM * DIM].reshape(INPUT_DIM, DIM), values[INPUT_DIM * DIM :]


@pytest.fixture
def model():
    return models.embedding_model(INPUT_DIM, DIM)


@pytest.fixture
def trained(model):
    step(model)
    step(model, SECOND)
    return model


def test_nn_holds_only_its_three_names():
    assert {name for name in dir(nn) if not name.startswith("_")} == {"optimizers", "Model", "Tensor"}
    assert sys.modules["_kestrin.vorn.nn"] is nn
    assert sys.modules["_kestrin.vorn.nn.optimizers"] is nn.optimizers


def test_model_has_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined!$"):
        nn.Model()


def test_counts_and_version(model):
    assert model.num_params() == NUM_PARAMS == len(models.get_parameters(model))
    assert model.kestrin_version() == _kestrin.__version__
    assert models.parameter_free_model(DIM).num_params() == 0


def test_gradients_start_at_zero_and_round_trip(model):
    gradients = model.get_gradients()
    assert gradients.dtype == np.float32 and gradients.shape == (NUM_PARAMS,)
    assert not gradients.any()

    values = np.random.RandomState(0).standard_normal(NUM_PARAMS).astype(np.float32)
    model.set_gradients(values)
    model.set_gradients(model.get_gradients())
    np.testing.assert_array_equal(model.get_gradients(), values)


def test_returned_arrays_are_copies(model):
    gradients = model.get_gradients()
    gradients[:] = 5.0
    assert not model.get_gradients().any()
    parameters = models.get_parameters(model)
    parameters[:] = 5.0
    assert not (models.get_parameters(model) == 5.0).any()


@pytest.mark.parametrize(
    "values",
    [
        np.arange(NUM_PARAMS, dtype=np.float64),
        list(range(NUM_PARAMS)),
        np.arange(2 * NUM_PARAMS, dtype=np.float32)[::2],
    ],
    ids=["float64", "list", "strided"],
)
def test_gradients_and_parameters_convert_their_arguments(model, values):
    expected = np.asarray(values, dtype=np.float32)
    model.set_gradients(values)
    np.testing.assert_array_equal(model.get_gradients(), expected)
    models.set_parameters(model, values)
    np.testing.assert_array_equal(models.get_parameters(model), expected)


@pytest.mark.parametrize(
    "values, message",
    [
        (np.zeros((NUM_PARAMS // 4, 4), dtype=np.float32), "Expected {} to be flattened."),
        (np.float32(1.0), "Expected {} to be flattened."),
        (
            np.zeros(NUM_PARAMS + 1, dtype=np.float32),
            f"Expected {NUM_PARAMS} parameters in setValues, but received {NUM_PARAMS + 1} parameters.",
        ),
        (np.zeros(0, dtype=np.float32), f"Expected {NUM_PARAMS} parameters in setValues, but received 0 parameters."),
    ],
    ids=["2d", "0d", "long", "empty"],
)
def test_bad_arrays_are_refused_and_change_nothing(model, values, message):
    gradients = np.ones(NUM_PARAMS, dtype=np.float32)
    model.set_gradients(gradients)
    parameters = models.get_parameters(model)

    with pytest.raises(ValueError) as error:
        model.set_gradients(values)
    assert str(error.value) == message.format("grads")
    with pytest.raises(ValueError) as error:
        models.set_parameters(model, values)
    assert str(error.value) == message.format("params")

    np.testing.assert_array_equal(model.get_gradients(), gradients)
    np.testing.assert_array_equal(models.get_parameters(model), parameters)


def test_unconvertible_arrays_are_type_errors(model):
    with pytest.raises(TypeError):
        model.set_gradients(np.array(["a"] * NUM_PARAMS))


def test_a_flattened_2d_array_is_accepted(model):
    values = np.arange(NUM_PARAMS, dtype=np.float32).reshape(-1, 4)
    model.set_gradients(values.ravel())
    np.testing.assert_array_equal(model.get_gradients(), values.ravel())


def test_a_model_without_parameters_has_empty_arrays():
    model = models.parameter_free_model(DIM)
    for array in (model.get_gradients(), models.get_parameters(model)):
        assert array.dtype == np.float32 and array.shape == (0,)
    model.set_gradients(np.zeros(0, dtype=np.float32))
    with pytest.raises(ValueError, match=r"^Expected 0 parameters in setValues, but received 3 parameters\.$"):
        model.set_gradients(np.zeros(3, dtype=np.float32))


def test_sparse_updates_touch_only_marked_rows(model):
    """Gradients set from Python mark no rows: a sparse update leaves every
    embedding row alone and moves only the dense biases; a dense update moves
    everything."""
    model.change_optimizer(nn.optimizers.SGD())
    learning_rate = 0.5

    def update_with_unit_gradients():
        before = models.get_parameters(model)
        model.set_gradients(np.ones(NUM_PARAMS, dtype=np.float32))
        models.update_parameters(model, learning_rate)
        return models.get_parameters(model) - before

    change = update_with_unit_gradients()
    assert not change[: INPUT_DIM * DIM].any()
    np.testing.assert_allclose(change[INPUT_DIM * DIM :], learning_rate, atol=1e-6)

    model.disable_sparse_parameter_updates()
    np.testing.assert_allclose(update_with_unit_gradients(), learning_rate, atol=1e-6)

    model.enable_sparse_parameter_updates()
    assert not update_with_unit_gradients()[: INPUT_DIM * DIM].any()


def test_dense_updates_keep_moving_rows_by_momentum(model):
    """With Adam, a row trained once keeps momentum: the next batch moves it
    only when updates are dense."""
    dense = pickle.loads(pickle.dumps(model))
    dense.disable_sparse_parameter_updates()
    for each in (model, dense):
        step(each)
    np.testing.assert_array_equal(rows(model)[0], rows(dense)[0])

    untouched = [0, 2, 3]  # rows of FIRST that SECOND does not use
    before = rows(model)[0][untouched]
    for each in (model, dense):
        step(each, SECOND)
    np.testing.assert_array_equal(rows(model)[0][untouched], before)
    assert (rows(dense)[0][untouched] != before).all()


@pytest.mark.parametrize(
    "optimizer, expected_step",
    [
        (nn.optimizers.SGD(), 2.0),
        (nn.optimizers.SGD(grad_clip=0.5), 0.5),
        (nn.optimizers.SGD(grad_clip=0.0), 0.0),
    ],
    ids=["unclipped", "clipped", "zero"],
)
def test_change_optimizer_uses_the_new_factory(model, optimizer, expected_step):
    model.change_optimizer(optimizer)
    model.disable_sparse_parameter_updates()
    before = models.get_parameters(model)
    model.set_gradients(np.full(NUM_PARAMS, 2.0, dtype=np.float32))
    models.update_parameters(model, 1.0)
    np.testing.assert_allclose(models.get_parameters(model) - before, expected_step, atol=1e-6)


def test_change_optimizer_drops_accumulated_state(trained):
    # Never checkpointed, so the copy carries no optimiser state: its next
    # step starts from zero moments, as a replaced optimiser's must.
    fresh = pickle.loads(pickle.dumps(trained))
    trained.change_optimizer(nn.optimizers.Adam())
    for each in (trained, fresh):
        step(each)
    np.testing.assert_array_equal(models.get_parameters(trained), models.get_parameters(fresh))


def test_change_optimizer_creates_state_at_once(model, tmp_path):
    model.checkpoint(str(tmp_path / "bare"), save_metadata=False)
    model.change_optimizer(nn.optimizers.Adam())
    model.checkpoint(str(tmp_path / "with_state"), save_metadata=False)
    assert (tmp_path / "with_state").stat().st_size > (tmp_path / "bare").stat().st_size


def test_change_optimizer_refuses_other_objects(model):
    for argument in (None, "adam", models):
        with pytest.raises(TypeError):
            model.change_optimizer(argument)


def test_hash_table_calls_without_sparse_layers_do_nothing(model):
    before = pickle.dumps(model)
    model.freeze_hash_tables()
    model.freeze_hash_tables(False)
    model.freeze_hash_tables(insert_labels_if_not_found=np.bool_(True))
    model.unfreeze_hash_tables()
    assert pickle.dumps(model) == before


def test_pickled_bytes_are_the_stream_form(trained, tmp_path):
    path = tmp_path / "model"
    trained.save(str(path), save_metadata=False)
    saved = trained.__getstate__()
    assert saved == path.read_bytes()

    trained.checkpoint(str(path), save_metadata=False)
    checkpointed = trained.__getstate__()
    assert checkpointed == path.read_bytes()
    assert len(checkpointed) > len(saved)


def test_unpickled_models_match_and_are_independent(trained):
    data = pickle.dumps(trained)
    first, second = pickle.loads(data), pickle.loads(data)
    np.testing.assert_array_equal(outputs(first), outputs(trained))
    assert first.kestrin_version() == trained.kestrin_version()

    step(first)
    np.testing.assert_array_equal(outputs(second), outputs(trained))
    assert (outputs(first) != outputs(second)).any()


@pytest.mark.parametrize(
    "wrap", [bytearray, memoryview, lambda data: data.decode("latin-1")], ids=["bytearray", "memoryview", "str"]
)
def test_setstate_takes_only_bytes(trained, wrap):
    with pytest.raises(TypeError):
        nn.Model.__new__(nn.Model).__setstate__(wrap(trained.__getstate__()))


def test_setstate_takes_subclasses_of_bytes(trained):
    class Payload(bytes):
        pass

    model = nn.Model.__new__(nn.Model)
    model.__setstate__(Payload(trained.__getstate__()))
    np.testing.assert_array_equal(outputs(model), outputs(trained))


@pytest.fixture
def checkpoint_bytes(trained, tmp_path):
    trained.checkpoint(str(tmp_path / "model"), save_metadata=False)
    return trained.__getstate__()


def cut_points(data, count=60):
    return range(0, len(data), max(1, len(data) // count))


def test_truncated_pickles_raise(checkpoint_bytes):
    for cut in cut_points(checkpoint_bytes):
        with pytest.raises(RuntimeError):
            nn.Model.__new__(nn.Model).__setstate__(checkpoint_bytes[:cut])


def test_corrupt_pickles_never_crash(checkpoint_bytes):
    for position in cut_points(checkpoint_bytes, 200):
        corrupt = bytearray(checkpoint_bytes)
        corrupt[position] ^= 0xFF
        try:
            nn.Model.__new__(nn.Model).__setstate__(bytes(corrupt))
        except (RuntimeError, ValueError, IndexError):
            pass


def test_metadata_file_is_optional(model, tmp_path):
    for method in (model.save, model.checkpoint):
        bare, described = tmp_path / f"{method.__name__}_bare", tmp_path / f"{method.__name__}"
        method(str(bare), save_metadata=False)
        method(str(described))
        assert bare.exists() and not (tmp_path / f"{bare.name}.metadata").exists()
        lines = (tmp_path / f"{described.name}.metadata").read_text().splitlines()
        assert [line.split("=")[0] for line in lines] == [
            "kestrin_version",
            "model_uuid",
            "date_saved",
            "train_steps_before_save",
        ]
        assert lines[0] == f"kestrin_version={_kestrin.__version__}"


def test_load_resumes_exactly_only_from_a_checkpoint(trained, tmp_path):
    saved_path, checkpoint_path = str(tmp_path / "saved"), str(tmp_path / "checkpoint")
    trained.save(saved_path)
    trained.checkpoint(checkpoint_path)
    saved, resumed = nn.Model.load(saved_path), nn.Model.load(checkpoint_path)
    assert resumed.kestrin_version() == _kestrin.__version__
    np.testing.assert_array_equal(outputs(saved), outputs(trained))

    for each in (trained, saved, resumed):
        step(each)
    np.testing.assert_array_equal(models.get_parameters(resumed), models.get_parameters(trained))
    assert (models.get_parameters(saved) != models.get_parameters(trained)).any()


def test_load_refuses_truncated_files(trained, tmp_path):
    path = tmp_path / "model"
    trained.checkpoint(str(path), save_metadata=False)
    data = path.read_bytes()
    for cut in cut_points(data, 20):
        path.write_bytes(data[:cut])
        with pytest.raises(RuntimeError):
            nn.Model.load(str(path))


def test_unopenable_paths(model, tmp_path):
    missing = str(tmp_path / "missing" / "model")
    for method in (model.save, model.checkpoint):
        with pytest.raises(RuntimeError, match=f"^Unable to open output file '{missing}"):
            method(missing)
    with pytest.raises(RuntimeError, match=f"^Unable to open input file '{missing}"):
        nn.Model.load(missing)


def test_a_failed_checkpoint_keeps_the_pickle_form(trained, tmp_path):
    trained.save(str(tmp_path / "model"))
    before = trained.__getstate__()
    with pytest.raises(RuntimeError):
        trained.checkpoint(str(tmp_path / "missing" / "model"))
    assert trained.__getstate__() == before
