"""SIGHUP reloads the configuration file, the environment, the web configuration and token
files: what a reload changes, what a failed one keeps, and that a scrape under way finishes
with the settings it began with."""
import base64
import crypt
import json
import re
import pathlib
import signal
import ssl
import threading
import unittest
import warnings

import harness
from harness import Exporter, Simulator
from test_security import make_pki

PASSWORD = "pw-reload"
SHAPE = ["--vhosts", "1", "--apps", "1", "--streams", "1", "--pushes", "1"]


def bcrypt(password):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 4))


def gauge(exposition, name):
    match = re.search(rf"^{name} (\S+)$", exposition, re.M)
    return float(match.group(1)) if match else None


class ReloadTest(unittest.TestCase):
    def setUp(self):
        self.work = harness.workdir(self)
        self.first = harness.start(self, Simulator, self.work, *SHAPE, name="first")
        self.second = harness.start(self, Simulator, self.work, *SHAPE, name="second")
        self.listen = None
        self.exporter = harness.start(self, Exporter, self.work, self.settings)

    def settings(self, listen):
        self.listen = listen
        return self.write(url=self.first.url), {}

    def write(self, text=None, **api):
        """config.toml listening where the exporter does, with the keys of `api`."""
        if text is None:
            text = f'listen = "{self.listen}"\n[api]\n' + "".join(
                f"{key} = {json.dumps(value)}\n" for key, value in api.items())
        return self.work.write("config.toml", text)

    def reload(self):
        """Sends SIGHUP and waits for its entry: the one that says it is reloaded or not."""
        def outcomes():
            return [e for e in self.exporter.log_entries()
                    if e["msg"].startswith(("configuration reloaded", "reloading the config"))]
        seen = len(outcomes())
        self.exporter.proc.send_signal(signal.SIGHUP)
        return harness.wait_until(lambda: outcomes()[seen:], "the reload's entry")[0]

    def test_a_new_api_url_is_walked_and_the_gauges_say_so(self):
        before = self.exporter.metrics()
        self.assertEqual(gauge(before, "mirt_exporter_config_last_reload_successful"), 1)
        started = gauge(before, "mirt_exporter_config_last_reload_success_timestamp_seconds")
        self.assertGreater(started, 0)
        self.assertRegex(before, r'mirt_exporter_build_info\{compiler="[^"]+",revision="[^"]+",'
                                 r'version="\d+\.\d+\.\d+"\} 1\n')

        self.write(url=self.second.url)
        self.assertEqual(self.reload()["level"], "info")
        walked_first = len(self.first.requests())
        after = self.exporter.metrics()
        self.assertEqual(len(self.first.requests()), walked_first)
        self.assertGreater(len(self.second.requests()), 0)
        self.assertEqual(gauge(after, "mirt_exporter_config_last_reload_successful"), 1)
        self.assertGreaterEqual(
            gauge(after, "mirt_exporter_config_last_reload_success_timestamp_seconds"), started)

    def test_a_failed_reload_keeps_everything_and_says_why(self):
        config = self.write("listen = [broken")
        entry = self.reload()
        self.assertEqual((entry["level"], entry["file"]), ("error", str(config)))
        self.assertTrue(entry["error"].startswith("load file config: "), entry["error"])
        # Still the first media server, and the gauge says the last attempt failed.
        walked_first = len(self.first.requests())
        exposition = self.exporter.metrics()
        self.assertGreater(len(self.first.requests()), walked_first)
        self.assertEqual(gauge(exposition, "mirt_exporter_config_last_reload_successful"), 0)

        # A file that loads but names a web configuration that does not: refused whole.
        self.write(f'listen = "{self.listen}"\n[api]\nurl = "{self.second.url}"\n'
                   f'[web]\nconfig_file = "missing.yml"\n')
        entry = self.reload()
        self.assertEqual((entry["level"], entry["file"]), ("error", "missing.yml"))
        self.assertIn("open missing.yml: no such file or directory", entry["error"])
        self.exporter.metrics()
        self.assertEqual(self.second.requests(), [])

        # The address cannot change while serving: said, and kept.
        self.write(f'listen = "127.0.0.1:1"\n[api]\nurl = "{self.first.url}"\n')
        self.assertEqual(self.reload()["level"], "info")
        [moved] = [e for e in self.exporter.log_entries() if e["msg"].startswith("listen cannot")]
        self.assertEqual((moved["level"], moved["listen"], moved["configured"]),
                         ("warn", self.listen, "127.0.0.1:1"))
        self.assertEqual(gauge(self.exporter.metrics(),
                               "mirt_exporter_config_last_reload_successful"), 1)

    def test_a_rotated_token_file_is_sent_after_the_reload(self):
        guarded = harness.start(self, Simulator, self.work, *SHAPE, "--token", "new-token",
                                name="guarded")
        token_file = self.work.write("token", "old-token\n")
        self.write(url=guarded.url, token_file=str(token_file))
        self.reload()
        status, _, body = self.exporter.scrape()
        self.assertEqual(status, 500)
        self.assertIn("the media server answered 401 Unauthorized", body.decode())
        token_file.write_text("new-token\n")
        self.reload()
        self.assertIn("mirt_vhost_client_total", self.exporter.metrics())

    def test_basic_authentication_added_by_a_reload_guards_every_path(self):
        self.work.write("web.yml", json.dumps({"basic_auth_users": {"prometheus":
                                                                    bcrypt(PASSWORD)}}))
        self.write(f'listen = "{self.listen}"\n[api]\nurl = "{self.first.url}"\n'
                   f'[web]\nconfig_file = "web.yml"\n')
        self.assertEqual(self.reload()["level"], "info")
        credentials = "Basic " + base64.b64encode(f"prometheus:{PASSWORD}".encode()).decode()
        for path in ["/metrics", "/-/healthy", "/-/ready"]:
            with self.subTest(path):
                self.assertEqual(self.exporter.scrape(path)[0], 401)
                status, _, body = self.exporter.scrape(path, {"Authorization": credentials})
                self.assertEqual(status, 200)

    def test_tls_switched_by_reloads_applies_to_new_connections(self):
        pki = make_pki(self.work)
        self.work.write("web.yml", json.dumps({"tls_server_config": {
            "cert_file": pki["server.crt"], "key_file": pki["server.key"]}}))
        self.write(f'listen = "{self.listen}"\n[api]\nurl = "{self.first.url}"\n'
                   f'[web]\nconfig_file = "web.yml"\n')
        self.assertEqual(self.reload()["level"], "info")
        served = ssl.get_server_certificate(("127.0.0.1", self.exporter.port), timeout=10)
        self.assertEqual(ssl.PEM_cert_to_DER_cert(served),
                         ssl.PEM_cert_to_DER_cert(pathlib.Path(pki["server.crt"]).read_text()))
        status, _, body = self.exporter.scrape()
        self.assertEqual((status, body), (400, b"Client sent an HTTP request to an HTTPS server.\n"))

        self.write(url=self.first.url)
        self.assertEqual(self.reload()["level"], "info")
        self.assertIn("mirt_vhost_client_total", self.exporter.metrics())

    def test_a_scrape_under_way_finishes_with_the_settings_it_began_with(self):
        slow = harness.start(self, Simulator, self.work, *SHAPE, "--latency-ms", "150",
                             name="slow")
        self.write(url=slow.url)
        self.reload()
        answer = {}
        scrape = threading.Thread(target=lambda: answer.update(result=self.exporter.scrape()))
        scrape.start()
        harness.wait_until(lambda: slow.requests(), "the walk of the slow media server")
        self.write(url=self.second.url)
        self.reload()
        scrape.join()
        status, _, body = answer["result"]
        self.assertEqual(status, 200)
        self.assertIn("mirt_stream_bytes_in_total", body.decode())
        self.assertEqual(self.second.requests(), [])
        # The next scrape walks the new one.
        self.exporter.metrics()
        self.assertGreater(len(self.second.requests()), 0)


if __name__ == "__main__":
    unittest.main()
