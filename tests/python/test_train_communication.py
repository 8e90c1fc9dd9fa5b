import threading

import numpy as np
import pytest

import _kestrin_models as models
import _kestrin_training as training
from _kestrin.vorn import train
from _kestrin.vorn.train import callbacks


class Counter(callbacks.Callback):
    def __init__(self):
        super().__init__()
        self.batches = 0

    def on_batch_end(self):
        self.batches += 1


class Single(train.Communication):
    """One worker: keeps its batch count and metric values, notes what it was given."""

    def __init__(self):
        super().__init__()
        self.models = []
        self.sent = []

    def communicate(self, model):
        self.models.append(model)

    def min_num_batches(self, num_batches):
        return num_batches

    def broadcast_metrics(self, metrics):
        self.sent.append(metrics)
        return metrics


@pytest.fixture
def model():
    return training.make_model()


@pytest.fixture
def trainer(model):
    return train.Trainer(model)


def test_plain_communication_fails_on_the_first_call(trainer):
    with pytest.raises(RuntimeError) as error:
        training.train(trainer, comm=train.Communication())
    assert str(error.value) == 'Tried to call pure virtual function "DistributedComm::min_num_batches"'


def test_communication_receives_the_model_and_the_metrics(trainer, model):
    comm = Single()
    history = training.train(trainer, epochs=2, num_batches=3, comm=comm)
    assert len(comm.models) == 6
    assert all(m is model for m in comm.models)
    assert comm.sent == [[("train_loss", value)] for value in history["train_loss"]]
    assert all(isinstance(value, float) for [(_, value)] in comm.sent)


class FewerBatches(Single):
    def min_num_batches(self, num_batches):
        return num_batches - 2


class Agreed(Single):
    def broadcast_metrics(self, metrics):
        return (["train_loss", 0.25],)


def test_communication_results_steer_training(trainer):
    counter = Counter()
    training.train(trainer, num_batches=4, comm=FewerBatches(), callbacks=[counter])
    assert counter.batches == 2
    history = training.train(trainer, epochs=2, comm=Agreed())
    assert history["train_loss"][-2:] == [0.25, 0.25]


class NoCommunicate(train.Communication):
    def min_num_batches(self, num_batches):
        return num_batches


class FloatBatches(Single):
    def min_num_batches(self, num_batches):
        return float(num_batches)


class ExtraMetric(Single):
    def broadcast_metrics(self, metrics):
        return metrics + [("other", 1.0)]


class NotPairs(Single):
    def broadcast_metrics(self, metrics):
        return "train_loss"


@pytest.mark.parametrize("comm, error, message", [
    (NoCommunicate(), RuntimeError,
     '^Tried to call pure virtual function "DistributedComm::communicate"$'),
    (FloatBatches(), RuntimeError, "^Unable to cast Python instance"),
    (NotPairs(), RuntimeError, "^Unable to cast Python instance"),
    (ExtraMetric(), ValueError, "^The number of metric values must match the number of metrics.$"),
])
def test_communication_failures_end_training(trainer, comm, error, message):
    with pytest.raises(error, match=message):
        training.train(trainer, comm=comm)


class Averaging(train.Communication):
    """One of `workers` workers in threads of this process, sharing `board`:
    averages the gradients before every update and the metric values at the
    end of every pass."""

    def __init__(self, rank, board, barrier, average):
        super().__init__()
        self.rank, self.board, self.barrier, self.average = rank, board, barrier, average

    def exchange(self, value):
        self.board[self.rank] = value
        self.barrier.wait()
        values = list(self.board)
        self.barrier.wait()
        return values

    def communicate(self, model):
        gradients = self.exchange(model.get_gradients())
        if self.average:
            model.set_gradients(np.mean(gradients, axis=0))

    def min_num_batches(self, num_batches):
        return min(self.exchange(num_batches))

    def broadcast_metrics(self, metrics):
        gathered = self.exchange(metrics)
        return [(name, float(np.mean([values[i][1] for values in gathered])))
                for i, (name, _) in enumerate(metrics)]


def train_two_workers(average):
    first, second = training.make_model(), training.make_model()
    models.set_parameters(second, models.get_parameters(first))
    board, barrier = [None, None], threading.Barrier(2, timeout=60)
    histories, errors = [None, None], []

    def work(rank, model):
        try:
            comm = Averaging(rank, board, barrier, average)
            # Each worker has its own data, and the second one more batches.
            histories[rank] = training.train(train.Trainer(model), epochs=2, comm=comm,
                                             data_seed=rank * 10, num_batches=3 + rank)
        except BaseException as error:
            errors.append(error)
            barrier.abort()

    workers = [threading.Thread(target=work, args=(rank, model))
               for rank, model in enumerate([first, second])]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert errors == []
    return first, second, histories


def test_two_workers_averaging_gradients_stay_identical():
    first, second, histories = train_two_workers(average=True)
    np.testing.assert_array_equal(models.get_parameters(first), models.get_parameters(second))
    assert histories[0]["train_loss"] == histories[1]["train_loss"]


def test_two_workers_without_averaging_drift_apart():
    first, second, _ = train_two_workers(average=False)
    assert not np.array_equal(models.get_parameters(first), models.get_parameters(second))
