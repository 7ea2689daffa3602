"""A real Prometheus scraping the exporter every second: the values it stores for the frozen
scenario, the format it negotiates, and every query of the Grafana dashboard."""
import http.client
import http.server
import subprocess
import sys
import threading
import unittest

import yaml

import harness
from harness import Prometheus, Simulator

DELIMITED_PROTOBUF = ("application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily;"
                      " encoding=delimited")
TEXT = "text/plain; version=0.0.4; charset=utf-8"

# What Prometheus must hold for scenarios/test.yaml, query by query.
FROZEN_VALUES = [
    ('mirt_vhost_client_total{job="frozen", vhost="default"}', 7),
    ('mirt_vhost_bytes_out_total{job="frozen", vhost="default"}', 18446744073709551615.0),
    ('mirt_vhost_client_max{job="frozen", vhost="second"}', 0),
    ('mirt_app_bytes_in_total{job="frozen", vhost="default", app="app"}', 400),
    ('mirt_stream_client_max{job="frozen", stream="stream"}', 4),
    ('mirt_stream_bytes_out_total{job="frozen", stream="odd name/with?%"}', 0),
    ('mirt_push_up{job="frozen", id="push-1", state="pushing", stream="stream"}', 1),
    ('mirt_push_sequence{job="frozen", id="push-1"}', 1),
    ('mirt_push_send_byte{job="frozen", id="push-1"}', 5000),
    ('mirt_push_total_send_bytes{job="frozen", id="push-1"}', 6000),
    # The stream the media server cannot find under its repaired name has no series.
    ('count(mirt_stream_client_total{job="frozen"})', 2),
    ('count({__name__=~"mirt_.+", __name__!~"mirt_exporter_.+", job="frozen"})',
     2 * 4 + 2 * 4 + 2 * 4 + 4),
]


def start_frozen_exporter(case, work):
    simulator = harness.start(case, Simulator, work, "--scenario",
                              harness.SCENARIOS / "test.yaml", name="mediasim-frozen")
    return harness.start_exporter(case, work, simulator, name="exporter-frozen")


class FrozenValuesMixin:
    def wait_for_scrapes(self, job):
        # Two stored scrapes, so that the values below come from a complete sample.
        harness.wait_until(lambda: self.prometheus.query(
            f'count_over_time(up{{job="{job}"}}[1m]) >= 2'), f"two scrapes of {job}")

    def test_target_is_up_and_values_are_stored(self):
        self.wait_for_scrapes("frozen")
        self.assertEqual(self.prometheus.query('up{job="frozen"}')[0][1], 1)
        for expr, value in FROZEN_VALUES:
            with self.subTest(expr):
                result = self.prometheus.query(expr)
                self.assertEqual([v for _, v in result], [value], result)


class TextFormatPrometheusTest(FrozenValuesMixin, unittest.TestCase):
    """A plain Prometheus: the frozen scenario for values (through the recording proxy below),
    the moving demo for the dashboard."""

    @classmethod
    def setUpClass(cls):
        work = harness.workdir(cls)
        frozen = start_frozen_exporter(cls, work)
        demo_simulator = harness.start(cls, Simulator, work, "--scenario",
                                       harness.SCENARIOS / "demo.yaml", name="mediasim-demo")
        # As `make run` starts it: with the extended statistics.
        demo = harness.start_exporter(
            cls, work, demo_simulator, name="exporter-demo",
            config=harness.SOURCE_DIR / "tools" / "mediasim" / "demo-exporter.yaml")
        cls.proxy = RecordingProxy(frozen)
        cls.addClassCleanup(cls.proxy.stop)
        cls.prometheus = harness.start(cls, Prometheus, work,
                                       {"frozen": [cls.proxy.address], "demo": [demo.listen]})

    def test_scrapes_are_text(self):
        self.wait_for_scrapes("frozen")
        self.assertEqual({c for _, c in self.proxy.seen}, {TEXT})

    def test_every_dashboard_query_returns_data(self):
        script = harness.SOURCE_DIR / "contrib" / "grafana" / "dashboard_queries.py"
        queries = subprocess.run([sys.executable, script, "--resolve", "1m"], check=True,
                                 capture_output=True, text=True).stdout.splitlines()
        self.assertTrue(queries)
        self.wait_for_scrapes("demo")
        # A query that does not parse fails at once; rates need two samples in their range,
        # so an empty answer is asked again until the bounded wait ends.
        for expr in queries:
            with self.subTest(expr):
                harness.wait_until(lambda: self.prometheus.query(expr), f"data for {expr}")


    def test_rules_on_the_extended_families_return_data(self):
        # The rules as written (they select no job): each recording rule an alert reads
        # stands in it as its own expression.
        groups = yaml.safe_load((harness.SOURCE_DIR / "contrib" / "prometheus" /
                                 "rules.yml").read_text())["groups"]
        rules = [r for g in groups for r in g["rules"]]
        recorded = {r["record"]: r["expr"] for r in rules if "record" in r}
        extended = [r for r in rules if "timestamp_seconds" in r["expr"] or
                    "_connections{" in r["expr"]]
        self.assertTrue(extended)
        self.wait_for_scrapes("demo")
        for rule in extended:
            expr = rule["expr"]
            for name, body in recorded.items():
                expr = expr.replace(name, f"({body})")
            with self.subTest(rule.get("alert") or rule.get("record")):
                harness.wait_until(lambda: self.prometheus.query(expr), f"data for {expr}")


class RecordingProxy:
    """Passes scrapes on to the exporter and notes the Accept header and the answer's type."""

    def __init__(self, target):
        self.seen = []
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                upstream = http.client.HTTPConnection(target.host, target.port, timeout=30)
                upstream.request("GET", self.path, headers={
                    k: v for k, v in self.headers.items() if k.lower() != "host"})
                answer = upstream.getresponse()
                body = answer.read()
                proxy.seen.append((self.headers.get("Accept"), answer.getheader("Content-Type")))
                self.send_response(answer.status)
                for name in ("Content-Type", "Content-Encoding"):
                    if answer.getheader(name):
                        self.send_header(name, answer.getheader(name))
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                upstream.close()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.address = f"127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class NativeHistogramsPrometheusTest(FrozenValuesMixin, unittest.TestCase):
    """With native histograms on, Prometheus asks for the delimited protocol-buffer format
    first; a proxy in between shows what was asked for and what came back."""

    @classmethod
    def setUpClass(cls):
        work = harness.workdir(cls)
        frozen = start_frozen_exporter(cls, work)
        cls.proxy = RecordingProxy(frozen)
        cls.addClassCleanup(cls.proxy.stop)
        cls.prometheus = harness.start(cls, Prometheus, work, {"frozen": [cls.proxy.address]},
                                       "--enable-feature=native-histograms")

    def test_scrapes_are_delimited_protobuf(self):
        self.wait_for_scrapes("frozen")
        accept, content_type = self.proxy.seen[0]
        self.assertTrue(accept.startswith("application/vnd.google.protobuf;"), accept)
        self.assertEqual({c for _, c in self.proxy.seen}, {DELIMITED_PROTOBUF})


if __name__ == "__main__":
    unittest.main()
