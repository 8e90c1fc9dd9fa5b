import faulthandler
import gc
import os
import pickle
import re
import subprocess

import numpy as np
import pytest

import _kestrin_generative as fixtures
import _kestrin_models as models
from _kestrin import dataset, set_seed, vorn
from memory_limit import memory_refusal, outcome_within_memory

BACKENDS = {"contextual": "target", "dyadic": "tokens"}


@pytest.fixture(scope="module", params=sorted(BACKENDS))
def saved(request, tmp_path_factory):
    path = tmp_path_factory.mktemp("models") / f"{request.param}.model"
    fixtures.save_model(request.param, str(path))
    return request.param, str(path)


@pytest.fixture
def model(saved):
    return vorn.GenerativeModel.load(saved[1])


def blank():
    return vorn.GenerativeModel.__new__(vorn.GenerativeModel)


def data_source(tmp_path, key, rows=8, length=5):
    path = tmp_path / "train.jsonl"
    lines = []
    for r in range(rows):
        tokens = " ".join(str((r + i) % fixtures.vocab_size) for i in range(length))
        lines.append(f'{{"{key}": "{tokens}"}}')
    path.write_text("\n".join(lines) + "\n")
    return dataset.FileDataSource(str(path))


def test_registration_order():
    names = [name for name in vars(vorn) if name in ("compression", "GenerativeDecoder",
                                                      "GenerativeModel")]
    assert names == ["compression", "GenerativeDecoder", "GenerativeModel"]


@pytest.mark.parametrize("cls", [vorn.GenerativeModel, vorn.GenerativeDecoder])
def test_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_generate(model):
    tokens = model.generate([1, 2, 3], max_predictions=4, beam_width=2)
    assert len(tokens) == 4
    assert all(isinstance(t, int) and 0 <= t < fixtures.vocab_size for t in tokens)
    assert model.generate((1, 2, 3), prompt=[], max_predictions=4, beam_width=2,
                          temperature=None) == tokens
    assert model.generate([1, 2, 3], max_predictions=0, beam_width=2) == []


@pytest.mark.parametrize("call", [
    lambda m: m.generate([1, 2, 3], 4, 2),
    lambda m: m.generate([1, -1], max_predictions=4, beam_width=2),
    lambda m: m.generate([1, 4294967296], max_predictions=4, beam_width=2),
    lambda m: m.generate([1, 2.0], max_predictions=4, beam_width=2),
    lambda m: m.generate([1, 2], max_predictions=4.0, beam_width=2),
    lambda m: m.generate("12", max_predictions=4, beam_width=2),
    lambda m: m.generate([1, 2], max_predictions=None, beam_width=2),
    lambda m: m.streaming_generate([1], prediction_chunk_size=-1, max_predictions=4,
                                   beam_width=2),
    lambda m: blank().__setstate__("not bytes"),
])
def test_argument_type_errors(model, call):
    with pytest.raises(TypeError):
        call(model)


@pytest.mark.parametrize("inputs, chunk, maximum, lengths", [
    ([1, 2], 2, 5, [2, 4, 5]),
    ([1, 2], 0, 5, []),
    ([1, 2], 2, 0, []),
    ([1, 2], 7, 5, [5]),
    ([1, 2, 3], 2, 4, [2, 4]),
])
def test_streaming_chunks(model, inputs, chunk, maximum, lengths):
    decoder = model.streaming_generate(inputs, prediction_chunk_size=chunk,
                                       max_predictions=maximum, beam_width=2)
    assert iter(decoder) is decoder
    assert [len(tokens) for tokens in decoder] == lengths
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(decoder)


def test_streams_are_independent_and_end_like_generate(model):
    first = model.streaming_generate([4, 5], prediction_chunk_size=3, max_predictions=3,
                                     beam_width=1)
    second = model.streaming_generate([4, 5], prediction_chunk_size=1, max_predictions=3,
                                      beam_width=1)
    assert next(second) != []
    assert next(first) == model.generate([4, 5], max_predictions=3, beam_width=1)
    assert len(list(second)) == 2


