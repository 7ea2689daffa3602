"""Faults of the media server, shown on the real exporter scraping a real
simulator: what is logged, what the scrape answers, and that the next scrape
works again."""

import json
import os
import re
import tempfile
import threading
import time
import unittest
import urllib.parse

import harness

ERROR_PAGE = "An error has occurred while serving metrics:\n\n"

# Each fault kind of the simulator: how many requests a rule hits to fail one
# call, a piece of the error it must produce, and whether that error is the
# HTTP layer's (which names the method and the address) rather than the JSON
# reader's. A redirect loop takes the request and ten redirects. A dropped
# answer on a kept-alive connection is sent again on a fresh one by the HTTP
# layer, so those rules hit every time: the failure then shows on every scrape.
FAULTS = [
    ("status,status=503", "1", "the media server answered 503 Service Unavailable", False),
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
             "the media server answered 401 Unauthorized"),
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
    def test_statuses_outside_2xx_fail_whatever_the_body_says(self):
        # As a proxy or gateway answers: each /v1/vhosts rule hits one request, the list rules
        # below every one. Only the media server's own "not found" below the host list (an
        # object gone since it was listed) stays an empty answer.
        vhosts = [
            (401, '{"message":"Unauthorized"}', "401 Unauthorized"),
            (403, "{}", "403 Forbidden"),
            (500, '{"statusCode":null}', "500 Internal Server Error"),
            (502, '{"message":"OK","statusCode":200,"response":["default"]}', "502 Bad Gateway"),
            (404, '{"message":"[HTTP] Could not find (404)","statusCode":404}', "404 Not Found"),
        ]
        faults = [{"path": "/v1/vhosts", "kind": "reply", "status": status, "body": body,
                   "count": 1} for status, body, _ in vhosts]
        faults += [
            {"path": "/v1/vhosts/b/apps", "kind": "reply", "status": 401,
             "body": '{"message":"Unauthorized"}'},
            {"path": "/v1/stats/current/vhosts/a", "kind": "reply", "status": 403,
             "body": '{"statusCode":200,"response":{"totalConnections":5}}'},
            {"path": "/v1/vhosts/a/apps/x:pushes", "kind": "reply", "status": 500, "body": "{}"},
            {"path": "/v1/vhosts/a/apps/x/streams", "kind": "reply", "status": 404,
             "body": '{"message":"Not Found"}'},
            {"path": "/v1/vhosts/a/apps/y/streams", "kind": "refuse", "status": 404},
        ]
        tree = [{"name": v, "apps": [{"name": a, "streams": [{"name": "s"}]}
                                     for a in ("x", "y")]} for v in ("a", "b")]
        self.work = harness.workdir(self)
        scenario = self.work.write("statuses.json", json.dumps(
            {"frozen": True, "vhosts": tree, "faults": faults}))
        sim = harness.start(self, harness.Simulator, self.work, "--scenario", scenario)
        exporter = harness.start(self, harness.Exporter, self.work, harness.configured(
            self.work.write("probe.toml", "[api]\nurl = '%s'\n[probe]\ntargets = '%s'\n"
                            % (sim.url, re.escape(sim.url)))))
        seen = 0
        for number, (_, _, answered) in enumerate(vhosts):
            with self.subTest(answered=answered):
                text = "the media server answered " + answered
                if number == len(vhosts) - 1:
                    # A probe fails the same way.
                    _, _, body = exporter.scrape(
                        "/probe?" + urllib.parse.urlencode({"target": sim.url}))
                    self.assertIn("mirt_probe_success 0\n", body.decode())
                else:
                    status, body = scrape_text(exporter)
                    self.assertEqual(status, 500)
                    self.assertIn(text, body)
                entries, seen = self.new_entries(exporter, seen)
                self.assertEqual([(e["level"], e["msg"], e["error"]) for e in entries],
                                 [("panic", "unable to fetch vhosts", text)])
        status, body = scrape_text(exporter)
        self.assertEqual(status, 200)
        # No statistics of host a (their status failed), nothing below b, no streams.
        self.assertEqual(objects(body), {("vhost", "b"), ("app", "a", "x"), ("app", "a", "y")})
        entries, seen = self.new_entries(exporter, seen)
        self.assertEqual(
            sorted((e["msg"], e.get("vhost"), e.get("app"), e["error"]) for e in entries),
            [("unable to fetch apps", "b", None, "the media server answered 401 Unauthorized"),
             ("unable to fetch pushes", "a", "x",
              "the media server answered 500 Internal Server Error"),
             ("unable to fetch stream", "a", "x", "the media server answered 404 Not Found")])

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



MIB = 1024  # kB, as /proc gives memory


