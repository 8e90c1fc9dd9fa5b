"""Whole models as plain dictionaries and back, through the test-only module
that builds engine models."""

import numpy as np
import pytest

import _kestrin_model_dicts as md


def embedding_model(loss="categorical_cross_entropy"):
    """input(6) -> embedding(4) -> tanh -> embedding(3, softmax), one loss."""
    x = md.input(6)
    hidden = md.apply(md.tanh(), [md.apply(md.embedding(4, 6, "linear", True), [x])])
    out = md.apply(md.embedding(3, 4, "softmax", True), [hidden])
    label = md.input(3)
    return md.model([x], [out], [(loss, out, label)])


def shared_embedding_model():
    """One embedding applied to two inputs, whose results are concatenated
    and normalised."""
    a, b = md.input(3), md.input(3)
    shared = md.embedding(4, 3, "relu", True)
    joined = md.apply(md.concatenate(), [md.apply(shared, [a]), md.apply(shared, [b])])
    norm = md.apply(md.layer_norm(np.linspace(1, 2, 8), np.linspace(-1, 1, 8)), [joined])
    out = md.apply(md.embedding(2, 8, "sigmoid", True), [norm])
    label = md.input(2)
    return md.model([a, b], [out], [("binary_cross_entropy", out, label)])


def batch(rows, cols, seed):
    return np.random.default_rng(seed).random((rows, cols), dtype=np.float32)


def test_dictionary_layout():
    model = embedding_model()
    model.train_on_batch([batch(4, 6, 0)], [np.eye(3, dtype=np.float32)[[0, 1, 2, 0]]], 0.1)
    params = md.model_to_dict(model)
    assert list(params) == ["ops", "inputs", "labels", "computation_graph", "losses",
                            "outputs", "train_steps"]
    x, = model.inputs()
    label, = model.labels()
    out, = model.outputs()
    assert list(params["ops"]) == [op.name for op in model.ops()]
    assert [p["type"] for p in params["ops"].values()] == ["embedding", "tanh", "embedding"]
    assert params["inputs"] == [{"name": x.name, "dim": 6}]
    assert params["labels"] == [{"name": label.name, "dim": 3}]
    assert params["computation_graph"] == [
        {"name": c.name, "op": c.op.name, "inputs": [i.name for i in c.inputs]}
        for c in model.computation_order()]
    assert params["computation_graph"][0]["inputs"] == [x.name]
    assert params["losses"] == [
        {"name": "categorical_cross_entropy", "output": out.name, "label": label.name}]
    assert params["outputs"] == [out.name]
    assert params["train_steps"] == 1

    assert md.model_to_dict(embedding_model("binary_cross_entropy"))["losses"][0]["name"] == \
        "binary_cross_entropy"


def test_round_trip_keeps_parameters_outputs_and_train_steps():
    model = embedding_model()
    labels = np.eye(3, dtype=np.float32)[[0, 1, 2, 0]]
    for _ in range(3):
        model.train_on_batch([batch(4, 6, 1)], [labels], 0.05)
    params = md.model_to_dict(model)
    rebuilt = md.model_from_dict(params)

    assert [op.name for op in rebuilt.ops()] == [op.name for op in model.ops()]
    for original, copied in zip(model.ops(), rebuilt.ops()):
        for a, b in zip(original.parameters(), copied.parameters()):
            np.testing.assert_array_equal(a, b)
    assert rebuilt.train_steps == 3
    x = batch(5, 6, 2)
    np.testing.assert_array_equal(model.predict([x])[0], rebuilt.predict([x])[0])
    assert md.model_to_dict(rebuilt)["losses"][0]["name"] == "categorical_cross_entropy"

    # Two models from one dictionary train alike (up to the order in which
    # threads add gradients): neither keeps the original's optimiser state.
    twin = md.model_from_dict(params)
    more_labels = np.eye(3, dtype=np.float32)[[0, 1, 2, 0, 1]]
    rebuilt.train_on_batch([x], [more_labels], 0.05)
    twin.train_on_batch([x], [more_labels], 0.05)
    np.testing.assert_allclose(rebuilt.predict([x])[0], twin.predict([x])[0], rtol=1e-5)


def test_a_shared_op_stays_shared():
    model = shared_embedding_model()
    params = md.model_to_dict(model)
    shared_name = model.computation_order()[0].op.name
    assert [p["type"] for p in params["ops"].values()].count("embedding") == 2
    assert [e["op"] for e in params["computation_graph"]].count(shared_name) == 2

    rebuilt = md.model_from_dict(params)
    assert len(rebuilt.ops()) == len(model.ops())
    users = [c for c in rebuilt.computation_order() if c.op.name == shared_name]
    assert len(users) == 2 and users[0].op is users[1].op
    a, b = batch(2, 3, 3), batch(2, 3, 4)
    np.testing.assert_array_equal(model.predict([a, b])[0], rebuilt.predict([a, b])[0])


