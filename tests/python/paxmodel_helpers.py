"""Fixtures and small models shared by the vorn.Paxmodel tests."""

import pytest

import _kestrin_paxmodel as native
from _kestrin import vorn
from _kestrin.dataset import FileDataSource
from _kestrin.vorn import types

# Labels of `mach_model`, and the widths that keep its models small.
LABELS = 20
SMALL = dict(embedding_dimension=32, fhr=2000)


@pytest.fixture
def recording():
    """A Paxmodel around a backend that records each call, and its record."""
    return native.recording_paxmodel()


@pytest.fixture
def csv(tmp_path):
    path = tmp_path / "rows.csv"
    path.write_text("text,label\nred apple,0\ngreen leaf,1\n")
    return FileDataSource(str(path))


def small_classifier():
    return vorn.Paxmodel({"text": types.text(), "label": types.categorical(n_classes=2)},
                         target="label", **SMALL)


def mach_model(**options):
    """An untrained extreme-classification model of LABELS integer labels."""
    return vorn.Paxmodel({"text": types.text(), "id": types.categorical(type="int", n_classes=LABELS)},
                         target="id", extreme_classification=True, **SMALL, **options)


def quiet():
    options = vorn.TrainOptions()
    options.verbose = False
    return options


def write_ids(path, copies):
    """A file of `copies` rows "w<i>a w<i>b" for each label i."""
    path.write_text("text,id\n" + "".join(
        f"w{i}a w{i}b,{i}\n" for i in range(LABELS) for _ in range(copies)))
    return path


def trained_mach(ids_path, epochs=5, **options):
    model = mach_model(**options)
    model.train(FileDataSource(str(ids_path)), 0.05, epochs, options=quiet())
    return model
