"""The op dictionary converters, run through the test-only module that builds
ops, since the extension offers them to native callers only."""

import re

import numpy as np
import pytest

import _kestrin
import _kestrin_model_dicts as md


def parameters_equal(a, b):
    return all(np.array_equal(x, y) for x, y in zip(a.parameters(), b.parameters()))


def one_op_model(op, input_dim):
    x = md.input(input_dim)
    out = md.apply(op, [x])
    return md.model([x], [out], [("categorical_cross_entropy", out, md.input(out.dim))])


def robez(num_tokens_per_input=None):
    return md.robez(2, 4, 8, "avg", num_tokens_per_input, 16, 1234)


def test_registry_order():
    assert md.converter_types() == [
        "fully_connected", "embedding", "robe_z", "layer_norm", "concat", "tanh"]


def test_each_converter_returns_nothing_for_other_op_classes():
    ops = {
        "embedding": md.embedding(4, 6, "relu", True),
        "robe_z": robez(),
        "layer_norm": md.layer_norm(np.ones(3), np.zeros(3)),
        "concat": md.concatenate(),
        "tanh": md.tanh(),
    }
    for op_type in md.converter_types():
        for op_class, op in ops.items():
            params = md.to_params(op_type, op)
            if op_class == op_type:
                assert params["type"] == op_type
            else:
                assert params is None
    assert md.to_params("tanh", md.relu()) is None


def test_embedding_round_trip():
    op = md.embedding(4, 6, "sigmoid", False)
    params = md.to_params("embedding", op)
    assert list(params) == [
        "type", "dim", "input_dim", "activation", "use_bias", "embeddings", "biases"]
    assert (params["dim"], params["input_dim"]) == (4, 6)
    assert (params["activation"], params["use_bias"]) == ("Sigmoid", False)
    assert params["embeddings"].shape == (6, 4) and params["embeddings"].dtype == np.float32
    assert params["biases"].shape == (4,)

    params["embeddings"] = np.arange(24, dtype=np.float64).reshape(6, 4)
    params["biases"] = [1, 2, 3, 4]
    built, apply = md.from_params("embedding", params)
    assert built.name != op.name and built.name.startswith("emb_")
    table, biases = built.parameters()
    np.testing.assert_array_equal(table, np.arange(24))
    np.testing.assert_array_equal(biases, [1, 2, 3, 4])
    again = md.to_params("embedding", built)
    assert (again["activation"], again["use_bias"]) == ("Sigmoid", False)
    assert apply(built, [md.input(6)]).dim == 4


def test_dictionaries_are_copies():
    op = md.embedding(2, 3, "linear", True)
    before = op.parameters()[0]
    md.to_params("embedding", op)["embeddings"][:] = 7
    np.testing.assert_array_equal(op.parameters()[0], before)


@pytest.mark.parametrize("key,value,message", [
    ("embeddings", np.zeros((4, 6)),
     "Invalid shape for embeddings in Embedding op. Expected (6, 4)."),
    ("embeddings", np.zeros(24), "Invalid shape for embeddings in Embedding op. Expected (6, 4)."),
    ("biases", np.zeros((1, 4)), "Invalid shape for biases in Embedding op. Expected (4,)."),
])
def test_embedding_shape_errors(key, value, message):
    params = md.to_params("embedding", md.embedding(4, 6, "relu", True))
    params[key] = value
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        md.from_params("embedding", params)


def test_errors_of_missing_keys_values_and_the_op_propagate():
    params = md.to_params("embedding", md.embedding(4, 6, "relu", True))
    del params["use_bias"]
    with pytest.raises(KeyError):
        md.from_params("embedding", params)

    params = md.to_params("embedding", md.embedding(4, 6, "relu", True))
    params["activation"] = "swish"
    with pytest.raises(ValueError, match="'swish' is not a valid activation function"):
        md.from_params("embedding", params)
    params["dim"] = -1
    with pytest.raises(RuntimeError):  # the binding layer's cast error
        md.from_params("embedding", params)
    params["dim"] = 4
    params["activation"] = "relu"
    params["biases"] = [[1, 2], "x"]
    with pytest.raises(ValueError):  # numpy's own error
        md.from_params("embedding", params)


