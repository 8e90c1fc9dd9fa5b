import math
import sys

import numpy as np
import pytest

import _kestrin_models as models
import _kestrin_training as training
from _kestrin.vorn import train
from _kestrin.vorn.train import callbacks

EPOCHS = 3
BATCHES = 4


class Recorder(callbacks.Callback):
    """Notes every hook by name, then runs `act(hook, self)` when given."""

    def __init__(self, act=None):
        super().__init__()
        self.events = []
        self.act = act

    def note(self, hook):
        self.events.append(hook)
        if self.act:
            self.act(hook, self)

    def on_train_begin(self):
        self.note("on_train_begin")

    def on_train_end(self):
        self.note("on_train_end")

    def on_epoch_begin(self):
        self.note("on_epoch_begin")

    def on_epoch_end(self):
        self.note("on_epoch_end")

    def on_batch_begin(self):
        self.note("on_batch_begin")

    def on_batch_end(self):
        self.note("on_batch_end")

    def before_update(self):
        self.note("before_update")


@pytest.fixture
def model():
    return training.make_model()


@pytest.fixture
def trainer(model):
    return train.Trainer(model)


def test_train_holds_its_names():
    assert {n for n in dir(train) if not n.startswith("_")} == {"Trainer", "Communication",
                                                                 "callbacks"}
    assert {n for n in dir(callbacks) if not n.startswith("_")} == {
        "TrainState", "Callback", "ReduceLROnPlateau", "Overfitting", "LearningRateScheduler",
        "LinearLR", "MultiStepLR", "CosineAnnealingWarmRestart"}
    assert sys.modules["_kestrin.vorn.train"] is train
    assert sys.modules["_kestrin.vorn.train.callbacks"] is callbacks
    assert {n for n in dir(train.Trainer) if not n.startswith("_")} == set()
    for schedule in (callbacks.LinearLR, callbacks.MultiStepLR,
                     callbacks.CosineAnnealingWarmRestart):
        assert schedule.__mro__[1:3] == (callbacks.LearningRateScheduler, callbacks.Callback)


def test_trainer_constructor(model):
    train.Trainer(model, freeze_hash_tables_epoch=0, gradient_update_interval=2)
    train.Trainer(model=model, freeze_hash_tables_epoch=None)
    with pytest.raises(ValueError, match="gradient_update_interval must be greater than 0"):
        train.Trainer(model, gradient_update_interval=0)
    for bad in [{"freeze_hash_tables_epoch": -1}, {"gradient_update_interval": 1.0}]:
        with pytest.raises(TypeError):
            train.Trainer(model, **bad)
    with pytest.raises(TypeError):
        train.Trainer(None)


def test_unbound_callback_has_nothing_bound():
    callback = callbacks.Callback()
    assert callback.model is None
    assert callback.train_state is None
    assert callback.history == {}
    with pytest.raises(TypeError):
        callbacks.TrainState()


@pytest.mark.parametrize("release_gil", [True, False])
def test_on_epoch_end_alone_sees_each_epochs_metrics(trainer, model, release_gil):
    class EpochEnd(callbacks.Callback):
        def __init__(self):
            super().__init__()
            self.seen = []

        def on_epoch_end(self, *args):
            assert args == ()
            self.seen.append(self.history)

    callback = EpochEnd()
    history = training.train(trainer, epochs=EPOCHS, validate=True,
                             callbacks=[callback, callbacks.Callback()], release_gil=release_gil)
    assert len(callback.seen) == EPOCHS
    for epoch, seen in enumerate(callback.seen, 1):
        for name in ["train_loss", "val_categorical_accuracy", "epoch_times", "val_times"]:
            assert seen[name] == history[name][:epoch]
    assert callback.model is model
    assert math.isclose(callback.train_state.learning_rate, 0.01, rel_tol=1e-6)
    callback.history["train_loss"].append(1.0)
    assert callback.history == history


def test_every_hook_runs_in_order(trainer):
    recorder = Recorder()
    training.train(trainer, epochs=2, num_batches=2, callbacks=[recorder])
    batch = ["on_batch_begin", "before_update", "on_batch_end"]
    epoch = ["on_epoch_begin", *batch, *batch, "on_epoch_end"]
    assert recorder.events == ["on_train_begin", *epoch, *epoch, "on_train_end"]


def test_learning_rate_set_in_on_batch_begin_drives_that_batchs_update(trainer, model):
    def set_rate(rate):
        def act(hook, recorder):
            if hook == "on_batch_begin":
                recorder.train_state.learning_rate = rate
        return Recorder(act)

    before = models.get_parameters(model)
    training.train(trainer, learning_rate=0.1, callbacks=[set_rate(0.0)])
    np.testing.assert_array_equal(models.get_parameters(model), before)
    training.train(trainer, learning_rate=0.0, callbacks=[set_rate(0.1)])
    assert not np.array_equal(models.get_parameters(model), before)


