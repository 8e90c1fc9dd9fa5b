"""Calls every bound callable of `_kestrin`, each in a child process of its
own, and writes what each call did as JSON lines to the file it is given.

Every function, constructor, method and property setter is called once with
None in each class-typed position of each of its signatures (or inside a
list, dict or tuple of a class type), once with an object made without
`__init__` there, the other arguments valid, and once with empty values
everywhere (empty strings, lists, dicts and arrays, zeros) on objects of the
main kinds. Every method and property of every class is also called on an
object of that class made without `__init__`, and on one of a Python
subclass of each class Python may implement that skips `super().__init__()`.
Every numeric place of every signature (top level, optional or not, and one
element of a list, dict or tuple of numbers), and every numeric keyword
option a backend reads, also gets each of EXTREMES in turn, the other
arguments plain; a `Paxmodel`'s samples are rows its backend can predict.
So does every numeric option a backend reads from the `Paxmodel`
constructor's keywords, and every number of its column types, each on a
model then trained and asked to predict; and every numeric setting of a
`MachConfig`, on a retriever then built, trained and searched.
A child that a signal ends is a crash, one that outlives CALL_TIMEOUT a
stall; a call that raises is fine, MemoryError included, since each child
may grow only MEMORY_HEADROOM beyond what it inherits. Run as a script with
OMP_NUM_THREADS=1 in an empty folder: the objects are built once, then each
call runs in a fork.
"""

import gc
import inspect
import json
import math
import os
import re
import resource
import signal
import sys
import time
from dataclasses import dataclass, field

import numpy as np

import _kestrin
import _kestrin_featurizers as featurizers
import _kestrin_generative as generative
import _kestrin_models as models
import _kestrin_ner as ner_helpers
import surface
from _kestrin import data, dataset, dataset_internal, hashing, search, vorn
from _kestrin.data import columns
from _kestrin.data import transformations as T
from _kestrin.dataset import blocks
from _kestrin.vorn import types as ctypes
from test_hashing import dwta_state

# Generous for one call on the tiny objects below; every call here returns
# in well under a second, so one past it is a stall, not a slow machine.
CALL_TIMEOUT = 20
PARALLEL = 2
# Room for the legitimate calls on these objects; an allocation sized by an
# extreme number meets the limit and becomes MemoryError, not a swapping
# machine.
MEMORY_HEADROOM = 3 << 30

# The edges of 32- and 64-bit counts, a negative, and the floats no count or
# probability can be (1e39 is beyond float32). An int parameter gets only
# the ints: pybind11 refuses a float for it before native code runs.
INT_EXTREMES = [2**32 - 1, 2**32, 2**63 - 1, 2**64 - 1, -1]
EXTREMES = {"int": INT_EXTREMES,
            "float": INT_EXTREMES + [math.nan, math.inf, -math.inf, 1e39]}

# Parameters whose number is the work a call is asked to do, all of which
# the call then does: an extreme one runs for hours by right, so they keep
# their plain values.
ASKED_WORK = {"epochs", "max_predictions"}

# The numeric keyword options read from a call's keywords beyond its
# declared parameters, by the members that take them: a NER backend's
# threshold, the hits counted among top_k in query reformulation's
# evaluation, a MACH retriever's training batches.
BATCHES = {"batch_size": "int", "max_in_memory_batches": "int"}
KEYWORD_OPTIONS = {
    "_kestrin.vorn.Paxmodel.predict": {"threshold": "float"},
    "_kestrin.vorn.Paxmodel.predict_batch": {"threshold": "float"},
    "_kestrin.vorn.Paxmodel.evaluate": {"top_k": "int"},
    "_kestrin.vorn.MachRetriever.train": BATCHES,
    "_kestrin.vorn.MachRetriever.coldstart": BATCHES,
}


# --- The objects ----------------------------------------------------------

def write(name, text):
    with open(name, "w") as out:
        out.write(text)
    return os.path.abspath(name)


SMALL = dict(embedding_dimension=16, fhr=1000)


BACKENDS = ["classification", "regression", "graph", "recurrent", "query reformulation", "NER",
            "MACH", "older MACH"]


@dataclass
class PaxmodelSpec:
    """How a `Paxmodel` of one backend is made: its column types (made anew
    by `types`, whose keywords change the numbers in them), target and
    options."""
    types: object
    target: str
    options: dict

    def make(self, types=None, **options):
        return vorn.Paxmodel(self.types(**(types or {})), target=self.target,
                             **{**self.options, **options})


def text_labels(n_classes=2, tokenizer="words", contextual_encoding="none"):
    return {"text": ctypes.text(tokenizer=tokenizer, contextual_encoding=contextual_encoding),
            "label": ctypes.categorical(n_classes=n_classes)}


