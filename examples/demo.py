"""A small real run of Kestrin's auto-model.

Reads WordNet's synsets (Debian's wordnet-base package), writes each gloss
with its lexicographer category (one of 45, such as noun.animal or
verb.motion) as CSV, holds out a fifth of the synsets by a stable hash of
their offset, and lets `vorn.Paxmodel` build a text classifier from the two
column types alone. It trains on the rest, measures the categorical accuracy
on the held-out glosses and names the predicted category of a few of them.
Then it saves the model to a file, loads it back and unpickles a pickled
copy, and checks that both copies predict as the original.
"""

import collections
import csv
import pickle
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import _kestrin
from _kestrin import vorn
from _kestrin.dataset import FileDataSource
from _kestrin.vorn import types

sys.path.insert(0, str(Path(__file__).resolve().parent))
import wordnet_glosses  # noqa: E402

EPOCHS = 3
LEARNING_RATE = 0.005
SHOWN_PREDICTIONS = 5


def read_rows(path):
    with open(path, newline="", encoding="utf-8") as file:
        return list(csv.DictReader(file))


def main():
    print("kestrin", _kestrin.__version__)
    if not wordnet_glosses.LEXNAMES_PAGE.exists():
        sys.exit("WordNet is missing: run ./setup.sh first (it installs wordnet-base)")

    with tempfile.TemporaryDirectory() as tmp:
        train_path, test_path = Path(tmp) / "train.csv", Path(tmp) / "test.csv"
        names = wordnet_glosses.write_splits(train_path, test_path)
        train_rows, test_rows = read_rows(train_path), read_rows(test_path)
        majority = collections.Counter(row["category"] for row in test_rows).most_common(1)[0]
        print(f"WordNet glosses: {len(train_rows)} to train on, {len(test_rows)} held out, "
              f"{len(names)} categories; the largest, {majority[0]}, holds "
              f"{majority[1] / len(test_rows):.3f} of the held-out glosses")

        model = vorn.Paxmodel(
            data_types={"gloss": types.text(), "category": types.categorical(n_classes=len(names))},
            target="category",
        )
        options = vorn.TrainOptions()
        options.verbose = False
        start = time.perf_counter()
        model.train(FileDataSource(str(train_path)), learning_rate=LEARNING_RATE, epochs=EPOCHS,
                    options=options)
        seconds = time.perf_counter() - start
        print(f"trained {EPOCHS} epochs: {EPOCHS * len(train_rows) / seconds:.0f} rows/s")

        metrics = model.evaluate(FileDataSource(str(test_path)),
                                 metrics=["categorical_accuracy"], verbose=False)
        print(f"categorical accuracy on held-out glosses: "
              f"{metrics['val_categorical_accuracy'][-1]:.3f}")

        shown = test_rows[::len(test_rows) // SHOWN_PREDICTIONS][:SHOWN_PREDICTIONS]
        start = time.perf_counter()
        predicted = [model.predict({"gloss": row["gloss"]}, return_predicted_class=True)
                     for row in shown]
        milliseconds = (time.perf_counter() - start) * 1000 / len(shown)
        for row, class_id in zip(shown, predicted):
            print(f"  {model.class_name(class_id):<20} (true {row['category']}): {row['gloss']}")
        print(f"time per prediction: {milliseconds:.2f} ms")

        saved = Path(tmp) / "model.vorn"
        model.save(str(saved))
        print(f"saved model: {saved.stat().st_size} bytes")
        copies = [("loaded from the saved file", vorn.Paxmodel.load(str(saved))),
                  ("unpickled", pickle.loads(pickle.dumps(model)))]
        for name, copy in copies:
            same = all(np.array_equal(copy.predict({"gloss": row["gloss"]}),
                                      model.predict({"gloss": row["gloss"]})) for row in shown)
            print(f"{name}: {'the same' if same else 'different'} predictions")


if __name__ == "__main__":
    main()
