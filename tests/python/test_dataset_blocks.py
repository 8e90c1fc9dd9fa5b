import os
import re
import subprocess
import sys
import textwrap

import pytest

import _kestrin
import _kestrin_featurizers as featurizers
from _kestrin import dataset, dataset_internal
from _kestrin.dataset import blocks
from dataset_helpers import sparse_rows
from memory_limit import memory_refusal, outcome_within_memory

# --- Layout -----------------------------------------------------------------

DATASET_CLASSES = [
    "VornVector", "Explanation", "MachIndex", "CharKGramTokenizer",
    "NaiveSplitTokenizer", "WordPunctTokenizer", "WordpieceTokenizer", "TextEncoder",
    "NGramEncoder", "PairGramEncoder", "ShuffleConfig", "DatasetLoader", "DataSource",
    "ColdStartDataSource", "FileDataSource", "UnifiedDataSource", "VornDataset",
    "NumpyInMemoryDataset", "VornBatch", "QueryDocumentRanker", "KeywordOverlapRanker",
]
INTERNAL_CLASSES = ["Block", "TextTokenizer", "AbstractCategoricalBlock", "MockBlock", "Featurizer"]
BLOCK_CLASSES = ["TextBlock", "NumericalId", "Date", "DenseArray"]


def classes_of(module):
    return [name for name, value in vars(module).items() if isinstance(value, type)]


@pytest.mark.parametrize(
    "module, path, names",
    [(dataset, "_kestrin.dataset", DATASET_CLASSES),
     (dataset_internal, "_kestrin.dataset_internal", INTERNAL_CLASSES),
     (blocks, "_kestrin.dataset.blocks", BLOCK_CLASSES)],
)
def test_submodules_list_their_classes_in_registration_order(module, path, names):
    assert classes_of(module) == names
    assert all(getattr(module, name).__module__ == path for name in names)


@pytest.mark.parametrize(
    "derived, base",
    [(blocks.NumericalId, dataset_internal.AbstractCategoricalBlock),
     (dataset_internal.AbstractCategoricalBlock, dataset_internal.Block),
     (blocks.TextBlock, dataset_internal.Block),
     (blocks.Date, dataset_internal.Block),
     (blocks.DenseArray, dataset_internal.Block),
     (dataset_internal.MockBlock, dataset_internal.Block),
     (dataset.CharKGramTokenizer, dataset_internal.TextTokenizer),
     (dataset.NaiveSplitTokenizer, dataset_internal.TextTokenizer),
     (dataset.WordPunctTokenizer, dataset_internal.TextTokenizer),
     (dataset.WordpieceTokenizer, dataset_internal.TextTokenizer),
     (dataset.NGramEncoder, dataset.TextEncoder),
     (dataset.PairGramEncoder, dataset.TextEncoder),
     (dataset.NumpyInMemoryDataset, dataset.VornDataset),
     (dataset.KeywordOverlapRanker, dataset.QueryDocumentRanker)],
)
def test_python_bases(derived, base):
    assert derived.__bases__ == (base,)


@pytest.mark.parametrize(
    "cls",
    [dataset.VornVector, dataset_internal.Block, dataset.MachIndex, dataset.Explanation,
     dataset_internal.TextTokenizer, dataset.TextEncoder,
     dataset_internal.AbstractCategoricalBlock],
)
def test_classes_without_constructor_refuse_calls(cls):
    with pytest.raises(TypeError):
        cls()


def test_blocks_and_mocks_stay_in_their_submodules():
    assert not hasattr(dataset, "NumericalId")
    assert not hasattr(dataset, "MockBlock")
    assert not hasattr(dataset, "TextBlock")


def test_block_docstrings():
    assert dataset_internal.Block.__doc__.startswith("Block abstract class.\n\nA block accepts")
    assert blocks.Date.__doc__ == "Encodes a date column given in YYYY-MM-DD format."
    assert blocks.DenseArray.__doc__ == "Parses a contiguous set of columns as a dense vector segment."
    assert (dataset_internal.MockBlock.__doc__
            == "Mock implementation of block abstract class for testing purposes.")


# --- Blocks -----------------------------------------------------------------

