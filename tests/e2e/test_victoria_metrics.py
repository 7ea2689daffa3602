"""VictoriaMetrics, the other scraper users run in place of Prometheus, scraping the exporter
every second: every mirt_ series of the frozen scenario, with its labels and value."""
import unittest

import harness
from harness import Simulator, VictoriaMetrics


def parse_samples(exposition):
    """{(name, frozenset of label pairs): value} of the text format's mirt_ sample lines."""
    samples = {}
    for line in harness.mirt_lines(exposition):
        if line.startswith("#"):
            continue
        series, value = line.rsplit(" ", 1)
        name, _, rest = series.partition("{")
        labels = []
        # Label values of this scenario hold no '",' sequence, so a plain split is enough;
        # escapes are undone as the text format defines them.
        for pair in filter(None, rest.rstrip("}").split('",')):
            key, raw = pair.split('="', 1)
            text = raw.rstrip('"').replace("\\n", "\n").replace('\\"', '"').replace("\\\\", "\\")
            labels.append((key, text))
        samples[(name, frozenset(labels))] = float(value)
    return samples


class VictoriaMetricsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = harness.workdir(cls)
        simulator = harness.start(cls, Simulator, work, "--scenario",
                                  harness.SCENARIOS / "test.yaml")
        cls.exporter = harness.start_exporter(cls, work, simulator)
        cls.victoria = harness.start(cls, VictoriaMetrics, work, {"frozen": [cls.exporter.listen]})

    def test_every_series_is_stored_with_its_value(self):
        # The scenario is frozen: every scrape gives these samples.
        want = parse_samples(self.exporter.metrics())
        self.assertEqual(len(want), 2 * 4 + 2 * 4 + 2 * 4 + 4)

        def stored():
            got = {}
            for labels, value in self.victoria.query(
                    '{__name__=~"mirt_.+", __name__!~"mirt_exporter_.+", job="frozen"}'):
                name = labels.pop("__name__")
                self.assertEqual(labels.pop("instance"), self.exporter.listen)
                self.assertEqual(labels.pop("job"), "frozen")
                got[(name, frozenset(labels.items()))] = value
            return got if len(got) >= len(want) else None

        got = harness.wait_until(stored, "the frozen scenario's series in VictoriaMetrics")
        self.assertEqual(set(got), set(want))
        for key, value in want.items():
            with self.subTest(series=key):
                # VictoriaMetrics keeps 12 significant decimal digits of a float.
                self.assertAlmostEqual(got[key] / value if value else got[key],
                                       1.0 if value else 0.0, places=11)

    def test_target_is_up(self):
        harness.wait_until(lambda: self.victoria.query('up{job="frozen"} == 1'),
                           "the exporter's target to be up")


if __name__ == "__main__":
    unittest.main()
