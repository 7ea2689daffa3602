"""A fleet split over two Prometheus servers, as the README's Fleets section shows: each keeps
its shard of six simulated media servers by `hashmod` relabelling on the target and probes it
through an exporter of its own. Every media server is walked by exactly one exporter, and
each Prometheus holds the series of its own shard alone."""
import base64
import hashlib
import unittest

import harness
from harness import Exporter, Prometheus, Simulator

SHARDS = 2
PER_SHARD = 3


def shard_of(address):
    """The shard Prometheus' hashmod gives `address`: its MD5's last 8 bytes, big-endian,
    modulo the shards."""
    return int.from_bytes(hashlib.md5(address.encode()).digest()[8:], "big") % SHARDS


def fleet_job(shard, exporter, targets):
    return {
        "targets": targets,
        "metrics_path": "/probe",
        "relabel_configs": [
            {"source_labels": ["__address__"], "modulus": SHARDS, "target_label": "__tmp_hash",
             "action": "hashmod"},
            {"source_labels": ["__tmp_hash"], "regex": str(shard), "action": "keep"},
            {"source_labels": ["__address__"], "target_label": "__param_target"},
            {"source_labels": ["__param_target"], "target_label": "instance"},
            {"target_label": "__address__", "replacement": exporter.listen},
        ],
    }


class ShardedFleetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = harness.workdir(cls)
        scenario = harness.SCENARIOS / "test.yaml"
        # Simulators on ports the OS picks, kept until each shard has its three: a fleet
        # whose hashes all fall on one side would show nothing of the split.
        cls.shards = [[] for _ in range(SHARDS)]
        started = 0
        while min(map(len, cls.shards)) < PER_SHARD:
            simulator = harness.start(cls, Simulator, work, "--scenario", scenario,
                                      name=f"edge-{started}")
            started += 1
            shard = cls.shards[shard_of(simulator.address)]
            if len(shard) < PER_SHARD:
                shard.append(simulator)
            else:
                simulator.stop()
        targets = sorted(s.address for shard in cls.shards for s in shard)
        ports = "|".join(str(s.port) for shard in cls.shards for s in shard)
        # Each shard's exporter sends a token of its own, so that each media server's request
        # log names the exporters that walked it.
        cls.prometheus = []
        for k in range(SHARDS):
            config = work.write(f"shard-{k}.toml", f"""
[api]
token = "shard-{k}"
[probe]
targets = 'http://127\\.0\\.0\\.1:({ports})'
""")
            exporter = harness.start(cls, Exporter, work, harness.configured(config),
                                     name=f"exporter-{k}")
            # A Prometheus writes its configuration and storage in a folder of its own.
            cls.prometheus.append(harness.start(cls, Prometheus, harness.workdir(cls),
                                                {"fleet": fleet_job(k, exporter, targets)}))

    def instances(self, prometheus, expr):
        return {labels["instance"]: value for labels, value in prometheus.query(expr)}

    def test_each_media_server_is_probed_by_its_shard_alone(self):
        for k, (prometheus, shard) in enumerate(zip(self.prometheus, self.shards)):
            with self.subTest(shard=k):
                mine = {s.address for s in shard}
                harness.wait_until(
                    lambda: self.instances(
                        prometheus, 'count_over_time(mirt_probe_success{job="fleet"}[1m]) >= 2'
                    ).keys() == mine, f"two probes of each target of shard {k}")
                self.assertEqual(self.instances(prometheus, 'up{job="fleet"}'),
                                 {a: 1 for a in mine})
                self.assertEqual(self.instances(prometheus, 'mirt_probe_success{job="fleet"}'),
                                 {a: 1 for a in mine})
                # The media servers' own series too, of this shard's targets and no other.
                self.assertEqual(self.instances(
                    prometheus, 'count by (instance) (mirt_vhost_client_total{job="fleet"})'
                ).keys(), mine)
        # Each media server was walked, and only by the exporter of its shard.
        for k, shard in enumerate(self.shards):
            token = "Basic " + base64.b64encode(f"shard-{k}".encode()).decode()
            for simulator in shard:
                with self.subTest(media_server=simulator.address):
                    seen = {value for request in simulator.requests()
                            for name, value in request["headers"]
                            if name.lower() == "authorization"}
                    self.assertEqual(seen, {token})


if __name__ == "__main__":
    unittest.main()
