import importlib
import os
import pickle
import re
import struct
import subprocess
import sys

import numpy as np
import pytest
from memory_limit import run_script

import _kestrin
from _kestrin import search

DOCS = {
    1: "apple pie with cream",
    2: "pear and apple tart",
    3: "plum jam",
    4: "apple apple apple",
    5: "green pear",
    6: "cream of tartar",
}


def filled(index):
    index.index(list(DOCS), list(DOCS.values()))
    return index


def signature(function):
    """The first signature line of a binding's docstring, lower-cased (the
    typing names' case follows the pybind11 version)."""
    lines = function.__doc__.splitlines()
    if "Overloaded function." in lines:
        return next(line for line in lines if line.startswith("1. "))[3:].lower()
    return lines[0].lower()


# Tokenizers


def test_tokenizer_classes():
    assert isinstance(search.DefaultTokenizer(), search.Tokenizer)
    assert isinstance(search.WordKGrams(), search.Tokenizer)
    assert isinstance(search.DefaultTokenizer(stem=False, lowercase=False), search.Tokenizer)
    with pytest.raises(TypeError):
        search.Tokenizer()
    with pytest.raises(AttributeError):
        search.DefaultTokenizer().tokenize("hello")


def test_word_k_grams_defaults_and_tokens():
    assert search.WordKGrams().tokenize("hello") == search.WordKGrams(
        k=4, soft_start=True, include_whole_words=True, stem=True, lowercase=True
    ).tokenize("hello")
    assert search.WordKGrams(k=3, soft_start=False, include_whole_words=False, stem=False).tokenize(
        "Hello"
    ) == ["hel", "ell", "llo"]
    assert search.WordKGrams(k=3, stem=False, lowercase=False).tokenize("Abcd") == [
        "Abcd", "A", "Ab", "Abc", "bcd"]


@pytest.mark.parametrize("k", [-1, 2**32, 1.5])
def test_word_k_grams_refuses_k_that_does_not_convert(k):
    with pytest.raises(TypeError):
        search.WordKGrams(k=k)


def test_word_k_grams_of_zero_fails_when_tokenizing():
    tokenizer = search.WordKGrams(k=0)
    with pytest.raises(ValueError, match=r"^Invalid parameter: k for Char-k grams must be greater than 0\.$"):
        tokenizer.tokenize("hello")


def test_a_config_shares_the_tokenizer_it_is_given():
    tokenizer = search.WordKGrams(k=3, stem=False)
    index = filled(search.InvertedIndex(search.IndexConfig(tokenizer)))
    assert [doc for doc, _ in index.query("cre", 5)] != []
    sized = filled(search.InvertedIndex(search.IndexConfig(shard_size=2, tokenizer=tokenizer)))
    assert sized.query("cre", 5) == index.query("cre", 5)
    with pytest.raises(TypeError):
        search.IndexConfig(None)


# InvertedIndex


def test_inverted_index_query_forms():
    index = filled(search.InvertedIndex())
    single = index.query("apple cream", 3)
    assert isinstance(single, list) and len(single) == 3
    assert all(isinstance(doc, int) and isinstance(score, float) for doc, score in single)
    assert [pair for pair in single if isinstance(pair, tuple)] == single
    assert index.query(["apple cream"], 3) == [index.query("apple cream", 3, parallelize=False)]
    assert index.query([], 3) == []
    assert index.rank([], [], 3) == []
    assert index.size() == 6


BATCHES_EQUAL_SINGLE_CALLS = """
from _kestrin import search
index = search.InvertedIndex(search.IndexConfig(shard_size=50, tokenizer=search.DefaultTokenizer()))
ids = list(range(300))
index.index(ids, [f"w{i % 7} w{i % 11} d{i} common" for i in ids])
queries = [f"w{i % 7} d{i} w{i % 5}" for i in range(200)]
assert index.query(queries, 4) == [index.query(query, 4, parallelize=False) for query in queries]
candidates = [{i, i + 1, i * 2 % 300} for i in range(200)]
assert index.rank(queries, candidates, 3) == [
    index.rank(query, c, 3, parallelize=False) for query, c in zip(queries, candidates)
]
"""


