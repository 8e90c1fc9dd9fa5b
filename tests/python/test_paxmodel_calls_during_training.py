"""A Paxmodel called for inference from inside its own training (where a
data-parallel exchange or a callback runs before an update) trains and
reports exactly as it would without the call."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from paxmodel_twins import BACKENDS


@pytest.mark.parametrize("backend", list(BACKENDS))
def test_inference_inside_training_changes_neither_metrics_nor_parameters(tmp_path, backend):
    output = tmp_path / "twins.json"
    env = dict(os.environ, OMP_NUM_THREADS="1", PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, str(Path(__file__).with_name("paxmodel_twins.py")),
                           backend, str(output)], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    records = json.loads(output.read_text())
    plain = {key.split()[0]: record for key, record in records.items() if key.endswith(" none")}
    differing = [key for key, record in records.items() if record != plain[key.split()[0]]]
    assert not differing, f"twins that trained differently: {differing}"
