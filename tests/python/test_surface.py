"""The whole `_kestrin` surface at once: no argument ends the process, no
extreme number ends or stalls a call, None is refused wherever a class is
expected, so is an object made without `__init__` (as an argument or as the
object a method is called on), and every signature names Python classes."""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _kestrin
import surface
from _kestrin import data, vorn
from _kestrin.vorn.train.callbacks import Callback
from surface_walk import BACKENDS, EXTREMES, IMPLEMENTABLE, MEMORY_HEADROOM, outcome_of


@pytest.fixture(scope="module")
def walk(tmp_path_factory):
    """What every call of the walk did. One process builds the objects and
    forks per call: with one OpenMP thread, since the runtime's pool does not
    survive a fork."""
    folder = tmp_path_factory.mktemp("walk")
    output = folder / "calls.jsonl"
    env = dict(os.environ, OMP_NUM_THREADS="1", PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, str(Path(__file__).with_name("surface_walk.py")),
                           str(output)], cwd=folder, env=env, capture_output=True, text=True,
                          timeout=900)
    assert done.returncode == 0, done.stderr[-3000:]
    return [json.loads(line) for line in output.read_text().splitlines()]


def ended(calls):
    return [f"{call['call']}: {call.get('signal', call['kind'])}" for call in calls
            if call["kind"] not in ("raised", "returned")]


def test_no_call_ends_the_process(walk):
    offenders = ended(call for call in walk if not call["extreme"])
    assert not offenders, "calls that ended or hung their process:\n" + "\n".join(offenders)


def test_no_extreme_number_ends_or_stalls_a_call(walk):
    offenders = ended(call for call in walk if call["extreme"])
    assert not offenders, ("calls that an extreme number ended, or kept past the timeout:\n"
                           + "\n".join(offenders))


def passed(walk, prefix):
    return {call["extreme"] for call in walk if call["extreme"] and call["call"].startswith(prefix)}


@pytest.mark.parametrize("method", ["predict", "predict_batch"])
@pytest.mark.parametrize("backend", BACKENDS)
def test_the_walk_passes_extreme_numbers_to_the_options_of(walk, backend, method):
    shown = f"_kestrin.vorn.Paxmodel.{method} on {backend} Paxmodel #1 "
    assert passed(walk, shown + "top_k=") == set(map(repr, EXTREMES["int"]))
    assert passed(walk, shown + "**threshold=") == set(map(repr, EXTREMES["float"]))
    # The backend's sample gets past its featurizer, so the numbers reach it.
    assert any(call["kind"] == "returned" for call in walk if call["call"].startswith(shown))


@pytest.mark.parametrize("shown, kind", [
    ("_kestrin.hashing.MinHash.__init__ #1 hashes_per_table=", "int"),
    ("_kestrin.dataset.UnifiedDataSource.__init__ #1 probabilities[0]=", "float"),
    ("_kestrin.vorn.NER.from_pretrained #1 tag_to_label[value]=", "int"),
    ("_kestrin.vorn.TrainOptions.batch_size (set) on TrainOptions #1 arg0=", "int"),
    ("_kestrin.vorn.MachRetriever.train on MachRetriever #2 **batch_size=", "int"),
    ("_kestrin.vorn.Paxmodel.evaluate on query reformulation Paxmodel #1 **top_k=", "int"),
    ("_kestrin.vorn.Paxmodel.__init__ on MACH Paxmodel **extreme_output_dim=", "int"),
    ("_kestrin.vorn.Paxmodel.__init__ on regression Paxmodel types x_range=(0.0, ", "float"),
], ids=["constructor", "list-element", "dict-value", "setter", "keyword-option",
        "evaluation-option", "constructor-option", "column-type"])
def test_the_walk_passes_every_extreme_number_to(walk, shown, kind):
    assert passed(walk, shown) == set(map(repr, EXTREMES[kind]))


@pytest.mark.parametrize("shown", [f"_kestrin.vorn.Paxmodel.__init__ on {backend} Paxmodel "
                                   for backend in BACKENDS] + ["_kestrin.vorn.MachConfig."])
def test_models_built_from_extreme_numbers_also_train_and_answer(walk, shown):
    # A number that is not refused reaches a trained model's answer, or the
    # walk would stop before the work the number sizes.
    built = [call for call in walk if call["call"].startswith(shown) and call["extreme"]
             and (" **" in call["call"] or " types " in call["call"]
                  or call["call"].endswith(", built"))]
    assert any(call["kind"] == "returned" for call in built)


def test_a_child_of_the_walk_cannot_grow_past_its_headroom():
    outcome = outcome_of(lambda: np.empty(MEMORY_HEADROOM + (1 << 30), dtype=np.uint8))
    assert (outcome["kind"], outcome.get("type")) == ("raised", "MemoryError")


