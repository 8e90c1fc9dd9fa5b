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
A child that a signal ends is a crash; a call that raises is fine. Run as a
script with OMP_NUM_THREADS=1 in an empty folder: the objects are built once,
then each call runs in a fork.
"""

import gc
import inspect
import json
import os
import signal
import sys
import time
from dataclasses import dataclass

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
# in well under a second.
CALL_TIMEOUT = 60
PARALLEL = 2


# --- The objects ----------------------------------------------------------

def write(name, text):
    with open(name, "w") as out:
        out.write(text)
    return os.path.abspath(name)


SMALL = dict(embedding_dimension=16, fhr=1000)


BACKENDS = ["classification", "regression", "graph", "recurrent", "query reformulation", "NER",
            "MACH", "older MACH"]


def paxmodels():
    """One `Paxmodel` of each backend, in the order of BACKENDS."""
    text = ctypes.text
    return [
        vorn.Paxmodel({"text": text(), "label": ctypes.categorical(n_classes=2)}, target="label",
                      **SMALL),
        vorn.Paxmodel({"x": ctypes.numerical(range=(0, 1)), "y": ctypes.numerical(range=(0, 1))},
                      target="y", **SMALL),
        vorn.Paxmodel({"node": ctypes.node_id(), "neighbors": ctypes.neighbors(),
                       "x": ctypes.numerical(range=(0, 1)),
                       "label": ctypes.categorical(type="int", n_classes=2)},
                      target="label", **SMALL),
        vorn.Paxmodel({"text": text(), "next": ctypes.sequence(n_classes=5, max_length=3)},
                      target="next", **SMALL),
        vorn.Paxmodel({"source": text(), "target": text()}, target="target", dataset_size="small"),
        vorn.Paxmodel({"text": text(), "tags": ctypes.token_tags(tags=["PER"], default_tag="O")},
                      target="tags", **SMALL),
        vorn.Paxmodel({"text": text(), "id": ctypes.categorical(type="int", n_classes=10)},
                      target="id", extreme_classification=True, **SMALL),
        vorn.Paxmodel({"text": text(), "id": ctypes.categorical(type="int", n_classes=10)},
                      target="id", extreme_classification=True, v1=True, **SMALL),
    ]


def mach_retriever(files):
    retriever = (vorn.MachConfig().text_col("text").id_col("id").text_feature_dim(1000)
                 .emb_dim(16).n_buckets(100).n_hashes(2).build())
    retriever.coldstart(files["docs"], ["title"], ["body"], 0.05, 1, verbose=False)
    return retriever


def column_map():
    return data.ColumnMap({"text": columns.StringColumn(["a b", "c"]),
                           "id": columns.TokenColumn([0, 1], dim=10)})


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
    retriever = mach_retriever(files)
    paxes = paxmodels()
    mach = paxes[BACKENDS.index("MACH")]
    casts = T.ToTokens("id", "tokens", dim=10)
    iterator = data.CsvIterator(files["labels"])
    featurizer = featurizers.dense_columns_featurizer([1, 1])
    loader = dataset.DatasetLoader(dataset.FileDataSource(files["lines"]), featurizer, False)
    datasets = loader.load_all(2, verbose=False)
    array_dataset = dataset.from_numpy(np.zeros((2, 3), dtype=np.float32), 1)
    ner_path = os.path.abspath("pretrained.ner")
    ner_helpers.write_pretrained(ner_path)
    generative.save_model("contextual", "generative.model")
    generative.save_pretrained_base("base.model")
    generative_model = vorn.GenerativeModel.load("generative.model")
    splade_model = os.path.abspath("splade.bin")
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
    # Objects whose threads would not survive a fork are made in the child.
    lazy = [Lazy(search.OnDiskIndex, lambda: search.OnDiskIndex(os.path.abspath("ondisk")))]
    targets = [(f"{backend} Paxmodel", model) for backend, model in zip(BACKENDS, paxes)]
    targets += [(type(value).__name__, value) for value in objects]
    targets += [(value.cls.__name__, value) for value in lazy]
    return targets, objects + paxes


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


def resolve(head):
    value = _kestrin
    for part in head.split(".")[1:]:
        value = getattr(value, part, None)
    if not isinstance(value, type):
        raise Unavailable(head)
    return value


def instance_of(head, objects):
    cls = resolve(head)
    for candidate in objects:
        if isinstance(candidate, cls):
            return candidate
    raise Unavailable(head)


# (plain, empty) values of the scalar annotations.
SCALARS = {"int": (0, 0), "float": (0.5, 0.0), "bool": (False, False), "str": ("a", ""),
           "bytes": (b"", b""), "object": (None, None)}
DTYPES = {"numpy.float32": np.float32, "numpy.uint32": np.uint32, "numpy.int64": np.int64,
          "numpy.int32": np.int32, "numpy.int8": np.int8, "numpy.uint64": np.uint64}


def value(t, objects, empty):
    """A value that converts to `t`: the emptiest one, or a plain one whose
    lists and dicts hold one plain element."""
    head, args = t.head, t.args
    if t.is_class:
        return instance_of(head, objects)
    if head in SCALARS:
        return SCALARS[head][empty]
    if head == "Optional":
        return None
    if head == "Union":
        return value(args[0], objects, empty)
    if head in ("list", "Iterable"):
        return [] if empty or not args else [value(args[0], objects, False)]
    if head in ("set", "Set"):
        return set() if empty else {value(args[0], objects, False)}
    if head == "dict":
        return {} if empty else {value(args[0], objects, False): value(args[1], objects, False)}
    if head == "tuple":
        return tuple(value(arg, objects, empty) for arg in args)
    if head == "numpy.ndarray":
        dtype = DTYPES.get(str(args[0]) if args else "numpy.float32", np.float32)
        return np.zeros(0 if empty else 1, dtype=dtype)
    raise Unavailable(str(t))


def variants(t, objects, hole):
    """(value, tag) pairs of values of `t`'s shape with a value of `hole` in
    one class-typed place: `hole(t, objects)` gives those of a class, Union or
    Optional type."""
    head, args = t.head, t.args
    if t.is_class or head in ("Union", "Optional"):
        yield from hole(t, objects)
    elif head in ("list", "Iterable") and args:
        for inner, tag in variants(args[0], objects, hole):
            yield [inner], tag
    elif head == "dict":
        for inner, tag in variants(args[1], objects, hole):
            yield {value(args[0], objects, False): inner}, tag
    elif head == "tuple":
        for i, arg in enumerate(args):
            for inner, tag in variants(arg, objects, hole):
                yield tuple(inner if j == i else value(other, objects, False)
                            for j, other in enumerate(args)), tag


def none_hole(t, objects):
    """None where no form takes it (tag None)."""
    if t.is_class:
        yield None, None
        return
    if t.head == "Union" and any(arg.is_class for arg in t.args) and not t.accepts_none():
        yield None, None
    for arg in t.args:
        if not arg.is_class:
            yield from variants(arg, objects, none_hole)


def unbuilt_hole(t, objects):
    """An object made without `__init__`, tagged with itself."""
    if t.is_class:
        for made in unbuilt(resolve(t.head)):
            yield made, made
        return
    for arg in t.args:
        yield from variants(arg, objects, unbuilt_hole)


def arguments(parameters, objects, empty, special=None):
    """Positional then keyword values for `parameters`, with `special` =
    (index, value) in one place: every parameter when `empty`, else those
    without a default up to that place."""
    args, kwargs = [], {}
    last = max([i for i, p in enumerate(parameters) if p.required or empty] +
               [special[0] if special else -1])
    for i, p in enumerate(parameters[:last + 1]):
        given = special[1] if special and special[0] == i else value(p.type, objects, empty)
        if p.keyword_only:
            kwargs[p.name] = given
        else:
            args.append(given)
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

    def run(self):
        target = self.target.make() if isinstance(self.target, Lazy) else self.target
        kind, name = self.member.kind, self.member.name
        if kind == "setter":
            return setattr(target, name, self.args[0])
        if kind == "getter":
            return getattr(target, name)
        if kind == "constructor":
            made = target(*self.args, **self.kwargs)
            exercise(made)
            return made
        if name == "__setstate__":
            return self.member.function(type(target).__new__(type(target)), *self.args)
        return getattr(target, name)(*self.args, **self.kwargs)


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


def calls_of(member, label, target, objects):
    forms = surface.signatures(member.function)
    takes_self = member.kind not in ("function", "static")
    shown = member.qualname + (f" on {label}" if label else "")
    if member.kind == "getter":
        yield Call(shown, target, member, [], {}, False)
        return
    lists = [form.parameters[1:] if takes_self else form.parameters for form in forms]
    for number, parameters in enumerate(lists, 1):
        try:
            args, kwargs = arguments(parameters, objects, True)
            yield Call(f"{shown} #{number} empty", target, member, args, kwargs, False)
        except Unavailable:
            pass
        for i, p in enumerate(parameters):
            if p.type.accepts_none() and p.type.head != "Optional":
                continue
            taken = any(len(other) > i and other[i].type.accepts_none() for other in lists)
            holes = []
            for hole in ([] if p.type.accepts_none() else [none_hole]) + [unbuilt_hole]:
                try:
                    holes += list(variants(p.type, objects, hole))
                except Unavailable:
                    pass
            for variant, made in holes:
                try:
                    args, kwargs = arguments(parameters, objects, False, (i, variant))
                except Unavailable:
                    continue
                if made is None:
                    yield Call(f"{shown} #{number} {p.name}={variant!r}", target, member, args,
                               kwargs, variant is None and not taken)
                else:
                    yield Call(f"{shown} #{number} {p.name}=unbuilt {type(made).__name__}",
                               target, member, args, kwargs, False, bound_class(made).__name__)


def unbuilt_calls_of(member, label, target, cls, objects):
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
                args, kwargs = arguments(form.parameters[1:], objects, empty)
            except Unavailable:
                continue
            args = [target if given is None and p.type.head == "object" else given
                    for given, p in zip(args, form.parameters[1:])]
            yield Call(f"{shown} #{number}", target, member, args, kwargs, False, cls.__name__)
            break


def all_calls(targets, unbuilt_targets, objects):
    for member in surface.members():
        if member.kind in ("function", "static", "constructor"):
            yield from calls_of(member, None, member.owner, objects)
    for label, target in targets:
        cls = target.cls if isinstance(target, Lazy) else type(target)
        for member in surface.class_members(cls, inherited=True):
            if member.kind in ("method", "getter", "setter") and member.name != "__init__":
                yield from calls_of(member, label, target, objects)
    # Arguments an object made without __init__ may take the place of.
    fallback = objects + [target for _, target in unbuilt_targets]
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

def start(run):
    """Forks; the child calls `run` and writes what it did to a pipe."""
    read, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        quiet = os.open(os.devnull, os.O_WRONLY)
        os.dup2(quiet, 1)
        os.dup2(quiet, 2)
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
                yield key, finish(read, status)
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
    targets, objects = built_objects()
    calls = [(call, call.run) for call in all_calls(targets, unbuilt_objects(), objects)]
    # Each child's collection then walks only what its call made, instead of
    # copying every page of the parent's heap it would otherwise write.
    gc.freeze()
    with open(output, "w") as out:
        for call, outcome in run_all(calls):
            out.write(json.dumps({"call": call.label, "refused": call.refused,
                                  "unbuilt": call.unbuilt, **outcome}) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
