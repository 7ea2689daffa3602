"""Real processes for the reliability tests: the media server simulator and the
exporter, started and stopped by the tests themselves, on loopback only.

The build directory comes from MIRT_BUILD_DIR (ctest sets it); the programs
are the ones built there.
"""

import http.client
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import time

BUILD_DIR = os.environ.get(
    "MIRT_BUILD_DIR",
    os.path.join(os.path.dirname(__file__), "..", "..", "build"))
EXPORTER = os.path.join(BUILD_DIR, "mirt-exporter")
MEDIASIM = os.path.join(BUILD_DIR, "mirt-mediasim")

# Waiting for a process to come up is bounded so that a broken build fails the
# test instead of hanging it; nothing is asserted about how long it took.
START_LIMIT = 30.0
# A scrape that has not finished after this long is a hang, not a slow answer.
SCRAPE_LIMIT = 120.0


def sanitized():
    """True when the build is instrumented (ASan/TSan): memory figures then
    include the sanitizer's own quarantine and shadow memory."""
    try:
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith("MIRT_SANITIZE:"):
                    return line.strip().split("=", 1)[1] != ""
    except OSError:
        pass
    return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class MediaSim:
    """mirt-mediasim on 127.0.0.1; `args` are its options beside --listen."""

    def __init__(self, *args, listen="127.0.0.1:0"):
        self.args = list(args)
        self.process = subprocess.Popen(
            [MEDIASIM, "--listen", listen, *self.args],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        match = re.match(r"listening on (\S+)", line)
        if not match:
            self.process.kill()
            self.process.wait()
            raise RuntimeError("mirt-mediasim did not start: %r" % line)
        self.address = match.group(1)
        self.url = "http://" + self.address

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()

    def restart(self, *args):
        """Stops this simulator and starts one on the same address, as a media
        server that restarts; `args` replace the options when given."""
        self.stop()
        return MediaSim(*(args or self.args), listen=self.address)


class Exporter:
    """mirt-exporter with a TOML configuration written for it; its log (standard
    error) goes to a file that the tests read."""

    def __init__(self, url, token="", extra_env=None):
        self.dir = tempfile.TemporaryDirectory(prefix="mirt-rel-")
        self.log_path = os.path.join(self.dir.name, "stderr.log")
        self.config_path = os.path.join(self.dir.name, "config.toml")
        env = {k: v for k, v in os.environ.items() if not k.startswith("MIRT_E_")}
        env.update(extra_env or {})
        for attempt in range(5):
            self.port = free_port()
            with open(self.config_path, "w") as config:
                config.write('listen = "127.0.0.1:%d"\n[api]\nurl = %s\ntoken = %s\n'
                             % (self.port, json.dumps(url), json.dumps(token)))
            self.log_file = open(self.log_path, "ab")
            self.process = subprocess.Popen(
                [EXPORTER, "-c", self.config_path], stdin=subprocess.DEVNULL,
                stdout=self.log_file, stderr=self.log_file, env=env)
            if self._wait_ready():
                return
            self.log_file.close()
            # Another process took the port between free_port and the bind.
        raise RuntimeError("mirt-exporter did not start:\n" + self.log_text())

    def _wait_ready(self):
        deadline = time.monotonic() + START_LIMIT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                # Any path but /metrics: a probe must not walk the media server.
                status, _, _ = self.get("/ready")
                if status == 404:
                    return True
            except OSError:
                time.sleep(0.02)
        self.process.kill()
        self.process.wait()
        return False

    @property
    def pid(self):
        return self.process.pid

    def get(self, path="/metrics", headers=None, timeout=SCRAPE_LIMIT):
        """One request on a fresh connection: (status, headers, body bytes)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            connection.request("GET", path, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def scrape(self):
        status, headers, body = self.get("/metrics")
        return status, body.decode("utf-8")

    def log_text(self):
        with open(self.log_path, "rb") as log:
            return log.read().decode("utf-8", "replace")

    def log_entries(self):
        """The structured log entries written so far, in order."""
        entries = []
        for line in self.log_text().splitlines():
            if line.startswith("{"):
                entries.append(json.loads(line))
        return entries

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.log_file.close()
        self.dir.cleanup()


def mirt_samples(exposition):
    """The sample lines of the exporter's own families."""
    return [line for line in exposition.splitlines() if line.startswith("mirt_")]


def series(exposition, family):
    """{labels text: value} of one family's samples."""
    result = {}
    for line in exposition.splitlines():
        match = re.match(re.escape(family) + r"(\{.*\})? (\S+)$", line)
        if match:
            result[match.group(1) or ""] = match.group(2)
    return result


def expected_series(vhosts, apps, streams, pushes):
    """The number of mirt_ samples of a complete walk of a generated scenario:
    four per virtual host, application and stream, four per push."""
    app_count = vhosts * apps
    return 4 * (vhosts + app_count + app_count * streams + app_count * pushes)


def proc_status(pid):
    """Threads, VmRSS and VmHWM (kB) from /proc/PID/status, and the open
    descriptors."""
    figures = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("Threads", "VmRSS", "VmHWM"):
                figures[key] = int(value.split()[0])
    figures["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    return figures