def numbers(x_range=(0, 1), explicit_granularity=None):
    return {"x": ctypes.numerical(range=x_range, explicit_granularity=explicit_granularity),
            "y": ctypes.numerical(range=(0, 1))}


def graph():
    return {"node": ctypes.node_id(), "neighbors": ctypes.neighbors(),
            "x": ctypes.numerical(range=(0, 1)),
            "label": ctypes.categorical(type="int", n_classes=2)}


def sequences(n_classes=5, max_length=3):
    return {"text": ctypes.text(),
            "next": ctypes.sequence(n_classes=n_classes, max_length=max_length)}


def ids(n_classes=10):
    return {"text": ctypes.text(), "id": ctypes.categorical(type="int", n_classes=n_classes)}


SPECS = dict(zip(BACKENDS, [
    PaxmodelSpec(text_labels, "label", SMALL),
    PaxmodelSpec(numbers, "y", SMALL),
    PaxmodelSpec(graph, "label", SMALL),
    PaxmodelSpec(sequences, "next", SMALL),
    PaxmodelSpec(lambda: {"source": ctypes.text(), "target": ctypes.text()}, "target",
                 {"dataset_size": "small"}),
    PaxmodelSpec(lambda: {"text": ctypes.text(),
                          "tags": ctypes.token_tags(tags=["PER"], default_tag="O")},
                 "tags", SMALL),
    PaxmodelSpec(ids, "id", dict(extreme_classification=True, **SMALL)),
    PaxmodelSpec(ids, "id", dict(extreme_classification=True, v1=True, **SMALL)),
]))


def paxmodels():
    """One `Paxmodel` of each backend, in the order of BACKENDS."""
    return [SPECS[backend].make() for backend in BACKENDS]


# A row each backend predicts from, and rows it trains on, in the order of
# BACKENDS. Each table also has a column "a", the plain column name, and so
# does the row of the MACH backend, which introduces documents from rows (the
# older one refuses a column it was not told of).
SAMPLES = dict(zip(BACKENDS, [
    {"text": "red apple"}, {"x": "0.5"}, {"node": "0", "neighbors": "1", "x": "0.5"},
    {"text": "a b"}, {"source": "apple"}, {"text": "John lives here"},
    {"text": "apple", "a": "pie"}, {"text": "apple"}]))
TABLES = dict(zip(BACKENDS, [
    "text,label,a\nred apple,0,pie\ngreen leaf,1,tree\n",
    "x,y,a\n0.5,0.5,pie\n0.2,0.1,tree\n",
    "node,neighbors,x,label,a\n0,1,0.5,0,pie\n1,0,0.5,1,tree\n",
    "text,next,a\na b,c d,pie\n",
    "source,target,a\napple pie,apple pie,pie\n",
    "text,tags,a\nJohn lives here,PER O O,pie\n",
    "text,id,a\napple,0,pie\nriver,1,boat\n",
    "text,id,a\napple,0,pie\nriver,1,boat\n"]))


def table(backend):
    return write(backend.replace(" ", "_") + ".csv", TABLES[backend])


def prepare(paxes):
    """Gives the graph model its graph, the recurrent model its vocabulary,
    without which neither predicts, and the MACH models entities and
    balancing samples to up-vote and associate."""
    backend = dict(zip(BACKENDS, paxes))
    backend["graph"].index_nodes(dataset.FileDataSource(table("graph")))
    for name in ("recurrent", "MACH", "older MACH"):
        if name != "recurrent":
            backend[name].enable_rlhf()
        backend[name].train(dataset.FileDataSource(table(name)), 0.01, 1,
                            options=vorn.TrainOptions())


def small_mach_config():
    return (vorn.MachConfig().text_col("text").id_col("id").text_feature_dim(1000).emb_dim(16)
            .n_buckets(100).n_hashes(2))


def mach_retriever(files, config):
    """The retriever `config` builds, cold-started on the documents."""
    retriever = config.build()
    retriever.coldstart(files["docs"], ["title"], ["body"], 0.05, 1, verbose=False)
    return retriever


# --- Models built from extreme numbers ----------------------------------

