"""Trains twin Paxmodels of one backend, alike but for a call of the model's
own inference from inside its training, and writes what each twin recorded.

Run as `paxmodel_twins.py BACKEND OUTPUT` with OMP_NUM_THREADS=1, so that
twins train bit for bit alike at any batch size. OUTPUT gets one JSON object:
for each "<batch size> <call>" (the call "none" for the plain twin) the
training metric series and a digest of the parameters, or what the training
call raised."""

import ctypes
import hashlib
import json
import sys
from pathlib import Path
from typing import Callable, List, NamedTuple

import _kestrin
from _kestrin import vorn
from _kestrin.dataset import FileDataSource
from _kestrin.vorn import train, types
from _kestrin.vorn.train import callbacks

SMALL = dict(embedding_dimension=16, fhr=1000)
ROWS = 12
BATCH_SIZES = (1, 4)


def words(i):
    return f"w{i % 3} v{i % 5}"


def graph_rows():
    """A ring of nodes, class 1 from x = 0.5 on."""
    return ["node,neighbors,x,label"] + [
        f"{node},{node % ROWS + 1} {(node - 2) % ROWS + 1},{(node % 10) / 10},"
        f"{int(node % 10 >= 5)}" for node in range(1, ROWS + 1)]


class Backend(NamedTuple):
    model: Callable[[], vorn.Paxmodel]
    rows: List[str]
    sample: dict
    metric: str


def mach(**options):
    return Backend(
        lambda: vorn.Paxmodel({"text": types.text(),
                               "id": types.categorical(type="int", n_classes=10)},
                              target="id", extreme_classification=True, **SMALL, **options),
        ["text,id"] + [f"{words(i)},{i % 10}" for i in range(ROWS)], {"text": "w1 v2"},
        "precision@1")


BACKENDS = {
    "classification": Backend(
        lambda: vorn.Paxmodel({"text": types.text(), "label": types.categorical(n_classes=3)},
                              target="label", **SMALL),
        ["text,label"] + [f"{words(i)},{i % 3}" for i in range(ROWS)], {"text": "w0 v1"},
        "categorical_accuracy"),
    "regression": Backend(
        lambda: vorn.Paxmodel({"x": types.numerical(range=(0, 1)),
                               "y": types.numerical(range=(0, 1))}, target="y", **SMALL),
        ["x,y"] + [f"{i / ROWS},{(i % 7) / 7}" for i in range(ROWS)], {"x": "0.5"},
        "categorical_accuracy"),
    "graph": Backend(
        lambda: vorn.Paxmodel({"node": types.node_id(), "neighbors": types.neighbors(),
                               "x": types.numerical(range=(0, 1)),
                               "label": types.categorical(type="int", n_classes=2)},
                              target="label", **SMALL),
        graph_rows(), {"node": "3", "neighbors": "2 4", "x": "0.3"}, "categorical_accuracy"),
    "recurrent": Backend(
        lambda: vorn.Paxmodel({"text": types.text(),
                               "next": types.sequence(n_classes=5, max_length=3)},
                              target="next", **SMALL),
        ["text,next"] + [f"{words(i)},{'abcd'[i % 4]} {'abcd'[(i + 1) % 4]}"
                         for i in range(ROWS)], {"text": "w1 v2"}, "categorical_accuracy"),
    "NER": Backend(
        lambda: vorn.Paxmodel({"text": types.text(),
                               "tags": types.token_tags(tags=["PER"], default_tag="O")},
                              target="tags", **SMALL),
        ["text,tags"] + [f"p{i % 4} went home,PER O O" for i in range(ROWS)],
        {"text": "p1 went home"}, "categorical_accuracy"),
    "MACH": mach(),
    "older MACH": mach(v1=True),
}


# Each inference entry point, called on (model, sample, data file, metric).
CALLS = {
    "predict": lambda model, sample, path, metric: model.predict(sample),
    "sparse predict": lambda model, sample, path, metric: model.predict(sample,
                                                                        sparse_inference=True),
    "predict_batch": lambda model, sample, path, metric: model.predict_batch([sample] * 3),
    # A source of its own: the training source is being read.
    "evaluate": lambda model, sample, path, metric: model.evaluate(
        FileDataSource(str(path)), metrics=[metric], verbose=False),
    "explain": lambda model, sample, path, metric: model.explain(sample, target_class="0"),
    "embedding": lambda model, sample, path, metric: model.embedding_representation([sample]),
}


def offered(backend):
    """The names of the calls the backend offers."""
    names = ["predict", "predict_batch", "evaluate"]
    if backend != "recurrent":
        names.append("sparse predict")
    if backend == "classification":
        names.append("explain")
    if backend in ("classification", "MACH", "older MACH"):
        names.append("embedding")
    return names


class Exchange(train.Communication):
    """A single worker that runs `call` where it would exchange gradients."""

    def __init__(self, call):
        super().__init__()
        self.call = call

    def communicate(self, model):
        self.call()

    def min_num_batches(self, num_batches):
        return num_batches

    def broadcast_metrics(self, metrics):
        return metrics


class BeforeUpdate(callbacks.Callback):
    def __init__(self, call):
        super().__init__()
        self.call = call

    def before_update(self):
        self.call()


def twin(backend, path, batch_size, call_name, hook):
    """One twin: `call_name` (or nothing for "none") run from `hook`."""
    _kestrin.set_seed(5)
    # Named-entity training drops sub-words by the C library's rand().
    ctypes.CDLL(None).srand(5)
    described = BACKENDS[backend]
    model, metric = described.model(), described.metric
    call = ((lambda: CALLS[call_name](model, described.sample, path, metric))
            if call_name != "none" else lambda: None)
    options = vorn.TrainOptions()
    options.verbose = False
    options.batch_size = batch_size
    try:
        history = model.train(FileDataSource(str(path)), 0.05, 2, train_metrics=[metric],
                              options=options,
                              comm=Exchange(call) if hook == "communicate" else None,
                              callbacks=[BeforeUpdate(call)] if hook == "before_update" else [])
    except Exception as error:  # noqa: BLE001 - every failure is a difference to report
        return {"raised": f"{type(error).__name__}: {error}"}
    return {"metrics": history[f"train_{metric}"],
            "parameters": hashlib.sha256(model.get_parameters().tobytes()).hexdigest()}


def main(backend, output):
    path = Path(output).with_suffix(".csv")
    path.write_text("\n".join(BACKENDS[backend].rows) + "\n")
    records = {}
    for batch_size in BATCH_SIZES:
        records[f"{batch_size} none"] = twin(backend, path, batch_size, "none", "communicate")
        for name in offered(backend):
            records[f"{batch_size} {name}"] = twin(backend, path, batch_size, name, "communicate")
        records[f"{batch_size} predict before_update"] = twin(backend, path, batch_size,
                                                              "predict", "before_update")
    Path(output).write_text(json.dumps(records))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
