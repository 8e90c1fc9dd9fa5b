import numpy as np
import pytest

from _kestrin.data import ColumnMap
from _kestrin.data import columns
from _kestrin.data import transformations as T

FLAGS = ["names", "location_features", "organization_features", "case_features",
         "numerical_features", "emails", "phone_numbers"]


def test_classes_registered_in_order():
    names = list(vars(T))
    order = ["VariableLengthConfig", "NerFeatureConfig", "NerTag", "NERLearnedTag",
             "SpladeConfig", "SpladeAugmentation", "NerTokenFromStringArray"]
    assert [names.index(name) for name in order] == sorted(names.index(name) for name in order)
    assert issubclass(T.NERLearnedTag, T.NerTag)
    assert issubclass(T.NerTokenFromStringArray, T.Transformation)


@pytest.mark.parametrize("flag", [False, True, np.bool_(True), None, 0, 2, 0.5])
def test_feature_config_accepts_truth_values(flag):
    assert isinstance(T.NerFeatureConfig(*([False] * 6), flag), T.NerFeatureConfig)
    T.NerFeatureConfig(**{name: flag for name in FLAGS})


@pytest.mark.parametrize("args", [["yes"] + [False] * 6, [False] * 6, [[]] + [False] * 6])
def test_feature_config_refuses_bad_flags(args):
    with pytest.raises(TypeError):
        T.NerFeatureConfig(*args)


def test_ner_tag_has_no_constructor():
    with pytest.raises(TypeError):
        T.NerTag()


SENTENCE = [[("int_tag", 0.9), ("x", 0.1)], [("int_tag", 0.8)], [("other", 0.7), ("int_tag", 0.3)]]
TOKENS = ["1234", "12", "1234"]


@pytest.mark.parametrize("kwargs, expected", [
    ({}, SENTENCE),
    ({"supported_type": "INT", "invalid_sizes": {4}}, SENTENCE),
    ({"supported_type": "Alpha", "invalid_sizes": {4}}, SENTENCE),
    ({"supported_type": "", "invalid_sizes": {4}}, SENTENCE),
    ({"supported_type": "int", "invalid_sizes": {4}},
     [[("O", 1.0), ("x", 0.1)], SENTENCE[1], SENTENCE[2]]),
    ({"consecutive_tags_required": 3}, [[("O", 1.0), ("x", 0.1)], [("O", 1.0)], SENTENCE[2]]),
    ({"validation_pattern": "1234 12"}, SENTENCE),
    ({"validation_pattern": "9+"}, [[("O", 1.0), ("x", 0.1)], [("O", 1.0)], SENTENCE[2]]),
])
def test_learned_tag_processes_tags(kwargs, expected):
    tag = T.NERLearnedTag("int_tag", **kwargs)
    sentence = [list(pairs) for pairs in SENTENCE]
    tokens = list(TOKENS)
    result = tag.process_tags(sentence, tokens)
    assert [[(name, pytest.approx(p)) for name, p in pairs] for pairs in result] == expected
    assert sentence == SENTENCE and tokens == TOKENS


def test_learned_tag_tolerates_special_characters():
    tag = T.NERLearnedTag("t", supported_type="int", special_characters={"x"})
    assert tag.process_tags([[("t", 0.5)], [("t", 0.5)]], ["12x", "1y"]) == [
        [("t", 0.5)], [("O", 1.0)]]


@pytest.mark.parametrize("tags, tokens", [([[("a", 0.5)]], []), ([], ["a"])])
def test_process_tags_refuses_unequal_lengths(tags, tokens):
    with pytest.raises(ValueError, match="^Size of tags and tokens should be the same.$"):
        T.NERLearnedTag("x").process_tags(tags, tokens)


def test_process_tags_of_empty_sentence():
    assert T.NERLearnedTag("x").process_tags([], []) == []


@pytest.mark.parametrize("kwargs, error", [
    ({"special_characters": {"ab"}}, ValueError),
    ({"special_characters": frozenset({"a"})}, TypeError),
    ({"special_characters": ["a"]}, TypeError),
    ({"invalid_sizes": frozenset({1})}, TypeError),
    ({"invalid_sizes": {-1}}, TypeError),
    ({"consecutive_tags_required": -1}, TypeError),
    ({"validation_pattern": "(("}, Exception),
])
def test_learned_tag_refuses_bad_arguments(kwargs, error):
    with pytest.raises(error):
        T.NERLearnedTag("x", **kwargs)


def sentences(tokens, tags=None):
    named = {"source": columns.StringArrayColumn(tokens)}
    if tags is not None:
        named["tags"] = columns.StringArrayColumn(tags)
    return ColumnMap(named)


def expand(target_column, tag_to_label, tokens, tags=None):
    transformation = T.NerTokenFromStringArray("source", "token", "next", "previous",
                                               target_column, tag_to_label)
    return transformation(sentences(tokens, tags))


def test_token_expansion_gives_neighbours_and_labels():
    output = expand("tags", {"O": 0, "P": 2}, [["a", "b", "c"], ["d", "e"], [], ["f"]],
                    [["O", "P", "O"], ["P", "O"], [], ["O"]])
    assert sorted(output.columns()) == ["next", "previous", "tags", "token"]
    assert output["token"].data() == ["a", "b", "c", "d", "e", "f"]
    assert output["next"].data() == ["b", "c", "198", "e", "198", "198"]
    assert output["previous"].data() == ["198", "a", "b", "198", "d", "198"]
    assert output["tags"].data() == [0, 2, 0, 2, 0, 0]
    assert output["tags"].dim() == 3


@pytest.mark.parametrize("target_column, tag_to_label", [("tags", None), (None, {"O": 0})])
def test_token_expansion_without_labels(target_column, tag_to_label):
    output = expand(target_column, tag_to_label, [["a"]], [["O"]])
    assert sorted(output.columns()) == ["next", "previous", "token"]


def test_token_expansion_refuses_unknown_tag():
    with pytest.raises(IndexError, match="^String not found in label map: Q$"):
        expand("tags", {"O": 0}, [["a", "b"]], [["O", "Q"]])


def test_token_expansion_needs_all_arguments():
    with pytest.raises(TypeError):
        T.NerTokenFromStringArray("source", "token", "next", "previous")


@pytest.mark.parametrize("target, tag_to_label", [
    (None, None), ("tags", None), (None, {"O": 0}), ("tags", {"O": 0, "NAME": 3}),
])
def test_token_expansion_bytes_load_back(target, tag_to_label):
    transformation = T.NerTokenFromStringArray("source", "token", "next", "previous", target,
                                               tag_to_label)
    binary = transformation.serialize()
    assert isinstance(binary, bytes)
    loaded = T.Transformation.deserialize(binary)
    assert isinstance(loaded, T.NerTokenFromStringArray)
    tokens, tags = [["a", "b"], ["c"]], [["O", "NAME"], ["O"]]
    expected = transformation(sentences(tokens, tags))
    actual = loaded(sentences(tokens, tags))
    assert sorted(actual.columns()) == sorted(expected.columns())
    for name in expected.columns():
        assert actual[name].data() == expected[name].data()
        assert actual[name].dim() == expected[name].dim()
