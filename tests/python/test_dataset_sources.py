import gc
import os
import subprocess
import sys
import weakref

import pytest

import _kestrin_dataset_holders as holders
from _kestrin import dataset


def file_source(tmp_path, content, name="lines.txt"):
    path = tmp_path / name
    path.write_bytes(content)
    return dataset.FileDataSource(str(path))


def test_class_layout():
    for cls in (dataset.FileDataSource, dataset.UnifiedDataSource):
        assert issubclass(cls, dataset.DataSource)
        assert cls.__module__ == "_kestrin.dataset"


def test_file_lines_batches_and_restart(tmp_path):
    source = file_source(tmp_path, b"x\n\ny\n")
    assert source.next_batch(10) == ["x", "y"]
    assert source.next_batch(10) is None
    source.restart()
    assert [source.next_line() for _ in range(4)] == ["x", "", "y", None]
    assert source.resource_name() == str(tmp_path / "lines.txt")


@pytest.mark.parametrize(
    "content, reads, expected",
    [
        (b"", [("line",), ("batch", 5)], [None, None]),
        (b"a\r\nb\r\n", [("batch", 10)], [["a\r", "b\r"]]),
        (b"x\ny", [("batch", 10), ("batch", 10), ("restart",), ("batch", 1)],
         [["x", "y"], None, None, ["x"]]),
        (b"x\ny\n", [("batch", 0), ("line",)], [None, "x"]),
        (b"a\nb\nc\n", [("batch", 2), ("batch", 2), ("batch", 2)], [["a", "b"], ["c"], None]),
    ],
    ids=["empty", "crlf", "no-final-newline", "zero-count", "short-last-batch"],
)
def test_file_reads(tmp_path, content, reads, expected):
    source = file_source(tmp_path, content)
    results = []
    for read in reads:
        if read[0] == "line":
            results.append(source.next_line())
        elif read[0] == "batch":
            results.append(source.next_batch(read[1]))
        else:
            results.append(source.restart())
    assert results == expected


def test_file_errors(tmp_path):
    missing = str(tmp_path / "missing.txt")
    with pytest.raises(RuntimeError) as raised:
        dataset.FileDataSource(filename=missing)
    assert str(raised.value) == f"Unable to open input file '{missing}'"
    source = file_source(tmp_path, b"a\n\xff\nb\n")
    with pytest.raises(TypeError):
        source.next_batch(n=3)
    assert source.next_line() == "a"
    with pytest.raises(UnicodeDecodeError):
        source.next_line()
    assert source.next_line() == "b"


class OnlyLines(dataset.DataSource):
    def __init__(self, lines):
        super().__init__()
        self._lines = list(lines)
        self._position = 0

    def next_line(self):
        if self._position == len(self._lines):
            return None
        self._position += 1
        return self._lines[self._position - 1]


class Complete(OnlyLines):
    def next_batch(self, n):
        return ["batch", str(n)]

    def resource_name(self):
        return "complete"

    def restart(self):
        self._position = 0


def pure(name):
    return f'Tried to call pure virtual function "DataSource::{name}"'


@pytest.mark.parametrize(
    "source, call, name",
    [
        (lambda: dataset.DataSource(), lambda s: s.next_batch(1), "next_batch"),
        (lambda: dataset.DataSource(), lambda s: s.next_line(), "next_line"),
        (lambda: dataset.DataSource(), lambda s: s.resource_name(), "resource_name"),
        (lambda: dataset.DataSource(), lambda s: s.restart(), "restart"),
        (lambda: OnlyLines(["a"]), lambda s: s.next_batch(3), "next_batch"),
        (lambda: OnlyLines(["a"]), lambda s: s.restart(), "restart"),
    ],
)
def test_missing_methods_are_pure(source, call, name):
    with pytest.raises(RuntimeError) as raised:
        call(source())
    assert str(raised.value) == pure(name)


def test_unified_source_reads_python_subclasses_it_alone_holds():
    mixed = dataset.UnifiedDataSource([OnlyLines(["p", "q"])], [1.0], 0)
    gc.collect()
    assert mixed.next_batch(10) == ["p", "q"]
    assert mixed.next_line() is None
    with pytest.raises(RuntimeError) as raised:
        mixed.restart()
    assert str(raised.value) == pure("restart")