def test_stop_training_in_on_epoch_end_ends_the_run(trainer):
    def stop(hook, recorder):
        if hook == "on_epoch_end":
            recorder.train_state.stop_training()

    recorder = Recorder(stop)
    history = training.train(trainer, epochs=EPOCHS, callbacks=[recorder])
    assert len(history["epoch_times"]) == 1
    assert recorder.events.count("on_epoch_end") == 1
    assert "on_train_end" not in recorder.events


def test_exception_in_a_hook_reaches_the_caller_unchanged(trainer):
    class Boom(Exception):
        pass

    def fail(hook, recorder):
        if hook == "on_batch_end":
            raise Boom("from the callback")

    with pytest.raises(Boom, match="^from the callback$"):
        training.train(trainer, callbacks=[Recorder(fail)])
    training.train(trainer, callbacks=[Recorder()])


def test_callback_serves_one_model(trainer):
    callback = callbacks.Callback()
    training.train(trainer, callbacks=[callback])
    training.train(trainer, callbacks=[callback])
    other = train.Trainer(training.make_model())
    with pytest.raises(RuntimeError, match="^Cannot bind callback to new model.$"):
        training.train(other, callbacks=[callback])


@pytest.mark.usefixtures("sigint_raises_keyboard_interrupt")
@pytest.mark.parametrize("release_gil", [True, False])
def test_ctrl_c_raises_keyboard_interrupt_and_leaves_the_model_usable(trainer, model,
                                                                      release_gil):
    recorder = Recorder()
    with pytest.raises(KeyboardInterrupt):
        training.train(trainer, epochs=EPOCHS, callbacks=[recorder], sigint_after_batch=6,
                       release_gil=release_gil)
    # The check follows the sixth batch, in the second epoch.
    assert recorder.events.count("on_batch_end") == 6
    assert recorder.events.count("on_epoch_end") == 1
    before = models.get_parameters(model)
    history = training.train(trainer, epochs=1)
    assert len(history["train_loss"]) == 2
    assert not np.array_equal(models.get_parameters(model), before)


@pytest.mark.parametrize("make, message", [
    (lambda: callbacks.ReduceLROnPlateau("m", patience=0), "Patience must be > 0."),
    (lambda: callbacks.ReduceLROnPlateau("m", decay_factor=1), "Decay factor must be in the range (0, 1)."),
    (lambda: callbacks.ReduceLROnPlateau("m", decay_factor=0), "Decay factor must be in the range (0, 1)."),
    (lambda: callbacks.ReduceLROnPlateau("m", threshold=-0.5), "Threshold must be >= 0."),
    (lambda: callbacks.CosineAnnealingWarmRestart(0.1, 0.1, 5),
     "max lr should be greater than min lr in Cosine LR schedule."),
    (lambda: callbacks.CosineAnnealingWarmRestart(0.0, 0.1, 0),
     "steps_until_restart and steps_until_restart_scaling_factor must be nonzero."),
    (lambda: callbacks.CosineAnnealingWarmRestart(0.0, 0.1, 5, steps_until_restart_scaling_factor=0),
     "steps_until_restart and steps_until_restart_scaling_factor must be nonzero."),
])
def test_callback_constructor_checks(make, message):
    with pytest.raises(ValueError) as error:
        make()
    assert str(error.value) == message


@pytest.mark.parametrize("make", [
    lambda: callbacks.ReduceLROnPlateau("m", patience=-1),
    lambda: callbacks.ReduceLROnPlateau("m", cooldown=1.5),
    lambda: callbacks.ReduceLROnPlateau(3),
    lambda: callbacks.LinearLR(total_iters=-2),
    lambda: callbacks.MultiStepLR(0.5, "12"),
    lambda: callbacks.MultiStepLR(0.5, [1, -1]),
    lambda: callbacks.CosineAnnealingWarmRestart(0.0, 0.1, 5.0),
    lambda: callbacks.LearningRateScheduler(),
])
def test_callback_constructors_refuse_wrong_types(make):
    with pytest.raises(TypeError):
        make()


@pytest.mark.parametrize("schedule, text", [
    (callbacks.LinearLR,
     "LinearLR scheduler changes the learning rate linearly by a small multiplicative factor "
     "until the number of epochs reaches the total iterations.\n"),
    (callbacks.MultiStepLR,
     "The Multi-step learning rate scheduler changesthe learning rate by a factor of gamma for "
     "every milestonespecified in the vector of milestones. \n"),
    (callbacks.CosineAnnealingWarmRestart,
     "The cosine annealing warm restart LR scheduler decays the learning rate until the specified "
     "number of steps (steps_until_restart) following a cosine schedule and the next restart "
     "occurs after steps_until_restart * steps_until_restart_scaling_factor"),
])
def test_schedule_docstrings(schedule, text):
    assert ") -> None\n\n" + text in schedule.__init__.__doc__


def rates_seen(trainer, schedule, hook, **call):
    """The learning rate in force at every call of `hook`, after the schedule ran."""
    rates = []

    def note(name, recorder):
        if name == hook:
            rates.append(recorder.train_state.learning_rate)

    training.train(trainer, learning_rate=0.01, callbacks=[schedule, Recorder(note)], **call)
    return rates