def test_robez_round_trip():
    op = robez(num_tokens_per_input=3)
    params = md.to_params("robe_z", op)
    assert list(params) == [
        "type", "num_embedding_lookups", "lookup_size", "log_embedding_block_size",
        "reduction", "num_tokens_per_input", "update_chunk_size", "hash_seed",
        "embedding_block"]
    assert params["reduction"] == "avg" and params["hash_seed"] == 1234
    assert params["num_tokens_per_input"] == 3
    block = params["embedding_block"]
    assert block.ndim == 1

    params["embedding_block"] = np.linspace(-1, 1, block.size)
    built, apply = md.from_params("robe_z", params)
    np.testing.assert_array_equal(built.parameters()[0],
                                  np.linspace(-1, 1, block.size).astype(np.float32))
    assert md.to_params("robe_z", built)["num_tokens_per_input"] == 3

    # Equal seeds give equal hashes, so equal blocks give equal outputs.
    ids = (np.array([[1, 5, 9]], dtype=np.uint32), np.ones((1, 3), dtype=np.float32))
    copy, _ = md.from_params("robe_z", md.to_params("robe_z", op))
    np.testing.assert_array_equal(one_op_model(op, 100).predict([ids])[0],
                                  one_op_model(copy, 100).predict([ids])[0])


def test_robez_without_token_count_and_bad_blocks():
    params = md.to_params("robe_z", robez())
    built, _ = md.from_params("robe_z", params)
    assert md.to_params("robe_z", built)["num_tokens_per_input"] is None

    size = params["embedding_block"].size
    for bad in (np.zeros(size - 1), np.zeros((1, size))):
        params["embedding_block"] = bad
        with pytest.raises(ValueError,
                           match=f"^Expected embedding block to be 1D array of size {size}.$"):
            md.from_params("robe_z", params)
    params["embedding_block"] = np.zeros(size)
    params["hash_seed"] = 2**32
    with pytest.raises(RuntimeError):
        md.from_params("robe_z", params)


def test_layer_norm_round_trip_and_shape_check():
    op = md.layer_norm([1, 2, 3], [4, 5, 6])
    params = md.to_params("layer_norm", op)
    assert list(params) == ["type", "gamma", "beta"]
    built, apply = md.from_params("layer_norm", params)
    assert parameters_equal(op, built)
    assert apply(built, [md.input(3)]).dim == 3

    message = "^Expected gamma and beta to be 1D arrays of the same size.$"
    for gamma, beta in [(np.ones(4), np.ones(5)), (np.ones((2, 2)), np.ones(4)),
                        (np.ones(4), np.ones((4, 1)))]:
        with pytest.raises(ValueError, match=message):
            md.from_params("layer_norm", {"gamma": gamma, "beta": beta})


def test_parameter_free_converters_and_apply_functions():
    a, b = md.input(3), md.input(5)
    concat, apply_concat = md.from_params("concat", {})
    assert md.to_params("concat", concat) == {"type": "concat"}
    joined = apply_concat(concat, [a, b])
    assert joined.dim == 8 and [c.dim for c in joined.inputs] == [3, 5]

    tanh, apply_tanh = md.from_params("tanh", {})
    assert md.to_params("tanh", tanh) == {"type": "tanh"}
    out = apply_tanh(tanh, [b, a])
    assert out.dim == 5 and [c.dim for c in out.inputs] == [5]

    with pytest.raises(RuntimeError, match="^Op type mismatch in apply func.$"):
        apply_tanh(concat, [a])
    with pytest.raises(RuntimeError, match="^Op type mismatch in apply func.$"):
        apply_concat(tanh, [a])
    with pytest.raises(IndexError):
        apply_tanh(tanh, [])


FC_KEYS = ["type", "dim", "input_dim", "sparsity", "activation", "use_bias", "weights",
           "biases", "rebuild_hash_tables", "reconstruct_hash_functions"]


@pytest.mark.parametrize("sparsity,sampling,extra_keys", [
    (1.0, "default", []),
    (0.25, "default", ["hash_fn", "hash_table", "hash_table_frozen"]),
    (0.25, "random", ["random_sampling"]),
])
def test_fully_connected_keys(sparsity, sampling, extra_keys):
    op = md.fully_connected(64, 20, sparsity, "tanh", sampling, False, 7, 70)
    params = md.to_params("fully_connected", op)
    assert list(params) == FC_KEYS + extra_keys
    assert (params["dim"], params["input_dim"], params["sparsity"]) == (64, 20, sparsity)
    assert (params["activation"], params["use_bias"]) == ("Tanh", False)
    assert params["weights"].shape == (64, 20) and params["biases"].shape == (64,)
    assert (params["rebuild_hash_tables"], params["reconstruct_hash_functions"]) == (7, 70)
    if sampling == "random":
        assert params["random_sampling"] is True
    if "hash_fn" in params:
        assert isinstance(params["hash_fn"], _kestrin.hashing.HashFunction)
        assert params["hash_table_frozen"] is False