def test_none_for_a_class_is_a_type_error(walk):
    accepted = [f"{call['call']}: {call['kind']} {call.get('type')} {call.get('message', '')}"
                for call in walk if call["refused"]
                and (call["kind"], call.get("type")) != ("raised", "TypeError")]
    assert not accepted, "None reached native code:\n" + "\n".join(accepted)


def test_an_object_made_without_init_is_a_type_error_naming_its_class(walk):
    accepted = [f"{call['call']}: {call['kind']} {call.get('type')} {call.get('message', '')}"
                for call in walk if call["unbuilt"]
                and not (call["kind"] == "raised" and call["type"] == "TypeError"
                         and "was made without" in call["message"]
                         and f".{call['unbuilt']}" in call["message"])]
    assert not accepted, "an object made without __init__ was used:\n" + "\n".join(accepted)


@pytest.mark.parametrize("target", [f"{backend} Paxmodel" for backend in BACKENDS]
                         + ["MachRetriever", "ColumnMap", "FileDataSource", "InvertedIndex",
                            "unbuilt Model", "unbuilt TrainState", "unbuilt ValueFillType",
                            "unbuilt PythonCallback", "unbuilt PythonDataSource",
                            "unbuilt PythonColumnMapIterator"])
def test_the_walk_calls_the_methods_of(walk, target):
    assert any(call["call"].split(" #")[0].endswith(f" on {target}") for call in walk)


@pytest.mark.parametrize("argument", ["Model", "PythonCommunication", "PythonCallback"])
def test_the_walk_passes_objects_made_without_init(walk, argument):
    assert any(f"=unbuilt {argument}" in call["call"] for call in walk)


def made_without_init(cls):
    return cls.__new__(cls)


def forgetful(base):
    return made_without_init(type("Forgetful", (base,), {"__init__": lambda self: None}))


@pytest.mark.parametrize("call, message", [
    (lambda: made_without_init(vorn.nn.Model).num_params(), "_kestrin.vorn.nn.Model object was "
     "made without __init__(): its native part was never built."),
    (lambda: made_without_init(vorn.nn.Model).__getstate__(), "_kestrin.vorn.nn.Model object"),
    (lambda: made_without_init(Callback).history, "_kestrin.vorn.train.callbacks.Callback object"),
    (lambda: made_without_init(vorn.train.callbacks.TrainState).learning_rate,
     "_kestrin.vorn.train.callbacks.TrainState object"),
    (lambda: setattr(made_without_init(vorn.train.callbacks.TrainState), "learning_rate", 0.1),
     "_kestrin.vorn.train.callbacks.TrainState object"),
    (lambda: int(made_without_init(data.ValueFillType)), "_kestrin.data.ValueFillType object"),
    (lambda: forgetful(Callback).history, "test_surface.Forgetful object was made without calling "
     "_kestrin.vorn.train.callbacks.Callback.__init__(): its native part was never built."),
    (lambda: data.OutputColumns("a", made_without_init(data.ValueFillType)),
     "_kestrin.data.ValueFillType object"),
    (lambda: vorn.train.Trainer(made_without_init(vorn.nn.Model)), "_kestrin.vorn.nn.Model object"),
], ids=["method", "pickle", "property", "field", "field-set", "enum", "python-subclass",
        "enum-argument", "argument"])
def test_an_object_made_without_init_raises(call, message):
    outcome = outcome_of(call)
    assert (outcome["kind"], outcome.get("type")) == ("raised", "TypeError")
    assert outcome["message"].startswith(message)


@pytest.mark.parametrize("base", IMPLEMENTABLE, ids=lambda cls: cls.__name__)
def test_a_subclass_that_skips_the_base_init_is_refused(base):
    subclass = type("Forgetful", (base,), {"__init__": lambda self: None})
    with pytest.raises(TypeError, match=rf"{base.__name__}.__init__\(\) must be called"):
        subclass()


def test_no_signature_names_a_native_type():
    native = [name for name, doc in surface.docstrings().items() if "kestrin::" in doc]
    assert not native, "signatures naming C++ types: " + ", ".join(native)


@pytest.mark.parametrize("function, text", [
    (lambda: _kestrin.dataset.from_numpy, "from_numpy(data: object, batch_size: int = None) -> "),
    (lambda: _kestrin.dataset.load_vorn_svm_dataset,
     "    a tuple containing a VornDataset to store the data itself, and a VornDataset storing the "
     "labels\n"),
    (lambda: _kestrin.search.DocRetrieval.query, "top_k: int, num_to_rerank: int = 8192) -> "
     "numpy.ndarray\n"),
], ids=["from_numpy", "load_vorn_svm_dataset", "DocRetrieval.query"])
def test_documented_texts(function, text):
    assert text in function().__doc__
