"""/probe against real simulators: a target walked with a module's settings, answered as
/metrics answers for one media server plus the probe's own gauges; a target outside
probe.targets refused before anything is sent to it; a media server that is down."""
import json
import threading
import unittest
import urllib.parse

import harness
from harness import Exporter, Prometheus, Simulator


def probe_path(target, module=None):
    query = {"target": target}
    if module is not None:
        query["module"] = module
    return "/probe?" + urllib.parse.urlencode(query)


def gauge(exposition, name):
    values = [float(line.split()[-1]) for line in exposition.splitlines()
              if line.startswith(name + " ")]
    return values[0] if len(values) == 1 else None


class ProbeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = harness.workdir(cls)
        scenario = harness.SCENARIOS / "test.yaml"
        cls.up = harness.start(cls, Simulator, cls.work, "--scenario", scenario, name="up")
        cls.outside = harness.start(cls, Simulator, cls.work, "--scenario", scenario,
                                    name="outside")
        # A little remote, so that a walk lasts long enough for a second probe to join it.
        cls.slow = harness.start(cls, Simulator, cls.work, "--scenario", scenario, "--frozen",
                                 "--latency-ms", "20", name="slow")
        down = Simulator(cls.work, "--scenario", scenario, name="down")
        down.stop()
        cls.down_port = down.port
        ports = f"({cls.up.port}|{cls.slow.port}|{cls.down_port})"
        config = cls.work.write("probe.toml", f"""
[api]
url = "{cls.up.url}"
[probe]
targets = 'http://(prober:s3cret@)?127\\.0\\.0\\.1:{ports}'
[probe.modules.narrow.filter.apps]
include = "no-such-app"
[probe.modules.twin.api]
concurrency = 1
""")
        cls.exporter = harness.start(cls, Exporter, cls.work, harness.configured(config))
        cls.reference = harness.mirt_lines(cls.exporter.metrics())

    def test_probes(self):
        up, outside = self.up, self.outside
        probe_lines = {"mirt_probe_success", "mirt_probe_duration_seconds"}
        cases = [
            # (name, target, module, status, success, mirt lines other than the probe's)
            ("in scope", up.url, None, 200, 1, self.reference),
            ("without scheme", up.address, "default", 200, 1, self.reference),
            ("module", up.url, "narrow", 200, 1, None),
            ("down", f"http://127.0.0.1:{self.down_port}", None, 200, 0, []),
            ("outside", outside.url, None, 400, None, None),
            ("outside after a match", f"{up.url}@{outside.address}", None, 400, None, None),
            ("unknown module", up.url, "edges", 400, None, None),
            ("no target", "", None, 400, None, None),
        ]
        for name, target, module, status, success, lines in cases:
            with self.subTest(name):
                outside_before = len(outside.requests())
                got, _, body = self.exporter.scrape(probe_path(target, module))
                text = body.decode()
                self.assertEqual(got, status, text)
                self.assertEqual(len(outside.requests()), outside_before,
                                 "a refused target is never contacted")
                if status != 200:
                    continue
                self.assertEqual(gauge(text, "mirt_probe_success"), success, text)
                self.assertGreaterEqual(gauge(text, "mirt_probe_duration_seconds"), 0)
                own = [line for line in harness.mirt_lines(text)
                       if not any(p in line for p in probe_lines)]
                if lines is not None:
                    self.assertEqual(own, lines)
                else:
                    # The module's filter admits no application: the virtual hosts alone.
                    samples = [l for l in own if not l.startswith("#")]
                    self.assertTrue(samples)
                    self.assertFalse([l for l in samples if 'app="' in l], samples)
                    self.assertLess(set(samples), set(self.reference))

    def test_overlapping_probes_of_a_target_and_module_share_one_walk(self):
        slow = self.slow

        def requests_of(*modules):
            """What the simulator serves for probes of these modules, each begun once the
            walk of the one before is under way."""
            slow.reset_counters()
            threads, answers = [], []
            for module in modules:
                before = slow.counters()["requests"]
                threads.append(threading.Thread(target=lambda m=module: answers.append(
                    self.exporter.scrape(probe_path(slow.url, m))[0])))
                threads[-1].start()
                harness.wait_until(lambda: slow.counters()["requests"] > before,
                                   "the probe's walk to begin")
            for thread in threads:
                thread.join()
            self.assertEqual(answers, [200] * len(modules))
            return slow.counters()["requests"]

        walk = requests_of("default")
        self.assertGreater(walk, 1)
        self.assertEqual(requests_of("default", "default"), walk)
        # Another module is another walk, even with the same settings.
        self.assertEqual(requests_of("default", "twin"), 2 * walk)

    def test_probes_are_counted_and_a_failure_entry_names_target_and_module(self):
        def counts():
            lines = self.exporter.metrics().splitlines()
            return {line.rsplit(" ", 1)[0]: float(line.rsplit(" ", 1)[1]) for line in lines
                    if line.startswith(("mirt_exporter_probe_requests",
                                        "promhttp_metric_handler_requests_total"))}

        before = counts()
        down = f"http://prober:s3cret@127.0.0.1:{self.down_port}"
        status, _, body = self.exporter.scrape(probe_path(down, "twin"))
        self.assertEqual((status, gauge(body.decode(), "mirt_probe_success")), (200, 0))
        self.assertEqual(self.exporter.scrape(probe_path(self.up.url, "edges"))[0], 400)
        after = counts()
        delta = {key: after[key] - before.get(key, 0) for key in after}
        self.assertEqual(delta, {
            'mirt_exporter_probe_requests_in_flight': 0,
            'mirt_exporter_probe_requests_total{code="200"}': 1,
            'mirt_exporter_probe_requests_total{code="400"}': 1,
            'mirt_exporter_probe_requests_total{code="500"}': 0,
            'mirt_exporter_probe_requests_total{code="503"}': 0,
            # The scrapes of /metrics alone: the one that read `before`.
            'promhttp_metric_handler_requests_total{code="200"}': 1,
            'promhttp_metric_handler_requests_total{code="500"}': 0,
            'promhttp_metric_handler_requests_total{code="503"}': 0,
        })
        failures = [e for e in self.exporter.log_entries()
                    if e.get("module") == "twin" and e["msg"] == "unable to fetch vhosts"]
        self.assertEqual(len(failures), 1, failures)
        self.assertEqual(failures[0]["target"],
                         f"http://prober:xxxxx@127.0.0.1:{self.down_port}")
        self.assertNotIn("s3cret", self.exporter.output())

    def test_metrics_still_walks_api_url(self):
        before = len(self.up.requests())
        self.assertEqual(harness.mirt_lines(self.exporter.metrics()), self.reference)
        self.assertGreater(len(self.up.requests()), before)