EVERY, MACHS = tuple(BACKENDS), ("MACH", "older MACH")
# The numeric options backends read from the `Paxmodel` constructor's
# keywords: (backends, option, kind, the options that make them read it).
CONSTRUCTOR_OPTIONS = [
    (EVERY, "embedding_dimension", "int", {}), (EVERY, "fhr", "int", {}),
    (EVERY, "input_dim", "int", {}), (EVERY, "lookahead", "int", {}),
    (MACHS, "extreme_output_dim", "int", {}), (MACHS, "extreme_num_hashes", "int", {}),
    (MACHS, "mach_index_seed", "int", {}), (MACHS, "mach_sampling_threshold", "float", {}),
    (MACHS, "rlhf_balancing_docs", "int", {"rlhf": True}),
    (MACHS, "rlhf_balancing_samples_per_doc", "int", {"rlhf": True}),
    (("NER",), "token_counter_bins", "int", {"use_token_tag_counter": True}),
    (("query reformulation",), "n_grams", "int", {}),
]
# The numbers of the column types, as (backend, keyword of its SPECS types,
# kind, the value made of the number).
COLUMN_NUMBERS = [
    ("classification", "n_classes", "int", int), ("MACH", "n_classes", "int", int),
    ("older MACH", "n_classes", "int", int),
    ("classification", "tokenizer", "int", "char-{}".format),
    ("classification", "contextual_encoding", "int", "ngram-{}".format),
    ("recurrent", "n_classes", "int", int), ("recurrent", "max_length", "int", int),
    ("regression", "explicit_granularity", "int", int),
    ("regression", "x_range", "float", lambda number: (number, 1.0)),
    ("regression", "x_range", "float", lambda number: (0.0, number)),
]
PREDICT_OPTIONS = {"query reformulation": {"top_k": 1}}


@dataclass
class Scripted:
    """A call of several steps, reported as Call is."""
    label: str
    run: object
    extreme: str
    refused: bool = False
    unbuilt: str = None


def trained_and_asked(backend, path, types=None, **options):
    """Makes a model of `backend`, trains it on the table at `path` and asks
    it for one prediction."""
    def run():
        model = SPECS[backend].make(types, **options)
        if backend == "graph":
            model.index_nodes(dataset.FileDataSource(path))
        model.train(dataset.FileDataSource(path), 0.01, 1, options=vorn.TrainOptions())
        return model.predict(SAMPLES[backend], **PREDICT_OPTIONS.get(backend, {}))
    return run


def paxmodels_of_extremes(tables):
    shown = "_kestrin.vorn.Paxmodel.__init__ on {} Paxmodel"
    for backends, name, kind, enabling in CONSTRUCTOR_OPTIONS:
        for backend, number in ((b, n) for b in backends for n in EXTREMES[kind]):
            given = [number] if name == "n_grams" else number
            yield Scripted(f"{shown.format(backend)} **{name}={given!r}",
                           trained_and_asked(backend, tables[backend], **enabling, **{name: given}),
                           repr(number))
    for backend, name, kind, made in COLUMN_NUMBERS:
        for number in EXTREMES[kind]:
            given = made(number)
            yield Scripted(f"{shown.format(backend)} types {name}={given!r}",
                           trained_and_asked(backend, tables[backend], {name: given}),
                           repr(number))


def retrievers_of_extremes(files, plain):
    """Each extreme call of a `MachConfig` setter, then the retriever that
    config builds, trained and searched."""
    for member in surface.class_members(vorn.MachConfig):
        if member.kind != "method" or member.name in ("__init__", "build"):
            continue
        shown = f"{member.qualname} on MachConfig"
        for number, form in enumerate(surface.signatures(member.function), 1):
            for call in extreme_calls_of(member, shown, small_mach_config(), plain, number, form,
                                         form.parameters[1:]):
                searched = lambda call=call: mach_retriever(files, call.run()).search("apple", 2)
                yield Scripted(f"{call.label}, built", searched, call.extreme)


def column_map():
    return data.ColumnMap({"text": columns.StringColumn(["a b", "c"]),
                           "id": columns.TokenColumn([0, 1], dim=10),
                           "a": columns.TokenColumn([2, 3], dim=10)})


