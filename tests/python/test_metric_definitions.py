"""Both metric families against scikit-learn where the definitions coincide."""

import numpy as np
import pytest

sklearn_metrics = pytest.importorskip("sklearn.metrics")
from _kestrin_metric_values import legacy_metric_value, metric_value  # noqa: E402

FAMILIES = [metric_value, legacy_metric_value]
ROWS, CLASSES = 300, 12


@pytest.fixture
def scores():
    return np.random.RandomState(5).random_sample((ROWS, CLASSES)).astype(np.float32)


@pytest.fixture
def multi_hot():
    labels = np.random.RandomState(6).random_sample((ROWS, CLASSES)) < 0.2
    labels[:, 0] |= ~labels.any(axis=1)
    return labels.astype(np.float32)


def top_k(scores, k):
    predicted = np.zeros_like(scores, dtype=bool)
    np.put_along_axis(predicted, np.argsort(-scores, axis=1)[:, :k], True, axis=1)
    return predicted


@pytest.mark.parametrize("family", FAMILIES)
def test_categorical_accuracy(family, scores):
    classes = np.random.RandomState(7).randint(0, CLASSES, ROWS)
    one_hot = np.eye(CLASSES, dtype=np.float32)[classes]
    expected = sklearn_metrics.accuracy_score(classes, scores.argmax(axis=1))
    assert family("categorical_accuracy", scores, one_hot) == pytest.approx(expected, rel=1e-6)


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("k", [1, 3, 5])
def test_precision_and_recall_at_k(family, scores, multi_hot, k):
    # Micro-averaged over the top-k indicator matrix: hits over n * k
    # predictions, and hits over all labels.
    predicted = top_k(scores, k)
    precision = sklearn_metrics.precision_score(multi_hot, predicted, average="micro")
    recall = sklearn_metrics.recall_score(multi_hot, predicted, average="micro")
    assert family(f"precision@{k}", scores, multi_hot) == pytest.approx(precision, rel=1e-6)
    assert family(f"recall@{k}", scores, multi_hot) == pytest.approx(recall, rel=1e-6)


@pytest.mark.parametrize("family", FAMILIES)
def test_f_measure(family, scores, multi_hot):
    predicted = scores >= 0.7
    empty = ~predicted.any(axis=1)
    predicted[empty, scores[empty].argmax(axis=1)] = True
    expected = sklearn_metrics.f1_score(multi_hot, predicted, average="micro")
    assert family("f_measure(0.7)", scores, multi_hot) == pytest.approx(expected, rel=1e-6)


def test_legacy_mean_squared_error(scores):
    targets = scores[:, :1] + np.float32(0.25)
    expected = sklearn_metrics.mean_squared_error(targets, scores[:, :1])
    assert legacy_metric_value("mean_squared_error", scores[:, :1], targets) == pytest.approx(
        expected, rel=1e-5
    )