def test_sparse_fully_connected_model():
    x = md.input(20)
    fc = md.fully_connected(64, 20, 0.25, "softmax")
    out = md.apply(fc, [x])
    label = md.input(64)
    model = md.model([x], [out], [("categorical_cross_entropy", out, label)])
    labels = np.zeros((4, 64), dtype=np.float32)
    labels[range(4), [1, 7, 30, 63]] = 1
    model.train_on_batch([batch(4, 20, 5)], [labels], 0.01)

    params = md.model_to_dict(model)
    assert list(params["ops"]) == [fc.name]
    assert params["inputs"] == [{"name": x.name, "dim": 20}]
    assert params["labels"] == [{"name": label.name, "dim": 64}]
    entry, = params["computation_graph"]
    # The model gives a sampling layer its label as a further input.
    assert (entry["op"], entry["inputs"][0]) == (fc.name, x.name)
    assert params["losses"] == [
        {"name": "categorical_cross_entropy", "output": out.name, "label": label.name}]
    assert params["outputs"] == [out.name] and params["train_steps"] == 1

    rebuilt = md.model_from_dict(params)
    copied, = rebuilt.ops()
    assert md.share_hash_tables(fc, copied)
    for a, b in zip(fc.parameters(), copied.parameters()):
        np.testing.assert_array_equal(a, b)
    x_batch = batch(3, 20, 6)
    np.testing.assert_array_equal(model.predict([x_batch])[0], rebuilt.predict([x_batch])[0])
    assert rebuilt.train_steps == 1 and len(rebuilt.labels()) == 1


def test_a_loss_of_another_class_is_an_empty_entry():
    assert md.model_to_dict(md.contrastive_model())["losses"] == [{}]


def test_labels_no_loss_reads_stay_additional_labels():
    x = md.input(6)
    out = md.apply(md.embedding(3, 6, "softmax", True), [x])
    label, extra = md.input(3), md.input(7)
    model = md.model([x], [out], [("categorical_cross_entropy", out, label)], [extra])
    params = md.model_to_dict(model)
    assert [l["dim"] for l in params["labels"]] == [3, 7]
    rebuilt = md.model_from_dict(params)
    assert [l.dim for l in rebuilt.labels()] == [3, 7]


def test_skipped_entries_and_unused_ops():
    params = md.model_to_dict(embedding_model())
    x_name = params["inputs"][0]["name"]
    # A repeated name is skipped before its dimension is read, in the inputs
    # and in the labels alike.
    params["inputs"].append({"name": x_name, "dim": "never read"})
    params["labels"].append({"name": x_name})
    params["ops"]["spare"] = {"type": "concat"}
    params["train_steps"] = 2**32 + 5
    rebuilt = md.model_from_dict(params)
    assert len(rebuilt.inputs()) == 1 and len(rebuilt.labels()) == 1
    assert "spare" not in [op.name for op in rebuilt.ops()]
    assert rebuilt.train_steps == 5

    # Any mapping serves as "ops", any sequence as a list.
    params["ops"] = list(params["ops"].items())
    params["inputs"] = tuple(params["inputs"])
    assert len(md.model_from_dict(params).ops()) == 3


@pytest.mark.parametrize("uncovered,extra_inputs", [
    pytest.param(md.relu, 0, id="relu"),
    pytest.param(lambda: md.switch(2, 6, 6), 1, id="switch"),
])
def test_an_op_without_converter_is_refused(uncovered, extra_inputs):
    inputs = [md.input(2) for _ in range(extra_inputs)] + [md.input(6)]
    op = uncovered()
    out = md.apply(md.embedding(3, 6, "softmax", True), [md.apply(op, inputs)])
    model = md.model(inputs, [out], [("categorical_cross_entropy", out, md.input(3))])
    with pytest.raises(ValueError, match=f"^Unable to find op converter for op '{op.name}'.$"):
        md.model_to_dict(model)


def mutated(change):
    params = md.model_to_dict(embedding_model())
    change(params)
    return params


def first_op(params):
    return next(iter(params["ops"].values()))


@pytest.mark.parametrize("change,error,message", [
    (lambda p: first_op(p).update(type="foo"), ValueError, "No converter found for op type 'foo'."),
    (lambda p: p["losses"][0].update(name="mean_squared_error"), ValueError,
     "Unexpected loss 'mean_squared_error'."),
    (lambda p: p["losses"][0].clear(), KeyError, "'name'"),
    (lambda p: p["computation_graph"][0].update(op="missing"), IndexError,
     "unordered_map::at: key not found"),
    (lambda p: p["computation_graph"][0].update(inputs=["missing"]), IndexError,
     "unordered_map::at: key not found"),
    (lambda p: p["losses"][0].update(output="missing"), IndexError,
     "unordered_map::at: key not found"),
    (lambda p: p.update(outputs=["missing"]), IndexError, "unordered_map::at: key not found"),
    (lambda p: p["inputs"][0].update(dim=-1), RuntimeError, "Unable to cast"),
    (lambda p: p.pop("train_steps"), KeyError, "'train_steps'"),
])
def test_bad_dictionaries(change, error, message):
    with pytest.raises(error) as raised:
        md.model_from_dict(mutated(change))
    assert message in str(raised.value)


def test_apply_errors_propagate():
    params = md.model_to_dict(embedding_model())
    # The last embedding takes 4 inputs; the model input has 6.
    params["computation_graph"][-1]["inputs"] = [params["inputs"][0]["name"]]
    with pytest.raises(ValueError):
        md.model_from_dict(params)
