import os
import sys
from pathlib import Path

# Prefer the freshly built modules (and the test-only ones) over an installed copy.
_build = Path(os.environ.get("KESTRIN_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
sys.path.insert(0, str(_build / "python"))
