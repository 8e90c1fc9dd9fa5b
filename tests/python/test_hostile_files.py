"""Crafted files of the fuzzing regression corpus (fuzz/corpus) through the
Python entry points: each raises the documented exception with a readable
message, allocates no more than the file holds, and a failed save keeps the
file it was replacing."""

import os
import pickle
import re
import resource
import signal
import struct
from pathlib import Path

import pytest

import _kestrin_models as models
from _kestrin import data, dataset, hashing, search, vorn
from _kestrin.vorn import nn
from memory_limit import memory_refusal, outcome_within_memory
from nn_helpers import DIM, INPUT_DIM

CORPUS = Path(__file__).resolve().parents[2] / "fuzz" / "corpus"


def corpus_file(harness, name, framing=0):
    return (CORPUS / harness / name).read_bytes()[framing:]


def in_child(body):
    """Runs body() in a forked child; returns its exit code (0 on return, 1
    on an exception, 3 on MemoryError)."""
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            body()
        except MemoryError:
            code = 3
        except BaseException:
            code = 1
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def test_a_legacy_model_whose_order_names_an_op_raises(tmp_path):
    data = corpus_file("model", "legacy_order_points_at_op")
    path = tmp_path / "model"
    path.write_bytes(data)
    message = (
        "Corrupt archive: a pointer to kestrin::vorn::Computation refers to an object of type "
        "kestrin::vorn::Input."
    )
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        nn.Model.load(str(path))
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        nn.Model.__new__(nn.Model).__setstate__(data)
    # As the state of a pickle: protocol 3 stores it as BINBYTES, unframed.
    model = models.embedding_model(INPUT_DIM, DIM)
    state = model.__getstate__()
    stored = b"B" + struct.pack("<I", len(state)) + state
    crafted = pickle.dumps(model, protocol=3)
    assert stored in crafted
    crafted = crafted.replace(stored, b"B" + struct.pack("<I", len(data)) + data)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        pickle.loads(crafted)


@pytest.mark.parametrize("name, message", [
    ("legacy_max_pool_window_wraps",
     "Cannot apply MaxPool1D with window size 9223372036854775809 and output dim 2 to input "
     "with dim 2."),
    ("legacy_weighted_sum_chunks_wrap", "Invalid parameter: n_chunks must be less than 2^32."),
])
def test_a_legacy_model_whose_stored_sizes_wrap_is_refused(tmp_path, name, message):
    path = tmp_path / "model"
    path.write_bytes(corpus_file("model", name))
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        nn.Model.load(str(path))


def test_an_undecodable_type_name_gives_a_readable_error(tmp_path):
    path = tmp_path / "model"
    path.write_bytes(corpus_file("model", "undecodable_type_name"))
    with pytest.raises(RuntimeError) as error:
        nn.Model.load(str(path))
    assert "unregistered polymorphic type (kestrin::ar::\\xFFap)" in str(error.value)


UNREGISTERED_END = (
    ").\nMake sure your type is registered with CEREAL_REGISTER_TYPE and that the archive you are "
    "using was included (and registered with CEREAL_REGISTER_ARCHIVE) prior to calling "
    "CEREAL_REGISTER_TYPE.\nIf your type is already registered and you still see this error, you "
    "may need to use CEREAL_REGISTER_DYNAMIC_INIT.")


def test_a_file_of_another_kind_is_quoted_escaped_and_whole(tmp_path):
    # An index's bytes read as a model give a class name holding NULs, which
    # ended the message after "(\x06".
    index = search.InvertedIndex()
    index.index([1, 2], ["hello world", "good bye"])
    path = tmp_path / "index"
    index.save(str(path))
    assert path.read_bytes() == corpus_file("automodel", "inverted_index")
    with pytest.raises(RuntimeError) as error:
        vorn.Paxmodel.load(str(path))
    assert str(error.value) == ("Trying to load an unregistered polymorphic type ("
                                + "\\x06" + "\\x00" * 7 + UNREGISTERED_END)


