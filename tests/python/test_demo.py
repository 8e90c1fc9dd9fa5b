"""The README's first command: `./setup.sh demo` must keep working."""

import os
import re
import subprocess
import sys
from pathlib import Path

import _kestrin

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import wordnet_glosses  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("KESTRIN_BUILD_DIR", ROOT / "build")).resolve()
NUMBER = r"[0-9]+(?:\.[0-9]+)?"


def run_demo():
    """Runs the demo as `./setup.sh demo` does, with the built module first on the path."""
    env = dict(os.environ, KESTRIN_BUILD_DIR=str(BUILD))
    env["PYTHONPATH"] = os.pathsep.join(
        [str(BUILD / "python")] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    return subprocess.run([sys.executable, "examples/demo.py"], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=600)


def test_demo_learns_wordnet_categories_well_above_the_majority_class():
    run = run_demo()
    assert run.returncode == 0, f"the demo failed:\n{run.stdout}\n{run.stderr}"
    lines = run.stdout.splitlines()

    def line(pattern):
        found = [m for m in map(re.compile(pattern).fullmatch, lines) if m]
        assert len(found) == 1, f"no single line matches {pattern!r} in:\n{run.stdout}"
        return found[0]

    line(rf"kestrin {re.escape(_kestrin.__version__)}")
    data = line(rf"WordNet glosses: ([0-9]+) to train on, ([0-9]+) held out, 45 categories; "
                rf"the largest, (\S+), holds ({NUMBER}) of the held-out glosses")
    train_rows, held_out = int(data[1]), int(data[2])
    # The split is a fifth by hash, so close to 80/20 of WordNet's 117659 synsets.
    assert train_rows + held_out == 117659 and 0.19 < held_out / (train_rows + held_out) < 0.21
    majority = float(data[4])
    assert float(line(rf"trained [0-9]+ epochs: ({NUMBER}) rows/s")[1]) > 0
    accuracy = float(line(rf"categorical accuracy on held-out glosses: ({NUMBER})")[1])
    assert accuracy >= 2 * majority, run.stdout
    assert float(line(rf"time per prediction: ({NUMBER}) ms")[1]) > 0
    predictions = [m for m in map(re.compile(r"  (\S+) +\(true (\S+)\): .+").fullmatch, lines) if m]
    assert len(predictions) == 5
    names = set(wordnet_glosses.lexnames())
    assert all(m[1] in names and m[2] in names for m in predictions), run.stdout
    assert int(line(r"saved model: ([0-9]+) bytes")[1]) > 0
    line(r"loaded from the saved file: the same predictions")
    line(r"unpickled: the same predictions")
