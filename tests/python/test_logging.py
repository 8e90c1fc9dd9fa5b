"""The logger is process-wide, so each case runs in a fresh interpreter."""

import os
import re
import subprocess
import sys
import textwrap
import pytest

LINE = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\] \[(\w+)\] \| (.*)$")


def run(code, tmp_path):
    script = "import sys\nfrom _kestrin import logging\n" + textwrap.dedent(code)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            cwd=tmp_path, env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stderr


def parsed(stderr):
    return [LINE.match(line).groups() for line in stderr.splitlines()]


def test_nothing_is_written_before_setup(tmp_path):
    code = "".join(f"logging.{level}('x')\n" for level in
                   ["critical", "error", "warn", "info", "debug", "trace"]) + "logging.flush()\n"
    assert run(code, tmp_path) == ""


def test_defaults_log_version_at_info_to_stderr(tmp_path):
    stderr = run("logging.setup()\nlogging.debug('hidden')\nlogging.warn('{not a format}')\n", tmp_path)
    assert parsed(stderr) == [("info", "kestrin 0.9.17+411f052"), ("warning", "{not a format}")]


@pytest.mark.parametrize(
    "level, expected",
    [
        ("warning", [("warning", "Unknown log level 'warning' for logger 'kestrin'"),
                     ("info", "kestrin 0.9.17+411f052"), ("info", "i"), ("error", "e")]),
        ("INFO", [("warning", "Unknown log level 'INFO' for logger 'kestrin'"),
                  ("info", "kestrin 0.9.17+411f052"), ("info", "i"), ("error", "e")]),
        ("err", [("error", "e")]),
        ("trace", [("info", "kestrin 0.9.17+411f052"), ("trace", "t"), ("info", "i"), ("error", "e")]),
        ("off", []),
    ],
)
def test_levels(tmp_path, level, expected):
    stderr = run(f"logging.setup(level={level!r})\nlogging.trace('t')\nlogging.info('i')\n"
                 "logging.error('e')\n", tmp_path)
    assert parsed(stderr) == expected


def test_custom_pattern(tmp_path):
    assert run("logging.setup(pattern='%l:%v')\nlogging.info('hello')\n", tmp_path) == (
        "info:kestrin 0.9.17+411f052\ninfo:hello\n")


def test_file_sink_appends_and_creates_directories(tmp_path):
    path = tmp_path / "a" / "b" / "log.txt"
    code = f"""
    for _ in range(2):
        logging.setup(log_to_stderr=False, path={str(path)!r}, flush_interval=0)
        logging.info('line')
    """
    assert run(code, tmp_path) == ""
    lines = [LINE.match(line).groups() for line in path.read_text().splitlines()]
    assert lines == [("info", "kestrin 0.9.17+411f052"), ("info", "line")] * 2


def test_flush_interval_zero_writes_file_only_on_flush(tmp_path):
    path = tmp_path / "log.txt"
    code = f"""
    logging.setup(log_to_stderr=False, path={str(path)!r}, flush_interval=0)
    logging.info('buffered')
    import os
    print(os.path.getsize({str(path)!r}), file=sys.stderr)
    logging.flush()
    print(os.path.getsize({str(path)!r}), file=sys.stderr)
    """
    before, after = run(code, tmp_path).split()
    assert int(before) == 0 and int(after) > 0


def test_no_sinks_is_allowed(tmp_path):
    assert run("logging.setup(log_to_stderr=False)\nlogging.info('x')\n", tmp_path) == ""


def test_unopenable_path_reports_and_leaves_no_logger(tmp_path):
    code = f"""
    result = logging.setup(path={str(tmp_path)!r})
    assert result is None
    logging.info('after failure')
    """
    stderr = run(code, tmp_path)
    assert stderr.startswith("Failed to initialize logger: ")
    assert stderr.count("\n") == 1


@pytest.mark.parametrize("interval", [-1, 1.5])
def test_flush_interval_must_be_unsigned_int(tmp_path, interval):
    code = f"""
    try:
        logging.setup(flush_interval={interval})
    except TypeError:
        print('TypeError', file=sys.stderr)
    """
    assert run(code, tmp_path) == "TypeError\n"