class WalkMemoryTest(unittest.TestCase):
    """What a walk holds is bounded by the walk: names shared by the steps below them, one
    budget for everything (api.max_walk_memory), a cap on one name's length."""

    def start(self, scenario, config):
        self.work = harness.workdir(self)
        sim = harness.start(self, harness.Simulator, self.work, "--scenario",
                            self.work.write("scenario.json", json.dumps(scenario)))
        exporter = harness.start(self, harness.Exporter, self.work, harness.configured(
            self.work.write("config.toml", "[api]\nurl = '%s'\n%s" % (sim.url, config))))
        return sim, exporter

    def peak(self, exporter):
        return harness.proc_status(exporter.pid)["VmHWM"]

    def test_a_long_host_name_over_many_streams(self):
        # Every stream step of the host once carried a copy of its name: 10 000 streams under
        # a 64 KiB name held 650 MB. (The streams are unknown to the simulator, so their
        # statistics fail silently: the walk holds nothing but its steps.) Takes a few seconds.
        name = "x" * 65536
        streams = 10000
        scenario = {"frozen": True, "faults": [
            {"path": "/v1/vhosts", "kind": "list", "entries": 1, "entry": json.dumps(name)},
            {"path": "/v1/vhosts/%s/apps" % name, "kind": "list", "entries": 1, "entry": '"a"'},
            {"path": "/v1/vhosts/%s/apps/a/streams" % name, "kind": "list",
             "entries": streams, "entry": '""'}]}
        with self.subTest("capped"):
            sim, exporter = self.start(scenario, "")
            status, body = scrape_text(exporter)
            self.assertEqual(status, 200, body[:300])
            self.assertEqual([r["target"] for r in sim.requests()], ["/v1/vhosts"])
            [entry] = exporter.log_entries()
            self.assertEqual((entry["msg"], entry["vhost"]), ("unable to fetch apps",
                                                               json.dumps("x" * 64) + "..."))
            self.assertTrue(entry["error"].startswith(
                "a virtual host's name is longer than api.max_name_length (4096 bytes): "),
                entry["error"][:200])
        with self.subTest("allowed"):
            sim, exporter = self.start(scenario, "max_name_length = 65536\nconcurrency = 4\n")
            status, body = scrape_text(exporter)
            self.assertEqual(status, 200, body[:300])
            self.assertEqual(len(sim.requests()), 6 + streams)
            self.assertEqual(exporter.log_entries(), [])
            if not harness.sanitized():
                self.assertLess(self.peak(exporter), 50 * MIB)

    def test_endless_answers_in_flight_at_once_stay_within_the_budget(self):
        # Sixteen list answers that never end, read at once, with names of any length: each
        # once took up to 64 MiB (1 GiB in all). The walk stops at its budget instead.
        tree = [{"name": "vhost-%d" % i} for i in range(32)]
        scenario = {"frozen": True, "vhosts": tree, "faults": [
            {"path": "/v1/vhosts", "kind": "garbage", "count": 1},
            {"prefix": "/v1/vhosts/", "kind": "endless"}]}
        budget = 64 << 20
        _, exporter = self.start(scenario, "concurrency = 16\nmax_name_length = 1073741824\n"
                                           "max_walk_memory = %d\n" % budget)
        # An ordinary failure first: it pays for what any logged failure costs once.
        self.assertEqual(scrape_text(exporter)[0], 500)
        ordinary = self.peak(exporter)
        status, body = scrape_text(exporter)
        self.assertEqual(status, 500)
        self.assertRegex(body, r"the walk stopped at api.max_walk_memory \(67108864 bytes\) "
                               r"after \d+ of \d+ known requests\n")
        entries = exporter.log_entries()
        self.assertEqual(entries[-1]["msg"], "walk stopped at the memory limit")
        self.assertTrue([e for e in entries if e.get("error", "").startswith(
            "json: the walk would hold more than api.max_walk_memory (67108864 bytes)")])
        if not harness.sanitized():
            # Beyond the budget: each of the 16 walk threads keeps up to 1 MiB of buffer
            # between reads, which the budget does not count.
            self.assertLess(self.peak(exporter) - ordinary, budget // 1024 + 16 * MIB + 8 * MIB)

    def test_millions_of_empty_names_stop_at_the_budget(self):
        # 2 000 000 empty stream names (6 MB of JSON) with the list limit raised once cost
        # 1.4 GiB: the walk now stops at its budget, and the next scrape is whole again.
        tree = [{"name": "v", "apps": [{"name": "a", "streams": [{"name": "s"}]}]}]
        scenario = {"frozen": True, "vhosts": tree, "faults": [
            {"path": "/v1/vhosts/v/apps/a/streams", "kind": "list", "entries": 2000000,
             "count": 1}]}
        _, exporter = self.start(scenario, "max_list_entries = 4294967296\n")
        status, body = scrape_text(exporter)
        self.assertEqual(status, 500)
        self.assertIn("the walk stopped at api.max_walk_memory (134217728 bytes) after 6 of 6 "
                      "known requests", body)
        if not harness.sanitized():
            self.assertLess(self.peak(exporter), 128 * MIB)
        status, body = scrape_text(exporter)
        self.assertEqual(status, 200)
        self.assertEqual(len(harness.mirt_samples(body)), harness.expected_series(1, 1, 1, 0))


if __name__ == "__main__":
    unittest.main()
