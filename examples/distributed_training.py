"""Data-parallel training of one Paxmodel across worker processes.

Each worker trains the same auto-model on its own shard of a CSV file and
hands `train` a `Communication` that speaks to the other workers through
`torch.distributed` (gloo, on 127.0.0.1 only):

- `min_num_batches` agrees on the smallest shard's batch count, so every
  worker runs the same number of updates and they stop together;
- `communicate` averages the gradients before every update, either whole
  (an all-reduce) or compressed (`vorn.compression`, an all-gather of the
  int8 buffers, then `concat` and `decompress`);
- `broadcast_metrics` averages the epoch's metric values.

Sparse parameter updates are turned off on the model, so that the rows a peer
touched are updated everywhere and all workers keep the same parameters.

Needs PyTorch's CPU build (`python3 -m pip install torch==2.13.0`). Run from
the repository after building:

    PYTHONPATH=build/python python3 examples/distributed_training.py --workers 2
    PYTHONPATH=build/python python3 examples/distributed_training.py --compression dragon
"""

import argparse
import datetime
import hashlib
import json
import multiprocessing
import os
import random
import socket
import sys
import tempfile
import time
import traceback
from pathlib import Path

HOST = "127.0.0.1"
WORDS_PER_CLASS = 20
# This share of the rows carries a random label, so that the task is not
# learnt perfectly within an epoch.
LABEL_NOISE = 0.1
# A dragon estimate samples this many magnitudes for its threshold; a count
# sketch keeps this many rows.
SAMPLE_POPULATION = {"dragon": 1000, "count_sketch": 1}
METRICS = ["loss", "categorical_accuracy"]


def rendezvous_store(timeout):
    """The workers' meeting point, kept by this process: a key-value store on a
    socket that is bound to 127.0.0.1 at a free port before it is handed over,
    so that no other process can take the port in between and the store
    listens on no other interface."""
    import torch.distributed as dist

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind((HOST, 0))
    listener.listen()
    port = listener.getsockname()[1]
    store = dist.TCPStore(HOST, port, is_master=True, timeout=timeout, wait_for_workers=False,
                          master_listen_fd=listener.detach())
    return store, port


def write_csv(path, rows):
    with open(path, "w", encoding="utf-8") as out:
        out.write("text,label\n")
        out.writelines(f"{text},{label}\n" for text, label in rows)


def make_rows(num_rows, num_classes, seed):
    """Short texts whose class shows in some of their words, among noise."""
    rng = random.Random(seed)
    noise = [f"noise{i}" for i in range(200)]
    rows = []
    for _ in range(num_rows):
        label = rng.randrange(num_classes)
        words = [f"c{label}w{rng.randrange(WORDS_PER_CLASS)}" for _ in range(2)]
        words += rng.sample(noise, 6)
        rng.shuffle(words)
        if rng.random() < LABEL_NOISE:
            label = rng.randrange(num_classes)
        rows.append((" ".join(words), label))
    return rows


def shard(rows, world_size, extra_rows_for_first=0):
    """Round-robin shards; the first may take more rows, so that the workers
    have different batch counts."""
    shards = [rows[rank::world_size] for rank in range(world_size)]
    shards[0] = shards[0] + rows[:extra_rows_for_first]
    return shards


