"""vorn.Paxmodel over the MACH backend, end to end through the Python surface."""

import io
import random
import sys

from _kestrin import vorn
from _kestrin.dataset import FileDataSource
from _kestrin.vorn import types

N_LABELS = 1000


def write_labelled_texts(path):
    # Three rows per label, each of three of its four own words and a word
    # every label shares.
    rng = random.Random(0)
    rows = ["text,id"]
    for label in range(N_LABELS):
        for _ in range(3):
            words = " ".join(f"w{label}x{rng.randrange(4)}" for _ in range(3))
            rows.append(f"{words} common,{label}")
    path.write_text("\n".join(rows) + "\n")


def test_an_extreme_classification_model_learns_a_thousand_labels(tmp_path, monkeypatch):
    path = tmp_path / "labels.csv"
    write_labelled_texts(path)
    announced = io.StringIO()
    monkeypatch.setattr(sys, "stdout", announced)
    model = vorn.Paxmodel(
        data_types={"text": types.text(),
                    "id": types.categorical(type="int", n_classes=N_LABELS)},
        target="id", extreme_classification=True)
    monkeypatch.undo()
    assert announced.getvalue() == "Initialized a Paxmodel for Extreme Classification\n"

    options = vorn.TrainOptions()
    options.batch_size = 128
    options.verbose = False
    model.train(FileDataSource(str(path)), learning_rate=0.02, epochs=8, options=options)
    metrics = model.evaluate(FileDataSource(str(path)), metrics=["precision@1"])
    assert metrics["val_precision@1"][-1] >= 0.1  # chance is 0.001

    best_label, _ = model.predict({"text": "w5x1 w5x2 common"})[0]
    assert best_label == 5