@pytest.mark.parametrize(
    "make, dim, dense",
    [(lambda: blocks.TextBlock(0), 100000, False),
     (lambda: blocks.TextBlock(3, dim=7), 7, False),
     (lambda: blocks.NumericalId(2, 10), 10, False),
     (lambda: blocks.NumericalId(2, 10, ","), 10, False),
     (lambda: blocks.Date(0), 77, False),
     (lambda: blocks.DenseArray(2, 3), 3, True),
     (lambda: dataset_internal.MockBlock(0, True), 1, True),
     (lambda: dataset_internal.MockBlock(0, False), 1, False)],
)
def test_block_methods_answer_for_the_real_class(make, dim, dense):
    block = make()
    assert (block.feature_dim(), block.is_dense()) == (dim, dense)
    assert dataset_internal.Block.feature_dim(block) == dim
    assert dataset_internal.Block.is_dense(block) == dense


def test_text_blocks_share_one_default_tokenizer_and_encoder():
    first = featurizers.text_block_parts(blocks.TextBlock(0))
    second = featurizers.text_block_parts(blocks.TextBlock(1, lowercase=True))
    assert first[0] is second[0] and first[1] is second[1]
    assert isinstance(first[0], dataset.NaiveSplitTokenizer)
    assert featurizers.split_delimiter(first[0]) == ord(" ")
    assert isinstance(first[1], dataset.NGramEncoder)
    own = dataset.WordPunctTokenizer()
    assert featurizers.text_block_parts(blocks.TextBlock(0, tokenizer=own))[0] is own


@pytest.mark.parametrize(
    "make, error",
    [(lambda: blocks.TextBlock(-1), TypeError),
     (lambda: blocks.NumericalId(-1, 3), TypeError),
     (lambda: blocks.Date(-2), TypeError),
     (lambda: blocks.DenseArray(-1, 2), TypeError),
     (lambda: dataset_internal.MockBlock(-1, True), TypeError),
     (lambda: blocks.TextBlock(0, tokenizer=None), TypeError),
     (lambda: blocks.TextBlock(0, encoder=None), TypeError),
     (lambda: blocks.TextBlock(0, dim=0), ValueError)],
)
def test_block_constructors_refuse_bad_arguments(make, error):
    with pytest.raises(error):
        make()


# --- Delimiters -------------------------------------------------------------

