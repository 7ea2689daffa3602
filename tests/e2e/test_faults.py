"""The exporter against a failing media server: each failed call of the walk, the vhost list
failing, and the media server going away and coming back."""
import unittest

import harness
from harness import Simulator

SCRAPE_ERROR = "An error has occurred while serving metrics:\n\n"
# Key order of a collector entry: the child loggers' fields come before the entry's own.
ENTRY_KEYS = {
    "unable to fetch apps": ["level", "ts", "caller", "msg", "vhost", "error", "stacktrace"],
    "unable to fetch pushes": ["level", "ts", "caller", "msg", "vhost", "app", "error",
                               "stacktrace"],
    "unable to fetch stream": ["level", "ts", "caller", "msg", "vhost", "app", "error",
                               "stacktrace"],
}


class FailedCallsTest(unittest.TestCase):
    """scenarios/faults.yaml: one failing call per object, all in one walk."""

    @classmethod
    def setUpClass(cls):
        work = harness.workdir(cls)
        cls.simulator = harness.start(cls, Simulator, work, "--scenario",
                                      harness.FIXTURES / "scenarios" / "faults.yaml")
        cls.exporter = harness.start_exporter(cls, work, cls.simulator)
        cls.exposition = cls.exporter.metrics()
        cls.entries = cls.exporter.log_entries()

    def test_failed_objects_are_missing_and_the_rest_is_there(self):
        expected = (harness.FIXTURES / "expected" / "faults_scenario.txt").read_text()
        self.assertEqual("\n".join(harness.mirt_lines(self.exposition)) + "\n", expected)
        self.assertNotIn("unseen", self.exposition)

    def test_failed_lists_are_logged_once_each_in_walk_order(self):
        # Failed statistics leave no entry; the three failed lists one each.
        self.assertEqual([(e["level"], e["msg"], e.get("vhost"), e.get("app"))
                          for e in self.entries],
                         [("error", "unable to fetch apps", "broken-apps", None),
                          ("error", "unable to fetch pushes", "main", "no-pushes"),
                          ("error", "unable to fetch stream", "main", "no-streams")])
        for entry in self.entries:
            with self.subTest(msg=entry["msg"]):
                self.assertEqual(list(entry), ENTRY_KEYS[entry["msg"]])
                self.assertIsInstance(entry["ts"], float)
                self.assertTrue(entry["error"])
                self.assertTrue(entry["stacktrace"])
        # A transport failure names the request; the others are the JSON reader's.
        self.assertTrue(self.entries[2]["error"].startswith(
            f'Get "{self.simulator.url}/v1/vhosts/main/apps/no-streams/streams": '),
            self.entries[2]["error"])


class VhostListFailureTest(unittest.TestCase):
    """The vhost list fails once: that scrape answers 500, the next one is whole again."""

    @classmethod
    def setUpClass(cls):
        work = harness.workdir(cls)
        cls.simulator = harness.start(cls, Simulator, work, "--scenario",
                                      harness.SCENARIOS / "test.yaml", "--fault",
                                      "path=/v1/vhosts,kind=status,status=503,count=1")
        cls.exporter = harness.start_exporter(cls, work, cls.simulator)

    def test_scrape_fails_with_the_error_and_serving_goes_on(self):
        status, headers, body = self.exporter.scrape(headers={"Accept-Encoding": "gzip"})
        text = body.decode()
        self.assertEqual(status, 500, text)
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertNotIn("content-encoding", headers)
        self.assertTrue(text.startswith(SCRAPE_ERROR), text)
        self.assertFalse(harness.mirt_samples(text))
        self.assertEqual([r["target"] for r in self.simulator.requests()], ["/v1/vhosts"])

        [entry] = self.exporter.log_entries()
        self.assertEqual((entry["level"], entry["msg"]), ("panic", "unable to fetch vhosts"))
        self.assertEqual(list(entry), ["level", "ts", "caller", "msg", "error", "stacktrace"])
        self.assertIn(entry["error"], text)

        after = self.exporter.metrics()
        self.assertIn('mirt_vhost_client_total{vhost="default"} 7\n', after)
        self.assertIn('promhttp_metric_handler_requests_total{code="500"} 1\n', after)
        self.assertTrue(self.exporter.running())


class DuplicatePushTest(unittest.TestCase):
    """The registry refuses repeated series: the scrape fails with every refusal named."""

    @classmethod
    def setUpClass(cls):
        work = harness.workdir(cls)
        simulator = harness.start(cls, Simulator, work, "--scenario",
                                  harness.FIXTURES / "scenarios" / "duplicate_push.yaml")
        cls.exporter = harness.start_exporter(cls, work, simulator)

    def test_scrape_fails_naming_each_repeated_series(self):
        status, _, body = self.exporter.scrape()
        text = body.decode()
        self.assertEqual(status, 500, text)
        self.assertTrue(text.startswith(SCRAPE_ERROR + "3 error(s) occurred:\n* "), text)
        refusals = text[len(SCRAPE_ERROR):].strip().split("\n* ")[1:]
        for refusal, family in zip(refusals, ["mirt_push_sequence", "mirt_push_send_byte",
                                              "mirt_push_total_send_bytes"]):
            self.assertIn(f'"{family}"', refusal)
            self.assertTrue(refusal.endswith(
                "was collected before with the same name and label values"), refusal)
        self.assertEqual(self.exporter.log_entries(), [])


class MediaServerGoneTest(unittest.TestCase):
    """The media server stops and comes back on the same address."""

    @classmethod
    def setUpClass(cls):
        cls.work = harness.workdir(cls)
        cls.simulator = Simulator(cls.work, "--scenario", harness.SCENARIOS / "test.yaml")
        cls.addClassCleanup(lambda: cls.simulator.stop())
        cls.exporter = harness.start_exporter(cls, cls.work, cls.simulator)

    def test_scrapes_fail_while_it_is_gone_and_recover_by_themselves(self):
        self.assertIn("mirt_vhost_client_total", self.exporter.metrics())
        port = self.simulator.port
        self.simulator.stop()

        for _ in range(2):
            status, _, body = self.exporter.scrape()
            self.assertEqual(status, 500)
            self.assertIn(f'Get "http://127.0.0.1:{port}/v1/vhosts"', body.decode())
        self.assertEqual([e["msg"] for e in self.exporter.log_entries()],
                         ["unable to fetch vhosts"] * 2)

        # Set on the class, so the class cleanup stops this one.
        type(self).simulator = Simulator(self.work, "--scenario",
                                         harness.SCENARIOS / "test.yaml", port=port,
                                         name="mediasim-again")
        # The first scrape after the return already walks the media server again.
        self.assertIn('mirt_vhost_client_total{vhost="default"} 7\n', self.exporter.metrics())


if __name__ == "__main__":
    unittest.main()