@pytest.mark.parametrize("schedule, hook, call, expected", [
    (callbacks.LinearLR(end_factor=0.5, total_iters=2), "on_epoch_end", {"epochs": 4},
     [0.01, 0.0075, 0.005, 0.005]),
    (callbacks.MultiStepLR(0.5, [2, 1]), "on_epoch_end", {"epochs": 4},
     [0.01, 0.005, 0.0025, 0.0025]),
    # Batch-level steps count from each epoch's start.
    (callbacks.MultiStepLR(0.5, (0,), batch_level_steps=True), "on_batch_begin",
     {"epochs": 3, "num_batches": 2}, [0.005, 0.005, 0.0025, 0.0025, 0.00125, 0.00125]),
    # Steps per batch by default, counting on across epochs: cycles of 4.
    (callbacks.CosineAnnealingWarmRestart(0.0, 0.1, 4), "on_batch_begin",
     {"epochs": 2, "num_batches": 3}, [0.1, 0.085355, 0.05, 0.014645, 0.1, 0.085355]),
    (callbacks.CosineAnnealingWarmRestart(0.0, 0.1, 2, linear_warmup_steps=2,
                                          batch_level_steps=False),
     "on_epoch_end", {"epochs": 4}, [0.0, 0.05, 0.1, 0.05]),
])
def test_schedules_set_the_rate(trainer, schedule, hook, call, expected):
    assert rates_seen(trainer, schedule, hook, **call) == pytest.approx(expected, rel=1e-4)


def set_rate_at_batch(rate, batch):
    def act(hook, recorder):
        if hook == "on_batch_begin" and recorder.events.count(hook) == batch:
            recorder.train_state.learning_rate = rate
    return Recorder(act)


@pytest.mark.parametrize("schedule, written, good_updates", [
    (lambda: callbacks.MultiStepLR(math.nan, [1]), "nan", BATCHES),
    (lambda: callbacks.LinearLR(start_factor=math.inf), "inf", 0),
    (lambda: callbacks.CosineAnnealingWarmRestart(0.0, math.nan, 10), "nan", 0),
    (lambda: set_rate_at_batch(math.nan, BATCHES + 2), "nan", BATCHES + 1),
])
def test_a_non_finite_rate_during_training_keeps_the_model_of_the_last_good_update(
        tmp_path, trainer, model, schedule, written, good_updates):
    def state():
        # Reading the gradients sets up the optimiser, whose state the
        # checkpoint holds with the training counters.
        gradients = model.get_gradients().copy()
        model.checkpoint(str(tmp_path / "model"), save_metadata=False)
        return models.get_parameters(model).copy(), gradients, (tmp_path / "model").read_bytes()

    # Each batch begins with the model as the last update left it.
    seen = []

    def note(hook, recorder):
        if hook == "on_batch_begin":
            seen.append(state())

    with pytest.raises(ValueError) as raised:
        training.train(trainer, epochs=EPOCHS, callbacks=[schedule(), Recorder(note)])
    assert str(raised.value) == \
        f"Invalid parameter: learning_rate must be a finite number, found {written}."
    assert len(seen) == good_updates + 1
    parameters, gradients, checkpoint = state()
    np.testing.assert_array_equal(parameters, seen[-1][0])
    np.testing.assert_array_equal(gradients, seen[-1][1])
    assert checkpoint == seen[-1][2]
    assert np.isfinite(parameters).all()
    # The model trains on once it gets a usable rate.
    training.train(trainer, epochs=1)
    assert not np.array_equal(models.get_parameters(model), parameters)


def test_reduce_lr_on_plateau_decays_down_to_min_lr(trainer):
    # An absolute threshold no value can beat: every epoch is a plateau.
    plateau = callbacks.ReduceLROnPlateau("train_loss", patience=1, threshold=1e30,
                                          relative_threshold=False, min_lr=0.0005)
    history = training.train(trainer, epochs=EPOCHS, learning_rate=0.01, callbacks=[plateau])
    assert history["learning_rate"] == pytest.approx([0.001, 0.0005, 0.0005])

    missing = callbacks.ReduceLROnPlateau("nope")
    with pytest.raises(ValueError, match="^Unable to find metric: 'nope'.$"):
        training.train(trainer, callbacks=[missing])


@pytest.mark.parametrize("maximize, stopped", [(True, True), (False, False)])
def test_overfitting_maximize_sets_the_direction(trainer, maximize, stopped):
    # Every accuracy is at least -1: it has risen to the threshold, never fallen to it.
    overfitting = callbacks.Overfitting("val_categorical_accuracy", threshold=-1.0,
                                        maximize=maximize, freeze_hash_tables=False)
    history = training.train(trainer, epochs=EPOCHS, validate=True, callbacks=[overfitting])
    assert len(history["epoch_times"]) == (1 if stopped else EPOCHS)
    callbacks.Overfitting("val_categorical_accuracy")


def test_python_subclass_of_a_built_in_callback_runs_the_native_hooks(trainer):
    class Schedule(callbacks.MultiStepLR):
        def on_epoch_begin(self):
            raise AssertionError("never called")

    schedule = Schedule(0.5, [0])
    assert rates_seen(trainer, schedule, "on_epoch_end", epochs=1) == pytest.approx([0.005])
