"""One system on one data set, in a process of its own: trains it from the
set's files, times its predictions and prints one JSON line.

    python3 bench/automodel/system.py --system NAME --set DIR --threads T

Prints {"missing": "..."} when the system's package is not installed. The
caller reads the process's peak memory; everything else is measured here:
train seconds from the files on disk to a trained model, batch predictions/s
over the whole test split from rows already in memory, single-row p50 and p99
over the first SINGLE_ROWS test rows one at a time, and the quality (accuracy,
MAE, or precision@1 and recall@5 on the extreme set).
"""

import argparse
import csv
import json
import os
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
SINGLE_ROWS = 1000
TOP_K = 5
# Settings are fixed here and printed by run.py; none is tuned on a test split.
TFIDF = {"ngram_range": (1, 2), "sublinear_tf": True, "min_df": 2}
FASTTEXT = {"lr": 0.5, "wordNgrams": 2, "epoch": 10}
# Paxmodel's learning rate and epochs per kind of set, the best of a small
# grid on a fifth of a training split held out by hash (diabetes for
# regression). For the tabular sets, the best mean over every tabular
# classification set's held-out fifth (tabular_settings.py); a setting picked
# on one table alone trailed on others. For the text sets, with the text
# type's tokenizer and contextual encoding: the best mean over both text sets'
# held-out fifths (choose.py; word pairs and split punctuation gained about
# 3 points on supersenses, and peak there after 2-4 epochs).
# On the senses set, whose queries are never trained on, the held-out fifth
# of synsets trained on their words and the first half of their definition
# and were queried with their first word and the definition's second half
# (R@5 0.40 at 0.001 x 5 epochs; 0.35 at best with 0.005). The synset words
# are cold start's strong column: every sample then keeps a few of them.
PAXMODEL = {
    "text": {"learning_rate": 0.005, "epochs": 4,
             "text": {"tokenizer": "words-punct", "contextual_encoding": "local"}},
    "extreme": {"learning_rate": 0.001, "epochs": 5, "strong": ["words"],
                "weak": ["definition"]},
    "tabular": {"learning_rate": 0.005, "epochs": 20},
    "regression": {"learning_rate": 0.05, "epochs": 10},
}
SYSTEMS = {
    "text": ["Paxmodel", "TF-IDF + SGD", "TF-IDF + LogisticRegression", "fastText"],
    "extreme": ["Paxmodel", "TF-IDF cosine kNN", "fastText (hs)"],
    "tabular": ["Paxmodel", "StandardScaler + LogisticRegression", "HistGradientBoosting"],
    "regression": ["Paxmodel", "StandardScaler + Ridge", "HistGradientBoosting"],
}


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as file:
        return list(csv.DictReader(file))


class Measured:
    """What a system reports: train seconds, batch and single-row
    predictions, from which the quality follows."""

    def __init__(self, meta, test):
        self.meta, self.test = meta, test

    def run(self, train, predict_batch, predict_one):
        start = time.perf_counter()
        train()
        train_seconds = time.perf_counter() - start
        start = time.perf_counter()
        predictions = predict_batch(self.test)
        batch_seconds = time.perf_counter() - start
        latencies = []
        for row in self.test[:SINGLE_ROWS]:
            start = time.perf_counter()
            predict_one(row)
            latencies.append((time.perf_counter() - start) * 1000)
        cuts = statistics.quantiles(latencies, n=100, method="inclusive")
        return {"train_seconds": train_seconds,
                "predictions_per_second": len(self.test) / batch_seconds,
                "p50_ms": cuts[49], "p99_ms": cuts[98], **self.quality(predictions)}

    def quality(self, predictions):
        truth = [row[self.meta["target"]] for row in self.test]
        kind = self.meta["kind"]
        if kind == "regression":
            return {"mae": statistics.fmean(abs(float(p) - float(t))
                                            for p, t in zip(predictions, truth))}
        if kind == "extreme":
            top = [[str(label) for label in labels] for labels in predictions]
            return {"p_at_1": statistics.fmean(t == p[0] for p, t in zip(top, truth)),
                    "r_at_5": statistics.fmean(t in p[:TOP_K] for p, t in zip(top, truth))}
        return {"accuracy": statistics.fmean(str(p) == t for p, t in zip(predictions, truth))}


