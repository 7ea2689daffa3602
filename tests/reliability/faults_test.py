"""Faults of the media server, shown on the real exporter scraping a real
simulator: what is logged, what the scrape answers, and that the next scrape
works again."""

import os
import re
import tempfile
import threading
import time
import unittest

import harness

ERROR_PAGE = "An error has occurred while serving metrics:\n\n"

# Each fault kind of the simulator: how many requests a rule hits to fail one
# call, a piece of the error it must produce, and whether that error is the
# HTTP layer's (which names the method and the address) rather than the JSON
# reader's. A redirect loop takes the request and ten redirects. A dropped
# answer on a kept-alive connection is sent again on a fresh one by the HTTP
# layer, so those rules hit every time: the failure then shows on every scrape.
FAULTS = [
    ("status,status=503", "1", "invalid character '<'", False),
    ("empty", "1", "no value before the end of input", False),
    ("truncated", "1", "unexpected end of input", False),
    ("garbage", "1", "invalid character", False),
    ("drop", "always", "Empty reply from server", True),
    ("cut", "1", "transfer closed with", True),
    ("endless", "1", "value larger than 64 MiB", False),
    ("redirect", "11", "Maximum (10) redirects followed", True),
    ("interim", "1", "Too large response headers", True),
]



def scrape_text(exporter):
    """(status, text) of one scrape."""
    status, _, body = exporter.scrape()
    return status, body.decode()


def labels_of(exposition):
    """(family, labels text) of every mirt_ sample."""
    found = set()
    for line in harness.mirt_samples(exposition):
        match = re.match(r"(mirt_\w+)\{(.*)\} \S+$", line)
        found.add((match.group(1), match.group(2)))
    return found


def objects(exposition):
    """Which objects have metrics: ("vhost", v), ("app", v, a), ("stream", v, a,
    s) and ("push", v, a, id), from the labels of the samples."""
    found = set()
    for family, labels in labels_of(exposition):
        values = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', labels))
        kind = family.split("_")[1]
        if kind == "vhost":
            found.add(("vhost", values["vhost"]))
        elif kind == "app":
            found.add(("app", values["vhost"], values["app"]))
        elif kind == "stream":
            found.add(("stream", values["vhost"], values["app"], values["stream"]))
        else:
            found.add(("push", values["vhost"], values["app"], values["id"]))
    return found