def built_objects():
    """The objects whose methods are called, each with a label, and the objects
    that arguments are taken from: one of every kind Python can get hold of."""
    files = {
        "labels": write("labels.csv", "text,label\nred apple,0\ngreen leaf,1\n"),
        "docs": write("docs.csv", "id,title,body\n0,apple pie,baked apples\n1,river,boat\n"),
        "lines": write("lines.txt", "1,2\n3,4\n"),
        "json": write("rows.jsonl", '{"text": "a b"}\n'),
        "vocab": write("vocab.txt", "[UNK]\n[MASK]\napple\npie\n"),
    }
    source = dataset.FileDataSource(files["labels"])
    retriever = mach_retriever(files, small_mach_config())
    paxes = paxmodels()
    prepare(paxes)
    mach = paxes[BACKENDS.index("MACH")]
    casts = T.ToTokens("id", "tokens", dim=10)
    iterator = data.CsvIterator(files["labels"])
    featurizer = featurizers.dense_columns_featurizer([1, 1])
    loader = dataset.DatasetLoader(dataset.FileDataSource(files["lines"]), featurizer, False)
    datasets = loader.load_all(2, verbose=False)
    array_dataset = dataset.from_numpy(np.zeros((2, 3), dtype=np.float32), 1)
    ner_path = files["ner"] = os.path.abspath("pretrained.ner")
    ner_helpers.write_pretrained(ner_path)
    generative.save_model("contextual", "generative.model")
    generative.save_pretrained_base("base.model")
    generative_model = vorn.GenerativeModel.load("generative.model")
    splade_model = files["splade"] = os.path.abspath("splade.bin")
    models.embedding_model(4, 4).save(splade_model)
    splade = T.SpladeConfig(splade_model, files["vocab"], n_augmented_tokens=2)
    wordpiece = dataset.WordpieceTokenizer(files["vocab"])
    model = paxes[BACKENDS.index("classification")]._get_model()
    dwta_path = os.path.abspath("dwta.bin")
    with open(dwta_path, "wb") as out:
        out.write(dwta_state())
    objects = [
        retriever, vorn.MachConfig(), mach.get_index(), mach.text_dataset_config(),
        vorn.TrainOptions(), vorn.Validation(files["labels"], ["loss"]),
        source, dataset.UnifiedDataSource([source], [1.0], 0), loader, *datasets,
        array_dataset, array_dataset[0], array_dataset[0][0], dataset.ShuffleConfig(),
        dataset.make_sparse_vector([1], [0.5]), featurizers.make_explanation("c", "k", 0.5),
        dataset.CharKGramTokenizer(3), dataset.NaiveSplitTokenizer(" "),
        dataset.WordPunctTokenizer(), wordpiece, dataset.NGramEncoder(1), dataset.PairGramEncoder(),
        blocks.TextBlock(0), blocks.NumericalId(0, 3), blocks.Date(0), blocks.DenseArray(0, 2),
        dataset_internal.MockBlock(0, True), dataset.KeywordOverlapRanker(),
        column_map(), iterator, data.JsonIterator(dataset.FileDataSource(files["json"]), ["text"]),
        data.TransformedIterator(data.CsvIterator(files["labels"]), casts),
        data.Loader(data.CsvIterator(files["docs"]), T.ToTokens("id", "tokens", dim=10), None,
                    [data.OutputColumns("tokens")], [], 2),
        data.OutputColumns("a"), columns.StringColumn(["a"]), columns.TokenColumn([1], dim=4),
        columns.DecimalColumn([0.5]), columns.TimestampColumn([1]),
        columns.TokenArrayColumn([[1]], dim=4), columns.DecimalArrayColumn([[0.5]]),
        columns.StringArrayColumn([["a"]]), T.State(), T.Pipeline([casts]), casts,
        T.ToTokenArrays("a", "b", " "), T.ToStringArrays("a", "b", " "), T.ToDecimals("a", "b"),
        T.ToDecimalArrays("a", "b", " "), T.ToTimestamps("a", "b"), T.VariableLengthConfig(),
        T.NERLearnedTag("CITY"), T.NerFeatureConfig(True, True, True, True, True, True, True),
        T.NerTokenFromStringArray("s", "t", "n", "p", None, None), splade,
        T.SpladeAugmentation("text", "out", splade),
        hashing.MinHash(2, 2, 16), hashing.SignedRandomProjection(4, 2, 2),
        hashing.DWTA.load(dwta_path),
        search.DefaultTokenizer(), search.WordKGrams(), search.IndexConfig(),
        search.InvertedIndex(), search.FinetunableRetriever(),
        search.DocRetrieval([[1.0, 0.0]], 1, 1, 2),
        vorn.NER.from_pretrained(ner_path, "tokens", "tags", {"O": 0, "ENT": 1}),
        generative_model, generative_model.streaming_generate([1, 2], prediction_chunk_size=1,
                                                              max_predictions=2, beam_width=1),
        vorn.PretrainedBase.load("base.model"),
        model, vorn.nn.Tensor(np.zeros((1, 2), dtype=np.float32)), vorn.nn.optimizers.Adam(),
        vorn.nn.optimizers.SGD(), vorn.train.Trainer(model), vorn.train.Communication(),
        vorn.train.callbacks.Callback(), vorn.train.callbacks.ReduceLROnPlateau("loss"),
        vorn.train.callbacks.Overfitting("loss"), vorn.train.callbacks.LinearLR(),
        vorn.train.callbacks.MultiStepLR(0.5, [1]),
        vorn.train.callbacks.CosineAnnealingWarmRestart(0.1, 0.2, 2),
        ctypes.categorical(), ctypes.numerical(range=(0, 1)), ctypes.text(), ctypes.date(),
        ctypes.sequence(), ctypes.neighbors(), ctypes.node_id(),
        ctypes.token_tags(tags=["PER"], default_tag="O"), ctypes.metadata("f", "k", {}),
        vorn.temporal.categorical("c", 1),
    ]
    # Objects whose threads would not survive a fork are made in the child,
    # each in a folder of its own since a store admits one process at a time.
    lazy = [Lazy(search.OnDiskIndex,
                 lambda: search.OnDiskIndex(os.path.abspath(f"ondisk-{os.getpid()}")))]
    targets = [(f"{backend} Paxmodel", model) for backend, model in zip(BACKENDS, paxes)]
    targets += [(type(value).__name__, value) for value in objects]
    targets += [(value.cls.__name__, value) for value in lazy]
    built = [*paxmodels_of_extremes({backend: table(backend) for backend in BACKENDS}),
             *retrievers_of_extremes(files, Plain(objects))]
    return targets, objects + paxes, fitting_arguments(files, objects + paxes), built


