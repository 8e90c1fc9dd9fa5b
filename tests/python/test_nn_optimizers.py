import pickle

import numpy as np
import pytest

import _kestrin_models as models
from _kestrin.vorn.nn import optimizers
from nn_helpers import DIM, FIRST, INPUT_DIM, SECOND, step


def test_classes_and_their_bases():
    adam, sgd = optimizers.Adam(), optimizers.SGD()
    assert isinstance(adam, optimizers.Optimizer) and isinstance(sgd, optimizers.Optimizer)
    assert not isinstance(adam, optimizers.SGD) and not isinstance(sgd, optimizers.Adam)
    with pytest.raises(TypeError, match="No constructor defined!$"):
        optimizers.Optimizer()


@pytest.mark.parametrize(
    "arguments", [{"grad_clip": "1"}, {"grad_clip": [1.0]}], ids=["str", "list"]
)
def test_sgd_refuses_non_numbers(arguments):
    with pytest.raises(TypeError):
        optimizers.SGD(**arguments)


# Models differ in their random initial rows, so every run starts from copies
# of one.
BASE = models.embedding_model(INPUT_DIM, DIM)


def trained_parameters(optimizer):
    model = pickle.loads(pickle.dumps(BASE))
    model.change_optimizer(optimizer)
    for data in (FIRST, SECOND, FIRST):
        step(model, data)
    return models.get_parameters(model)


def test_adam_defaults():
    defaults = trained_parameters(optimizers.Adam())
    for same in (optimizers.Adam(0.9, 0.999, 1e-07), optimizers.Adam(beta1=0.9, beta2=0.999, eps=1e-07)):
        np.testing.assert_array_equal(trained_parameters(same), defaults)
    assert (trained_parameters(optimizers.Adam(0.5, 0.999, 1e-07)) != defaults).any()
    assert (trained_parameters(optimizers.Adam(0.9, 0.9, 1e-07)) != defaults).any()
    assert (trained_parameters(optimizers.Adam(0.9, 0.999, 1e-02)) != defaults).any()


def test_numbers_of_any_kind_are_accepted():
    optimizers.Adam(1, 1, 0)
    np.testing.assert_array_equal(
        trained_parameters(optimizers.SGD(None)), trained_parameters(optimizers.SGD(grad_clip=None))
    )
    np.testing.assert_array_equal(trained_parameters(optimizers.SGD(1)), trained_parameters(optimizers.SGD(1.0)))


def test_a_factory_survives_pickling():
    model = models.embedding_model(INPUT_DIM, DIM)
    model.change_optimizer(optimizers.SGD(grad_clip=0.0))
    copy = pickle.loads(pickle.dumps(model))
    before = models.get_parameters(copy)
    step(copy)
    # A zero bound clamps every gradient to nothing.
    np.testing.assert_array_equal(models.get_parameters(copy), before)
