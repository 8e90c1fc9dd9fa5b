"""None for an argument of a class type: refused with TypeError before any
native code runs, unless the argument means something when it is None.
Each refusal runs in a child process, where a crash shows as a signal."""

import pytest

import _kestrin_featurizers as featurizers
import _kestrin_paxmodel as native
from _kestrin import data, dataset, vorn
from _kestrin.data import columns
from _kestrin.data import transformations as T
from _kestrin.vorn import types
from surface_walk import BACKENDS, outcome_of, paxmodels

TYPE_ERROR = {"kind": "raised", "type": "TypeError"}


@pytest.fixture(scope="module")
def backends():
    return dict(zip(BACKENDS, paxmodels()))


@pytest.fixture(scope="module")
def retriever(tmp_path_factory):
    path = tmp_path_factory.mktemp("mach") / "docs.csv"
    path.write_text("id,title,body\n0,apple pie,baked apples\n1,river,boat\n")
    built = (vorn.MachConfig().text_col("text").id_col("id").text_feature_dim(1000).emb_dim(16)
             .n_buckets(100).n_hashes(2).build())
    built.coldstart(str(path), ["title"], ["body"], 0.05, 1, verbose=False)
    return built


def refusal(call):
    outcome = outcome_of(call)
    return {key: outcome.get(key) for key in TYPE_ERROR}


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_none_ner_entity_is_refused(backends, backend):
    assert refusal(lambda: backends[backend].add_ner_entities([None])) == TYPE_ERROR


@pytest.mark.parametrize("backend", ["classification", "NER", "MACH", "older MACH"])
def test_a_none_model_is_refused(backends, backend):
    assert refusal(lambda: backends[backend]._set_model(None)) == TYPE_ERROR


@pytest.mark.parametrize("call", [
    lambda r: r.train(None, 0.1, 1),
    lambda r: r.coldstart(None, ["t"], [], 0.1, 1),
    lambda r: r.introduce(None, ["t"], []),
    lambda r: r.evaluate(None, ["loss"]),
    lambda r: vorn.MachRetriever.ensemble_search([r, None], ["apple"], 1),
], ids=["train", "coldstart", "introduce", "evaluate", "ensemble_search"])
def test_a_none_retriever_argument_is_refused(retriever, call):
    assert refusal(lambda: call(retriever)) == TYPE_ERROR


@pytest.mark.parametrize("call", [
    lambda: types.token_tags(tags=[None], default_tag="O"),
    lambda: types.token_tags(tags=["PER", None], default_tag="O"),
    lambda: dataset.UnifiedDataSource([None], [1.0], 0),
    lambda: data.ColumnMap({"a": columns.TokenColumn([1]), "b": None}),
    lambda: T.Pipeline([None]),
    lambda: types.text(tokenizer=None),
], ids=["token-tag", "second-token-tag", "unified-source", "column", "pipeline", "tokenizer"])
def test_none_inside_a_list_or_dict_is_refused(call):
    assert refusal(call) == TYPE_ERROR


def test_none_for_a_raw_pointer_is_refused():
    index = featurizers.make_mach_index(num_buckets=4, num_hashes=1, num_entities=3)
    assert featurizers.entities_behind(index) == 3
    assert refusal(lambda: featurizers.entities_behind(None)) == TYPE_ERROR


@pytest.mark.parametrize("method, call", [
    ("train", lambda model, csv: model.train(csv, 0.1, 1, val_data=None, comm=None)),
    ("train", lambda model, csv: model.train(csv, 0.1, 1)),
    ("cold_start", lambda model, csv: model.cold_start(csv, [], [], None, 0.1, 1, [], None, [], [],
                                                       vorn.TrainOptions(), comm=None)),
], ids=["train", "train-defaults", "cold_start"])
def test_a_none_validation_source_means_no_validation(tmp_path, method, call):
    model, record = native.recording_paxmodel()
    path = tmp_path / "rows.csv"
    path.write_text("text,label\na,0\n")
    call(model, dataset.FileDataSource(str(path)))
    assert record[method]["data"] and not record[method]["val_data"]
    doc = getattr(vorn.Paxmodel, method).__doc__
    assert "val_data: Optional[_kestrin.dataset.DataSource]" in doc
    assert "comm: Optional[_kestrin.vorn.train.Communication] = None" in doc


@pytest.mark.parametrize("make", [
    lambda: types.categorical(metadata=None),
    lambda: T.State(mach_index=None),
    lambda: data.TransformedIterator(data.ColumnMapIterator(), T.ToDecimals("a", "b"), None),
], ids=["categorical", "state", "transformed-iterator"])
def test_none_where_it_means_nothing_given(make):
    assert make() is not None