def fitting_arguments(files, objects):
    """Plain arguments that a target or a member can use, by the target's
    label or the member's name: without them most calls would stop at a
    missing column or file before reaching a number."""
    # Made in the child: a file opened before the fork shares its offset
    # with every other child's copy.
    fitting = {f"{backend} Paxmodel": Plain(
        [Lazy(dataset.FileDataSource, lambda path=table(backend): dataset.FileDataSource(path))]
        + objects, SAMPLES[backend]) for backend in BACKENDS}
    retrieved = write("retrieved.csv", TABLES["MACH"])
    fitting["MachRetriever"] = Plain(
        [Lazy(data.CsvIterator, lambda: data.CsvIterator(retrieved))] + objects,
        files={"filename": retrieved})
    paths = {
        "_kestrin.data.transformations.SpladeConfig.__init__": {
            "model_checkpoint": files["splade"], "tokenizer_vocab": files["vocab"]},
        "_kestrin.data.CsvIterator.__init__": {"filename": files["labels"]},
        "_kestrin.dataset.load_click_through_dataset": {
            "filename": write("clicks.tsv", "1\t0.5\t3\n0\t0.2\t4\n")},
        "_kestrin.dataset.load_vorn_svm_dataset": {
            "filename": write("rows.svm", "1 0:0.5 3:1\n0 1:0.2\n")},
        "_kestrin.vorn.NER.from_pretrained": {"model_path": files["ner"]},
    }
    fitting.update({name: Plain(objects, files=given) for name, given in paths.items()})
    return fitting


# The classes whose virtual methods a Python subclass implements.
IMPLEMENTABLE = [vorn.train.callbacks.Callback, vorn.train.Communication, dataset.DataSource,
                 data.ColumnMapIterator]

# A Python subclass of each that never calls the base's `__init__`.
FORGETFUL = {base: type(f"Python{base.__name__}", (base,), {"__init__": lambda self: None})
             for base in IMPLEMENTABLE}


def unbuilt(cls):
    """The objects of `cls` whose native part was never built: as
    `T.__new__(T)` makes it, and for a class Python implements, one of a
    Python subclass that skipped the base's `__init__`."""
    made = [cls.__new__(cls)]
    if cls in FORGETFUL:
        made.append(FORGETFUL[cls].__new__(FORGETFUL[cls]))
    return made


def bound_class(made):
    """The class of `_kestrin` that `made` is an object of."""
    return next(cls for cls in type(made).__mro__ if cls.__module__.startswith("_kestrin"))


def unbuilt_objects():
    """(label, object) for every object of `unbuilt` of every class."""
    return [(f"unbuilt {type(made).__name__}", made) for cls in surface.classes()
            for made in unbuilt(cls)]


@dataclass
class Lazy:
    """An object made where it is used, by `make`."""
    cls: type
    make: object


# --- Arguments ------------------------------------------------------------

class Unavailable(Exception):
    """No object of the class an argument needs."""


@dataclass
class Plain:
    """What plain arguments are made of: `objects` for class-typed places,
    the first that fits taken; `row` for a dict[str, str]; `files`, paths for
    str parameters by name."""
    objects: list
    row: dict = None
    files: dict = field(default_factory=dict)


def resolve(head):
    value = _kestrin
    for part in head.split(".")[1:]:
        value = getattr(value, part, None)
    if not isinstance(value, type):
        raise Unavailable(head)
    return value


def instance_of(head, plain):
    cls = resolve(head)
    for candidate in plain.objects:
        if issubclass(candidate.cls if isinstance(candidate, Lazy) else type(candidate), cls):
            return candidate
    raise Unavailable(head)


# (plain, empty) values of the scalar annotations.
SCALARS = {"int": (1, 0), "float": (0.5, 0.0), "bool": (False, False), "str": ("a", ""),
           "bytes": (b"", b""), "object": (None, None)}
DTYPES = {"numpy.float32": np.float32, "numpy.uint32": np.uint32, "numpy.int64": np.int64,
          "numpy.int32": np.int32, "numpy.int8": np.int8, "numpy.uint64": np.uint64}


