import importlib
import sys

import pytest

import _kestrin


def test_version():
    assert _kestrin.__version__ == "0.9.17+411f052"


@pytest.mark.parametrize("dotted", ["_kestrin.logging", "_kestrin.dataset_internal", "_kestrin.dataset",
                                    "_kestrin.dataset.blocks", "_kestrin.telemetry", "_kestrin.data",
                                    "_kestrin.data.columns", "_kestrin.data.transformations",
                                    "_kestrin.vorn", "_kestrin.vorn.compression"])
def test_submodules_are_attributes_and_importable(dotted):
    parts = dotted.split(".")
    module = _kestrin
    for part in parts[1:]:
        module = getattr(module, part)
    assert sys.modules[dotted] is module
    assert importlib.import_module(dotted) is module


def test_data_registers_between_telemetry_and_hashing():
    order = list(sys.modules)
    assert order.index("_kestrin.telemetry") < order.index("_kestrin.data") < order.index("_kestrin.hashing")
    assert _kestrin.data.__doc__ is None


def next_draw(tmp_path):
    """Bytes made from the next draw of the process-wide generator: a new index's hash seed."""
    path = tmp_path / "index"
    _kestrin.search.DocRetrieval([[1.0, 0.0]], 1, 1, 2).serialize_to_file(str(path))
    return path.read_bytes()


def test_set_seed_accepts_uint32_by_position_or_keyword(tmp_path):
    _kestrin.set_seed(4294967295)
    after_largest = next_draw(tmp_path)
    _kestrin.set_seed(0)
    _kestrin.set_seed(seed=7)
    after_seven = next_draw(tmp_path)
    assert after_seven != after_largest

    _kestrin.set_seed(7)
    for bad in (-1, 2**32, 1.5):
        with pytest.raises(TypeError):
            _kestrin.set_seed(bad)
    assert next_draw(tmp_path) == after_seven, "a refused seed changed the generator"


@pytest.mark.parametrize("bad", [-1, 2**32, 1.5, "3"])
def test_set_seed_refuses_non_uint32(bad):
    with pytest.raises(TypeError):
        _kestrin.set_seed(bad)


def test_registration_std_exception_becomes_import_error():
    with pytest.raises(ImportError, match="^registration refused$"):
        importlib.import_module("_kestrin_init_std_error")


def test_registration_python_error_is_chained():
    with pytest.raises(ImportError, match="^initialization failed$") as info:
        importlib.import_module("_kestrin_init_py_error")
    assert isinstance(info.value.__cause__, KeyError)


@pytest.mark.parametrize("cls, state", [
    (lambda: _kestrin.data.transformations.VariableLengthConfig, "bytes: bytes"),
    (lambda: _kestrin.data.transformations.SpladeConfig, "bytes: bytes"),
    (lambda: _kestrin.vorn.NER, "bytes: bytes"),
    # Classes whose state has no keyword name keep pybind11's own.
    (lambda: _kestrin.vorn.Paxmodel, "arg0: bytes"),
    (lambda: _kestrin.vorn.nn.Model, "arg0: bytes"),
    (lambda: _kestrin.search.FinetunableRetriever, "arg0: bytes"),
], ids=["VariableLengthConfig", "SpladeConfig", "NER", "Paxmodel", "Model", "FinetunableRetriever"])
def test_the_pickled_state_goes_by_its_classs_name(cls, state):
    signature = cls().__setstate__.__doc__.splitlines()[0]
    assert signature.endswith(f", {state}) -> None")


def test_a_named_state_may_be_passed_by_keyword():
    config = _kestrin.data.transformations.VariableLengthConfig
    restored = config.__new__(config)
    restored.__setstate__(bytes=config().__getstate__())
    assert restored.__getstate__() == config().__getstate__()
