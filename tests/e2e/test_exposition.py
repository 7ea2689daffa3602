"""A scrape of the exporter in front of the frozen test scenario: the exposition, the
requests the media server saw, compression, and promtool reading the answer."""
import base64
import subprocess
import threading
import unittest

import harness
from harness import Simulator

TOKEN = "e2e-token"

# The walk of scenarios/test.yaml: 2 virtual hosts, 2 applications, 3 streams, so
# 1 + 2*2 + 3*2 + 3 = 14 requests. Names are sent as single percent-encoded segments; the
# stream whose name is no valid UTF-8 comes back from the JSON reader with U+FFFD in place
# of each bad byte, and is asked for under that name (which the media server does not know).
WALK = [
    "/v1/vhosts",
    "/v1/stats/current/vhosts/default",
    "/v1/vhosts/default/apps",
    "/v1/stats/current/vhosts/default/apps/app",
    "/v1/vhosts/default/apps/app:pushes",
    "/v1/vhosts/default/apps/app/streams",
    "/v1/stats/current/vhosts/default/apps/app/streams/stream",
    "/v1/stats/current/vhosts/default/apps/app/streams/odd%20name%2Fwith%3F%25",
    "/v1/stats/current/vhosts/default/apps/app/streams/caf%EF%BF%BD%EF%BF%BD",
    "/v1/stats/current/vhosts/default/apps/quiet",
    "/v1/vhosts/default/apps/quiet:pushes",
    "/v1/vhosts/default/apps/quiet/streams",
    "/v1/stats/current/vhosts/second",
    "/v1/vhosts/second/apps",
]

PROCESS_FAMILIES = {
    "process_cpu_seconds_total", "process_open_fds", "process_max_fds",
    "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
    "process_resident_memory_bytes", "process_start_time_seconds",
}
HANDLER_FAMILIES = {"promhttp_metric_handler_requests_total",
                    "promhttp_metric_handler_requests_in_flight"}


class FrozenScenarioTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = harness.workdir(cls)
        # The simulator refuses requests without the right credential.
        cls.simulator = harness.start(cls, Simulator, work, "--scenario",
                                      harness.SCENARIOS / "test.yaml", "--token", TOKEN)
        cls.exporter = harness.start_exporter(cls, work, cls.simulator, MIRT_E_API__TOKEN=TOKEN)

    def test_exposition_is_the_expected_text(self):
        status, headers, body = self.exporter.scrape()
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/plain; version=0.0.4; charset=utf-8")
        self.assertNotIn("content-encoding", headers)
        text = body.decode()
        expected = (harness.FIXTURES / "expected" / "test_scenario.txt").read_text()
        self.assertEqual("\n".join(harness.mirt_lines(text)) + "\n", expected)

        families = harness.family_names(text)
        self.assertEqual(families, sorted(families))
        others = {f for f in families if not f.startswith("mirt_")}
        self.assertLessEqual(PROCESS_FAMILIES | HANDLER_FAMILIES, others)

    def test_gzip_answer_holds_the_same_metrics(self):
        _, _, plain = self.exporter.scrape()
        status, headers, body = self.exporter.scrape(
            headers={"Accept-Encoding": "deflate, gzip;q=0.9"})
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("content-encoding"), "gzip")
        self.assertEqual(harness.mirt_lines(body.decode()), harness.mirt_lines(plain.decode()))

    def test_concurrent_scrapes_each_get_the_whole_exposition(self):
        # Each scrape runs its own walk; they share the client and its connection pool.
        expected = (harness.FIXTURES / "expected" / "test_scenario.txt").read_text()
        results = [None] * 8

        def scrape(slot):
            results[slot] = "\n".join(harness.mirt_lines(self.exporter.metrics())) + "\n"

        threads = [threading.Thread(target=scrape, args=(i,)) for i in range(len(results))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(results, [expected] * len(results))

    def test_each_scrape_walks_the_media_server_in_order(self):
        before = len(self.simulator.requests())
        self.exporter.metrics()
        self.exporter.metrics()
        requests = self.simulator.requests()[before:]
        # Nothing is kept between scrapes: the second walk repeats the first.
        self.assertEqual([r["target"] for r in requests], WALK + WALK)
        self.assertEqual({r["method"] for r in requests}, {"GET"})

        credential = "Basic " + base64.b64encode(TOKEN.encode()).decode()
        for request in requests:
            headers = {}
            for name, value in request["headers"]:
                headers.setdefault(name.lower(), []).append(value)
            with self.subTest(target=request["target"]):
                self.assertEqual(headers.get("authorization"), [credential])
                self.assertEqual(headers.get("accept-encoding"), ["gzip"])
                self.assertEqual(headers.get("host"), [self.simulator.address])
                self.assertTrue(headers.get("user-agent", [""])[0])
                self.assertNotIn("accept", headers)
                self.assertNotIn("content-type", headers)

    def test_promtool_reads_the_exposition(self):
        text = self.exporter.metrics()
        checked = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                                 capture_output=True, timeout=60)
        # Status 3 means lint findings only: the metric names are the system's own and break
        # the naming conventions on purpose (gauges ending in _total, counters without it).
        self.assertIn(checked.returncode, (0, 3), checked.stdout + checked.stderr)
        families = set(harness.family_names(text))
        for line in (checked.stdout + checked.stderr).splitlines():
            self.assertIn(line.split(" ", 1)[0], families, f"not a lint finding: {line}")


class ExtendedStatisticsTest(unittest.TestCase):
    """metrics.extended on, in front of the same frozen scenario."""

    @classmethod
    def setUpClass(cls):
        work = harness.workdir(cls)
        cls.simulator = harness.start(cls, Simulator, work, "--scenario",
                                      harness.SCENARIOS / "test.yaml")
        cls.exporter = harness.start_exporter(cls, work, cls.simulator,
                                              MIRT_E_METRICS__EXTENDED="true")

    def test_exposition_is_the_expected_text(self):
        before = len(self.simulator.requests())
        text = self.exporter.metrics()
        expected = (harness.FIXTURES / "expected" / "test_scenario_extended.txt").read_text()
        self.assertEqual("\n".join(harness.mirt_lines(text)) + "\n", expected)
        # From the same answers: not one request more.
        self.assertEqual([r["target"] for r in self.simulator.requests()[before:]], WALK)


if __name__ == "__main__":
    unittest.main()