def make_communication(compression=None, density=0.1, fail_at_update=None):
    """A `Communication` over the process group; made here, so that importing
    this file needs neither the extension nor torch."""
    import numpy as np
    import torch
    import torch.distributed as dist
    from _kestrin.vorn import compression as codec
    from _kestrin.vorn import train

    class Comm(train.Communication):
        def __init__(self):
            super().__init__()
            self.world_size = dist.get_world_size()
            self.updates = 0
            self.agreed_batches = []

        def communicate(self, model):
            # Every update: a training call may switch sparse updates back on.
            model.disable_sparse_parameter_updates()
            if fail_at_update == self.updates:
                raise RuntimeError(f"worker {dist.get_rank()} fails at update {self.updates}")
            gradients = model.get_gradients()
            if compression is None:
                summed = torch.from_numpy(gradients)
                dist.all_reduce(summed, op=dist.ReduceOp.SUM)
            else:
                summed = torch.from_numpy(self.gather_compressed(gradients))
            model.set_gradients((summed / self.world_size).numpy())
            self.updates += 1

        def gather_compressed(self, gradients):
            # Count sketches add up only under the same hash seeds, so every
            # worker seeds this update's sketches alike.
            buffer = codec.compress(gradients, compression, density, self.updates,
                                    SAMPLE_POPULATION[compression])
            sizes = [torch.zeros(1, dtype=torch.int64) for _ in range(self.world_size)]
            dist.all_gather(sizes, torch.tensor([buffer.size], dtype=torch.int64))
            sizes = [int(size) for size in sizes]
            padded = torch.zeros(max(sizes), dtype=torch.int8)
            padded[:buffer.size] = torch.from_numpy(buffer)
            gathered = [torch.empty_like(padded) for _ in range(self.world_size)]
            dist.all_gather(gathered, padded)
            buffers = [part[:size].numpy() for part, size in zip(gathered, sizes)]
            return codec.decompress(codec.concat(buffers)).astype(np.float32)

        def min_num_batches(self, num_batches):
            count = torch.tensor([num_batches], dtype=torch.int64)
            dist.all_reduce(count, op=dist.ReduceOp.MIN)
            self.agreed_batches.append(int(count))
            return int(count)

        def broadcast_metrics(self, metrics):
            values = torch.tensor([value for _, value in metrics], dtype=torch.float64)
            dist.all_reduce(values, op=dist.ReduceOp.SUM)
            values /= self.world_size
            return [(name, float(value)) for (name, _), value in zip(metrics, values)]

    return Comm()


def build_model(config):
    import _kestrin
    from _kestrin import vorn
    from _kestrin.vorn import types

    # Every worker starts from the same parameters. Integer labels are their
    # own class ids; named ones would be numbered in the order each shard
    # happens to meet them.
    _kestrin.set_seed(config["seed"])
    label = types.categorical(n_classes=config["num_classes"], type="int")
    return vorn.Paxmodel({"text": types.text(), "label": label}, target="label",
                         input_dim=config["input_dim"],
                         embedding_dimension=config["embedding_dimension"])


def train_options(batch_size):
    from _kestrin import vorn

    options = vorn.TrainOptions()
    options.batch_size = batch_size
    options.verbose = False
    return options


def fingerprint(model, probe):
    """A digest of the model's dense outputs on fixed rows: equal digests mean
    the workers compute the same function, bit for bit."""
    import numpy as np

    outputs = np.ascontiguousarray(model.predict_batch(probe), dtype=np.float32)
    return hashlib.sha256(outputs.tobytes()).hexdigest()


def worker(rank, world_size, port, config):
    """One worker process: joins the group, trains on its shard one epoch at a
    time, and writes its result (or its error) as JSON into the run's folder."""
    result_path = Path(config["folder"]) / f"result-{rank}.json"
    try:
        import torch.distributed as dist
        from _kestrin.dataset import FileDataSource

        # Gloo's own connections, too, on the loopback interface only.
        os.environ["GLOO_SOCKET_IFNAME"] = "lo"
        timeout = datetime.timedelta(seconds=config["timeout"])
        store = dist.TCPStore(HOST, port, is_master=False, timeout=timeout)
        dist.init_process_group("gloo", store=store, rank=rank, world_size=world_size,
                                timeout=timeout)
        comm = make_communication(config["compression"], config["density"],
                                  config["fail_at_update"] if rank == config["fail_rank"] else None)
        model = build_model(config)
        shard_path = str(Path(config["folder"]) / f"shard-{rank}.csv")
        probe_rows = make_rows(64, config["num_classes"], config["seed"] + 1)
        probe = [{"text": text} for text, _ in probe_rows]
        history, digests = {}, []
        for _ in range(config["epochs"]):
            epoch = model.train(FileDataSource(shard_path), config["learning_rate"], 1,
                                train_metrics=METRICS,
                                options=train_options(config["batch_size"]), comm=comm)
            for name in METRICS:
                history.setdefault(name, []).append(epoch[f"train_{name}"][-1])
            digests.append(fingerprint(model, probe))
        result = {"history": history, "digests": digests, "updates": comm.updates,
                  "agreed_batches": comm.agreed_batches}
        dist.destroy_process_group()
    except BaseException:
        result = {"error": traceback.format_exc()}
    result_path.write_text(json.dumps(result))
    sys.exit(1 if "error" in result else 0)


