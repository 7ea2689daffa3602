"""The exporter configured by a file, by the environment and by both, and the example
configurations of contrib/examples loading in the real program."""
import json
import re
import unittest

import harness
from harness import Exporter, Simulator

TOKEN = "s3cret"


def has_media_server_metrics(exposition):
    return 'mirt_vhost_client_total{vhost="default"} 7\n' in exposition


class ConfigurationSourcesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = harness.workdir(cls)
        # With a token the simulator answers a wrong credential with 401 and no data, so a
        # scrape shows whether the configured token arrived: a refused vhost list fails it.
        cls.simulator = harness.start(cls, Simulator, cls.work, "--scenario",
                                      harness.SCENARIOS / "test.yaml", "--token", TOKEN)

    def test_each_source_reaches_the_exporter(self):
        nowhere = f"http://127.0.0.1:{harness.free_port()}"  # nothing listens there
        url = self.simulator.url

        # Each case gives, for the address it is to listen on, the configuration file (name
        # and text, or None) and the environment; beside it, whether the exporter walks the
        # media server.
        def yaml_file(listen):
            return ("config.yaml", f'listen: "{listen}"\napi:\n  url: "{url}"\n'
                                   f'  token: "{TOKEN}"\n'), {}

        def environment_only(listen):
            return None, {"MIRT_E_LISTEN": listen, "MIRT_E_API__URL": url,
                          "MIRT_E_API__TOKEN": TOKEN}

        def environment_over_toml(listen):
            return (("config.toml", f'listen = "{listen}"\n[api]\nurl = "{nowhere}"\n'
                                    f'token = "wrong"\n'),
                    {"MIRT_E_API__URL": url, "MIRT_E_API__TOKEN": TOKEN})

        def json_with_wrong_token(listen):
            return (("config.json", json.dumps({"listen": listen,
                                                "api": {"url": url, "token": "wrong"}})),
                    {})

        cases = [(yaml_file, True), (environment_only, True), (environment_over_toml, True),
                 (json_with_wrong_token, False)]
        for number, (case, walks) in enumerate(cases):
            with self.subTest(case.__name__):
                def settings(listen):
                    file, env = case(listen)
                    return str(self.work.write(f"{number}-{file[0]}", file[1])) if file else "", env

                before = len(self.simulator.requests())
                exporter = Exporter(self.work, settings, name=f"exporter-{number}")
                try:
                    status, _, body = exporter.scrape()
                    entries = exporter.log_entries()
                finally:
                    exporter.stop()
                if walks:
                    self.assertEqual(status, 200)
                    self.assertTrue(has_media_server_metrics(body.decode()))
                else:
                    # Refused: one request, a failed scrape that names the status, and the
                    # entry of a vhost list that could not be fetched.
                    self.assertEqual(len(self.simulator.requests()) - before, 1)
                    self.assertEqual(status, 500)
                    self.assertIn("the media server answered 401 Unauthorized", body.decode())
                    self.assertEqual([(e["level"], e["msg"]) for e in entries],
                                     [("panic", "unable to fetch vhosts")])


class ExampleConfigurationsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = harness.workdir(cls)
        # One failing list per scrape, so each scrape writes one entry through the
        # configured logger.
        cls.simulator = harness.start(cls, Simulator, cls.work, "--scenario",
                                      harness.SCENARIOS / "test.yaml", "--fault",
                                      "path=/v1/vhosts/second/apps,kind=status,status=502")

    def test_examples_load_and_their_log_block_is_used(self):
        examples = sorted((harness.SOURCE_DIR / "contrib" / "examples").glob("config.*"))
        self.assertEqual([p.suffix for p in examples], [".json", ".toml", ".yaml"])
        # The examples read the token from /etc/mirt-exporter/api-token; here an empty file
        # of the same role stands in for it, as the packaged unit's credential does.
        token_file = self.work.write("api-token", "")
        for example in examples:
            with self.subTest(example.name):
                exporter = Exporter(self.work, harness.walking(
                    self.simulator, example, MIRT_E_API__TOKEN_FILE=str(token_file)),
                                    name=f"exporter{example.suffix}")
                try:
                    exposition = exporter.metrics()
                    entries = exporter.log_entries()
                finally:
                    exporter.stop()
                self.assertTrue(has_media_server_metrics(exposition))
                [entry] = entries
                self.assertEqual((entry["level"], entry["msg"], entry["vhost"]),
                                 ("error", "unable to fetch apps", "second"))
                self.assertEqual(entry["service"], "mirt-exporter")
                self.assertRegex(entry["ts"],
                                 re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})$"))


if __name__ == "__main__":
    unittest.main()
