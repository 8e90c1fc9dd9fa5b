"""A small real run of Kestrin.

Writes a synthetic classification task with 5000 classes, trains a sparse
network on it natively (Input -> FullyConnected(128, relu) ->
FullyConnected(5000, softmax) with 2% of the output neurons active per
sample, chosen through LSH tables), then loads the trained model in Python,
inspects it and round-trips it through pickle.
"""

import json
import os
import pickle
import subprocess
import sys
import tempfile
import types
from pathlib import Path

import _kestrin
from _kestrin.vorn import nn

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("KESTRIN_BUILD_DIR", ROOT / "build"))
GENERATOR = ROOT / "bench" / "extreme_classification" / "generate.py"
TRAINER = BUILD / "bench" / "bench_extreme_classification"
CLASSES, DIM = 5000, 50000


def submodules(module, prefix=""):
    for name in sorted(dir(module)):
        value = getattr(module, name)
        if isinstance(value, types.ModuleType) and value.__name__.startswith(module.__name__ + "."):
            yield prefix + name
            yield from submodules(value, prefix + name + ".")


def train(work):
    data, model_path = work / "data", work / "model"
    subprocess.run([sys.executable, GENERATOR, "--classes", str(CLASSES), "--dim", str(DIM),
                    "--train-per-class", "4", "--test", "2000", "--out", data], check=True)
    run = subprocess.run([TRAINER, "--data", data, "--classes", str(CLASSES), "--dim", str(DIM),
                          "--epochs", "3", "--sparsity", "0.02", "--learning-rate", "0.003",
                          "--save-model", model_path],
                         check=True, capture_output=True, text=True)
    return json.loads(run.stdout), model_path


def main():
    print("kestrin", _kestrin.__version__)
    print("submodules:", ", ".join(submodules(_kestrin)))
    if not TRAINER.exists():
        sys.exit(f"{TRAINER} is missing: run ./setup.sh first")

    with tempfile.TemporaryDirectory() as tmp:
        result, model_path = train(Path(tmp))
        # The benchmark reports precision@1 after every epoch; the last is the model's.
        print(f"trained {CLASSES} classes on {result['threads']} threads: "
              f"{result['samples_per_second']:.0f} samples/s, "
              f"precision@1 {result['precision_at_1'][-1]:.3f} on held-out samples")

        model = nn.Model.load(str(model_path))
        print(f"loaded the model in Python: {model.num_params()} parameters, "
              f"written by kestrin {model.kestrin_version()}")
        print(Path(str(model_path) + ".metadata").read_text().strip())

        copy = pickle.loads(pickle.dumps(model))
        same = (copy.__getstate__() == model.__getstate__())
        print("pickle round trip keeps the model:", same)
        print("flat gradient array:", copy.get_gradients().shape)


if __name__ == "__main__":
    main()