def value(t, plain, empty):
    """A value that converts to `t`: the emptiest one, or a plain one whose
    lists and dicts hold one plain element."""
    head, args = t.head, t.args
    if t.is_class:
        return instance_of(head, plain)
    if head in SCALARS:
        return SCALARS[head][empty]
    if head == "Optional":
        return None
    if head == "Union":
        return value(args[0], plain, empty)
    if head in ("list", "Iterable"):
        return [] if empty or not args else [value(args[0], plain, False)]
    if head in ("set", "Set"):
        return set() if empty else {value(args[0], plain, False)}
    if head == "dict":
        if empty:
            return {}
        if plain.row is not None and str(t) == "dict[str, str]":
            return dict(plain.row)
        return {value(args[0], plain, False): value(args[1], plain, False)}
    if head == "tuple":
        return tuple(value(arg, plain, empty) for arg in args)
    if head == "numpy.ndarray":
        dtype = DTYPES.get(str(args[0]) if args else "numpy.float32", np.float32)
        return np.zeros(0 if empty else 1, dtype=dtype)
    raise Unavailable(str(t))


def variants(t, plain, hole):
    """(value, tag) pairs of values of `t`'s shape with a value of `hole` in
    one class-typed place: `hole(t, plain)` gives those of a class, Union or
    Optional type."""
    head, args = t.head, t.args
    if t.is_class or head in ("Union", "Optional"):
        yield from hole(t, plain)
    elif head in ("list", "Iterable") and args:
        for inner, tag in variants(args[0], plain, hole):
            yield [inner], tag
    elif head == "dict":
        for inner, tag in variants(args[1], plain, hole):
            yield {value(args[0], plain, False): inner}, tag
    elif head == "tuple":
        for i, arg in enumerate(args):
            for inner, tag in variants(arg, plain, hole):
                yield tuple(inner if j == i else value(other, plain, False)
                            for j, other in enumerate(args)), tag


def none_hole(t, plain):
    """None where no form takes it (tag None)."""
    if t.is_class:
        yield None, None
        return
    if t.head == "Union" and any(arg.is_class for arg in t.args) and not t.accepts_none():
        yield None, None
    for arg in t.args:
        if not arg.is_class:
            yield from variants(arg, plain, none_hole)


def unbuilt_hole(t, plain):
    """An object made without `__init__`, tagged with itself."""
    if t.is_class:
        for made in unbuilt(resolve(t.head)):
            yield made, made
        return
    for arg in t.args:
        yield from variants(arg, plain, unbuilt_hole)


def extremes(t, plain):
    """(value, place, number) triples: a value of `t`'s shape with one of
    EXTREMES, `number`, in one numeric place, named by `place` ("" at the top,
    "[0]" in a list, "[key]" / "[value]" in a dict, "[i]" in a tuple)."""
    head, args = t.head, t.args
    if head in EXTREMES:
        for number in EXTREMES[head]:
            yield number, "", number
    elif head in ("Optional", "Union"):
        seen = set()
        for arg in args:
            for found in extremes(arg, plain):
                if repr(found[2]) not in seen:
                    seen.add(repr(found[2]))
                    yield found
    elif head in ("list", "Iterable", "set", "Set") and args:
        box = list if head in ("list", "Iterable") else set
        for inner, place, number in extremes(args[0], plain):
            yield box([inner]), f"[0]{place}", number
    elif head == "dict" and len(args) == 2:
        for inner, place, number in extremes(args[0], plain):
            yield {inner: value(args[1], plain, False)}, f"[key]{place}", number
        for inner, place, number in extremes(args[1], plain):
            yield {value(args[0], plain, False): inner}, f"[value]{place}", number
    elif head == "tuple":
        for i, arg in enumerate(args):
            for inner, place, number in extremes(arg, plain):
                yield tuple(inner if j == i else value(other, plain, False)
                            for j, other in enumerate(args)), f"[{i}]{place}", number


def arguments(parameters, plain, empty, special=None):
    """Positional then keyword values for `parameters`, with `special` =
    (index, value) in one place: every parameter when `empty`, else those
    without a default up to that place."""
    args, kwargs = [], {}
    last = max([i for i, p in enumerate(parameters) if p.required or empty] +
               [special[0] if special else -1])
    for i, p in enumerate(parameters[:last + 1]):
        if special and special[0] == i:
            given = special[1]
        elif not empty and p.type.head == "str" and p.name in plain.files:
            given = plain.files[p.name]
        else:
            given = value(p.type, plain, empty)
        if p.keyword_only:
            kwargs[p.name] = given
        else:
            args.append(given)
    return args, kwargs


def keyword_arguments(parameters, plain, name, given):
    """The required `parameters` plain and `given` as the keyword `name`, so
    that every other optional parameter keeps its default."""
    args, kwargs = arguments(parameters, plain, False)
    kwargs[name] = given
    return args, kwargs


