"""Option dictionaries of the auto-model as typed option maps."""

import pytest

import _kestrin_automl_options as options
from _kestrin import dataset
from _kestrin.data import transformations as T

SWITCHES = ["enhance_names", "enhance_location_features", "enhance_organization_features",
            "enhance_case_features", "enhance_numerical_features", "find_emails",
            "find_phonenumbers"]


class Text(str):
    pass


class Count(int):
    pass


@pytest.mark.parametrize("value, expected", [
    (True, ("bool", True)),
    (False, ("bool", False)),
    (1, ("uint", 1)),
    (0, ("uint", 0)),
    (4294967295, ("uint", 4294967295)),
    (Count(7), ("uint", 7)),
    (2.0, ("float", 2.0)),
    ("words", ("str", "words")),
    (Text("sub"), ("str", "sub")),
    ([1, -2, 3], ("int_list", [1, -2, 3])),
    ([True, 2147483647, -2147483648], ("int_list", [1, 2147483647, -2147483648])),
    ([], ("tokenizers", [])),
])
def test_each_python_type_has_one_native_type(value, expected):
    assert options.option_map({"k": value}) == {"k": expected}


def test_a_tokenizer_list_shares_its_tokenizers():
    words, grams = dataset.WordPunctTokenizer(), dataset.CharKGramTokenizer(3)
    kind, stored = options.option_map({"k": [words, grams]})["k"]
    assert kind == "tokenizers"
    assert stored[0] is words and stored[1] is grams


def test_a_bool_is_never_an_integer():
    with pytest.raises(ValueError, match=r"^Expected parameter 'k' to have type integer\.$"):
        options.read_uint({"k": True}, "k")
    with pytest.raises(ValueError, match=r"^Expected parameter 'k' to have type boolean\.$"):
        options.read_bool({"k": 1}, "k")
    assert options.read_uint({"k": 1}, "k") == 1


@pytest.mark.parametrize("value", [4294967296, -1, 2**80])
def test_integers_outside_32_unsigned_bits_fail_the_cast(value):
    with pytest.raises(RuntimeError):
        options.option_map({"k": value})


@pytest.mark.parametrize("value", [
    [1.5], [1, "a"], [2**31], [None], [dataset.WordPunctTokenizer(), 1]])
def test_lists_of_neither_kind(value):
    with pytest.raises(ValueError) as error:
        options.option_map({"k": value})
    assert str(error.value) == (
        "Invalid type for argument 'k'. Must be either List[int] or List[dataset.Tokenizer].")


@pytest.mark.parametrize("value, type_text", [
    ((1, 2), "<class 'tuple'>"),
    ({"a": 1}, "<class 'dict'>"),
    ({1}, "<class 'set'>"),
    (b"x", "<class 'bytes'>"),
])
def test_other_types_are_refused(value, type_text):
    with pytest.raises(ValueError) as error:
        options.option_map({"ok": 1, "k": value})
    assert str(error.value) == (
        f"Invalid type '{type_text}'. Values of parameters dictionary must be bool, int, float, "
        "str, list of integers or PAXConfig.")


def test_keys_must_be_strings():
    for bad in [{1: True}, {"a": 1, None: 2}, {(1,): 1}]:
        with pytest.raises(ValueError, match=r"^Keys of parameters map must be strings\.$"):
            options.option_map(bad)
    assert options.option_map({Text("k"): 1}) == {"k": ("uint", 1)}


def test_the_first_offending_entry_ends_the_conversion():
    with pytest.raises(ValueError, match="Keys of parameters"):
        options.option_map({"a": 1, 2: (1,)})
    with pytest.raises(ValueError, match="Invalid type '<class 'tuple'>'"):
        options.option_map({"a": (1,), 2: 1})
    with pytest.raises(ValueError, match="Invalid type for argument 'b'"):
        options.option_map({"b": [1.5], "a": (1,)})


def test_none_stores_nothing():
    assert options.option_map({}) == {}
    assert options.option_map({"a": None, "b": None}) == {}
    assert options.option_map({"a": None, "b": 3}) == {"b": ("uint", 3)}


def test_a_ner_configuration_is_copied():
    config = T.NerFeatureConfig(True, False, True, False, True, False, True)
    mapping = {"features": config}
    before = options.option_map(mapping)["features"]
    assert before[0] == "ner_config"
    assert before[1] == dict(zip(SWITCHES, [True, False, True, False, True, False, True]))
    after = options.option_map_after(mapping, lambda: options.switch_everything_off(config))
    assert after["features"] == before
    assert options.option_map(mapping)["features"][1] == dict.fromkeys(SWITCHES, False)