class RedirectTest(unittest.TestCase):
    """An admitted media server whose every answer is a redirect to a listener outside
    probe.targets: the probe fails, and the outside listener never hears of it, whether
    redirects are followed or not."""

    @classmethod
    def setUpClass(cls):
        cls.work = harness.workdir(cls)
        scenario = harness.SCENARIOS / "test.yaml"
        cls.outside = harness.start(cls, Simulator, cls.work, "--scenario", scenario,
                                    name="outside")
        cls.redirecting = harness.start(
            cls, Simulator, cls.work, "--scenario", scenario, "--fault",
            f"prefix=/v1/,kind=redirect,location={cls.outside.url}/v1/vhosts",
            name="redirecting")
        config = cls.work.write("redirects.toml", f"""
[probe]
targets = 'http://127\\.0\\.0\\.1:{cls.redirecting.port}'
[probe.modules.none.api]
follow_redirects = false
""")
        cls.exporter = harness.start(cls, Exporter, cls.work, harness.configured(config))

    def test_a_redirect_outside_the_targets_fails_the_probe_unheard(self):
        cases = [
            # (module, a piece of the logged error)
            (None, "redirect to a URL outside probe.targets"),
            ("none", f'redirect (302) to "{self.outside.url}/v1/vhosts" not followed'),
        ]
        for module, cause in cases:
            with self.subTest(module=module):
                status, _, body = self.exporter.scrape(probe_path(self.redirecting.url, module))
                self.assertEqual(status, 200)
                self.assertEqual(gauge(body.decode(), "mirt_probe_success"), 0)
                errors = [e.get("error", "") for e in self.exporter.log_entries()]
                self.assertTrue(any(cause in e for e in errors), errors)
                self.assertEqual(self.outside.counters()["requests"], 0)
        # The media server was asked, once per probe.
        self.assertEqual(len(self.redirecting.requests()), 2)

    def test_metrics_follows_redirects_unless_told_not_to(self):
        # /metrics has no allow-list: the redirect is followed as it always was, unless
        # api.follow_redirects says not to.
        cases = [({}, 200, True), ({"MIRT_E_API__FOLLOW_REDIRECTS": "false"}, 500, False)]
        for env, status, followed in cases:
            with self.subTest(env=env):
                self.outside.reset_counters()
                exporter = harness.start_exporter(self, self.work, self.redirecting,
                                                  name=f"metrics-{status}", **env)
                got, _, body = exporter.scrape()
                self.assertEqual(got, status, body[:300])
                self.assertEqual(self.outside.counters()["requests"] > 0, followed)
                if not followed:
                    self.assertIn("not followed", body.decode())


