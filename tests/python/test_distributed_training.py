"""The distributed-training example: two worker processes that train one
Paxmodel through `train(..., comm=...)` over torch.distributed."""

import sys
import time
from pathlib import Path

import pytest

pytest.importorskip("torch", reason="the example needs PyTorch "
                    "(python3 -m pip install torch==2.13.0)")

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import distributed_training as example  # noqa: E402

SMALL = dict(workers=2, epochs=3, rows=1200, num_classes=6, batch_size=50, input_dim=5000,
             embedding_dimension=64, timeout=180)


def losses(result):
    return result["history"]["loss"]


def assert_workers_agree(results, epochs):
    first, second = results
    assert len(first["digests"]) == epochs
    assert first["digests"] == second["digests"]
    assert first["history"] == second["history"]


@pytest.fixture(scope="module")
def uncompressed():
    return example.run(**SMALL)


def test_workers_keep_the_same_parameters_and_learn_as_one_process(uncompressed, tmp_path):
    results, config = uncompressed
    assert_workers_agree(results, SMALL["epochs"])
    distributed = losses(results[0])
    assert distributed[-1] < 0.7 * distributed[0]

    example.write_csv(tmp_path / "all.csv",
                      example.make_rows(SMALL["rows"], SMALL["num_classes"], config["seed"]))
    single = example.train_single(tmp_path, config)["train_loss"]
    assert single[-1] < 0.7 * single[0]
    assert distributed[-1] == pytest.approx(single[-1], rel=0.25)


@pytest.mark.parametrize("scheme", ["dragon", "count_sketch"])
def test_compressed_gradients_keep_workers_agreeing_and_learning(uncompressed, scheme):
    results, _ = example.run(compression=scheme, density=0.1, **SMALL)
    assert_workers_agree(results, SMALL["epochs"])
    compressed = losses(results[0])
    assert compressed[-1] < compressed[0]
    assert compressed[-1] == pytest.approx(losses(uncompressed[0][0])[-1], rel=0.25)


def test_workers_with_more_batches_run_the_agreed_minimum():
    # The first shard gets 150 more rows: three more batches of 50.
    results, _ = example.run(**dict(SMALL, epochs=2), extra_rows_for_first=150)
    smaller_shard_batches = SMALL["rows"] // 2 // SMALL["batch_size"]
    for result in results:
        assert result["agreed_batches"] == [smaller_shard_batches] * 2
        assert result["updates"] == 2 * smaller_shard_batches
    assert_workers_agree(results, 2)


def test_a_failing_worker_ends_the_others_within_the_timeout():
    started = time.monotonic()
    with pytest.raises(RuntimeError) as raised:
        example.run(**dict(SMALL, timeout=60), fail_rank=1, fail_at_update=2)
    assert time.monotonic() - started < 60
    message = str(raised.value)
    assert "worker 1 fails at update 2" in message
    # The peer stopped with an error of its own rather than being killed.
    assert "still ran" not in message
    assert "worker 0:" in message