# --- Calls ----------------------------------------------------------------

@dataclass
class Call:
    label: str
    target: object  # the module or class of the member, an object, or a Lazy one
    member: surface.Member
    args: list
    kwargs: dict
    refused: bool  # None where no form of the member takes it: a TypeError is due
    unbuilt: str = None  # the class of an object made without __init__ that the call gets
    extreme: str = None  # the repr of the extreme number the call gets

    def run(self):
        target, args = made_here(self.target), [made_here(given) for given in self.args]
        kwargs = {name: made_here(given) for name, given in self.kwargs.items()}
        kind, name = self.member.kind, self.member.name
        if kind == "setter":
            return setattr(target, name, args[0])
        if kind == "getter":
            return getattr(target, name)
        if kind == "constructor":
            made = target(*args, **kwargs)
            exercise(made)
            return made
        if name == "__setstate__":
            return self.member.function(type(target).__new__(type(target)), *args)
        return getattr(target, name)(*args, **kwargs)


def made_here(given):
    return given.make() if isinstance(given, Lazy) else given


def exercise(made):
    """Calls the methods of a new object that need no arguments, so that a
    null it kept comes to light."""
    for member in surface.class_members(type(made), inherited=True):
        if member.kind != "method" or member.name.startswith("__"):
            continue
        if any(all(not p.required for p in form.parameters[1:])
               for form in surface.signatures(member.function)):
            try:
                getattr(made, member.name)()
            except Exception:  # noqa: BLE001 - only a crash matters here
                pass


POSITIONAL_ONLY = re.compile(r"arg\d+")


def extreme_calls_of(member, shown, target, plain, number, form, parameters):
    """One call per extreme number in each numeric place of one form, and in
    each numeric keyword option of the member."""
    # A default before a required parameter is given by position like it.
    last_required = max((i for i, p in enumerate(parameters) if p.required), default=-1)
    for i, p in enumerate(parameters):
        if p.name in ASKED_WORK:
            continue
        by_keyword = i > last_required and not POSITIONAL_ONLY.fullmatch(p.name)
        for variant, place, extreme in extremes(p.type, plain):
            try:
                if by_keyword:
                    args, kwargs = keyword_arguments(parameters, plain, p.name, variant)
                else:
                    args, kwargs = arguments(parameters, plain, False, (i, variant))
            except Unavailable:
                break
            yield Call(f"{shown} #{number} {p.name}{place}={extreme!r}", target, member, args,
                       kwargs, False, extreme=repr(extreme))
    if not form.variadic:
        return
    declared = {p.name for p in parameters}
    for name, head in KEYWORD_OPTIONS.get(member.qualname, {}).items():
        if name in declared:
            continue
        for extreme in EXTREMES[head]:
            try:
                args, kwargs = keyword_arguments(parameters, plain, name, extreme)
            except Unavailable:
                break
            yield Call(f"{shown} #{number} **{name}={extreme!r}", target, member, args, kwargs,
                       False, extreme=repr(extreme))


def calls_of(member, label, target, plain):
    forms = surface.signatures(member.function)
    takes_self = member.kind not in ("function", "static")
    shown = member.qualname + (f" on {label}" if label else "")
    if member.kind == "getter":
        yield Call(shown, target, member, [], {}, False)
        return
    lists = [form.parameters[1:] if takes_self else form.parameters for form in forms]
    for number, (form, parameters) in enumerate(zip(forms, lists), 1):
        try:
            args, kwargs = arguments(parameters, plain, True)
            yield Call(f"{shown} #{number} empty", target, member, args, kwargs, False)
        except Unavailable:
            pass
        yield from extreme_calls_of(member, shown, target, plain, number, form, parameters)
        for i, p in enumerate(parameters):
            if p.type.accepts_none() and p.type.head != "Optional":
                continue
            taken = any(len(other) > i and other[i].type.accepts_none() for other in lists)
            # A class parameter shown plainly with the default None takes None.
            takes_none = p.type.accepts_none() or p.default == "None"
            holes = []
            for hole in ([] if takes_none else [none_hole]) + [unbuilt_hole]:
                try:
                    holes += list(variants(p.type, plain, hole))
                except Unavailable:
                    pass
            for variant, made in holes:
                try:
                    args, kwargs = arguments(parameters, plain, False, (i, variant))
                except Unavailable:
                    continue
                if made is None:
                    yield Call(f"{shown} #{number} {p.name}={variant!r}", target, member, args,
                               kwargs, variant is None and not taken)
                else:
                    yield Call(f"{shown} #{number} {p.name}=unbuilt {type(made).__name__}",
                               target, member, args, kwargs, False, bound_class(made).__name__)