@pytest.mark.parametrize("threads", ["1", "3", "8"])
def test_batches_equal_the_single_calls(threads):
    environment = dict(os.environ, OMP_NUM_THREADS=threads, OMP_WAIT_POLICY="PASSIVE",
                       PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", BATCHES_EQUAL_SINGLE_CALLS], env=environment, check=True)


def test_inverted_index_argument_errors():
    index = filled(search.InvertedIndex())
    with pytest.raises(ValueError, match="^Number of queries must match number of candidate sets for ranking.$"):
        index.rank(["a", "b"], [{1}], 3)
    with pytest.raises(ValueError, match="^Number of queries must match number of candidate sets for ranking.$"):
        index.rank(["a"], [], 3)
    assert {doc for doc, _ in index.rank("apple", {1, 2}, 5)} == {1, 2}
    with pytest.raises(TypeError):
        index.rank("a", [1, 2], 5)
    for k in (-1, 2**32):
        with pytest.raises(TypeError):
            index.query("apple", k)
    for cutoff, found in ((float("nan"), "nan"), (float("inf"), "inf"), (float("-inf"), "-inf")):
        with pytest.raises(ValueError, match=f"^Invalid parameter: cutoff must be a finite number, found {found}.$"):
            index.update_idf_cutoff(cutoff)
    with pytest.raises(ValueError, match="^Invalid parameter: cutoff must not be negative, found -0.500000.$"):
        index.update_idf_cutoff(-0.5)
    with pytest.raises(RuntimeError, match="^Document with id 5 is already in InvertedIndex.$"):
        index.index([5], ["again"])
    with pytest.raises(ValueError, match="^Number of ids must match the number of docs in index.$"):
        index.index([7, 8], ["one"])


def test_inverted_index_remove_cutoff_save_and_load(tmp_path):
    index = filled(search.InvertedIndex())
    before = index.query("apple pear", 5)
    index.update_idf_cutoff(0.9)
    assert index.query("apple pear", 5) == before
    index.remove([4])
    assert index.size() == 5
    assert 4 not in [doc for doc, _ in index.query("apple", 5)]
    path = str(tmp_path / "index")
    index.save(path)
    loaded = search.InvertedIndex.load(path)
    assert loaded.size() == 5
    assert loaded.query("apple pear", 5) == index.query("apple pear", 5)


def test_an_index_call_that_runs_out_of_memory_leaves_the_index_as_it_was():
    # A batch onto a held index under address-space limits bisected between
    # one too small for any work and one that holds the whole call, so that
    # the last limits refused fall ever later in the call: adding documents,
    # then refreshing the statistics. Each refused call must leave the index
    # as it was: what it answers, counts and saves, and after remove([]) and
    # a save and load what it answers. Each call runs in a forked child, so
    # that every limit meets the same memory.
    out = run_script("""
        import os
        os.environ["OMP_NUM_THREADS"] = "1"
        import pickle, random, resource
        from _kestrin import search

        rng = random.Random(5)
        words = [f"w{i}" for i in range(20000)]
        def docs(n):
            return [" ".join(rng.choice(words) for _ in range(30)) for _ in range(n)]

        index = search.InvertedIndex()
        index.index(list(range(1000)), docs(1000))
        batch = docs(3000)
        ids = list(range(1000, 1000 + len(batch)))
        probes = batch[::150] + ["w1 w2 w3"]

        def visible(index):
            return index.size(), [index.query(q, 10) for q in probes], pickle.dumps(index)

        before = visible(index)

        # 0: refused, the index whole; 1: refused, the index changed; 2:
        # the call returned.
        def outcome_under(extra):
            with open("/proc/self/statm") as statm:
                used = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
            soft, hard = resource.getrlimit(resource.RLIMIT_AS)
            resource.setrlimit(resource.RLIMIT_AS, (used + extra, hard))
            try:
                index.index(ids, batch)
                return 2
            except MemoryError:
                pass
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            answers = visible(index)
            index.remove([])
            loaded = visible(pickle.loads(pickle.dumps(index)))
            # A loaded index writes its maps in an order of its own.
            whole = answers == before and visible(index) == before
            return 0 if whole and loaded[:2] == before[:2] else 1

        def attempt(extra):
            child = os.fork()
            if child == 0:
                status = 3
                try:
                    status = outcome_under(extra)
                finally:
                    os._exit(status)
            return os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])

        low, high = 0, 256 << 20
        outcomes = []
        while high - low > 16 << 10:
            extra = (low + high) // 2
            outcome = attempt(extra)
            outcomes.append(outcome)
            if outcome == 2:
                high = extra
            else:
                low = extra
        print(outcomes.count(0), outcomes.count(1), outcomes.count(2), len(outcomes))
    """)
    whole, damaged, returned, attempts = map(int, out.split())
    assert damaged == 0
    assert whole > 0 and returned > 0 and whole + returned == attempts


def test_update_idf_cutoff_keeps_any_share(tmp_path):
    docs = ["the river bank"] * 1000 + ["the savings bank"]
    index = search.InvertedIndex()
    index.index(list(range(len(docs))), docs)
    path = str(tmp_path / "index")
    # 0 keeps no token of these documents; a share above 1 keeps every one,
    # as 1 does; saved forms carry either.
    for cutoff, common, rare in ((0.0, 0, 0), (1.5, 5, 1), (0.2, 0, 1), (1e30, 5, 1)):
        index.update_idf_cutoff(cutoff)
        index.save(path)
        for copy in (index, pickle.loads(pickle.dumps(index)), search.InvertedIndex.load(path)):
            assert len(copy.query("the bank", 5)) == common, cutoff
            assert len(copy.query("savings", 5)) == rare, cutoff


def test_inverted_index_pickles():
    index = filled(search.InvertedIndex())
    copy = pickle.loads(pickle.dumps(index))
    assert copy.size() == index.size()
    assert copy.query("apple cream", 4) == index.query("apple cream", 4)
    assert copy.rank("apple", {1, 2, 4}, 2) == index.rank("apple", {1, 2, 4}, 2)


def legacy_bytes():
    """Two documents in the flat layout of earlier pickles."""

    def text(value):
        return struct.pack("<Q", len(value)) + value.encode()

    out = struct.pack("<Q", 2)
    out += text("apple") + struct.pack("<Q", 2) + struct.pack("<QI", 1, 1) + struct.pack("<QI", 2, 2)
    out += text("pear") + struct.pack("<Q", 1) + struct.pack("<QI", 2, 1)
    out += struct.pack("<Q", 2) + text("apple") + struct.pack("<f", 0.5) + text("pear")
    out += struct.pack("<f", 0.9)
    out += struct.pack("<Q", 2) + struct.pack("<QQ", 1, 1) + struct.pack("<QQ", 2, 3)
    out += struct.pack("<fQfff??", 0.2, 4, 2.0, 1.2, 0.75, False, True)
    return out


def test_inverted_index_setstate_falls_back_to_the_legacy_layout():
    index = search.InvertedIndex.__new__(search.InvertedIndex)
    index.__setstate__(legacy_bytes())
    assert index.size() == 2
    assert [doc for doc, _ in index.query("pear", 5)] == [2]
    assert [doc for doc, _ in index.query("Apple", 5)] in ([2, 1], [1, 2])
    broken = search.InvertedIndex.__new__(search.InvertedIndex)
    # The legacy reader's own words: its first field is the token count.
    with pytest.raises(RuntimeError, match="^Failed to read 18446744073709551615 bytes from input stream! Read 32$"):
        broken.__setstate__(b"\xff" * 40)
    state = filled(search.InvertedIndex()).__getstate__()
    with pytest.raises(RuntimeError):
        broken.__setstate__(state[:-20])


# OnDiskIndex


def test_on_disk_index(tmp_path):
    path = str(tmp_path / "index")
    index = search.OnDiskIndex(path)
    index.index(list(DOCS), list(DOCS.values()))
    results = index.query("apple cream", 3)
    assert len(results) == 3 and all(isinstance(doc, int) for doc, _ in results)
    assert index.query("apple cream", 3, parallelize=True) == results
    index.prune()
    saved = str(tmp_path / "saved")
    index.save(saved)
    del index
    loaded = search.OnDiskIndex.load(saved)
    assert loaded.query("apple cream", 3) == results
    loaded.index([10], ["apple again"])
    read_only = search.OnDiskIndex.load(path, read_only=True)
    assert read_only.query("apple cream", 3) == results
    with pytest.raises(ValueError, match="^This operation is not supported in read only mode$"):
        read_only.index([11], ["plum"])
    for missing in ("rank", "remove", "size", "__getstate__"):
        assert missing not in vars(search.OnDiskIndex)
    with pytest.raises(TypeError):
        pickle.dumps(read_only)
    with pytest.raises(TypeError):
        read_only.query(["apple"], 3)
    assert "parallelize: bool = false" in signature(search.OnDiskIndex.query)


def test_on_disk_index_constructor_keeps_the_stored_configuration(tmp_path):
    path = str(tmp_path / "index")
    unstemmed = search.IndexConfig(tokenizer=search.DefaultTokenizer(stem=False))
    index = search.OnDiskIndex(path, unstemmed)
    index.index([1, 2], ["dogs bark", "cats purr"])
    del index
    found = search.OnDiskIndex.load(path).query("dogs", 5)
    assert [doc for doc, _ in found] == [1]
    refusal = (f"^The directory '{re.escape(path)}' already holds an on-disk index with another "
               "configuration; open it with OnDiskIndex.load, or choose a new directory.$")
    with pytest.raises(ValueError, match=refusal):
        search.OnDiskIndex(path)
    assert search.OnDiskIndex.load(path).query("dogs", 5) == found
    reopened = search.OnDiskIndex(path, search.IndexConfig(tokenizer=search.DefaultTokenizer(stem=False)))
    assert reopened.query("dogs", 5) == found
    del reopened
    # The on-disk index keeps no shard size: another one reopens it.
    reopened = search.OnDiskIndex(path, search.IndexConfig(3, search.DefaultTokenizer(stem=False)))
    assert reopened.query("dogs", 5) == found


def test_on_disk_index_refuses_another_kind_of_retriever(tmp_path):
    finetunable = str(tmp_path / "finetunable")
    filled(search.FinetunableRetriever(save_path=finetunable))
    sharded = os.path.join(finetunable, "primary")
    for path, holds in ((finetunable, "a finetunable retriever; open it with FinetunableRetriever.load, or "),
                        (sharded, "a sharded retriever; ")):
        before = sorted(os.listdir(path))
        with pytest.raises(ValueError, match=f"^The directory '{re.escape(path)}' already holds {holds}choose a new directory.$"):
            search.OnDiskIndex(path)
        assert sorted(os.listdir(path)) == before
    with pytest.raises(ValueError, match=f"^The directory '{re.escape(sharded)}' already holds a sharded retriever; choose"):
        search.FinetunableRetriever(save_path=sharded)
    assert search.FinetunableRetriever.load(finetunable).size() == len(DOCS)


# FinetunableRetriever


def test_finetunable_retriever_defaults_and_keywords():
    assert "lambda: float = 0.6000000238418579" in signature(search.FinetunableRetriever.__init__)
    retriever = search.FinetunableRetriever(**{"lambda": 0.5}, min_top_docs=5, top_queries=3)
    filled(retriever)
    assert retriever.size() == 6
    with pytest.raises(ValueError, match="^Pickling is not supported for FinetunableRetriever.$"):
        pickle.dumps(retriever)
    # Unpickling reads only the older single-tree layout.
    blank = search.FinetunableRetriever.__new__(search.FinetunableRetriever)
    with pytest.raises(IndexError, match="^Map contains no value for key 'doc_index'.$"):
        blank.__setstate__(filled(search.InvertedIndex()).__getstate__())
    with pytest.raises(RuntimeError):
        blank.__setstate__(b"junk")


def test_finetunable_retriever_learns_and_mixes():
    retriever = filled(search.FinetunableRetriever())
    assert retriever.query("crumble", 3) == []
    retriever.finetune([[3], [5, 6]], ["crumble", "salad"])
    assert [doc for doc, _ in retriever.query("crumble", 3)] == [3]
    assert retriever.size() == 6
    retriever.associate(["dessert"], ["plum"], strength=1)
    assert [doc for doc, _ in retriever.query("dessert", 3, parallelize=False)] == [3]
    retriever.finetune([[i % 6 + 1] for i in range(10)], [f"q{i}" for i in range(10)])
    queries = ["apple crumble", "q3", "pear"]
    assert retriever.query(queries, 4) == [retriever.query(q, 4, parallelize=False) for q in queries]
    candidates = [{1, 3}, {2}, {5, 6}]
    ranked = retriever.rank(queries, candidates, 4)
    assert ranked == [retriever.rank(q, c, 4, parallelize=False) for q, c in zip(queries, candidates)]
    for results, allowed in zip(ranked, candidates):
        assert {doc for doc, _ in results} <= allowed
    with pytest.raises(ValueError, match="^Number of queries must match number of candidate sets for ranking.$"):
        retriever.rank(["a", "b"], [{1}], 3)
    retriever.remove([3])
    assert retriever.size() == 5
    retriever.prune()


def test_finetunable_retriever_train_from_shares_the_index():
    index = filled(search.InvertedIndex())
    retriever = search.FinetunableRetriever.train_from(index)
    assert retriever.size() == index.size()
    index.index([20, 21], ["quince", "apple quince"])
    assert retriever.size() == index.size() == 8
    assert retriever.query("quince", 5) == index.query("quince", 5)
    with pytest.raises(TypeError):
        search.FinetunableRetriever.train_from(None)


def test_finetunable_retriever_on_disk(tmp_path):
    path = str(tmp_path / "live")
    retriever = search.FinetunableRetriever(save_path=path)
    filled(retriever)
    retriever.finetune([[3]], ["crumble"])
    saved = str(tmp_path / "saved")
    retriever.save(saved)
    before = retriever.query("crumble apple", 3)
    del retriever
    # The constructor reopens the folder under any weighting, numbering new
    # examples after the stored one; another tokenizer is refused.
    for settings in ({}, {"lambda": 0.5}, {"min_top_docs": 21}, {"top_queries": 9}):
        reopened = search.FinetunableRetriever(**settings, save_path=path)
        assert reopened.size() == 6
        assert reopened.query("crumble apple", 3) == before
        del reopened
    unstemmed = search.IndexConfig(tokenizer=search.DefaultTokenizer(stem=False))
    with pytest.raises(ValueError, match=f"^The directory '{re.escape(path)}' already holds a finetunable retriever "
                       "with another configuration; open it with FinetunableRetriever.load, or choose a new directory.$"):
        search.FinetunableRetriever(config=unstemmed, save_path=path)
    for directory in (path, saved):
        loaded = search.FinetunableRetriever.load(directory)
        assert loaded.size() == 6
        assert loaded.query("crumble apple", 3) == before
        del loaded
    read_only = search.FinetunableRetriever.load(saved, read_only=True)
    # Its shards refuse every write before looking at the ids, as a lone
    # read-only OnDiskIndex does: a held id, and no ids to remove.
    for write in (lambda: read_only.index([30], ["plum"]), lambda: read_only.index([1], ["plum"]),
                  lambda: read_only.remove([])):
        with pytest.raises(ValueError, match="^This operation is not supported in read only mode$"):
            write()
    with pytest.raises(ValueError, match="^Invalid save_path="):
        search.FinetunableRetriever(save_path=str(tmp_path / "live" / "metadata"))


def test_a_sharded_retriever_on_disk_refuses_an_id_another_shard_holds(tmp_path):
    retriever = search.FinetunableRetriever(save_path=str(tmp_path / "f"),
                                            config=search.IndexConfig(3, search.DefaultTokenizer()))
    retriever.index([0, 1, 2], ["zebra a", "b", "c"])
    with pytest.raises(RuntimeError, match="^Document with id 0 is already indexed.$"):
        retriever.index([0], ["zebra d"])
    assert [doc for doc, _ in retriever.query("zebra", 10)] == [0]
    assert retriever.size() == 3


# beam_search

P = [[[0.6, 0.4], [0.5, 0.5]]]
T = [[0.9, 0.1], [0.2, 0.8]]


def test_beam_search_example_and_conversions():
    expected = [[([0, 0], 1.30933), ([1, 1], 1.83258)]]
    for probabilities, transitions in [
        (np.array(P, dtype=np.float32), np.array(T, dtype=np.float32)),
        (np.array(P, dtype=np.float64), np.asfortranarray(np.array(T, dtype=np.float64))),
        (P, T),
    ]:
        result = search.beam_search(probabilities, transitions, 2)
        assert [[path for path, _ in row] for row in result] == [[path for path, _ in row] for row in expected]
        assert [cost for row in result for _, cost in row] == pytest.approx([1.30933, 1.83258], abs=1e-5)
        assert isinstance(result[0][0], tuple)


def test_beam_search_edges():
    transitions = np.array(T, dtype=np.float32)
    assert search.beam_search(np.zeros((3, 0, 2), dtype=np.float32), transitions, 2) == [[([], 0.0)]] * 3
    assert search.beam_search(np.zeros((0, 2, 2), dtype=np.float32), transitions, 2) == []
    rng = np.random.default_rng(5)
    probabilities = rng.uniform(0.05, 1.0, size=(2, 3, 2)).astype(np.float32)
    result = search.beam_search(probabilities, transitions, 8)
    for row in result:
        assert sorted(tuple(path) for path, _ in row) == sorted(
            (a, b, c) for a in range(2) for b in range(2) for c in range(2))
        costs = [cost for _, cost in row]
        assert costs == sorted(costs)


@pytest.mark.parametrize(
    "probabilities, transitions, beam_size, message",
    [
        (np.zeros((2, 3)), np.zeros((3, 3)), 2, "probabilities should be 3D array."),
        (np.zeros((1, 2, 3)), np.zeros(3), 2, "Transition matrix should be 2D array."),
        (np.zeros((1, 2, 3)), np.zeros((3, 4)), 2,
         "transition matrix shape does not match output dimension of probabilities."),
        (np.full((1, 2, 2), 0.5), np.full((2, 2), 0.5), 0,
         "Invalid parameter: beam_size must be greater than 0."),
    ],
)
def test_beam_search_refusals(probabilities, transitions, beam_size, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        search.beam_search(probabilities, transitions, beam_size)


def test_beam_search_refuses_a_negative_beam():
    with pytest.raises(TypeError):
        search.beam_search(np.full((1, 2, 2), 0.5), np.full((2, 2), 0.5), -1)


# Registration


def test_search_is_the_last_submodule_and_importable():
    assert importlib.import_module("_kestrin.search") is search
    assert sys.modules["_kestrin.search"] is search
    submodules = [name for name, value in vars(_kestrin).items() if type(value) is type(sys)]
    assert submodules[-1] == "search"


@pytest.mark.parametrize(
    "function, expected",
    [
        (lambda: search.beam_search,
         "beam_search(probabilities: numpy.ndarray[numpy.float32], transition_matrix: "
         "numpy.ndarray[numpy.float32], beam_size: int) -> list[list[tuple[list[int], float]]]"),
        (lambda: search.DefaultTokenizer.__init__,
         "__init__(self: _kestrin.search.defaulttokenizer, stem: bool = true, lowercase: bool = true) -> none"),
        (lambda: search.WordKGrams.tokenize, "tokenize(self: _kestrin.search.wordkgrams, input: str) -> list[str]"),
        (lambda: search.IndexConfig.__init__,
         "__init__(self: _kestrin.search.indexconfig) -> none"),
        (lambda: search.InvertedIndex.query,
         "query(self: _kestrin.search.invertedindex, queries: list[str], k: int) -> "
         "list[list[tuple[int, float]]]"),
        (lambda: search.OnDiskIndex.load,
         "load(filename: str, read_only: bool = false) -> _kestrin.search.ondiskindex"),
        (lambda: search.FinetunableRetriever.__init__,
         "__init__(self: _kestrin.search.finetunableretriever, lambda: float = 0.6000000238418579, "
         "min_top_docs: int = 20, top_queries: int = 10, config: _kestrin.search.indexconfig = "
         "indexconfig(), save_path: optional[str] = none) -> none"),
        (lambda: search.FinetunableRetriever.rank,
         "rank(self: _kestrin.search.finetunableretriever, queries: list[str], candidates: "
         "list[set[int]], k: int) -> list[list[tuple[int, float]]]"),
    ],
)
def test_signatures(function, expected):
    assert signature(function()).strip() == expected
