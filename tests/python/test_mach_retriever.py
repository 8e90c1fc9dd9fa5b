import pickle
import re
import signal

import pytest

import _kestrin
from _kestrin import data, dataset, vorn
from _kestrin.data import ColumnMap, columns
from _kestrin.data import transformations as T
from _kestrin.vorn.train import callbacks
import _kestrin_models as models  # after _kestrin, whose Model class it returns
from memory_limit import memory_refusal, run_script

ID_DIM = 4294967295
DOCS = [
    (0, "apple pie", "baked apples with sugar and cinnamon crust"),
    (1, "river boat", "a wooden boat floating down the quiet river"),
    (2, "mountain hike", "steep trail climbing to the snowy mountain peak"),
    (3, "jazz music", "saxophone and piano playing late night jazz"),
]
SPLADE_VOCAB = ["[UNK]", "[MASK]", "apple", "pie", "river", "boat", "mountain", "jazz", "music"]


def config():
    return (
        vorn.MachConfig()
        .text_col("text")
        .id_col("id")
        .tokenizer("words")
        .contextual_encoding("none")
        .text_feature_dim(5000)
        .emb_dim(32)
        .n_buckets(n_bukcets=200)
        .n_hashes(2)
    )


def write(tmp_path, lines, name="rows.csv"):
    path = tmp_path / name
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def write_bytes(tmp_path, content):
    path = tmp_path / "raw.csv"
    path.write_bytes(content)
    return str(path)


def docs_csv(tmp_path, docs=DOCS):
    return write(tmp_path, ["id,title,body"] + [f"{i},{t},{b}" for i, t, b in docs], "docs.csv")


def queries(*texts):
    return ColumnMap({"text": columns.StringColumn(list(texts))})


def ids_after_train(retriever, path, **kwargs):
    retriever.train(path, 0.01, 0, verbose=False, **kwargs)
    return retriever.index.num_entities()


class Rows(data.ColumnMapIterator):
    """One chunk of texts with one id each."""

    def __init__(self, texts, ids):
        super().__init__()
        self._chunk = (texts, ids)
        self._done = False

    def next(self):
        if self._done:
            return None
        self._done = True
        texts, ids = self._chunk
        return ColumnMap(
            {"text": columns.StringColumn(texts), "id": columns.TokenColumn(ids, dim=ID_DIM)}
        )

    def restart(self):
        self._done = False

    def resource_name(self):
        return "rows"


def test_config_builders():
    c = vorn.MachConfig()
    c.n_buckets(n_bukcets=1000)
    with pytest.raises(TypeError):
        c.n_buckets(n_buckets=1000)
    c.text_col("text")
    c.id_col("id")
    for bad in (lambda: c.freeze_hash_tables_epoch(2**32), lambda: c.index_seed(-1)):
        with pytest.raises(TypeError):
            bad()
    first, second = c.build(), c.build()
    first.train(Rows(["a b"], [1]), 0.01, 0, verbose=False)
    assert first.index.num_entities() == 1 and second.index.num_entities() == 0
    with pytest.raises(TypeError):
        vorn.MachRetriever()
    with pytest.raises(TypeError):
        pickle.dumps(first)
    doc = vorn.MachRetriever.upvote.__doc__
    assert "learning_rate: float = 0.0010000000474974513" in doc


def test_file_options(tmp_path, capfd):
    tab = write(tmp_path, ["text\tid"] + [f"t{i}\t{i}" for i in range(1100)])
    r = config().build()
    history = r.train(tab, 0.01, 1, batch_size=512, delimiter="\t", misspelt_key=3, verbose=False)
    assert isinstance(history, dict)
    assert r.index.num_entities() == 1100
    csv = write(tmp_path, ["text,id", "a,1"], "c.csv")
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'float'>"):
        r.train(csv, 0.01, 0, batch_size=2.0)
    r.train(csv, 0.01, 0, max_in_memory_batches=None, verbose=False)
    # The reference cast error makes the binding try the next overload.
    with pytest.raises(TypeError, match="incompatible function arguments"):
        r.coldstart(csv, ["text"], [], 0.01, 0, variable_length=None)
    capfd.readouterr()
    r.evaluate(csv, ["loss"], verbose=None, use_sparsity=1)
    assert capfd.readouterr().out == ""
    messages = {
        "€": "Character code point not in range(0x100)",
        "ab": "Expected a character, but multi-character string found",
        "": "Cannot convert empty string to a character",
    }
    for delimiter, message in messages.items():
        with pytest.raises(ValueError, match=re.escape(message)):
            r.train(csv, 0.01, 0, delimiter=delimiter)
    missing = str(tmp_path / "missing.csv")
    with pytest.raises(Exception, match=re.escape(f"Unable to open input file '{missing}'")):
        r.train(missing, 0.01, 0, delimiter="ab")
    with pytest.raises(Exception, match="DataSource was found to be empty."):
        r.train(write_bytes(tmp_path, b""), 0.01, 0)