def train_single(folder, config):
    """The same model trained in this process on the union of the shards, with
    the workers' batches together as one batch: as many updates per epoch,
    each over as many rows."""
    from _kestrin.dataset import FileDataSource

    model = build_model(config)
    return model.train(FileDataSource(str(Path(folder) / "all.csv")), config["learning_rate"],
                       config["epochs"], train_metrics=METRICS,
                       options=train_options(config["batch_size"] * config["workers"]))


def run(workers=2, compression=None, density=0.1, epochs=3, rows=2000, num_classes=10,
        batch_size=64, learning_rate=0.01, input_dim=20000, embedding_dimension=128,
        extra_rows_for_first=0, fail_rank=None, fail_at_update=0, timeout=120, seed=7):
    """Starts the workers, waits at most `timeout` seconds for all of them and
    returns their results by rank, with the run's settings. A worker that
    fails, or a run that takes too long, ends every worker and raises
    RuntimeError. `fail_rank` makes that worker raise at its update number
    `fail_at_update`, to show how a failure ends the run;
    `extra_rows_for_first` gives the first shard that many more rows."""
    with tempfile.TemporaryDirectory() as work:
        data = make_rows(rows, num_classes, seed)
        for rank, part in enumerate(shard(data, workers, extra_rows_for_first)):
            write_csv(Path(work) / f"shard-{rank}.csv", part)
        config = dict(folder=work, workers=workers, compression=compression, density=density,
                      epochs=epochs, num_classes=num_classes, batch_size=batch_size,
                      learning_rate=learning_rate, input_dim=input_dim,
                      embedding_dimension=embedding_dimension, fail_rank=fail_rank,
                      fail_at_update=fail_at_update, timeout=timeout, seed=seed)
        # The OpenMP runtime does not survive a fork.
        context = multiprocessing.get_context("spawn")
        # The store serves the workers for as long as this call runs.
        store, port = rendezvous_store(datetime.timedelta(seconds=timeout))
        processes = [context.Process(target=worker, args=(rank, workers, port, config))
                     for rank in range(workers)]
        for process in processes:
            process.start()
        try:
            deadline = time.monotonic() + timeout
            for process in processes:
                process.join(max(0.0, deadline - time.monotonic()))
        finally:
            hung = [rank for rank, process in enumerate(processes) if process.is_alive()]
            for process in processes:
                if process.is_alive():
                    process.kill()
                    process.join()
        results = [read_result(Path(work) / f"result-{rank}.json") for rank in range(workers)]
        errors = [f"worker {rank}:\n{result['error']}" for rank, result in enumerate(results)
                  if "error" in result]
        if hung:
            errors.insert(0, f"workers {hung} still ran after {timeout} seconds")
        if errors:
            raise RuntimeError("\n".join(errors))
        return results, config


def read_result(path):
    if not path.exists():
        return {"error": "no result written"}
    return json.loads(path.read_text())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--compression", choices=["dragon", "count_sketch"])
    parser.add_argument("--density", type=float, default=0.1)
    parser.add_argument("--epochs", type=int, default=3)
    parser.add_argument("--rows", type=int, default=4000)
    parser.add_argument("--timeout", type=float, default=600)
    args = parser.parse_args()
    results, _ = run(workers=args.workers, compression=args.compression, density=args.density,
                     epochs=args.epochs, rows=args.rows, timeout=args.timeout)
    for epoch in range(args.epochs):
        digests = {result["digests"][epoch] for result in results}
        loss = results[0]["history"]["loss"][epoch]
        accuracy = results[0]["history"]["categorical_accuracy"][epoch]
        print(f"epoch {epoch + 1}: loss {loss:.4f}, accuracy {accuracy:.4f}, "
              f"workers agree on the parameters: {len(digests) == 1}")


if __name__ == "__main__":
    main()