def test_a_declared_bin_count_is_not_allocated_up_front(tmp_path):
    path = tmp_path / "dwta"
    path.write_bytes(corpus_file("hash_function", "dwta_huge_bin_count_file", 1))

    def load_within_a_few_megabytes():
        with open("/proc/self/statm") as statm:
            used = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        limit = used + (64 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        dwta = hashing.DWTA.load(str(path))
        assert dwta.get_num_tables() == 1 << 14

    assert in_child(load_within_a_few_megabytes) == 0


def small_paxmodel():
    return vorn.Paxmodel({"text": vorn.types.text(), "label": vorn.types.categorical(n_classes=2)},
                         target="label", embedding_dimension=8, fhr=1000)


@pytest.mark.parametrize("make, save", [
    (lambda: models.embedding_model(INPUT_DIM, DIM),
     lambda model, path: model.checkpoint(path, save_metadata=False)),
    # Its body goes out in one large write, which the stream cuts short.
    (small_paxmodel, lambda model, path: model.save(path)),
], ids=["model checkpoint", "Paxmodel save"])
def test_a_failed_save_names_the_file_and_keeps_the_previous_one(tmp_path, make, save):
    model = make()
    path = tmp_path / "model"
    save(model, str(path))
    before = path.read_bytes()

    def save_past_the_file_size_limit():
        # Writing beyond the limit fails with EFBIG, as a full disk fails.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (len(before) // 2, len(before) // 2))
        with pytest.raises(RuntimeError, match=f"^Unable to write model to '{path}': File too large$"):
            save(model, str(path))

    assert in_child(save_past_the_file_size_limit) == 0
    assert path.read_bytes() == before
    assert sorted(tmp_path.iterdir()) == [path]


# A directory opens as any readable path does and fails at its first read:
# a loader with the stream's read error, a data source as one without lines.
@pytest.mark.parametrize("open_path", [
    search.InvertedIndex.load,
    search.DocRetrieval.deserialize_from_file,
    vorn.MachRetriever.load,
    nn.Model.load,
])
def test_a_directory_fails_at_its_first_read(tmp_path, open_path):
    with pytest.raises(RuntimeError, match="Is a directory"):
        open_path(str(tmp_path))


def test_a_directory_is_a_data_source_without_lines(tmp_path):
    source = dataset.FileDataSource(str(tmp_path))
    assert source.next_line() is None
    source.restart()
    assert source.next_batch(5) is None
    with pytest.raises(ValueError, match="^DataSource was found to be empty.$"):
        data.CsvIterator(str(tmp_path))


# Each loaded, and then predicted NaN, featurized at prediction as in
# training, or failed at its first prediction.
@pytest.mark.parametrize("name, error, message", [
    ("regression_min_nan", ValueError, "Invalid parameter: min must be a finite number, found nan."),
    ("classifier_tokenizer_wider_than_model", RuntimeError,
     "The featurizer gives input 0 of the model dimension 1001, but the model takes dimension "
     "1000."),
    ("ner_inference_chain_reads_tags", RuntimeError,
     "Corrupt archive: the NER inference transform featurizes as in training."),
])
def test_a_saved_model_that_cannot_predict_soundly_is_refused(tmp_path, name, error, message):
    path = tmp_path / "model"
    path.write_bytes(corpus_file("automodel", name))
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        vorn.Paxmodel.load(str(path))


def test_a_model_config_asking_for_2_to_the_52_bytes_fails_by_its_path(tmp_path):
    path = tmp_path / "config"
    path.write_bytes(corpus_file("model_config", "huge_robez_block"))
    message = re.escape(f"Invalid model config found at the path: {path}\n")
    with pytest.raises(ValueError, match=f"^{message}$"):
        vorn.Paxmodel(data_types={"text": vorn.types.text(),
                                  "label": vorn.types.categorical(n_classes=2)},
                      target="label", model_config=str(path))


# 2^32 - 1 bins, each row labelled with all of them: 16 GiB for one row (and
# its list, bin and column), which loads but is refused at the first row,
# before any label is written.
LABELS_EVERY_BIN = "MemoryError: " + memory_refusal("correct_label_radius", r"1717986\d{4}")


def test_a_binning_labelling_every_bin_is_refused_at_its_first_row():
    tree = corpus_file("pipeline", "regression_binning_huge_radius_tree", 1)
    setup = "\n".join([
        "from _kestrin.data import ColumnMap, columns, transformations",
        f"binning = transformations.Transformation.deserialize({tree!r})",
        "row = ColumnMap({'y': columns.DecimalColumn([0.5])})",
    ])
    assert re.fullmatch(LABELS_EVERY_BIN, outcome_within_memory(setup, "binning(row)"))


def test_a_saved_regression_model_labelling_every_bin_is_refused_at_its_first_row(tmp_path):
    path = tmp_path / "model"
    path.write_bytes(corpus_file("automodel", "regression_labels_every_bin"))
    rows = tmp_path / "rows.csv"
    rows.write_text("text,value\na,5\n")
    setup = "\n".join([
        "from _kestrin import vorn",
        "from _kestrin.dataset import FileDataSource",
        f"model = vorn.Paxmodel.load({str(path)!r})",
        "options = vorn.TrainOptions()",
        "options.verbose = False",
        f"rows = FileDataSource({str(rows)!r})",
    ])
    call = "model.train(rows, 0.01, 1, options=options)"
    assert re.fullmatch(LABELS_EVERY_BIN, outcome_within_memory(setup, call))


def generative_setup(tmp_path, name):
    path = tmp_path / "generative.model"
    path.write_bytes(corpus_file("generative_model", name))
    rows = tmp_path / "rows.jsonl"
    rows.write_text('{"target": "%s"}\n' % " ".join(str(i % 12) for i in range(40)))
    return "\n".join([
        "from _kestrin import dataset, vorn",
        f"model = vorn.GenerativeModel.load({str(path)!r})",
        f"rows = dataset.FileDataSource({str(rows)!r})",
    ])


# Short contexts of 2^26, 2^28 and 112 million slots load (one takes 512 MB,
# 2 GB and 900 MB), but 39 samples of the first and a two-candidate beam of
# the others are refused, naming the file's setting, before any is made.
@pytest.mark.parametrize("name, call, extra_bytes, outcome", [
    ("short_context_of_2_26_slots", "model.train(rows, epochs=1)", 4 << 30,
     "MemoryError: " + memory_refusal("short_context_length")),
    ("short_context_of_2_28_slots", "model.generate([1, 2, 3], [1], 2, 2)", 4 << 30,
     "MemoryError: " + memory_refusal("short_context_length")),
    ("short_context_of_112_million_slots", "model.generate([1, 2, 3], [1], 2, 2)", 3 << 29,
     "MemoryError: " + memory_refusal("short_context_length")),
])
def test_a_generative_model_with_a_huge_short_context_is_refused_naming_it(
        tmp_path, name, call, extra_bytes, outcome):
    result = outcome_within_memory(generative_setup(tmp_path, name), call, extra_bytes)
    assert re.fullmatch(outcome, result), result