def test_decoder_outlives_model(saved):
    model = vorn.GenerativeModel.load(saved[1])
    decoder = model.streaming_generate([1, 2], prediction_chunk_size=2, max_predictions=4,
                                       beam_width=2)
    del model
    gc.collect()
    assert [len(tokens) for tokens in decoder] == [2, 4]


def test_save_and_load(model, tmp_path):
    path = str(tmp_path / "copy.model")
    with pytest.raises(TypeError):
        model.save(filename=path)
    model.save(path)
    copy = vorn.GenerativeModel.load(filename=path)
    assert copy.generate([1, 2], max_predictions=3, beam_width=2) == model.generate(
        [1, 2], max_predictions=3, beam_width=2)
    with pytest.raises(RuntimeError, match="Unable to open input file"):
        vorn.GenerativeModel.load(str(tmp_path / "missing.model"))


def test_pickle_and_file_share_one_format(model, saved, tmp_path):
    expected = model.generate([3, 1], max_predictions=3, beam_width=3)
    state = pickle.dumps(model)
    assert pickle.loads(state).generate([3, 1], max_predictions=3, beam_width=3) == expected

    path = tmp_path / "from_pickle.model"
    path.write_bytes(model.__getstate__())
    assert vorn.GenerativeModel.load(str(path)).generate(
        [3, 1], max_predictions=3, beam_width=3) == expected

    with open(saved[1], "rb") as file:
        saved_bytes = file.read()
    restored = blank()
    restored.__setstate__(saved_bytes)
    assert restored.generate([3, 1], max_predictions=3, beam_width=3) == expected


