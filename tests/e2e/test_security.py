"""TLS and authentication on both sides, with real peers: a throw-away certificate authority
made by the openssl tool; a real Prometheus scraping the exporter over https with a client
certificate and basic authentication (and with a wrong password); curl; the exporter walking
an https:// simulator, directly and through a forward proxy; start-up refusing web
configurations it cannot apply in full. No secret (password, token file, private key) ever
shows in a log line or an answer."""
import base64
import crypt
import json
import os
import pathlib
import select
import socket
import ssl
import subprocess
import threading
import unittest
import warnings

import harness
from harness import Exporter, Prometheus, Simulator

PASSWORD = "pw-9f3Kq/x+y"
TOKEN = "tok-7Hq2Lp"
PROXIED_NAME = "media.test"


def bcrypt(password):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 4))


def openssl(work, *args):
    subprocess.run(["openssl", *args], cwd=work.path, check=True, capture_output=True)


def make_pki(work):
    """ca.crt; server.crt for 127.0.0.1, localhost and the proxied name; client.crt."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl(work, "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
            "-subj", "/CN=throw-away test CA")
    work.write("server.ext", f"subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:{PROXIED_NAME}\n")
    work.write("client.ext", "extendedKeyUsage=clientAuth\n")
    for name in ("server", "client"):
        openssl(work, "req", *ec, "-keyout", f"{name}.key", "-out", f"{name}.csr",
                "-subj", f"/CN={name}")
        openssl(work, "x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", f"{name}.crt", "-days", "2",
                "-extfile", f"{name}.ext")
    return {name: str(work.path / name) for name in
            ("ca.crt", "server.crt", "server.key", "client.crt", "client.key")}


def key_body(path):
    """The base64 lines of a PEM key, which must never be shown."""
    with open(path) as pem:
        return [line.strip() for line in pem if line.strip() and not line.startswith("-----")]


class ConnectProxy:
    """A forward proxy on loopback that tunnels CONNECT requests to `upstream` (host, port),
    whatever name they ask for, and records what was asked."""

    def __init__(self, upstream):
        self.upstream = upstream
        self.requested = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.url = "http://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(client,), daemon=True).start()

    def _tunnel(self, client):
        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                piece = client.recv(4096)
                if not piece:
                    return
                head += piece
            request_line = head.split(b"\r\n", 1)[0].decode()
            self.requested.append(request_line)
            if not request_line.startswith("CONNECT "):
                client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            with socket.create_connection(self.upstream, timeout=10) as server:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                ends = [client, server]
                while True:
                    ready, _, _ = select.select(ends, [], [], 10)
                    if not ready:
                        return
                    for end in ready:
                        data = end.recv(65536)
                        if not data:
                            return
                        (server if end is client else client).sendall(data)

    def stop(self):
        self.listener.close()


class SecuredEndpointTest(unittest.TestCase):
    """The exporter behind RequireAndVerifyClientCert and basic authentication."""

    @classmethod
    def setUpClass(cls):
        cls.work = harness.workdir(cls)
        cls.pki = make_pki(cls.work)
        web = {"tls_server_config": {"cert_file": "server.crt", "key_file": "server.key",
                                     "client_auth_type": "RequireAndVerifyClientCert",
                                     "client_ca_file": "ca.crt"},
               "http_server_config": {"headers": {"X-Frame-Options": "deny"}},
               "basic_auth_users": {"prometheus": bcrypt(PASSWORD)}}
        cls.web_config = cls.work.write("web.yml", json.dumps(web))
        simulator = harness.start(cls, Simulator, cls.work, "--scenario",
                                  harness.SCENARIOS / "test.yaml")
        cls.exporter = harness.start_exporter(cls, cls.work, simulator,
                                              MIRT_E_WEB__CONFIG_FILE=str(cls.web_config))

        def job(password):
            return {"targets": [cls.exporter.listen], "scheme": "https",
                    "tls_config": {"ca_file": cls.pki["ca.crt"],
                                   "cert_file": cls.pki["client.crt"],
                                   "key_file": cls.pki["client.key"]},
                    "basic_auth": {"username": "prometheus", "password": password}}
        cls.prometheus = harness.start(cls, Prometheus, cls.work,
                                       {"good": job(PASSWORD), "wrong": job(PASSWORD + "x")})

    def curl(self, path, *args):
        done = subprocess.run(["curl", "-sS", "-i", "--cacert", self.pki["ca.crt"], *args,
                               f"https://{self.exporter.listen}{path}"],
                              capture_output=True, timeout=30)
        return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode()

    def test_prometheus_scrapes_with_the_password_and_not_without(self):
        harness.wait_until(lambda: self.prometheus.query(
            'count_over_time(up{job="good"}[1m]) >= 2'), "two scrapes of the good job")
        self.assertEqual(self.prometheus.query('up{job="good"}')[0][1], 1)
        self.assertEqual(self.prometheus.query('up{job="wrong"}')[0][1], 0)
        stored = self.prometheus.query('mirt_vhost_client_total{job="good", vhost="default"}')
        self.assertEqual([v for _, v in stored], [7])
        targets = self.prometheus.api("targets")["data"]["activeTargets"]
        wrong = [t for t in targets if t["labels"]["job"] == "wrong"]
        self.assertIn("401", wrong[0]["lastError"])

    def test_every_path_is_behind_the_certificate_and_the_password(self):
        cert = ["--cert", self.pki["client.crt"], "--key", self.pki["client.key"]]
        code, _, error = self.curl("/metrics")
        self.assertNotEqual(code, 0, "a client without certificate was let in")
        for path in ("/metrics", "/debug/vars", "/nope"):
            with self.subTest(path=path):
                for auth in ([], ["-u", "prometheus:" + PASSWORD + "x"], ["-u", "other:" + PASSWORD]):
                    code, answer, error = self.curl(path, *cert, *auth)
                    self.assertEqual(code, 0, error)
                    self.assertTrue(answer.startswith("HTTP/1.1 401 "), answer)
                    self.assertIn("WWW-Authenticate: Basic\r\n", answer)
                    self.assertIn("X-Frame-Options: deny\r\n", answer)
        code, answer, error = self.curl("/metrics", *cert, "-u", "prometheus:" + PASSWORD)
        self.assertTrue(answer.startswith("HTTP/1.1 200 "), answer)
        self.assertIn("mirt_vhost_client_total", answer)
        code, answer, _ = self.curl("/nope", *cert, "-u", "prometheus:" + PASSWORD)
        self.assertTrue(answer.startswith("HTTP/1.1 404 "), answer)
        # Plain HTTP to the TLS port is told so.
        done = subprocess.run(["curl", "-sS", f"http://{self.exporter.listen}/metrics"],
                              capture_output=True, timeout=30)
        self.assertIn(b"HTTP request to an HTTPS server", done.stdout)

    def test_no_secret_shows(self):
        code, answer, _ = self.curl("/debug/vars", "--cert", self.pki["client.crt"], "--key",
                                    self.pki["client.key"], "-u", "prometheus:" + PASSWORD)
        self.assertTrue(answer.startswith("HTTP/1.1 200 "), answer)
        text = self.exporter.output() + answer
        for secret in [PASSWORD, base64.b64encode(PASSWORD.encode()).decode(),
                       *key_body(self.pki["server.key"])]:
            self.assertNotIn(secret, text)


class MediaServerOverTlsTest(unittest.TestCase):
    """The exporter walking an https:// simulator: verified by api.tls.ca_file, refused
    without it; through a forward proxy for HTTPS_PROXY, around it for NO_PROXY; the token
    from api.token_file."""

    @classmethod
    def setUpClass(cls):
        cls.work = harness.workdir(cls)
        cls.pki = make_pki(cls.work)
        cls.simulator = harness.start(cls, Simulator, cls.work, "--scenario",
                                      harness.SCENARIOS / "test.yaml", "--token", TOKEN,
                                      "--tls-cert", cls.pki["server.crt"],
                                      "--tls-key", cls.pki["server.key"], scheme="https")
        cls.token_file = cls.work.write("token", TOKEN + "\n")
        cls.proxy = ConnectProxy(("127.0.0.1", cls.simulator.port))
        cls.addClassCleanup(cls.proxy.stop)

    def scrape(self, name, url=None, **env):
        settings = harness.configured(MIRT_E_API__URL=url or self.simulator.url,
                                      MIRT_E_API__TOKEN_FILE=str(self.token_file), **env)
        exporter = Exporter(self.work, settings, name=name)
        try:
            status, _, body = exporter.scrape()
        finally:
            exporter.stop()
        return status, body.decode(errors="replace"), exporter.output()

    def test_verified_by_the_ca_file_and_refused_without(self):
        status, body, log = self.scrape("verified", MIRT_E_API__TLS__CA_FILE=self.pki["ca.crt"])
        self.assertEqual(status, 200, body)
        self.assertIn('mirt_vhost_client_total{vhost="default"} 7', body)
        status, body, log = self.scrape("unverified")
        self.assertEqual(status, 500)
        self.assertIn("certificate", body)
        self.assertIn("unable to fetch vhosts", log)
        status, body, log = self.scrape("skipped", MIRT_E_API__TLS__INSECURE_SKIP_VERIFY="true")
        self.assertEqual(status, 200, body)
        self.assertIn("certificate is not verified", log)
        for secret in [TOKEN, base64.b64encode(TOKEN.encode()).decode()]:
            self.assertNotIn(secret, body + log)

    def test_through_the_proxy_and_around_it(self):
        url = f"https://{PROXIED_NAME}:{self.simulator.port}"
        env = {"MIRT_E_API__TLS__CA_FILE": self.pki["ca.crt"], "HTTPS_PROXY": self.proxy.url}
        status, body, _ = self.scrape("proxied", url, **env)
        self.assertEqual(status, 200, body)
        self.assertIn(f"CONNECT {PROXIED_NAME}:{self.simulator.port} HTTP/1.1",
                      self.proxy.requested)
        asked = len(self.proxy.requested)
        status, body, _ = self.scrape("around", url, NO_PROXY=PROXIED_NAME, **env)
        # Reached directly, the made-up name does not resolve.
        self.assertEqual(status, 500)
        self.assertIn(PROXIED_NAME, body)
        self.assertEqual(len(self.proxy.requested), asked)


class CertificateRenewalTest(unittest.TestCase):
    """A certificate and key replaced on disk serve new connections without a restart; a
    broken replacement leaves the previous ones in use."""

    def test_renewed_certificate_is_served(self):
        work = harness.Workdir()
        self.addCleanup(work.cleanup)
        pki = make_pki(work)
        web = work.write("web.yml", json.dumps(
            {"tls_server_config": {"cert_file": "live.crt", "key_file": "live.key"}}))
        (work.path / "live.crt").write_bytes(pathlib.Path(pki["server.crt"]).read_bytes())
        (work.path / "live.key").write_bytes(pathlib.Path(pki["server.key"]).read_bytes())
        simulator = Simulator(work, "--scenario", harness.SCENARIOS / "test.yaml")
        self.addCleanup(simulator.stop)
        exporter = harness.start_exporter(self, work, simulator,
                                          MIRT_E_WEB__CONFIG_FILE=str(web))

        def served():
            return ssl.get_server_certificate(("127.0.0.1", exporter.port), timeout=10)

        first = served()
        self.assertEqual(ssl.PEM_cert_to_DER_cert(first),
                         ssl.PEM_cert_to_DER_cert(pathlib.Path(pki["server.crt"]).read_text()))
        # The client certificate and key stand in for a renewed pair.
        (work.path / "live.crt").write_bytes(pathlib.Path(pki["client.crt"]).read_bytes())
        (work.path / "live.key").write_bytes(pathlib.Path(pki["client.key"]).read_bytes())
        renewed = harness.wait_until(lambda: served() != first and served(), "the renewal")
        self.assertEqual(ssl.PEM_cert_to_DER_cert(renewed),
                         ssl.PEM_cert_to_DER_cert(pathlib.Path(pki["client.crt"]).read_text()))
        # A certificate without its key is reported, and the renewed pair stays.
        (work.path / "live.crt").write_bytes(pathlib.Path(pki["server.crt"]).read_bytes())
        self.assertEqual(served(), renewed)
        self.assertIn("TLS files changed but cannot be used", exporter.output())


class StartUpRefusalTest(unittest.TestCase):
    """What cannot be applied in full ends start-up with status 2 and a panic entry that
    names the problem and shows no secret."""

    @classmethod
    def setUpClass(cls):
        cls.work = harness.workdir(cls)
        cls.pki = make_pki(cls.work)
        os.mkdir(cls.work.path / "a-folder")

    def start(self, env):
        done = subprocess.run([harness.BUILD_DIR / "mirt-exporter", "-c", ""],
                              capture_output=True, timeout=30, cwd=self.work.path,
                              env={"PATH": os.environ.get("PATH", ""),
                                   "MIRT_E_LISTEN": "127.0.0.1:0", **env})
        return done.returncode, done.stderr.decode(errors="replace")

    def test_refusals(self):
        tls = {"cert_file": "server.crt", "key_file": "server.key"}
        cases = [
            # (web configuration, or environment, words of the panic entry)
            ({"tls_server_config": {**tls, "certfile": "x"}},
             "unknown key 'tls_server_config.certfile'"),
            ({"basic_auth_users": {"prometheus": PASSWORD}}, "not a bcrypt hash"),
            ({"basic_auth_users": {"prometheus": "$2y$31$" + bcrypt(PASSWORD)[7:]}},
             "'basic_auth_users.prometheus': bcrypt cost 31 is above 14"),
            ({"tls_server_config": {**tls, "min_version": "TLS10"}}, "TLS10 is not supported"),
            ({"tls_server_config": {**tls, "cert_file": "missing.crt"}},
             "missing.crt: no such file or directory"),
            ({"tls_server_config": {**tls, "key_file": "a-folder"}}, "is a directory"),
            ({"tls_server_config": {**tls, "key_file": "client.key"}}, "does not match"),
            ({"tls_server_config": {**tls, "client_auth_type": "RequireAndVerifyClientCert"}},
             "needs client_ca_file"),
            ({"tls_server_config": {**tls, "cipher_suites": ["TLS_AES_128_GCM_SHA256"]}},
             "'tls_server_config.cipher_suites': not supported"),
            ({"http_server_config": {"http2": True}}, "HTTP/2 is not supported"),
            ({"rate_limit": {"interval": "1s"}}, "'rate_limit': not supported"),
            # The basic auth of a second document would silently not be in force.
            ("tls_server_config: {}\n---\nbasic_auth_users: {prometheus: x}\n",
             "line 2, column 1: the file holds more than one YAML document"),
            # Aliases of aliases of a long text: 150 kB that would expand to gigabytes.
            ('t: &t "' + "x" * 4096 + '"\nl: &l [' + "*t," * 99 + "*t]\nall: [" +
             "*l," * 49999 + "*l]\n",
             "the document expands to more than 1000000 values"),

            ({"MIRT_E_API__TOKEN": TOKEN, "MIRT_E_API__TOKEN_FILE": "token"},
             "'api.token' and 'api.token_file' are both set"),
            ({"MIRT_E_API__TOKEN_FILE": "no-token"}, "open no-token: no such file or directory"),
            ({"MIRT_E_API__TLS__KEY_FILE": "gone.key"}, "'api.tls.key_file': open gone.key"),
        ]
        self.work.write("token", TOKEN)
        for index, (setting, words) in enumerate(cases):
            with self.subTest(words=words):
                if isinstance(setting, dict) and any(key.startswith("MIRT_E_")
                                                     for key in setting):
                    env = setting
                else:
                    text = setting if isinstance(setting, str) else json.dumps(setting)
                    path = self.work.write(f"web-{index}.yml", text)
                    env = {"MIRT_E_WEB__CONFIG_FILE": str(path)}
                code, output = self.start(env)
                self.assertEqual(code, 2, output)
                panic = [json.loads(line) for line in output.splitlines()
                         if line.startswith("{") and '"panic"' in line]
                self.assertEqual(len(panic), 1, output)
                self.assertIn(panic[0]["msg"], ("reading web config", "reading config"))
                self.assertIn(words, panic[0]["error"])
                for secret in [PASSWORD, TOKEN, *key_body(self.pki["client.key"])]:
                    self.assertNotIn(secret, output)


if __name__ == "__main__":
    unittest.main()
