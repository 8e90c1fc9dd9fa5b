"""What the setting searches share: a training split cut into the rows a
candidate fits and the rows it is scored on, and a candidate's held-out
accuracy after every epoch."""

import csv
import os
import sys
from pathlib import Path

import datasets

ROOT = Path(__file__).resolve().parent.parent.parent


def write_slices(directory, out, is_held_out):
    """The training split cut into fit.csv and held_out.csv under `out` by
    `is_held_out(header, row)`; the held-out rows."""
    out.mkdir(parents=True, exist_ok=True)
    with open(directory / "train.csv", newline="", encoding="utf-8") as file:
        rows = list(csv.reader(file))
    header, rows = rows[0], rows[1:]
    held = [row for row in rows if is_held_out(header, row)]
    datasets.write_rows(out / "fit.csv", header,
                        [row for row in rows if not is_held_out(header, row)])
    datasets.write_rows(out / "held_out.csv", header, held)
    return held


def accuracy_by_epoch(slices, meta, input_types, learning_rate, epochs):
    """The held-out categorical accuracy after each of `epochs` epochs of a
    Paxmodel over the columns `input_types(vorn.types)` gives."""
    sys.path.insert(0, str(Path(os.environ.get("KESTRIN_BUILD_DIR", ROOT / "build")) / "python"))
    import _kestrin
    from _kestrin import vorn

    data_types = input_types(vorn.types)
    data_types[meta["target"]] = vorn.types.categorical(n_classes=len(meta["labels"]))
    model = vorn.Paxmodel(data_types=data_types, target=meta["target"])
    options = vorn.TrainOptions()
    options.verbose = False
    history = model.train(_kestrin.dataset.FileDataSource(str(slices / "fit.csv")),
                          learning_rate, epochs,
                          val_data=_kestrin.dataset.FileDataSource(str(slices / "held_out.csv")),
                          val_metrics=["categorical_accuracy"], options=options)
    return history["val_categorical_accuracy"]