def test_latin1_delimiter(tmp_path):
    r = config().build()
    assert ids_after_train(r, write_bytes(tmp_path, b"text\xe9id\nhello\xe97\n"), delimiter="é") == 1
    r.erase([7])


@pytest.mark.parametrize(
    "cell, kwargs, ids",
    [("3:17:42", {}, [3, 17, 42]), ("3;17", {"label_delimiter": ";"}, [3, 17])],
)
def test_id_cells(tmp_path, cell, kwargs, ids):
    r = config().build()
    assert ids_after_train(r, write(tmp_path, ["text,id", f"hello,{cell}"]), **kwargs) == len(ids)
    r.erase(ids)
    assert r.index.num_entities() == 0


@pytest.mark.parametrize(
    "cell, message",
    [
        ("4294967295", "Invalid index 4294967295 for TokenArrayColumn with dimension 4294967295."),
        ("-1", "Invalid row '-1' in column 'id'. Cannot cast '-1' to u32 array"),
    ],
)
def test_bad_id_cells(tmp_path, cell, message):
    with pytest.raises(ValueError, match=message):
        config().build().train(write(tmp_path, ["text,id", f"hello,{cell}"]), 0.01, 0)


@pytest.fixture
def trained(tmp_path):
    r = config().build()
    r.coldstart(docs_csv(tmp_path), ["title"], ["body"], 0.05, 5, verbose=False)
    return r


def test_search_and_rank_forms(trained):
    single = trained.search("apple pie", 3)
    assert single and all(isinstance(i, int) and isinstance(s, float) for i, s in single)
    both = trained.search(["apple pie", "jazz music"], 3)
    assert both == trained.search(queries("apple pie", "jazz music"), 3)
    assert both[0] == single == trained.search(query="apple pie", top_k=3)
    ranked = trained.rank(queries("apple pie"), [{0, 1, 2}], None)
    assert sorted(i for i, _ in ranked[0]) == [0, 1, 2]
    assert trained.rank("apple pie", {0, 1}, 1) == trained.rank(["apple pie"], [{0, 1}], 1)[0]


def test_feedback_errors(trained):
    with pytest.raises(ValueError, match="All columns must have the same number of rows."):
        trained.upvote(["a", "b"], [1])
    message = "Invalid index 4294967295 for TokenColumn with dimension 4294967295."
    with pytest.raises(ValueError, match=message):
        trained.upvote(["a"], [ID_DIM])


# 1e300 is past a 32-bit float and arrives as infinity.
NON_FINITE_RATES = [
    (float("nan"), "nan"),
    (float("inf"), "inf"),
    (float("-inf"), "-inf"),
    (1e300, "inf"),
]


def refused_rate(written):
    message = f"Invalid parameter: learning_rate must be a finite number, found {written}."
    return pytest.raises(ValueError, match=f"^{re.escape(message)}$")


@pytest.mark.parametrize("rate, written", NON_FINITE_RATES)
def test_train_refuses_a_non_finite_rate(tmp_path, rate, written):
    r = config().build()
    for rows in (Rows(["a b"], [1]), write(tmp_path, ["text,id", "a b,1"])):
        with refused_rate(written):
            r.train(rows, rate, 1, verbose=False)
    assert r.index.num_entities() == 0


@pytest.mark.parametrize("rate, written", NON_FINITE_RATES)
def test_coldstart_refuses_a_non_finite_rate(tmp_path, rate, written):
    r = config().build()
    for docs in (documents(DOCS), docs_csv(tmp_path)):
        with refused_rate(written):
            r.coldstart(docs, ["title"], ["body"], rate, 1, verbose=False)
    assert r.index.num_entities() == 0


# Calls of zero epochs, and the ids each gives buckets to on a new retriever.
ZERO_EPOCH_CALLS = [
    (lambda r, tmp, rate: r.train(Rows(["a b", "c d"], [1, 2]), rate, 0, verbose=False), 2),
    (lambda r, tmp, rate: r.train(write(tmp, ["text,id", "a b,1", "c d,2:3"]), rate, 0,
                                  verbose=False), 3),
    (lambda r, tmp, rate: r.coldstart(documents(DOCS), ["title"], ["body"], rate, 0,
                                      verbose=False), len(DOCS)),
    (lambda r, tmp, rate: r.coldstart(docs_csv(tmp), ["title"], ["body"], rate, 0,
                                      verbose=False), len(DOCS)),
]


