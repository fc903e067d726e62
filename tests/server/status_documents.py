"""The status listener's /metrics read by a real Prometheus text-format parser and its
/status.json by a real JSON parser, from the program started as a user starts it.

Usage: python3 status_documents.py PATH/TO/velk-server
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from prometheus_client.parser import text_string_to_metric_families


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def ask(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
        client.sendall(request)
        answer = b""
        while True:
            piece = client.recv(65536)
            if not piece:
                return answer
            answer += piece


def wait_for(condition, what):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def main():
    binary = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="velk-status-")
    server = None
    try:
        shutil.copy(binary, os.path.join(folder, "velk-server"))
        os.makedirs(os.path.join(folder, "HTML"))
        with open(os.path.join(folder, "HTML", "a.txt"), "w") as page:
            page.write("hello")
        with open(os.path.join(folder, "HTML", "set.velk"), "w") as page:
            page.write("#SCRIPT\n#SET name=#P1\nset\n")
        port, status_port = free_port(), free_port()
        environment = {k: v for k, v in os.environ.items() if not k.startswith("VELK_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        environment.update(VELK_HEADLESS="1", VELK_PORT=str(port), VELK_ADDRESS="127.0.0.1",
                           VELK_STATUS="127.0.0.1:%d" % status_port)
        server = subprocess.Popen([os.path.join(folder, "velk-server")], cwd=folder, env=environment,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for(lambda: answers(status_port) and answers(port), "the two listeners")

        # Answers of every kind: served, another method, no target, a variable.
        assert ask(port, b"GET /a.txt HTTP/1.1\r\n\r\n").endswith(b"hello")
        assert ask(port, b"GET /set.velk?who=Ann HTTP/1.1\r\n\r\n").endswith(b"set\r")
        assert ask(port, b"PUT /a.txt HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 501 Not Implemented\r\n")
        assert ask(port, b"GET\r\n\r\n") == b""

        def metrics():
            answer = ask(status_port, b"GET /metrics HTTP/1.1\r\n\r\n")
            head, _, body = answer.partition(b"\r\n\r\n")
            assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
            assert b"Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n" in head, head
            families = {family.name: family for family in text_string_to_metric_families(body.decode("utf-8"))}
            return families

        def value(families, name, sample_name=None, **labels):
            for sample in families[name].samples:
                if sample.name == (sample_name or name) and sample.labels == labels:
                    return sample.value
            raise AssertionError("no sample %s %s" % (name, labels))

        wait_for(lambda: value(metrics(), "velk_connections", "velk_connections_total", outcome="no_target") == 1,
                 "the four connections to be counted")
        families = metrics()
        expected_types = {
            "velk_connections": "counter", "velk_requests": "counter", "velk_received_bytes": "counter",
            "velk_sent_bytes": "counter", "velk_clients": "gauge", "velk_slots_busy": "gauge", "velk_slots": "gauge",
            "velk_visitors": "gauge", "velk_variables": "gauge", "velk_variable_bytes": "gauge",
            "velk_uptime_seconds": "gauge", "velk_lingering_sockets": "gauge",
            "velk_access_log_dropped_lines": "counter", "velk_history_write_failures": "counter",
            "velk_plugin_runs": "counter", "velk_plugin_failures": "counter",
        }
        for name, kind in expected_types.items():
            assert name in families, "no family " + name
            assert families[name].type == kind, (name, families[name].type)
        # The probes that saw the ports listening ended as aborted: they count too.
        assert value(families, "velk_connections", "velk_connections_total", outcome="served") == 2
        assert value(families, "velk_connections", "velk_connections_total", outcome="unknown_method") == 1
        assert value(families, "velk_connections", "velk_connections_total", outcome="reclaimed") == 0
        assert value(families, "velk_requests", "velk_requests_total", code="200") == 2
        assert value(families, "velk_requests", "velk_requests_total", code="501") == 1
        assert value(families, "velk_slots") == 16
        assert value(families, "velk_variables") == 1
        assert value(families, "velk_variable_bytes") == len("name") + len("Ann")
        assert value(families, "velk_sent_bytes", "velk_sent_bytes_total") > 0
        assert value(families, "velk_uptime_seconds") > 0

        answer = ask(status_port, b"GET /status.json HTTP/1.1\r\n\r\n")
        head, _, body = answer.partition(b"\r\n\r\n")
        assert b"Content-Type: application/json\r\n" in head, head
        document = json.loads(body.decode("utf-8"))
        for key in ("time", "uptime_seconds", "uptime_text", "panels", "clients", "connections", "variables",
                    "visitors", "requests", "responses", "system_log", "counters"):
            assert key in document, "no " + key
        assert len(document["panels"]) == 5
        assert document["panels"][0] == "Running at Port: %d" % port
        assert document["variables"] == [{"name": "name", "value": "Ann", "ip": "127.0.0.1"}], document["variables"]
        rows = document["connections"]["rows"]
        assert [row["http"] for row in rows if row["command"] in ("GET ", "PUT ")][:3] == ["???", "200", "200"], rows
        assert set(rows[0]) == {"row", "live", "id", "from", "port", "status", "command", "parameter", "http",
                                "started", "ended", "took_ms", "bytes_sent", "times"}, rows[0]
        served = [row for row in rows if row["parameter"] == "/a.txt" and row["http"] == "200"]
        assert len(served) == 1 and served[0]["bytes_sent"] > len(b"hello") and served[0]["took_ms"] >= 0, rows
        assert document["counters"]["requests_by_status"] == {"200": 2, "501": 1}
        print("status documents parsed: %d metric families, %d rows" % (len(families), len(rows)))
    finally:
        if server is not None:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
