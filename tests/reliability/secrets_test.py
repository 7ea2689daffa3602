"""The credentials never leave the exporter: neither the token (plain or in the
base64 form it is sent in) nor the password of a URL appears in a log line or
in any HTTP answer, whatever the media server does; "/debug/vars" holds only
the command line and the allocator's figures."""

import base64
import json
import os
import secrets
import subprocess
import tempfile
import unittest

import harness

TOKEN = "Tk-" + secrets.token_hex(8)
USER = "opr"
# A password as generated ones are: it holds "/" and "+", which a URL should
# carry escaped but an operator may well write as they are.
PASSWORD = "Pw-" + secrets.token_hex(6) + "/x+y"
ESCAPED_PASSWORD = PASSWORD.replace("/", "%2F").replace("+", "%2B")


def b64(text):
    return base64.b64encode(text.encode()).decode()


FORBIDDEN = [TOKEN, b64(TOKEN), PASSWORD, ESCAPED_PASSWORD, PASSWORD.split("/")[0],
             b64(USER + ":" + PASSWORD)]

# Every kind of failure below the vhost list at once, so that each failing
# call's error reaches the log.
FAILING = ["--vhosts", "2", "--apps", "2", "--streams", "1", "--pushes", "1",
           "--fault", "path=/v1/vhosts/vhost-1/apps,kind=redirect",
           "--fault", "path=/v1/vhosts/vhost-2/apps/app-1:pushes,kind=cut",
           "--fault", "path=/v1/vhosts/vhost-2/apps/app-1/streams,kind=drop",
           "--fault", "path=/v1/vhosts/vhost-2/apps/app-2:pushes,kind=status",
           "--fault", "path=/v1/vhosts/vhost-2/apps/app-2/streams,kind=garbage"]


class SecretsTest(unittest.TestCase):
    def assert_clean(self, text, where):
        for secret in FORBIDDEN:
            self.assertNotIn(secret, text, "%s exposes %r" % (where, secret))

    def exercise(self, exporter):
        """Every page the exporter serves, checked; the scrape statuses."""
        statuses = []
        for path in ("/metrics", "/metrics", "/debug/vars", "/nope", "//metrics"):
            status, headers, body = exporter.scrape(path)
            statuses.append(status)
            self.assert_clean(body.decode("utf-8", "replace"), path + " body")
            self.assert_clean(json.dumps(headers), path + " headers")
        status, _, body = exporter.scrape("/debug/vars")
        variables = json.loads(body)
        self.assertEqual(list(variables), ["cmdline", "memstats"])
        self.assertEqual(variables["cmdline"], exporter.args)
        return statuses[:2]

    def run_exporter(self, url, token=TOKEN, env=None):
        work = harness.workdir(self)
        exporter = harness.Exporter(
            work, harness.config_file(work, url, token="" if env else token, **(env or {})))
        try:
            statuses = self.exercise(exporter)
            log = exporter.output()
            entries = exporter.log_entries()
        finally:
            exporter.stop()
        self.assert_clean(log, "log")
        return statuses, entries

    def test_working_and_failing_media_servers(self):
        work = harness.workdir(self)
        good = harness.start(self, harness.Simulator, work, "--token", TOKEN, "--vhosts", "1",
                             "--apps", "1", "--streams", "1", "--pushes", "1", name="good")
        failing = harness.start(self, harness.Simulator, work, "--token", TOKEN, *FAILING,
                                name="failing")
        stopped = harness.Simulator(work, name="stopped")
        stopped.stop()
        hidden = "%s:%s@" % (USER, ESCAPED_PASSWORD)
        raw = "%s:%s@" % (USER, PASSWORD)  # malformed: the "/" ends the host
        cases = [
            # (media server, credentials in the URL, by environment, statuses, messages)
            (good, hidden, False, [200, 200], set()),
            (good, hidden, True, [200, 200], set()),
            (failing, hidden, False, [200, 200],
             {"unable to fetch apps", "unable to fetch pushes", "unable to fetch stream"}),
            (stopped, hidden, False, [500, 500], {"unable to fetch vhosts"}),
            (good, raw, False, [500, 500], {"unable to fetch vhosts"}),
        ]
        for sim, credentials, by_env, statuses, messages in cases:
            url = sim.url.replace("http://", "http://" + credentials)
            with self.subTest(url=url, env=by_env):
                env = {"MIRT_E_API__TOKEN": TOKEN} if by_env else None
                got, entries = self.run_exporter(url, env=env)
                self.assertEqual(got, statuses)
                self.assertEqual({e["msg"] for e in entries}, messages)
                # The HTTP layer's errors name the address, password masked;
                # the JSON reader's do not name it at all.
                for entry in entries:
                    if entry["error"].startswith("Get "):
                        self.assertIn('Get "http://%s:xxxxx@' % USER, entry["error"])

    def test_start_up_failures(self):
        # A token of the wrong type and a broken file: the panic entry names
        # the problem, not the token.
        configs = [
            ("config.toml", '[api]\ntoken = ["%s"]\nurl = "http://%s:%s@h"\n'
             % (TOKEN, USER, ESCAPED_PASSWORD)),
            ("config.toml", '[api]\ntoken = "%s\n' % TOKEN),
            ("config.json", '{"api": {"token": "%s", "url": [1]' % TOKEN),
            ("config.yaml", "api:\n  token: [%s\n" % TOKEN),
        ]
        for name, text in configs:
            with self.subTest(config=text), tempfile.TemporaryDirectory() as directory:
                path = os.path.join(directory, name)
                with open(path, "w") as config:
                    config.write(text)
                done = subprocess.run([harness.EXPORTER, "-c", path], capture_output=True,
                                      timeout=harness.READY_TIMEOUT,
                                      env={"PATH": os.environ.get("PATH", "")})
                self.assertEqual(done.returncode, 2)
                output = done.stderr.decode("utf-8", "replace")
                self.assertIn('"level":"panic"', output)
                self.assert_clean(output, "start-up log")


if __name__ == "__main__":
    unittest.main()