def columns(meta):
    if "numerical" in meta:
        return list(meta["numerical"]) + meta.get("categorical", [])
    return meta["text"]


def features(meta, rows):
    if "categorical" in meta:
        # Dicts, which DictVectorizer one-hot encodes by their string values.
        return [{**{column: float(row[column]) for column in meta["numerical"]},
                 **{column: row[column] for column in meta["categorical"]}} for row in rows]
    if "numerical" in meta:
        return [[float(row[column]) for column in columns(meta)] for row in rows]
    return [row["text"] for row in rows]


def sklearn_system(name, meta, directory, threads):
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
    from sklearn.feature_extraction import DictVectorizer
    from sklearn.feature_extraction.text import TfidfVectorizer
    from sklearn.linear_model import LogisticRegression, Ridge, SGDClassifier
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    estimators = {
        "TF-IDF + SGD": lambda: make_pipeline(TfidfVectorizer(**TFIDF),
                                              SGDClassifier(n_jobs=threads, random_state=0)),
        "TF-IDF + LogisticRegression": lambda: make_pipeline(
            TfidfVectorizer(**TFIDF), LogisticRegression()),
        "StandardScaler + LogisticRegression": lambda: make_pipeline(
            StandardScaler(), LogisticRegression(max_iter=1000)),
        "StandardScaler + Ridge": lambda: make_pipeline(StandardScaler(), Ridge()),
        "HistGradientBoosting": lambda: (HistGradientBoostingRegressor(random_state=0)
                                         if meta["kind"] == "regression" else
                                         HistGradientBoostingClassifier(random_state=0)),
    }
    model = estimators[name]()
    if "categorical" in meta:
        model = make_pipeline(DictVectorizer(sparse=False), model)
    target = meta["target"]

    def train():
        rows = read_csv(directory / "train.csv")
        model.fit(features(meta, rows), [row[target] for row in rows])

    return (train, lambda rows: model.predict(features(meta, rows)),
            lambda row: model.predict(features(meta, [row])))


def knn_system(meta, directory):
    """TF-IDF cosine nearest neighbours over the training rows, brute force:
    the training row's index is its label."""
    import numpy
    from sklearn.feature_extraction.text import TfidfVectorizer

    vectorizer = TfidfVectorizer(**TFIDF)
    index = {}

    def train():
        rows = read_csv(directory / "train.csv")
        index["matrix"] = vectorizer.fit_transform(row["text"] for row in rows).T.tocsr()
        index["labels"] = numpy.array([int(row["label"]) for row in rows])

    def top(rows, chunk=2048):
        result = []
        for begin in range(0, len(rows), chunk):
            queries = vectorizer.transform(row["text"] for row in rows[begin:begin + chunk])
            scores = (queries @ index["matrix"]).toarray()
            best = numpy.argpartition(-scores, TOP_K, axis=1)[:, :TOP_K]
            order = numpy.argsort(-numpy.take_along_axis(scores, best, 1), axis=1)
            result += index["labels"][numpy.take_along_axis(best, order, 1)].tolist()
        return result

    return train, top, lambda row: top([row])


def fasttext_system(meta, directory, threads):
    import fasttext

    settings = dict(FASTTEXT, thread=threads, verbose=0)
    if meta["kind"] == "extreme":
        settings["loss"] = "hs"
    k = TOP_K if meta["kind"] == "extreme" else 1
    model = {}

    def train():
        model["it"] = fasttext.train_supervised(input=str(directory / "train.ft"), **settings)

    def labels(predicted):
        names = [[label[len("__label__"):] for label in row] for row in predicted]
        return names if k > 1 else [row[0] for row in names]

    return (train, lambda rows: labels(model["it"].predict([row["text"] for row in rows], k=k)[0]),
            lambda row: model["it"].predict(row["text"], k=k))