def test_truncated_state_is_an_error(model):
    state = model.__getstate__()
    with pytest.raises(RuntimeError):
        blank().__setstate__(state[: len(state) // 2])


def test_model_is_shared(saved):
    generative = vorn.GenerativeModel.load(saved[1])
    twin = vorn.GenerativeModel.load(saved[1])
    with pytest.raises(AttributeError):
        generative.model = twin.model
    assert isinstance(generative.model, vorn.nn.Model)

    before = generative.generate([1, 2], max_predictions=6, beam_width=1)
    params = models.get_parameters(generative.model)
    new_params = np.random.default_rng(7).normal(size=params.shape).astype(np.float32)
    engine = generative.model
    models.set_parameters(engine, new_params)
    models.set_parameters(twin.model, new_params)
    after = generative.generate([1, 2], max_predictions=6, beam_width=1)
    assert np.array_equal(models.get_parameters(generative.model), new_params)
    assert after == twin.generate([1, 2], max_predictions=6, beam_width=1)
    assert after != before


def test_train_defaults(saved, tmp_path):
    backend, path = saved
    key = BACKENDS[backend]
    histories = []
    for args in [(), (1e-5, 5, 10000, ["loss"], None, [], None, [], None), (1e-5, 1)]:
        set_seed(3)
        model = vorn.GenerativeModel.load(path)
        history = model.train(data_source(tmp_path, key), *args)
        history.pop("epoch_times", None)
        histories.append(history)
    assert histories[0] == histories[1]
    assert histories[0] != histories[2]
    assert all(isinstance(v, list) and all(isinstance(x, float) for x in v)
               for v in histories[0].values())
    assert len(histories[0]["train_loss"]) == 5


def test_a_beam_whose_next_pass_cannot_fit_is_refused_before_it_is_kept(saved):
    # As wide as 32 bits, the beam grows twelvefold a step, until the step
    # whose candidates the next pass could not score is refused before it
    # keeps them. In a process of its own, for the limit.
    setup = (f"from _kestrin import vorn\n"
             f"decoder = vorn.GenerativeModel.load({saved[1]!r}).streaming_generate(\n"
             f"    [1, 2], prediction_chunk_size=1, max_predictions=9, beam_width=2**32 - 1)")
    outcome = outcome_within_memory(setup, "for _ in range(9): next(decoder)", 1 << 30)
    assert re.fullmatch("MemoryError: " + memory_refusal("beam_width"), outcome), outcome


def test_train_shows_its_optional_classes_plainly_and_takes_none(model, tmp_path):
    doc = vorn.GenerativeModel.train.__doc__
    assert "val_data: _kestrin.dataset.DataSource = None" in doc
    assert "comm: _kestrin.vorn.train.Communication = None" in doc
    assert "Optional[_kestrin" not in doc
    source = data_source(tmp_path, "target")
    for value in ["rows", dataset.FileDataSource.__new__(dataset.FileDataSource)]:
        with pytest.raises(TypeError):
            model.train(source, val_data=value, epochs=0)
        with pytest.raises(TypeError):
            model.train(source, comm=value, epochs=0)


def sigint_in(seconds):
    """SIGINT to this process from outside it: a thread of its own could not
    run while a call holds the interpreter."""
    return subprocess.Popen(["sh", "-c", f"sleep {seconds}; kill -INT {os.getpid()}"])


# Steps until the 64-bit limit, one token each: only Ctrl-C ends the call
# (and should the check be missing, the watchdog ends the run).
@pytest.mark.usefixtures("sigint_raises_keyboard_interrupt")
@pytest.mark.parametrize("decode", [
    lambda m: m.generate(input_tokens=[1, 2], max_predictions=2**64 - 1, beam_width=1),
    lambda m: next(m.streaming_generate([1, 2], prediction_chunk_size=2**64 - 1,
                                        max_predictions=2**64 - 1, beam_width=1)),
])
def test_ctrl_c_interrupts_decoding(model, decode):
    faulthandler.dump_traceback_later(120, exit=True)
    try:
        sender = sigint_in(0.5)
        with pytest.raises(KeyboardInterrupt):
            decode(model)
        sender.wait()
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert len(model.generate([1, 2], max_predictions=3, beam_width=2)) == 3


def test_train_needs_data(model):
    before = model.generate([1, 2], max_predictions=3, beam_width=2)
    with pytest.raises(TypeError):
        model.train(None)
    assert model.generate([1, 2], max_predictions=3, beam_width=2) == before


@pytest.mark.parametrize("rate", [float("nan"), float("inf")])
def test_a_non_finite_learning_rate_is_refused_only_where_a_step_would_use_it(saved, tmp_path,
                                                                              rate):
    backend, path = saved
    model = vorn.GenerativeModel.load(path)
    before = models.get_parameters(model.model).copy()
    with pytest.raises(ValueError, match="^Invalid parameter: learning_rate must be a finite number"):
        model.train(data_source(tmp_path, BACKENDS[backend]), learning_rate=rate)
    model.train(data_source(tmp_path, BACKENDS[backend]), learning_rate=rate, epochs=0)
    assert np.array_equal(models.get_parameters(model.model), before)


def test_training_reaches_earlier_decoders(saved, tmp_path):
    backend, path = saved
    model = vorn.GenerativeModel.load(path)
    decoder = model.streaming_generate([1, 2], prediction_chunk_size=1, max_predictions=2,
                                       beam_width=1)
    next(decoder)
    model.train(data_source(tmp_path, BACKENDS[backend]), learning_rate=0.5, epochs=3)
    trained = model.generate([1, 2], max_predictions=2, beam_width=1)
    assert len(next(decoder)) == 2
    assert trained is not None


def test_pretrained_base_round_trip(tmp_path):
    with pytest.raises(TypeError):
        vorn.PretrainedBase()
    first, second = tmp_path / "first.base", tmp_path / "second.base"
    fixtures.save_pretrained_base(str(first))
    base = vorn.PretrainedBase.load(filename=str(first))
    base.save(str(second))
    assert second.read_bytes() == first.read_bytes()
    vorn.PretrainedBase.load(str(second)).save(filename=str(second))
    assert second.read_bytes() == first.read_bytes()


def test_pretrained_base_file_errors(tmp_path):
    missing = str(tmp_path / "missing.base")
    with pytest.raises(RuntimeError, match=f"Unable to open input file '{missing}'"):
        vorn.PretrainedBase.load(missing)
    empty = tmp_path / "empty.base"
    empty.write_bytes(b"")
    with pytest.raises(RuntimeError):
        vorn.PretrainedBase.load(str(empty))
    fixtures.save_pretrained_base(str(empty))
    base = vorn.PretrainedBase.load(str(empty))
    target = str(tmp_path / "no" / "dir.base")
    with pytest.raises(RuntimeError, match=f"Unable to open output file '{target}'"):
        base.save(target)