class FleetPrometheusTest(unittest.TestCase):
    """A real Prometheus probing three simulators through one exporter, its targets found by
    file discovery and relabelled into the probe's parameter, and a fourth outside
    probe.targets."""

    @classmethod
    def setUpClass(cls):
        cls.work = harness.workdir(cls)
        scenario = harness.SCENARIOS / "test.yaml"
        cls.fleet = [harness.start(cls, Simulator, cls.work, "--scenario", scenario,
                                   name=f"edge-{i}") for i in range(3)]
        cls.outside = harness.start(cls, Simulator, cls.work, "--scenario", scenario,
                                    name="outside")
        ports = "|".join(str(s.port) for s in cls.fleet)
        config = cls.work.write("fleet.toml", f"""
[probe]
targets = 'http://127\\.0\\.0\\.1:({ports})'
""")
        cls.exporter = harness.start(cls, Exporter, cls.work, harness.configured(config))
        targets = cls.work.write("fleet-targets.json", json.dumps(
            [{"targets": [s.address for s in cls.fleet + [cls.outside]]}]))
        job = {
            "targets": [],
            "metrics_path": "/probe",
            "file_sd_configs": [{"files": [str(targets)], "refresh_interval": "1s"}],
            "relabel_configs": [
                {"source_labels": ["__address__"], "target_label": "__param_target"},
                {"source_labels": ["__param_target"], "target_label": "instance"},
                {"target_label": "__address__", "replacement": cls.exporter.listen},
            ],
        }
        cls.prometheus = harness.start(cls, Prometheus, cls.work, {"fleet": job})

    def values(self, expr):
        return {labels.get("instance"): value for labels, value in self.prometheus.query(expr)}

    def test_each_target_has_its_series_and_a_stopped_one_fails_visibly(self):
        fleet = [s.address for s in self.fleet]
        harness.wait_until(lambda: self.values('mirt_probe_success{job="fleet"}') ==
                           {a: 1 for a in fleet}, "three probes to succeed")
        # Its own series per target, labelled with it.
        counts = self.values('count by (instance) ({__name__=~"mirt_vhost_.+", job="fleet"})')
        self.assertEqual(set(counts), set(fleet))
        self.assertEqual(len(set(counts.values())), 1, counts)
        # The outside target: refused, so down in Prometheus, and never contacted. Its
        # scrape may be stored after the three others'.
        harness.wait_until(lambda: self.values('up{job="fleet"}') ==
                           {**{a: 1 for a in fleet}, self.outside.address: 0},
                           "the four targets' up series")
        self.assertEqual(self.outside.requests(), [])

        self.fleet[1].stop()
        stopped = {a: (0 if a == fleet[1] else 1) for a in fleet}
        harness.wait_until(lambda: self.values('mirt_probe_success{job="fleet"}') == stopped,
                           "the stopped target's probes to fail")
        self.assertEqual(self.values('up{job="fleet"}'),
                         {**{a: 1 for a in fleet}, self.outside.address: 0})
        self.assertEqual(self.outside.requests(), [])


if __name__ == "__main__":
    unittest.main()