def input_types(meta, types):
    """Paxmodel's types of a tabular set's columns: numerical over the
    training split's range, categorical by value."""
    data_types = {column: types.numerical(range=tuple(bounds))
                  for column, bounds in meta.get("numerical", {}).items()}
    data_types.update({column: types.categorical() for column in meta.get("categorical", [])})
    return data_types


def paxmodel_system(meta, directory, threads):
    sys.path.insert(0, str(Path(os.environ.get("KESTRIN_BUILD_DIR", ROOT / "build")) / "python"))
    import _kestrin
    from _kestrin import vorn

    if not hasattr(vorn, "Paxmodel"):
        raise ImportError("this build has no vorn.Paxmodel", name="vorn.Paxmodel")
    kind = meta["kind"]
    settings = PAXMODEL[kind]
    types = vorn.types
    data_types = input_types(meta, types)
    # On the extreme set the training rows are documents for cold start, whose
    # text becomes the model's query column; the queries fill that column.
    inputs = ["query"] if kind == "extreme" else columns(meta)
    text_options = settings.get("text", {})
    data_types.update({column: types.text(**text_options) for column in inputs
                       if column not in data_types})
    target = meta["target"]
    model_options = {}
    if kind == "regression":
        data_types[target] = types.numerical(range=tuple(meta["target_range"]))
    elif kind == "extreme":
        data_types[target] = types.categorical(type="int", n_classes=meta["n_labels"])
        model_options["extreme_classification"] = True
    else:
        data_types[target] = types.categorical(n_classes=len(meta["labels"]))
    names = []
    holder = {}

    def train():
        # Building the model allocates and initialises its tables, so it is
        # part of getting from the files to a trained model.
        model = holder["model"] = vorn.Paxmodel(data_types=data_types, target=target,
                                                **model_options)
        source = _kestrin.dataset.FileDataSource(str(directory / "train.csv"))
        options = vorn.TrainOptions()
        options.verbose = False
        if kind == "extreme":
            model.cold_start(source, strong_column_names=settings["strong"],
                             weak_column_names=settings["weak"],
                             learning_rate=settings["learning_rate"], epochs=settings["epochs"],
                             train_metrics=[], val_data=None, val_metrics=[], callbacks=[],
                             options=options)
        else:
            model.train(source, settings["learning_rate"], settings["epochs"], options=options)
        if kind in ("text", "tabular"):
            names.extend(model.class_name(i) for i in range(len(meta["labels"])))

    def rows_of(rows):
        if kind == "extreme":
            return [{"query": row["text"]} for row in rows]
        return [{column: row[column] for column in inputs} for row in rows]

    def decode(result):
        if kind == "regression":
            return [float(value) for value in result.ravel()]
        if kind == "extreme":
            # Each row is a list of (label, score), best first.
            return [[label for label, _ in labels] for labels in result]
        return [names[class_id] for class_id in result]

    if kind == "extreme":
        arguments = {"top_k": TOP_K}
    else:
        arguments = {"return_predicted_class": kind != "regression"}
    return (train,
            lambda rows: decode(holder["model"].predict_batch(rows_of(rows), **arguments)),
            lambda row: holder["model"].predict(rows_of([row])[0], **arguments))


def make_system(name, meta, directory, threads):
    if name == "Paxmodel":
        return paxmodel_system(meta, directory, threads)
    if name.startswith("fastText"):
        return fasttext_system(meta, directory, threads)
    if name == "TF-IDF cosine kNN":
        return knn_system(meta, directory)
    return sklearn_system(name, meta, directory, threads)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--system", required=True)
    parser.add_argument("--set", type=Path, required=True)
    parser.add_argument("--threads", type=int, required=True)
    args = parser.parse_args()
    meta = json.loads((args.set / "set.json").read_text())
    try:
        functions = make_system(args.system, meta, args.set, args.threads)
    except ImportError as error:
        print(json.dumps({"missing": error.name or str(error)}))
        return
    test = read_csv(args.set / "test.csv")
    print(json.dumps(Measured(meta, test).run(*functions)))


if __name__ == "__main__":
    main()
