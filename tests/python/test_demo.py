"""The README's first command: `./setup.sh demo` must keep working."""

import os
import re
import subprocess
import sys
from pathlib import Path

import _kestrin

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("KESTRIN_BUILD_DIR", ROOT / "build")).resolve()
NUMBER = r"[0-9]+(?:\.[0-9]+)?"
# Far below what the demo's model reaches, far above chance among 5000 classes.
PRECISION_FLOOR = 0.2


def run_demo():
    """Runs the demo as `./setup.sh demo` does, with the built module first on the path."""
    env = dict(os.environ, KESTRIN_BUILD_DIR=str(BUILD))
    env["PYTHONPATH"] = os.pathsep.join(
        [str(BUILD / "python")] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    return subprocess.run([sys.executable, "examples/demo.py"], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=600)


def test_demo_trains_loads_and_pickles_the_model():
    run = run_demo()
    assert run.returncode == 0, f"the demo failed:\n{run.stdout}\n{run.stderr}"
    lines = run.stdout.splitlines()

    def line(pattern):
        found = [m for m in map(re.compile(pattern).fullmatch, lines) if m]
        assert len(found) == 1, f"no single line matches {pattern!r} in:\n{run.stdout}"
        return found[0]

    trained = line(rf"trained 5000 classes on ([0-9]+) threads: ({NUMBER}) samples/s, "
                   rf"precision@1 ({NUMBER}) on held-out samples")
    assert int(trained[1]) >= 1 and float(trained[2]) > 0
    assert float(trained[3]) > PRECISION_FLOOR, trained[0]
    loaded = line(r"loaded the model in Python: ([0-9]+) parameters, written by kestrin (\S+)")
    assert int(loaded[1]) > 0 and loaded[2] == _kestrin.__version__
    line(r"pickle round trip keeps the model: True")