@pytest.mark.parametrize("sparsity,sampling", [(1.0, "default"), (0.25, "default"),
                                               (0.25, "random")])
def test_fully_connected_round_trip(sparsity, sampling):
    op = md.fully_connected(64, 20, sparsity, "softmax", sampling, True, 5, 50)
    params = md.to_params("fully_connected", op)
    params["weights"] = np.arange(64 * 20, dtype=np.float64).reshape(64, 20) / 1000
    params["biases"] = np.linspace(0, 1, 64)
    built, apply = md.from_params("fully_connected", params)
    assert built.name != op.name and built.name.startswith("fc_")
    weights, biases = built.parameters()
    np.testing.assert_array_equal(weights, (np.arange(64 * 20) / 1000).astype(np.float32))
    np.testing.assert_array_equal(biases, np.linspace(0, 1, 64).astype(np.float32))
    again = md.to_params("fully_connected", built)
    assert list(again) == list(params)
    for key in ["dim", "input_dim", "sparsity", "activation", "use_bias",
                "rebuild_hash_tables", "reconstruct_hash_functions"]:
        assert again[key] == params[key]
    assert apply(built, [md.input(20)]).dim == 64
    if "hash_fn" in params:
        # The dictionary hands the layer's own objects over, not copies.
        assert md.share_hash_tables(op, built)
        assert again["hash_fn"] is params["hash_fn"]


def test_fully_connected_sampling_keys_when_reading():
    params = md.to_params("fully_connected", md.fully_connected(64, 20, 0.25, "relu", "random"))
    params["random_sampling"] = False
    without = md.from_params("fully_connected", params)[0]
    del params["random_sampling"]
    default = md.from_params("fully_connected", params)[0]
    keys = list(md.to_params("fully_connected", default))
    assert list(md.to_params("fully_connected", without)) == keys
    assert keys[-1] == "hash_table_frozen"

    lsh = md.fully_connected(64, 20, 0.25, "relu")
    params = md.to_params("fully_connected", lsh)
    # A hash function without its table is ignored, and the frozen flag is
    # not read then.
    del params["hash_table"], params["hash_table_frozen"]
    own = md.from_params("fully_connected", params)[0]
    assert not md.share_hash_tables(lsh, own)

    params = md.to_params("fully_connected", lsh)
    params["hash_table_frozen"] = True
    frozen = md.from_params("fully_connected", params)[0]
    assert md.share_hash_tables(lsh, frozen) and md.hash_tables_frozen(frozen)
    del params["hash_table_frozen"]
    with pytest.raises(KeyError):
        md.from_params("fully_connected", params)


def test_fully_connected_refusals():
    params = md.to_params("fully_connected", md.fully_connected(6, 4))
    cases = [
        ("weights", np.zeros((4, 6)), ValueError,
         "Invalid shape for weights in FullyConnected op. Expected (6, 4)."),
        ("weights", np.zeros(24), ValueError,
         "Invalid shape for weights in FullyConnected op. Expected (6, 4)."),
        ("biases", np.zeros(5), ValueError,
         "Invalid shape for biases in FullyConnected op. Expected (6,)."),
        ("sparsity", 1.5, ValueError, "Layer sparsity must be in the range (0.0, 1.0]."),
        ("hash_table", object(), TypeError,
         "Expected the hash table of a fully connected layer's dictionary."),
    ]
    for key, value, error, message in cases:
        changed = dict(params, **{key: value})
        if key == "hash_table":
            lsh = md.to_params("fully_connected", md.fully_connected(64, 20, 0.25))
            changed = dict(lsh, hash_table=value)
        with pytest.raises(error, match=f"^{re.escape(message)}$"):
            md.from_params("fully_connected", changed)

    # A table holding neurons the layer does not have is refused by the layer.
    small = md.to_params("fully_connected", md.fully_connected(64, 20, 0.25))
    large = md.to_params("fully_connected", md.fully_connected(640, 20, 0.25))
    with pytest.raises(ValueError):
        md.from_params("fully_connected", dict(small, hash_fn=large["hash_fn"],
                                               hash_table=large["hash_table"]))
