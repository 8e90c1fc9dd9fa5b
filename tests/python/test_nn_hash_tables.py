import pickle

import numpy as np
import pytest

import _kestrin_models as models
from _kestrin.vorn import nn

INPUT_DIM = 32
DIM = 200
SAMPLE = [nn.Tensor(np.random.RandomState(0).rand(1, INPUT_DIM).astype(np.float32))]


@pytest.fixture
def model():
    # A new neuron index after every update while unfrozen.
    return models.fully_connected_model(
        INPUT_DIM, DIM, sparsity=0.1, rebuild_hash_tables=1, reconstruct_hash_functions=1
    )


def active(model):
    """The neurons the index picks for SAMPLE."""
    return set(models.forward(model, SAMPLE, use_sparsity=True)[0].active_neurons[0])


def train_towards(model, label, steps=1):
    labels = [nn.Tensor(np.array([[label]], dtype=np.uint32), np.ones((1, 1), dtype=np.float32), DIM)]
    for _ in range(steps):
        models.train_on_batch(model, SAMPLE, labels)
        models.update_parameters(model, 0.1)


def missing_label(model):
    return min(set(range(DIM)) - active(model))


def test_gradients_of_a_fully_connected_layer_start_at_zero(model):
    gradients = model.get_gradients()
    assert gradients.shape == (DIM * INPUT_DIM + DIM,) == (model.num_params(),)
    assert not gradients.any()


def test_training_rebuilds_only_unfrozen_tables(model):
    label = missing_label(model)
    model.freeze_hash_tables(False)
    before = active(model)
    train_towards(model, label, steps=2)
    assert active(model) == before

    model.unfreeze_hash_tables()
    train_towards(model, label)
    assert active(model) != before


@pytest.mark.parametrize(
    "calls, inserted",
    [
        ([(False,)], False),
        ([()], True),
        ([(True,)], True),
        ([(True,), (False,)], True),
        ([(False,), (False,)], False),
    ],
    ids=["false", "default", "true", "true-then-false", "false-twice"],
)
def test_frozen_tables_can_take_in_missing_labels(model, calls, inserted):
    label = missing_label(model)
    for arguments in calls:
        model.freeze_hash_tables(*arguments)
    before = active(model)
    train_towards(model, label)
    after = active(model)
    assert (label in after) == inserted
    # Frozen, the index changes only by the label it took in.
    assert (after == before) != inserted


def test_unfreezing_keeps_the_insert_setting(model):
    label = missing_label(model)
    model.freeze_hash_tables(True)
    model.unfreeze_hash_tables()
    model.freeze_hash_tables(False)
    train_towards(model, label)
    assert label in active(model)


def test_setting_parameters_rebuilds_only_unfrozen_indexes(model):
    frozen = pickle.loads(pickle.dumps(model))
    frozen.freeze_hash_tables(False)
    for each, rebuilt in ((model, True), (frozen, False)):
        before = active(each)
        models.set_parameters(each, models.get_parameters(each))
        assert (active(each) != before) == rebuilt


def test_pickling_keeps_the_neuron_index(model):
    train_towards(model, missing_label(model))
    copy = pickle.loads(pickle.dumps(model))
    assert active(copy) == active(model)
    np.testing.assert_array_equal(
        models.forward(copy, SAMPLE)[0].activations, models.forward(model, SAMPLE)[0].activations
    )