def test_unified_source_mixes_and_names(tmp_path):
    stop = file_source(tmp_path, b"s1\ns2\n", "stop.txt")
    mixed = dataset.UnifiedDataSource(
        data_sources=[stop, Complete(["c"])], probabilities=[1, 3], stop_data_source_id=0, seed=7
    )
    assert mixed.resource_name() == f"{tmp_path / 'stop.txt'} complete "
    # The batch ends the first time the exhausted stop source is drawn.
    lines = mixed.next_batch(1000)
    assert len(lines) < 1000
    assert lines.count("s1") == 1 and lines.count("s2") == 1
    assert set(lines) == {"s1", "s2", "c"}


def test_unified_source_default_seed(tmp_path):
    def draws(*seed):
        sources = [Complete(["a"]), Complete(["b"])]
        mixed = dataset.UnifiedDataSource(sources, [1, 1], 0, *seed)
        return mixed.next_batch(50)

    assert draws() == draws(42)
    assert draws() != draws(43)


@pytest.mark.parametrize(
    "probabilities, stop, message",
    [
        ([1.0], 0, "Mismatch in counts: data sources and probabilities."),
        ([-1.0, 2.0], 1,
         "The probability of data source 0 must be a finite number of at least 0, but it is "
         "-1.000000."),
        ([float("nan"), 1.0], 1,
         "The probability of data source 0 must be a finite number of at least 0, but it is nan."),
        ([0.0, 0.0], 0, "The probabilities of the data sources must have a finite sum above 0."),
    ],
    ids=["mismatch", "negative", "nan", "zero-sum"],
)
def test_unified_source_refuses_weights(probabilities, stop, message):
    with pytest.raises(ValueError) as raised:
        dataset.UnifiedDataSource([Complete([]), Complete([])], probabilities, stop)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "probabilities, stop",
    [([0.0, 1.0], 0), ([1.0, 1.0], 2), ([1.0, 1.0], 2**32 - 1)],
    ids=["stop-weight-zero", "stop-past-the-end", "stop-largest"],
)
def test_unified_source_without_a_reachable_stop_replays(probabilities, stop):
    # Nothing ends the mix while every drawn source has lines after a restart.
    mixed = dataset.UnifiedDataSource([Complete(["a"]), Complete(["b"])], probabilities, stop)
    lines = mixed.next_batch(300)
    assert len(lines) == 300
    assert set(lines) <= {"a", "b"}


def test_unified_source_past_the_end_stops_at_an_empty_source():
    mixed = dataset.UnifiedDataSource([Complete(["a"]), Complete([])], [1, 1], 5, seed=3)
    lines = []
    while (line := mixed.next_line()) is not None:
        lines.append(line)
        assert len(lines) < 1000, "the empty source never ended the mix"
    assert set(lines) <= {"a"}


@pytest.mark.parametrize(
    "call",
    [
        lambda: dataset.UnifiedDataSource([dataset.DataSource()], [1.0], -1),
        lambda: dataset.UnifiedDataSource([dataset.DataSource()], [1.0], 0, seed=2**32),
        lambda: dataset.UnifiedDataSource(["not a source"], [1.0], 0),
    ],
    ids=["negative-stop", "seed-too-large", "not-a-source"],
)
def test_unified_source_arguments_must_convert(call):
    with pytest.raises(TypeError):
        call()


def test_native_holder_keeps_a_python_source_until_it_lets_go():
    source = OnlyLines(["kept"])
    alive = weakref.ref(source)
    holders.hold_source(source)
    del source
    gc.collect()
    assert holders.read_held_source() == "kept"
    holders.release_on_other_thread()
    gc.collect()
    assert alive() is None


def test_references_still_held_at_exit_do_not_hang_it():
    script = (
        "import numpy as np, _kestrin_dataset_holders as holders\n"
        "from _kestrin import dataset\n"
        "class Lines(dataset.DataSource):\n"
        "    def next_line(self):\n"
        "        return 'x'\n"
        "holders.hold_source(Lines())\n"
        "holders.hold_dataset(dataset.from_numpy(np.zeros(3, dtype=np.float32), 2))\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script], env=env, timeout=120)
    assert done.returncode == 0
