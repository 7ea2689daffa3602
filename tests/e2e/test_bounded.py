"""Bounded scrapes against the real simulator: the scraper's deadline and api.scrape_timeout,
a scraper that hangs up, scrapes that share one walk, and the parallel walk."""
import collections
import socket
import threading
import unittest

import harness
from harness import Simulator

SCRAPE_ERROR = "An error has occurred while serving metrics:\n\n"
TIMEOUT_HEADER = "X-Prometheus-Scrape-Timeout-Seconds"


def walk_entries(exporter):
    return [(e["level"], e["msg"]) for e in exporter.log_entries()]


class SlowMediaServerTest(unittest.TestCase):
    """scenarios/test.yaml with every statistics answer 200 ms late: a walk of about 2 s."""

    @classmethod
    def setUpClass(cls):
        cls.work = harness.workdir(cls)
        cls.simulator = harness.start(cls, Simulator, cls.work, "--scenario",
                                      harness.SCENARIOS / "test.yaml", "--fault",
                                      "prefix=/v1/stats/,kind=delay,delayMs=200")
        fast = harness.start(cls, Simulator, cls.work, "--scenario",
                             harness.SCENARIOS / "test.yaml", name="fast")
        before = len(fast.requests())
        reference = harness.start_exporter(cls, cls.work, fast, "reference")
        cls.complete = harness.mirt_lines(reference.metrics())
        cls.walk_requests = len(fast.requests()) - before

    def requests(self):
        return len(self.simulator.requests())

    def test_a_walk_past_its_deadline_fails_the_scrape_and_the_next_one_is_whole(self):
        cases = [
            # (name, exporter environment, scrape headers)
            ("header", {}, {TIMEOUT_HEADER: "1"}),
            ("setting", {"MIRT_E_API__SCRAPE_TIMEOUT": "500ms"}, {}),
            ("setting caps the header", {"MIRT_E_API__SCRAPE_TIMEOUT": "500ms"},
             {TIMEOUT_HEADER: "30"}),
        ]
        for number, (name, env, headers) in enumerate(cases):
            with self.subTest(name):
                exporter = harness.start_exporter(self, self.work, self.simulator, f"deadline-{number}",
                                          **env)
                before = self.requests()
                status, _, body = exporter.scrape(headers=headers)
                text = body.decode()
                self.assertEqual(status, 500, text)
                self.assertTrue(text.startswith(SCRAPE_ERROR), text)
                self.assertRegex(text, r"the walk stopped at the scrape's deadline after "
                                       r"(\d+) of (\d+) known requests")
                made = int(text.split("deadline after ")[1].split()[0])
                self.assertLess(made, self.walk_requests)
                # No request after the deadline but those under way then.
                self.assertLessEqual(self.requests() - before, made)
                self.assertEqual(walk_entries(exporter),
                                 [("warn", "walk stopped at the scrape's deadline")])
                # Without a limit the same exporter walks the whole media server.
                if not env:
                    self.assertEqual(harness.mirt_lines(exporter.metrics()), self.complete)
                exporter.stop()

    def test_a_scraper_that_hangs_up_stops_its_walk(self):
        exporter = harness.start_exporter(self, self.work, self.simulator, "hang-up")
        before = self.requests()
        with socket.create_connection((exporter.host, exporter.port)) as conn:
            conn.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            harness.wait_until(lambda: self.requests() > before, "the walk to begin")
        harness.wait_until(lambda: ("info", "walk stopped, no scraper waiting")
                           in walk_entries(exporter), "the walk to stop")
        self.assertLess(self.requests() - before, self.walk_requests)
        # The exporter goes on serving whole scrapes.
        self.assertEqual(harness.mirt_lines(exporter.metrics()), self.complete)

    def test_concurrent_scrapes_share_one_walk(self):
        exporter = harness.start_exporter(self, self.work, self.simulator, "shared")
        before = self.requests()
        answers = [None] * 4
        gzip = {"Accept-Encoding": "gzip"}

        def scrape(i):
            answers[i] = exporter.scrape(headers=gzip if i % 2 else None)

        threads = [threading.Thread(target=scrape, args=(i,)) for i in range(len(answers))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for status, _, body in answers:
            self.assertEqual(status, 200)
            self.assertEqual(harness.mirt_lines(body.decode()), self.complete)
        self.assertEqual(self.requests() - before, self.walk_requests)


class HurriedScraperTest(unittest.TestCase):
    """A client that allows a microsecond, in a loop, beside a legitimate scraper: its walks
    stop at once, and the legitimate scraper, joining one of them, must not get its failure."""

    def test_concurrent_hurried_scraper_never_fails_a_legitimate_one(self):
        work = harness.workdir(self)
        simulator = harness.start(self, Simulator, work, "--scenario",
                                  harness.SCENARIOS / "test.yaml")
        exporter = harness.start_exporter(
            self, work, simulator,
            MIRT_E_PROBE__TARGETS=f"http://127\\.0\\.0\\.1:{simulator.port}")
        complete = harness.mirt_lines(exporter.metrics())
        probe = "/probe?target=" + simulator.address
        stop = threading.Event()
        hurried = collections.Counter()

        def hurry(path):
            while not stop.is_set():
                status, _, _ = exporter.scrape(path, headers={TIMEOUT_HEADER: "0.000001"})
                hurried[status] += 1

        threads = [threading.Thread(target=hurry, args=(path,)) for path in ("/metrics", probe)]
        for thread in threads:
            thread.start()
        failed = collections.Counter()
        try:
            for _ in range(150):
                status, _, body = exporter.scrape(headers={TIMEOUT_HEADER: "10"})
                if status != 200 or harness.mirt_lines(body.decode()) != complete:
                    failed[("/metrics", status)] += 1
                status, _, body = exporter.scrape(probe, headers={TIMEOUT_HEADER: "10"})
                if status != 200 or "\nmirt_probe_success 1\n" not in body.decode():
                    failed[("/probe", status)] += 1
        finally:
            stop.set()
            for thread in threads:
                thread.join()
        self.assertEqual(failed, collections.Counter())
        # The hurried client did fail: a /metrics scrape with 500, a probe with success 0.
        self.assertGreater(hurried[500], 0, hurried)
        # A limit too large for any clock is no limit; it never fails a scrape at once.
        for seconds in ("1e15", "1e16", "inf"):
            with self.subTest(seconds=seconds):
                status, _, body = exporter.scrape(headers={TIMEOUT_HEADER: seconds})
                self.assertEqual(status, 200, body)


class ParallelWalkTest(unittest.TestCase):
    """The same media servers walked one request at a time and many at once."""

    def test_the_parallel_walk_answers_what_the_sequential_walk_answers(self):
        work = harness.workdir(self)
        media_servers = {
            "test": ["--scenario", harness.SCENARIOS / "test.yaml"],
            "faults": ["--scenario", harness.FIXTURES / "scenarios" / "faults.yaml"],
            # Frozen and a little remote, so that requests really overlap.
            "remote": ["--vhosts", "2", "--apps", "4", "--streams", "10", "--pushes", "1",
                       "--frozen", "--latency-ms", "2"],
        }
        for name, args in media_servers.items():
            with self.subTest(name):
                simulator = harness.start(self, Simulator, work, *args, name=f"sim-{name}")
                answers = {}
                for concurrency in (1, 8):
                    simulator.reset_counters()
                    exporter = harness.start_exporter(self, work, simulator, f"{name}-{concurrency}",
                                              MIRT_E_API__CONCURRENCY=str(concurrency))
                    lines = harness.mirt_lines(exporter.metrics())
                    entries = collections.Counter(
                        (e["level"], e["msg"], e.get("vhost"), e.get("app"), e.get("error"))
                        for e in exporter.log_entries())
                    answers[concurrency] = (lines, entries)
                    exporter.stop()
                    most = simulator.counters()["maxInFlight"]
                    self.assertLessEqual(most, concurrency)
                    if name == "remote" and concurrency > 1:
                        self.assertGreater(most, 1)
                self.assertEqual(answers[8][0], answers[1][0])
                self.assertEqual(answers[8][1], answers[1][1])


if __name__ == "__main__":
    unittest.main()