@pytest.mark.parametrize(
    "delimiter, message",
    [("€", "Character code point not in range(0x100)"),
     ("", "Cannot convert empty string to a character"),
     ("ab", "Expected a character, but multi-character string found"),
     (None, "Cannot convert None to a character")],
)
def test_split_tokenizer_refuses_non_characters(delimiter, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        dataset.NaiveSplitTokenizer(delimiter)


@pytest.mark.parametrize("delimiter, byte", [("é", 233), (",", 44), ("\x7f", 127)])
def test_split_tokenizer_delimiter_becomes_one_byte(delimiter, byte):
    assert featurizers.split_delimiter(dataset.NaiveSplitTokenizer(delimiter)) == byte


@pytest.mark.parametrize("delimiter", ["€", "", "ab"])
def test_numerical_id_refuses_non_characters(delimiter):
    with pytest.raises(ValueError):
        blocks.NumericalId(0, 3, delimiter)


# --- Tokenizers and encoders ------------------------------------------------

@pytest.fixture
def vocab_file(tmp_path):
    path = tmp_path / "vocab.txt"
    path.write_text("[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nhello\nworld\n##s\n")
    return str(path)


def test_wordpiece_vocabulary_queries(vocab_file):
    tokenizer = dataset.WordpieceTokenizer(vocab_file)
    assert tokenizer.size() == 8
    assert (tokenizer.unk_id(), tokenizer.mask_id()) == (1, 4)
    assert tokenizer.id("hello") == 5
    assert tokenizer.id("nowhere") == tokenizer.unk_id()
    ids = tokenizer.tokenize("Hello worlds")
    assert ids == [5, 6, 7]
    assert "hello" in tokenizer.decode(ids)


def test_wordpiece_case_is_kept_on_request(vocab_file):
    assert dataset.WordpieceTokenizer(vocab_file, lower_case=False).tokenize("Hello") == [1]


def test_wordpiece_appends_missing_special_tokens(tmp_path):
    # A file-built vocabulary always gains "[UNK]" and "[MASK]", so the
    # lookup failure of a vocabulary without them cannot arise from Python.
    path = tmp_path / "plain.txt"
    path.write_text("a\nb\n")
    tokenizer = dataset.WordpieceTokenizer(str(path))
    assert (tokenizer.size(), tokenizer.unk_id(), tokenizer.mask_id()) == (4, 2, 3)
    assert tokenizer.id("c") == 2


def test_wordpiece_missing_file(tmp_path):
    path = str(tmp_path / "absent.txt")
    with pytest.raises(RuntimeError, match=f"Unable to open input file '{path}'"):
        dataset.WordpieceTokenizer(path)


def test_unvalidated_numbers_build():
    dataset.CharKGramTokenizer(0)
    dataset.NGramEncoder(0)
    dataset.PairGramEncoder()
    dataset.WordPunctTokenizer()
    with pytest.raises(TypeError):
        dataset.NGramEncoder(-1)


# --- End to end -------------------------------------------------------------

def featurize(tmp_path, lines, block_lists):
    path = tmp_path / "rows.csv"
    path.write_text("".join(line + "\n" for line in lines))
    featurizer = featurizers.blocks_featurizer(block_lists)
    loader = dataset.DatasetLoader(dataset.FileDataSource(str(path)), featurizer, shuffle=False)
    return loader.load_all(8, verbose=False)


def test_python_built_blocks_featurize_a_csv_file(tmp_path):
    text = blocks.TextBlock(4, encoder=dataset.NGramEncoder(1), dim=1000)
    inputs = [blocks.NumericalId(2, 5), blocks.Date(3), text]
    labels = [blocks.DenseArray(0, 2)]
    data, label_data = featurize(
        tmp_path, ["1.5,-2,3,2024-01-15,hello hello", "0,7,0,1970-01-01,"],
        [inputs, labels])
    rows = sparse_rows(data)
    assert len(rows) == 2
    date_of = lambda row: sorted(k - 5 for k in row if 5 <= k < 5 + 77)
    assert date_of(rows[0]) == [4, 7, 21, 26]
    assert date_of(rows[1]) == [0, 7, 19, 24]
    assert rows[0][3] == 1.0 and rows[1][0] == 1.0
    text_features = {k: v for k, v in rows[0].items() if k >= 82}
    assert list(text_features.values()) == [2.0]  # one word, counted twice
    assert [v.to_numpy().tolist() for v in label_data[0]] == [[1.5, -2.0], [0.0, 7.0]]


def test_numerical_id_label_beyond_classes(tmp_path):
    with pytest.raises(ValueError, match="Received label 5 larger than or equal to n_classes"):
        featurize(tmp_path, ["5"], [[blocks.NumericalId(0, 5)]])


def test_numerical_id_splits_on_its_delimiter(tmp_path):
    (data,) = featurize(tmp_path, ["1;1;3"], [[blocks.NumericalId(0, 5, ";")]])
    ids, values = data[0][0].to_numpy()
    assert ids.tolist() == [1, 1, 3] and values.tolist() == [1.0, 1.0, 1.0]


# --- Seeds drawn while registering ------------------------------------------

def test_registration_draws_exactly_the_two_default_seeds():
    # A fresh process: the probe module registers `dataset` right after a
    # known seed, and cannot live beside `_kestrin`.
    script = textwrap.dedent("""
        import re, tempfile, os
        import _kestrin_dataset_seeds as probe
        first, second, third = probe.mt19937_draws(probe.SEED, 3)
        assert probe.next_seed() == third
        ds = probe.dataset
        doc = ds.ShuffleConfig.__init__.__doc__
        assert int(re.search(r"seed: int = (\\d+)", doc).group(1)) == first
        path = os.path.join(tempfile.mkdtemp(), "rows.txt")
        open(path, "w").write("".join(f"{i}\\n" for i in range(50)))
        def order(**kwargs):
            loader = ds.DatasetLoader(ds.FileDataSource(path),
                                      probe.dense_columns_featurizer([1]), True, **kwargs)
            return [v.to_numpy()[0] for b in loader.load_all(50, verbose=False)[0] for v in b]
        default = order()
        assert default == order(shuffle_config=ds.ShuffleConfig(64000, second))
        assert default != order(shuffle_config=ds.ShuffleConfig(64000, first))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script], env=env, timeout=120,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def test_a_dense_block_wider_than_memory_raises_memory_error_naming_dim(tmp_path):
    # The segment is reserved before its columns are read.
    path = tmp_path / "rows.csv"
    path.write_text("1.5\n")
    setup = "\n".join([
        "import _kestrin_featurizers as featurizers",
        "from _kestrin import dataset",
        "from _kestrin.dataset import blocks",
        "featurizer = featurizers.blocks_featurizer([[blocks.DenseArray(0, 2**32 - 1)]])",
        f"loader = dataset.DatasetLoader(dataset.FileDataSource({str(path)!r}), featurizer,"
        " shuffle=False)",
    ])
    outcome = outcome_within_memory(setup, "loader.load_all(8, verbose=False)")
    assert re.fullmatch("MemoryError: " + memory_refusal("dim", 17179869180), outcome), outcome
