"""Batches and steps for the test models of `_kestrin_models`."""

import numpy as np

import _kestrin_models as models
from _kestrin.vorn import nn

# The shape of `models.embedding_model(INPUT_DIM, DIM)`.
INPUT_DIM = 16
DIM = 4


def batch(ids, label_ids):
    """A sparse batch over `ids` (rows of ids, each of value 1) and its labels."""
    ids = np.asarray(ids, dtype=np.uint32)
    labels = np.zeros((len(label_ids), DIM), dtype=np.float32)
    labels[np.arange(len(label_ids)), label_ids] = 1.0
    return [nn.Tensor(ids, np.ones(ids.shape, dtype=np.float32), INPUT_DIM)], [nn.Tensor(labels)]


FIRST = batch([[0, 1], [2, 3]], [0, 1])
SECOND = batch([[4, 5], [1, 6]], [2, 3])


def step(model, data=FIRST, learning_rate=0.1):
    models.train_on_batch(model, *data)
    models.update_parameters(model, learning_rate)


def outputs(model, data=FIRST):
    return models.forward(model, data[0])[0].activations
