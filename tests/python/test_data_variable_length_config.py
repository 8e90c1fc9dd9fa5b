import math
import pickle
import re
import struct

import pytest

from _kestrin.data import transformations as T
from memory_limit import memory_refusal, outcome_within_memory

U64 = lambda value: value.to_bytes(8, "little")  # noqa: E731
U32 = lambda value: value.to_bytes(4, "little")  # noqa: E731
ABSENT = b"\x01"

# covering min and max, max_covering_samples, slice min and max, num_slices,
# add_whole_doc, prefilter_punctuation, strong_sample_num_words,
# strong_to_weak_ratio, four probabilities, four character counts.
DEFAULT = (U64(5) + U64(40) + ABSENT + U64(5) + ABSENT + U32(7) + b"\x01\x01" + U32(3) + ABSENT
           + bytes(16) + bytes(32))
# The same with max_covering_samples set to 9.
WITH_MAX_COVERING = DEFAULT[:16] + b"\x00" + U32(9) + DEFAULT[17:]


def unpickled(state):
    config = T.VariableLengthConfig.__new__(T.VariableLengthConfig)
    config.__setstate__(state)
    return config


def test_default_pickles_to_its_fixed_form():
    config = T.VariableLengthConfig()
    assert len(DEFAULT) == 85 and config.__getstate__() == DEFAULT
    copy = pickle.loads(pickle.dumps(config))
    assert type(copy) is T.VariableLengthConfig and copy.__getstate__() == DEFAULT
    with pytest.raises(TypeError):
        T.VariableLengthConfig(5)


@pytest.mark.parametrize("state, pickled_again", [
    (WITH_MAX_COVERING, WITH_MAX_COVERING),
    (DEFAULT + b"trailing", DEFAULT),
], ids=["optional-set", "trailing-bytes"])
def test_unpickling_reads_the_fields(state, pickled_again):
    assert len(WITH_MAX_COVERING) == 89
    assert unpickled(state).__getstate__() == pickled_again


def test_unpickling_takes_any_probability():
    probabilities = struct.pack("<4f", 2.0, -1.0, math.nan, 1.5)
    state = DEFAULT[:37] + probabilities + DEFAULT[53:]
    assert unpickled(state).__getstate__() == state


@pytest.mark.parametrize("state, error, message", [
    (DEFAULT[:84], RuntimeError, "Failed to read 8 bytes from input stream! Read 7"),
    (b"", RuntimeError, "Failed to read 8 bytes from input stream! Read 0"),
    # Checked as the constructor checks: a covering minimum of 0 would never
    # finish cutting a document.
    (U64(0) + DEFAULT[8:], ValueError, "Invalid parameter: covering_min_length must be greater than 0."),
    (DEFAULT[:8] + U64(4) + DEFAULT[16:], ValueError, "covering_min_length must be <= covering_max_length."),
], ids=["truncated", "empty", "zero-length", "min-above-max"])
def test_damaged_state_builds_nothing(state, error, message):
    with pytest.raises(error) as raised:
        unpickled(state)
    assert str(raised.value) == message


def test_more_slices_per_row_than_memory_holds_raise_memory_error_naming_them():
    # Every row would get 2^32 - 1 slices, whatever its length.
    state = DEFAULT[:26] + U32(2**32 - 1) + DEFAULT[30:]
    setup = "\n".join([
        "from _kestrin.data import transformations as T",
        "config = T.VariableLengthConfig.__new__(T.VariableLengthConfig)",
    ])
    outcome = outcome_within_memory(setup, f"config.__setstate__({state!r})")
    assert re.fullmatch("MemoryError: " + memory_refusal("num_slices"), outcome), outcome


def test_cold_start_refuses_slices_whose_texts_the_machine_cannot_hold(tmp_path):
    # 20 million slices of each of two 10-word documents: the slice lists
    # alone would fit, their words, merged samples and texts would not.
    state = DEFAULT[:26] + U32(20_000_000) + DEFAULT[30:]
    path = tmp_path / "documents.csv"
    path.write_text("title,body,id\n" + "".join(
        f"red apple,one two three four five six seven eight nine ten,{i}\n" for i in range(2)))
    setup = "\n".join([
        "from _kestrin import vorn",
        "from _kestrin.data import transformations as T",
        "from _kestrin.dataset import FileDataSource",
        "from _kestrin.vorn import types",
        "config = T.VariableLengthConfig.__new__(T.VariableLengthConfig)",
        f"config.__setstate__({state!r})",
        "model = vorn.Paxmodel({'text': types.text(),"
        " 'id': types.categorical(type='int', n_classes=20)},"
        " target='id', extreme_classification=True, embedding_dimension=32, fhr=2000)",
        "options = vorn.TrainOptions()",
        "options.verbose = False",
    ])
    call = (f"model.cold_start(FileDataSource({str(path)!r}), ['title'], ['body'], config,"
            " learning_rate=0.01, epochs=1, train_metrics=[], val_data=None, val_metrics=[],"
            " callbacks=[], options=options)")
    outcome = outcome_within_memory(setup, call)
    assert re.fullmatch("MemoryError: " + memory_refusal("num_slices"), outcome), outcome