@pytest.mark.parametrize("rate", [rate for rate, _ in NON_FINITE_RATES])
@pytest.mark.parametrize("call, n_ids", ZERO_EPOCH_CALLS,
                         ids=["train-rows", "train-file", "coldstart-rows", "coldstart-file"])
def test_zero_epochs_take_any_rate_and_still_index_the_new_ids(tmp_path, call, n_ids, rate):
    # No step reads the rate, so the call does what it does with a usable one.
    outcomes = []
    for used in (rate, 0.01):
        _kestrin.set_seed(5)
        r = config().build()
        history = call(r, tmp_path, used)
        assert r.index.num_entities() == n_ids
        r.index.save(str(tmp_path / "index"))
        outcomes.append((history, (tmp_path / "index").read_bytes(),
                         r.search(["apple pie", "a b"], 3)))
    assert outcomes[0] == outcomes[1]


def test_a_zero_rate_trains_and_unknown_options_are_ignored(tmp_path):
    r = config().build()
    r.train(Rows(["a b"], [7]), 0.0, 1, verbose=False, no_such_option=3)
    r.train(Rows(["a b"], [7]), -0.5, 1, verbose=False)
    r.coldstart(docs_csv(tmp_path), ["title"], ["body"], 0.0, 1, verbose=False, no_such_option=3)
    assert r.index.num_entities() == 1 + len(DOCS)
    r.upvote(["sweet dessert"], [0], learning_rate=0.0)
    r.associate(["tune"], ["jazz music"], 2, learning_rate=0.0)


@pytest.mark.parametrize("rate, written", NON_FINITE_RATES)
def test_feedback_refuses_a_non_finite_rate(trained, rate, written):
    probes = ["apple pie", "river boat", "jazz music"]
    before = trained.search(probes, 4)
    upvotes = ColumnMap(
        {"text": columns.StringColumn(["sweet dessert"]), "id": columns.TokenColumn([0], dim=ID_DIM)})
    calls = [
        lambda: trained.upvote(["sweet dessert"], [0], learning_rate=rate),
        lambda: trained.upvote(upvotes, learning_rate=rate),
        lambda: trained.associate(["tune"], ["jazz music"], 2, learning_rate=rate),
        lambda: trained.associate(queries("tune"), queries("jazz music"), 2, learning_rate=rate),
    ]
    for call in calls:
        with refused_rate(written):
            call()
    assert trained.search(probes, 4) == before
    assert trained.index.num_entities() == len(DOCS)


@pytest.mark.parametrize("feedback", [
    lambda r: r.upvote(["sweet dessert"] * 64, [0] * 64, n_balancing_samples=2**31),
    lambda r: r.associate(["tune"] * 64, ["jazz music"] * 64, 2, n_balancing_samples=2**31),
], ids=["upvote", "associate"])
def test_feedback_counts_balancing_samples_without_wrapping(trained, feedback):
    # 64 rows of 2^31 samples ask for 2^37, where a 32-bit product asks for none.
    probes = ["apple pie", "river boat", "jazz music"]
    before = trained.search(probes, 4)
    with pytest.raises(ValueError, match=r"^Invalid parameter: n_balancing_samples asks for more "
                                         r"than 2\^40 bytes\.$"):
        feedback(trained)
    assert trained.search(probes, 4) == before


@pytest.mark.parametrize("rate", [rate for rate, _ in NON_FINITE_RATES])
def test_feedback_without_epochs_takes_any_rate(trained, rate):
    # No training step runs, so the rate is never used.
    probes = ["apple pie", "river boat", "jazz music"]
    before = trained.search(probes, 4)
    trained.upvote(["sweet dessert"], [0], learning_rate=rate, epochs=0)
    trained.associate(["tune"], ["jazz music"], 2, learning_rate=rate, epochs=0)
    assert trained.search(probes, 4) == before


# Calls whose count asks for that many rows per request row, and the count's name.
HUGE_COUNTS = [
    ("n_upvote_samples", "r.upvote(['sweet dessert'], [0], n_upvote_samples=HUGE)"),
    ("n_balancing_samples", "r.upvote(['sweet dessert'], [0], n_balancing_samples=HUGE)"),
    ("n_association_samples",
     "r.associate(['tune'], ['jazz music'], 2, n_association_samples=HUGE)"),
    ("n_balancing_samples", "r.associate(['tune'], ['jazz music'], 2, n_balancing_samples=HUGE)"),
]