class FaultTest(unittest.TestCase):
    def start(self, *sim_args):
        self.work = harness.workdir(self)
        sim = harness.start(self, harness.Simulator, self.work, *sim_args)
        exporter = harness.start(self, harness.Exporter, self.work,
                                 harness.config_file(self.work, sim.url))
        return sim, exporter

    def new_entries(self, exporter, seen):
        entries = exporter.log_entries()
        return entries[seen:], len(entries)

    def test_each_fault_at_each_step_of_the_walk(self):
        # One simulator per fault kind. Scrape 1 meets the vhost list's fault;
        # scrape 2 the faults further down; scrape 3 none (or the same ones
        # again where a rule hits every time).
        inner = [
            "/v1/vhosts/vhost-1/apps",
            "/v1/stats/current/vhosts/vhost-2",
            "/v1/stats/current/vhosts/vhost-2/apps/app-2",
            "/v1/vhosts/vhost-2/apps/app-1:pushes",
            "/v1/vhosts/vhost-2/apps/app-2/streams",
            "/v1/stats/current/vhosts/vhost-2/apps/app-1/streams/stream-1",
        ]
        for kind, hits, cause, transport in FAULTS:
            with self.subTest(kind=kind):
                first = "1" if hits == "always" else hits
                args = ["--vhosts", "2", "--apps", "2", "--streams", "2", "--pushes", "1",
                        "--fault", "path=/v1/vhosts,kind=%s,count=%s" % (kind, first)]
                for path in inner:
                    count = "always=true" if hits == "always" else "count=" + hits
                    args += ["--fault", "path=%s,kind=%s,%s" % (path, kind, count)]
                sim, exporter = self.start(*args)

                status, body = scrape_text(exporter)
                self.assertEqual(status, 500)
                self.assertTrue(body.startswith(ERROR_PAGE), body)
                entries, seen = self.new_entries(exporter, 0)
                self.assertEqual([(e["level"], e["msg"]) for e in entries],
                                 [("panic", "unable to fetch vhosts")])
                self.check_error(entries[0]["error"], sim, "/v1/vhosts", cause, transport)
                self.assertIn(entries[0]["error"], body)

                for scrape in (2, 3):
                    status, body = scrape_text(exporter)
                    self.assertEqual(status, 200)
                    entries, seen = self.new_entries(exporter, seen)
                    if scrape == 3 and hits != "always":
                        self.assertEqual(len(harness.mirt_samples(body)),
                                         harness.expected_series(2, 2, 2, 1))
                        self.assertEqual(entries, [])
                        continue
                    self.check_partial_walk(body, entries, sim, cause, transport)

                if kind == "endless" and not harness.sanitized():
                    # Seven endless answers were refused at the 64 MiB cap, one
                    # after another: the peak stays near one capped value.
                    self.assertLess(harness.proc_status(exporter.pid)["VmHWM"], 512 * 1024)

    def check_error(self, error, sim, path, cause, transport):
        self.assertIn(cause, error)
        if transport:
            self.assertTrue(error.startswith('Get "%s%s": ' % (sim.url, path)), error)

    def check_partial_walk(self, body, entries, sim, cause, transport):
        """The walk went on past every failure but the vhost list's."""
        self.assertTrue(body.endswith("\n"))
        self.assertEqual(objects(body), {
            ("vhost", "vhost-1"),
            ("app", "vhost-2", "app-1"),
            ("stream", "vhost-2", "app-1", "stream-2"),
            ("push", "vhost-2", "app-2", "push-1"),
        })
        self.assertEqual(
            [[(k, e[k]) for k in e if k not in ("ts", "caller", "error", "stacktrace")]
             for e in entries],
            [[("level", "error"), ("msg", "unable to fetch apps"), ("vhost", "vhost-1")],
             [("level", "error"), ("msg", "unable to fetch pushes"),
              ("vhost", "vhost-2"), ("app", "app-1")],
             [("level", "error"), ("msg", "unable to fetch stream"),
              ("vhost", "vhost-2"), ("app", "app-2")]])
        for entry, path in zip(entries, ["/v1/vhosts/vhost-1/apps",
                                         "/v1/vhosts/vhost-2/apps/app-1:pushes",
                                         "/v1/vhosts/vhost-2/apps/app-2/streams"]):
            self.check_error(entry["error"], sim, path, cause, transport)
            self.assertEqual(list(entry)[-2:], ["error", "stacktrace"])

    def test_endless_interim_answers_end_their_call_having_read_little(self):
        # "100 Continue" heads without end, as fast as loopback carries them: the call ends
        # at the head limit, long before the scrape's deadline, having read at most the
        # limit and the last read beyond it.
        _, exporter = self.start("--vhosts", "1", "--fault", "prefix=/v1/,kind=interim")
        status, _, body = exporter.scrape(
            headers={"X-Prometheus-Scrape-Timeout-Seconds": "10"}, timeout=30)
        self.assertEqual(status, 500)
        read = re.search(r"Too large response headers: (\d+) > 65536", body.decode())
        self.assertIsNotNone(read, body[:400])
        self.assertLess(int(read.group(1)), 65536 + 2 * 16 * 1024)

    def test_hostile_answers_fail_their_call_and_cost_little(self):
        # Small answers that once expanded without bound, an answer that never ends, and a
        # refusal: each fails its call with a short error, costs the exporter little memory
        # beyond an ordinary failure of the same call (the first scrape's, which also pays
        # for the stack trace of its entry), and the next scrape is whole.
        pushes = "/v1/vhosts/vhost-1/apps/app-1:pushes"
        cases = [
            # (path, fault, status, the entry's message, a piece of its error)
            (pushes, "kind=list,entries=350000,entry={}", 200, "unable to fetch pushes",
             "exceed 16 times their size"),
            ("/v1/vhosts", "kind=list,entries=2800000", 500, "unable to fetch vhosts",
             "list of more than 100000 entries in field response (raise "
             "api.max_list_entries"),
            ("/v1/vhosts", "kind=number,bytes=60000000", 500, "unable to fetch vhosts",
             "json: cannot decode number 1234567890"),
            ("/v1/vhosts", "kind=blanks", 500, "unable to fetch vhosts",
             "value larger than 64 MiB"),
            ("/v1/vhosts", "kind=refuse,status=401", 500, "unable to fetch vhosts",
             'the media server answered with status 401: "[HTTP] Authorization failed (401)"'),
        ]
        shape = ["--vhosts", "2", "--apps", "2", "--streams", "2", "--pushes", "1"]
        for path, fault, status, message, cause in cases:
            with self.subTest(fault=fault):
                _, exporter = self.start(*shape,
                                         "--fault", "path=%s,kind=garbage,count=1" % path,
                                         "--fault", "path=%s,%s,count=1" % (path, fault))
                self.assertEqual(scrape_text(exporter)[0], status)
                ordinary = harness.proc_status(exporter.pid)["VmHWM"]
                answered, body = scrape_text(exporter)
                self.assertEqual(answered, status, body[:300])
                entry = exporter.log_entries()[-1]
                self.assertEqual(entry["msg"], message)
                self.assertIn(cause, entry["error"])
                self.assertLess(len(entry["error"]), 300, entry["error"][:400])
                self.assertLess(len(body), 64 * 1024)
                if status == 500:
                    self.assertIn(entry["error"], body)
                if not harness.sanitized():
                    peak = harness.proc_status(exporter.pid)["VmHWM"]
                    self.assertLess(peak - ordinary, 16 * 1024, (ordinary, peak))
                answered, body = scrape_text(exporter)
                self.assertEqual(answered, 200)
                self.assertEqual(len(harness.mirt_samples(body)),
                                 harness.expected_series(2, 2, 2, 1))

    @unittest.skipIf(harness.sanitized(), "sanitizers keep freed memory")
    def test_failures_logged_on_every_scrape_hold_no_memory(self):
        # Each scrape logs an error entry, with its stack trace, from a new
        # walk thread: resident memory settles instead of growing per scrape.
        _, exporter = self.start("--vhosts", "2", "--fault",
                                 "path=/v1/vhosts/vhost-1/apps,kind=garbage")
        resident = []
        for _ in range(8):
            self.assertEqual(scrape_text(exporter)[0], 200)
            resident.append(harness.proc_status(exporter.pid)["VmRSS"])
        self.assertEqual(len(exporter.log_entries()), 8)
        self.assertLess(resident[-1] - resident[1], 16 * 1024, resident)

    def test_trailing_data_after_the_answer_is_not_read(self):
        # Every answer is followed by endless filler: the walk still completes.
        _, exporter = self.start("--vhosts", "2", "--apps", "2", "--streams", "2",
                                 "--pushes", "1", "--fault", "prefix=/v1/,kind=trailing")
        for _ in range(2):
            status, body = scrape_text(exporter)
            self.assertEqual(status, 200)
            self.assertEqual(len(harness.mirt_samples(body)), harness.expected_series(2, 2, 2, 1))
        self.assertEqual(exporter.log_entries(), [])

    def test_media_server_down_then_back(self):
        sim, exporter = self.start("--vhosts", "1", "--apps", "1", "--streams", "1")
        sim.stop()
        status, body = scrape_text(exporter)
        self.assertEqual(status, 500)
        self.assertIn('Get "http://%s/v1/vhosts": ' % sim.address, body)
        self.assertEqual([e["msg"] for e in exporter.log_entries()], ["unable to fetch vhosts"])
        harness.start(self, harness.Simulator, self.work, "--vhosts", "1", "--apps", "1",
                      "--streams", "1", port=sim.port, name="mediasim-again")
        status, body = scrape_text(exporter)
        self.assertEqual(status, 200)
        self.assertEqual(len(harness.mirt_samples(body)), harness.expected_series(1, 1, 1, 0))

    def test_media_server_restarting_during_a_walk(self):
        # vhost-1 answers at once; every statistics call below vhost-2 waits,
        # so the restart falls into the second half of the walk.
        args = ["--vhosts", "2", "--apps", "2", "--streams", "3", "--pushes", "1",
                "--fault", "prefix=/v1/stats/current/vhosts/vhost-2/,kind=delay,delayMs=250"]
        sim, exporter = self.start(*args)
        answer = {}
        scraper = threading.Thread(target=lambda: answer.update(result=scrape_text(exporter)))
        scraper.start()
        # The restart comes once the walk has reached vhost-2's first statistics call.
        deadline = time.monotonic() + harness.SCRAPE_LIMIT
        while "/v1/stats/current/vhosts/vhost-2/" not in sim.request_log.read_text():
            self.assertLess(time.monotonic(), deadline, "the walk never reached vhost-2")
            time.sleep(0.01)
        sim.stop()
        harness.start(self, harness.Simulator, self.work, *args, port=sim.port,
                      name="mediasim-again")
        scraper.join(harness.SCRAPE_LIMIT)
        status, body = answer["result"]
        self.assertEqual(status, 200)
        self.assertTrue(body.endswith("\n"))
        walked = objects(body)
        for app in ("app-1", "app-2"):
            self.assertIn(("app", "vhost-1", app), walked)
            for stream in ("stream-1", "stream-2", "stream-3"):
                self.assertIn(("stream", "vhost-1", app, stream), walked)
        # Whatever failed around the restart was logged as a failed listing.
        for entry in exporter.log_entries():
            self.assertEqual(entry["level"], "error")
            self.assertIn(entry["msg"], ("unable to fetch apps", "unable to fetch pushes",
                                         "unable to fetch stream"))
        seen = len(exporter.log_entries())
        status, body = scrape_text(exporter)
        self.assertEqual(status, 200)
        self.assertEqual(len(harness.mirt_samples(body)), harness.expected_series(2, 2, 3, 1))
        self.assertEqual(exporter.log_entries()[seen:], [])

    def test_odd_and_invalid_names(self):
        # Valid names of any shape come out as label values, escaped for the
        # text format; names that are not UTF-8 arrive as U+FFFD text, which
        # the media server does not know: those objects give no metrics, and
        # nothing fails.
        scenario = r'''
frozen: true
vhosts:
  - name: "q\"b\\s\nn"
    stats: {totalConnections: 1}
    apps:
      - name: "sl/as?h#p% c"
        stats: {totalConnections: 2}
        streams:
          - name: "caf\u00e9 \u2713"
            stats: {totalConnections: 3}
          - escapedName: "caf%E9%FF"
            stats: {totalConnections: 4}
          - escapedName: "%ED%A0%80x"
            stats: {totalConnections: 5}
        pushes:
          - {id: "id\"1", stream: "caf\u00e9 \u2713", state: "st\tate"}
      - escapedName: "%C0%AFapp"
        stats: {totalConnections: 6}
  - escapedName: "%FF"
    stats: {totalConnections: 7}
'''
        with tempfile.NamedTemporaryFile("w", suffix=".yaml", delete=False) as f:
            f.write(scenario)
        self.addCleanup(os.unlink, f.name)
        _, exporter = self.start("--scenario", f.name)
        for _ in range(2):
            status, body = scrape_text(exporter)
            self.assertEqual(status, 200)
            clients = {line for line in harness.mirt_samples(body) if "client_total" in line}
            self.assertEqual(clients, {
                r'mirt_vhost_client_total{vhost="q\"b\\s\nn"} 1',
                r'mirt_app_client_total{app="sl/as?h#p% c",vhost="q\"b\\s\nn"} 2',
                'mirt_stream_client_total{app="sl/as?h#p% c",stream="caf\u00e9 \u2713",'
                r'vhost="q\"b\\s\nn"} 3',
            })
            self.assertIn(r'mirt_push_up{app="sl/as?h#p% c",id="id\"1",state="st' + "\t"
                          + r'ate",stream="caf' + "\u00e9 \u2713" + r'",vhost="q\"b\\s\nn"} 1',
                          body)
            self.assertNotIn("\ufffd", body)
        self.assertEqual(exporter.log_entries(), [])


if __name__ == "__main__":
    unittest.main()