def unbuilt_calls_of(member, label, target, cls, plain):
    """One call of `member` on `target`, an object of `cls` made without
    `__init__`, per form: with the plainest arguments that convert, and the
    object itself for an `object` parameter, so that a comparison reads both
    sides."""
    shown = f"{member.qualname} on {label}"
    if member.kind == "getter":
        yield Call(shown, target, member, [], {}, False, cls.__name__)
        return
    for number, form in enumerate(surface.signatures(member.function), 1):
        for empty in (False, True):
            try:
                args, kwargs = arguments(form.parameters[1:], plain, empty)
            except Unavailable:
                continue
            args = [target if given is None and p.type.head == "object" else given
                    for given, p in zip(args, form.parameters[1:])]
            yield Call(f"{shown} #{number}", target, member, args, kwargs, False, cls.__name__)
            break


def all_calls(targets, unbuilt_targets, objects, fitting):
    plain = Plain(objects)
    for member in surface.members():
        if member.kind in ("function", "static", "constructor"):
            yield from calls_of(member, None, member.owner, fitting.get(member.qualname, plain))
    for label, target in targets:
        cls = target.cls if isinstance(target, Lazy) else type(target)
        for member in surface.class_members(cls, inherited=True):
            if member.kind in ("method", "getter", "setter") and member.name != "__init__":
                yield from calls_of(member, label, target, fitting.get(label, plain))
    # Arguments an object made without __init__ may take the place of.
    fallback = Plain(objects + [target for _, target in unbuilt_targets])
    for label, target in unbuilt_targets:
        cls = bound_class(target)
        for member in surface.class_members(type(target), inherited=True):
            # __setstate__ is how pickle builds such an object; a static
            # property reads the class alone.
            static = type(inspect.getattr_static(type(target), member.name)).__name__ == (
                "pybind11_static_property")
            if member.kind in ("method", "getter", "setter") and not static and (
                    member.name not in ("__init__", "__setstate__")):
                yield from unbuilt_calls_of(member, label, target, cls, fallback)


# --- Running --------------------------------------------------------------

def limit_address_space(headroom):
    """Lets this process map at most `headroom` bytes beyond what it has."""
    with open("/proc/self/statm") as statm:
        size = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + headroom, size + headroom))


def start(run):
    """Forks; the child calls `run` under the address-space limit and writes
    what it did to a pipe."""
    read, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        quiet = os.open(os.devnull, os.O_WRONLY)
        os.dup2(quiet, 1)
        os.dup2(quiet, 2)
        limit_address_space(MEMORY_HEADROOM)
        try:
            result = run()
            outcome = {"kind": "returned", "type": type(result).__name__}
            del result
        except BaseException as error:  # noqa: BLE001 - every outcome is reported
            outcome = {"kind": "raised", "type": type(error).__name__, "message": str(error)[:300]}
        gc.collect()
        os.write(write_end, json.dumps(outcome).encode())
        os._exit(0)
    os.close(write_end)
    return pid, read


def finish(read, status):
    if os.WIFSIGNALED(status):
        outcome = {"kind": "signal", "signal": signal.Signals(os.WTERMSIG(status)).name}
    else:
        text = os.read(read, 1 << 16)
        outcome = json.loads(text) if text else {"kind": "exited", "code": os.WEXITSTATUS(status)}
    os.close(read)
    return outcome


def run_all(runs, parallel=PARALLEL, timeout=CALL_TIMEOUT):
    """(key, outcome) for each (key, run) pair, each run in a child of its
    own, `parallel` at a time; a child that outlives `timeout` is killed."""
    pending, running = list(runs), {}
    while pending or running:
        while pending and len(running) < parallel:
            key, run = pending.pop(0)
            pid, read = start(run)
            running[pid] = (key, read, time.monotonic())
        for pid, (key, read, started) in list(running.items()):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                del running[pid]
                yield key, {**finish(read, status), "seconds": time.monotonic() - started}
            elif time.monotonic() - started > timeout:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                os.close(read)
                del running[pid]
                yield key, {"kind": "timeout"}
        time.sleep(0.001)


def outcome_of(run):
    """What calling `run` does in a child process."""
    return next(run_all([(None, run)], parallel=1))[1]


def main(output):
    targets, objects, fitting, built = built_objects()
    calls = [(call, call.run) for call in all_calls(targets, unbuilt_objects(), objects, fitting)]
    calls += [(call, call.run) for call in built]
    # Each child's collection then walks only what its call made, instead of
    # copying every page of the parent's heap it would otherwise write.
    gc.freeze()
    with open(output, "w") as out:
        for call, outcome in run_all(calls):
            out.write(json.dumps({"call": call.label, "refused": call.refused,
                                  "unbuilt": call.unbuilt, "extreme": call.extreme,
                                  **outcome}) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