def test_sample_counts_past_memory_are_refused_at_once(tmp_path):
    # 2^24 rows are more than an address space of a few GiB holds (2^32 - 1
    # ask for more than 2^40 bytes): each count is refused before any work,
    # naming it. In a process of its own, for the limit.
    out = run_script(f"""
        import pathlib
        from memory_limit import limit_address_space, print_memory_errors
        from test_mach_retriever import config, docs_csv
        HUGE = 2**24
        r = config().build()
        r.coldstart(docs_csv(pathlib.Path({str(tmp_path)!r})), ["title"], ["body"], 0.05, 5,
                    verbose=False)
        probes = ["apple pie", "river boat", "jazz music"]
        before = r.search(probes, 4)
        limit_address_space(4 << 30)
        print_memory_errors({[call for _, call in HUGE_COUNTS]!r}, globals())
        print(r.search(probes, 4) == before)
    """)
    lines = out.splitlines()[-len(HUGE_COUNTS) - 1:]
    for (name, _), line in zip(HUGE_COUNTS, lines):
        assert re.fullmatch(memory_refusal(name), line), (name, line)
    assert lines[-1] == "True"


def test_erase_and_index():
    r = config().build()
    r.erase([])
    r.train(Rows(["a", "b"], [1, 2]), 0.01, 0, verbose=False)
    index = r.index
    r.erase([1])
    assert index.num_entities() == 1
    r.clear()
    assert index.num_entities() == 0


def test_python_iterator_trains():
    r = config().build()
    history = r.train(Rows(["apple pie", "river boat"], [0, 1]), 0.01, 2, ["loss"], verbose=False)
    assert len(history["train_loss"]) == 2


@pytest.fixture
def splade_config(tmp_path):
    vocab = tmp_path / "vocab.txt"
    vocab.write_text("\n".join(SPLADE_VOCAB) + "\n")
    model = tmp_path / "model.bin"
    models.embedding_model(len(SPLADE_VOCAB), len(SPLADE_VOCAB)).save(str(model))
    return T.SpladeConfig(str(model), str(vocab), n_augmented_tokens=2)


def test_coldstart_with_splade(tmp_path, splade_config):
    r = config().build()
    path = docs_csv(tmp_path)
    r.coldstart(path, ["title"], [], 0.05, 1, splade_config=splade_config, verbose=False)
    assert r.index.num_entities() == len(DOCS)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        r.coldstart(path, ["title"], [], 0.05, 1, splade_config=None)


@pytest.mark.usefixtures("sigint_raises_keyboard_interrupt")
def test_ctrl_c_interrupts_training():
    class Interrupt(callbacks.Callback):
        def __init__(self):
            super().__init__()
            self.batches = 0

        def on_batch_end(self):
            self.batches += 1
            signal.raise_signal(signal.SIGINT)

    r = config().build()
    interrupt = Interrupt()
    rows = Rows([f"text {i}" for i in range(100)], list(range(100)))
    with pytest.raises(KeyboardInterrupt):
        r.train(rows, 0.01, 5, callbacks=[interrupt], batch_size=10, verbose=False)
    assert interrupt.batches == 1
    r.train(rows, 0.01, 1, batch_size=10, verbose=False)
    assert len(r.search("text 3", 2)) == 2


def test_whole_flow(tmp_path, capfd):
    r = config().build()
    r.coldstart(docs_csv(tmp_path), ["title"], ["body"], 0.05, 5, batch_size=2)
    assert "train" in capfd.readouterr().out
    new_docs = [(10, "green tea", "hot green tea leaves"), (11, "red car", "a fast red car")]
    r.introduce(documents(new_docs), ["title"], ["body"])
    assert r.index.num_entities() == len(DOCS) + 2
    r.upvote(["sweet dessert"], [0])
    r.associate(["tune"], ["jazz music"], 2)
    r.erase([11])
    path = str(tmp_path / "retriever.bin")
    r.save(path)
    loaded = vorn.MachRetriever.load(path)
    probes = ["apple pie", "green tea", "jazz music"]
    assert loaded.search(probes, 3) == r.search(probes, 3)
    assert all(i != 11 for row in loaded.search(probes, 5) for i, _ in row)
    ensemble = vorn.MachRetriever.ensemble_search([loaded], probes, 2)
    assert [[i for i, _ in row] for row in ensemble] == [[i for i, _ in row] for row in loaded.search(probes, 2)]
    assert len(vorn.MachRetriever.ensemble_rank([loaded], probes, [{0}] * 3, 1)) == 3


def documents(docs):
    class Docs(data.ColumnMapIterator):
        def __init__(self):
            super().__init__()
            self._done = False

        def next(self):
            if self._done:
                return None
            self._done = True
            return ColumnMap(
                {
                    "id": columns.TokenColumn([d[0] for d in docs], dim=ID_DIM),
                    "title": columns.StringColumn([d[1] for d in docs]),
                    "body": columns.StringColumn([d[2] for d in docs]),
                }
            )

        def restart(self):
            self._done = False

        def resource_name(self):
            return "docs"

    return Docs()
