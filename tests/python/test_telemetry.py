"""The telemetry endpoint over real loopback sockets. Tests take free ports, so
they pass while another process holds the default one. Stopping the server
takes the HTTP library about two seconds, so cases share a running endpoint
where they can."""

import gzip
import http.client
import os
import re
import socket
import subprocess
import sys
import textwrap
import urllib.error
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families

from _kestrin import telemetry

SHORT = ["0.0001", "0.0003", "0.001", "0.003", "0.01", "0.03", "0.1", "0.3", "1", "+Inf"]
LONG = ["10", "30", "100", "300", "1000", "3000", "10000", "30000", "100000", "+Inf"]
HISTOGRAMS = {
    "kestrin_pax_prediction_duration_seconds": ("Inference end to end latency.", SHORT),
    "kestrin_pax_batch_prediction_duration_seconds": (
        "Batch inference end to end latency. All predictions in a batch will be added to this "
        "histogram independently and are considered to have the same end to end latency as the "
        "entire batch.", SHORT),
    "kestrin_pax_explanation_duration_seconds": ("Explanation end to end latency.", SHORT),
    "kestrin_pax_evaluation_duration_seconds": ("Evaluation end to end latency.", LONG),
    "kestrin_pax_training_duration_seconds": ("Training end to end latency.", LONG),
}
ALREADY_RUNNING = ("Trying to start telemetry client when one is already running. You should "
                   "stop the current client before starting a new one.")


def cannot_start(port):
    return (f"Cannot start telemetry client on 127.0.0.1:{port}, possibly there is already a "
            "telemetry instance on this port. Please choose a different port if you want to use "
            "telemetry. Continuing without telemetry.")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def get(url, headers=None):
    with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}),
                                timeout=10) as response:
        return response.headers, response.read()


def kestrin_lines(page):
    """The page without the server's own request metrics, which change per scrape."""
    return [line for line in page.splitlines() if "exposer_" not in line]


@pytest.fixture(autouse=True)
def stopped_afterwards():
    yield
    telemetry.stop()


@pytest.fixture(scope="class")
def endpoint():
    port = free_port()
    url = telemetry.start(port)
    yield port, url
    telemetry.stop()


def test_default_port():
    try:
        url = telemetry.start()
    except RuntimeError as error:
        assert str(error) == cannot_start(9929)
        pytest.skip("the default port is taken")
    assert url == "http://127.0.0.1:9929/metrics"
    assert b"kestrin_pax_training_duration_seconds" in get(url)[1]


class TestRunningEndpoint:
    @pytest.fixture(autouse=True)
    def stopped_afterwards(self):
        # Overrides the per-test stop: these cases share one running endpoint.
        yield

    def test_url_names_the_port(self, endpoint):
        port, url = endpoint
        assert url == f"http://127.0.0.1:{port}/metrics"

    def test_page_parses_and_holds_five_labelled_empty_histograms(self, endpoint):
        instance = telemetry.uuid()
        assert re.fullmatch("[0-9A-F]{32}", instance) and telemetry.uuid() == instance
        headers, body = get(endpoint[1])
        assert headers["Content-Type"].startswith("text/plain")
        families = {family.name: family for family in
                    text_string_to_metric_families(body.decode())}
        for name, (help_text, bounds) in HISTOGRAMS.items():
            family = families[name]
            assert (family.type, family.documentation) == ("histogram", help_text)
            buckets = [sample for sample in family.samples if sample.name == name + "_bucket"]
            assert [sample.labels["le"] for sample in buckets] == bounds
            assert {sample.name for sample in family.samples} == {
                name + "_bucket", name + "_sum", name + "_count"}
            for sample in family.samples:
                assert sample.labels.get("kestrin_instance_uuid") == instance
                assert sample.value == 0

    def test_gzip_body_decompresses_to_the_same_page(self, endpoint):
        _, plain = get(endpoint[1])
        headers, compressed = get(endpoint[1], {"Accept-Encoding": "gzip"})
        assert headers["Content-Encoding"] == "gzip"
        assert kestrin_lines(gzip.decompress(compressed).decode()) == kestrin_lines(plain.decode())

    @pytest.mark.parametrize("same_port", [True, False])
    def test_second_start_is_refused_and_leaves_the_endpoint_serving(self, endpoint, same_port):
        port, url = endpoint
        with pytest.raises(RuntimeError) as error:
            telemetry.start(port if same_port else free_port())
        assert str(error.value) == ALREADY_RUNNING
        assert get(url)[1]


def test_stop_is_idempotent_and_the_port_can_be_reused():
    port = free_port()
    url = telemetry.start(port)
    telemetry.stop()
    telemetry.stop()
    with pytest.raises(urllib.error.URLError):
        get(url)
    assert telemetry.start(port) == url
    assert get(url)[1]


@pytest.mark.parametrize("port, error, message", [
    (2**32, TypeError, "incompatible function arguments"),
    (-1, TypeError, "incompatible function arguments"),
    (1.5, TypeError, "incompatible function arguments"),
    ("9929", TypeError, "incompatible function arguments"),
])
def test_bad_ports_are_refused(port, error, message):
    with pytest.raises(error, match=message):
        telemetry.start(port)


def test_port_zero_lets_the_server_choose_and_the_url_names_zero():
    assert telemetry.start(0) == "http://127.0.0.1:0/metrics"
    with pytest.raises(RuntimeError, match="^" + re.escape(ALREADY_RUNNING) + "$"):
        telemetry.start(free_port())


@pytest.mark.parametrize("port", [65536, 70000])
def test_port_beyond_16_bits_is_refused_as_a_taken_one_and_leaves_telemetry_stopped(port):
    with pytest.raises(RuntimeError, match="^" + re.escape(cannot_start(port)) + "$"):
        telemetry.start(port)
    url = telemetry.start(free_port())
    assert get(url)[1]


def test_taken_port_is_logged_raised_and_leaves_telemetry_stopped(tmp_path):
    """In a fresh interpreter, so the logger set up here stays there; it also
    exits with the endpoint running, which must shut down cleanly."""
    script = textwrap.dedent("""
        import socket, urllib.request
        from _kestrin import logging, telemetry
        logging.setup(pattern="%l|%v")
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        taken = holder.getsockname()[1]
        try:
            telemetry.start(taken)
        except RuntimeError as error:
            print("raised", error)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            free = probe.getsockname()[1]
        url = telemetry.start(free)
        print(taken, urllib.request.urlopen(url, timeout=10).status)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            cwd=tmp_path, env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    raised, served = result.stdout.splitlines()
    taken, status = served.split()
    assert raised == "raised " + cannot_start(taken)
    assert status == "200"
    assert "error|" + cannot_start(taken) in result.stderr.splitlines()
