import os
import signal
import sys
from pathlib import Path

import pytest

# Prefer the freshly built modules (and the test-only ones) over an installed copy.
_build = Path(os.environ.get("KESTRIN_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
sys.path.insert(0, str(_build / "python"))


@pytest.fixture
def sigint_raises_keyboard_interrupt():
    """Python's own SIGINT handler for one test.

    A process that starts with SIGINT ignored, as every background job of a
    non-interactive shell does, gets no KeyboardInterrupt handler from Python.
    """
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    # None stands for a handler installed outside Python, which cannot be put back.
    signal.signal(signal.SIGINT, signal.SIG_DFL if previous is None else previous)
