"""Real processes on loopback for the end-to-end tests: the simulator, the exporter and a
Prometheus, each started by a test class and stopped when it ends.

Waits are bounded polls for readiness; nothing is timed.
"""
import gzip
import http.client
import json
import os
import pathlib
import select
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

BUILD_DIR = pathlib.Path(os.environ.get("MIRT_BUILD_DIR", "build")).resolve()
SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
SCENARIOS = SOURCE_DIR / "tools" / "mediasim" / "scenarios"
FIXTURES = pathlib.Path(__file__).resolve().parent

# Generous: these bound a wait on a loaded machine, they do not measure anything.
READY_TIMEOUT = 20.0

SANITIZER_REPORTS = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:")


def free_port():
    """A port that was free a moment ago; the OS picks it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, what, timeout=READY_TIMEOUT, interval=0.05):
    """Polls predicate until it gives a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(interval)


class Workdir:
    """A temporary folder for one test class: configurations, logs, storage."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="mirt-e2e-")
        self.path = pathlib.Path(self._dir.name)

    def write(self, name, text):
        path = self.path / name
        path.write_text(text)
        return path

    def cleanup(self):
        self._dir.cleanup()


class _Process:
    def __init__(self, args, log_path, cwd, env=None, stdout=None):
        self.args = [str(a) for a in args]
        self.log_path = pathlib.Path(log_path)
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(self.args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=stdout or self._log, stderr=self._log)

    def _wait_ready(self, predicate, what):
        # The caller gets no object to stop when starting fails, so stop it here.
        try:
            wait_until(predicate, what)
        except BaseException:
            self.stop()
            raise

    def running(self):
        return self.proc.poll() is None

    def output(self):
        return self.log_path.read_text(errors="replace")

    def stop(self):
        if self.running():
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()
        self._log.close()
        # Under ThreadSanitizer a report does not stop the program, so look for one; the
        # other sanitizers abort it, which the scrapes notice.
        for report in SANITIZER_REPORTS:
            if report in self.output():
                raise AssertionError(f"{self.args[0]} reported {report!r}:\n{self.output()}")


class Simulator(_Process):
    """mirt-mediasim on loopback, with its request log."""

    def __init__(self, workdir, *args, port=0, name="mediasim", scheme="http"):
        self.request_log = workdir.path / f"{name}-requests.jsonl"
        super().__init__([BUILD_DIR / "mirt-mediasim", "--listen", f"127.0.0.1:{port}",
                          "--request-log", self.request_log, *args],
                         workdir.path / f"{name}.log", workdir.path, stdout=subprocess.PIPE)
        # It prints "listening on ADDR" once it serves.
        ready, _, _ = select.select([self.proc.stdout], [], [], READY_TIMEOUT)
        line = self.proc.stdout.readline().decode() if ready else ""
        if not line.startswith("listening on "):
            self.stop()
            raise AssertionError(f"mirt-mediasim did not start: {line!r} {self.output()}")
        self.address = line.split()[-1]
        self.port = int(self.address.rsplit(":", 1)[1])
        self.url = f"{scheme}://{self.address}"

    def counters(self):
        """{"requests", "inFlight", "maxInFlight"}: what it has served since the last reset."""
        with urllib.request.urlopen(self.url + "/_sim/counters", timeout=10) as answer:
            return json.load(answer)

    def reset_counters(self):
        request = urllib.request.Request(self.url + "/_sim/counters/reset", method="POST")
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.load(answer)

    def requests(self):
        """The requests received so far, oldest first, as dicts."""
        if not self.request_log.exists():
            return []
        return [json.loads(line) for line in self.request_log.read_text().splitlines()]


class Exporter(_Process):
    """mirt-exporter started as a user starts it; serves on `listen` (host:port)."""

    def __init__(self, workdir, listen, config="", env=None, name="exporter"):
        environment = {k: v for k, v in os.environ.items() if not k.startswith("MIRT_E_")}
        environment.update(env or {})
        super().__init__([BUILD_DIR / "mirt-exporter", "-c", config],
                         workdir.path / f"{name}.log", workdir.path, env=environment)
        self.listen = listen
        host, port = listen.rsplit(":", 1)
        self.host, self.port = host, int(port)
        self._wait_ready(self._accepting, f"the exporter to listen on {listen}")

    def _accepting(self):
        if not self.running():
            raise AssertionError(f"the exporter ended with {self.proc.returncode}:\n"
                                 f"{self.output()}")
        try:
            socket.create_connection((self.host, self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def scrape(self, path="/metrics", headers=None):
        """One request: (status, headers as a lower-case dict, body bytes, decompressed)."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=30)
        try:
            conn.request("GET", path, headers=headers or {})
            answer = conn.getresponse()
            body = answer.read()
            heads = {k.lower(): v for k, v in answer.getheaders()}
        finally:
            conn.close()
        if heads.get("content-encoding") == "gzip":
            body = gzip.decompress(body)
        return answer.status, heads, body

    def metrics(self):
        """The text exposition of a scrape that must succeed."""
        status, _, body = self.scrape()
        if status != 200:
            raise AssertionError(f"scrape answered {status}: {body.decode(errors='replace')}")
        return body.decode()

    def log_entries(self):
        """The JSON lines of the log so far; other lines (reports, traces) are skipped."""
        entries = []
        for line in self.output().splitlines():
            if line.startswith("{"):
                entries.append(json.loads(line))
        return entries


def mirt_lines(exposition):
    """The exporter's own families: their HELP, TYPE and sample lines, in order."""
    return [line for line in exposition.splitlines()
            if line.startswith("mirt_") or line.startswith(("# HELP mirt_", "# TYPE mirt_"))]


def family_names(exposition):
    return [line.split()[2] for line in exposition.splitlines() if line.startswith("# TYPE ")]


def write_scrape_config(workdir, name, jobs):
    """A scrape configuration of `jobs` ({job name: [host:port, ...]}), every second. A job
    may also be {"targets": [...], more keys of its scrape configuration}; without targets it
    has no static configuration (its targets come from discovery)."""
    def job_config(job, targets):
        extra = {}
        if isinstance(targets, dict):
            extra = {k: v for k, v in targets.items() if k != "targets"}
            targets = targets["targets"]
        static = {"static_configs": [{"targets": targets}]} if targets else {}
        return {"job_name": job, **static, **extra}
    config = {"global": {"scrape_interval": "1s", "scrape_timeout": "1s"},
              "scrape_configs": [job_config(job, targets) for job, targets in jobs.items()]}
    # JSON is YAML, so no YAML writer is needed.
    return workdir.write(name, json.dumps(config, indent=2))


class _Scraper(_Process):
    """A server that scrapes `jobs` every second and answers the Prometheus query API at
    self.url: `program` started with args_of(configuration path, port)."""

    READY_PATH = "/-/ready"

    ATTEMPTS = 3

    def __init__(self, workdir, jobs, program, args_of):
        config_path = write_scrape_config(workdir, f"{program}.yml", jobs)
        for attempt in range(1, self.ATTEMPTS + 1):
            port = free_port()
            self.url = f"http://127.0.0.1:{port}"
            super().__init__([shutil.which(program) or f"/usr/bin/{program}",
                              *args_of(config_path, port)],
                             workdir.path / f"{program}.log", workdir.path)
            try:
                self._wait_ready(self._ready, f"{program} to be ready")
                return
            except AssertionError:
                # Another process took the port between free_port and the bind: a new one.
                if attempt == self.ATTEMPTS or "address already in use" not in self.output():
                    raise

    def _ready(self):
        if not self.running():
            raise AssertionError(f"{self.args[0]} ended:\n{self.output()}")
        try:
            with urllib.request.urlopen(self.url + self.READY_PATH, timeout=2) as answer:
                return answer.status == 200
        except OSError:
            return False

    def api(self, path, **params):
        url = f"{self.url}/api/v1/{path}?{urllib.parse.urlencode(params)}"
        try:
            with urllib.request.urlopen(url, timeout=10) as answer:
                return json.load(answer)
        except urllib.error.HTTPError as error:  # a bad query answers 400 with a JSON body
            return json.load(error)

    def query(self, expr):
        """The instant vector of expr as a list of (labels, value); fails on a query error."""
        answer = self.api("query", query=expr)
        if answer.get("status") != "success":
            raise AssertionError(f"query {expr!r} failed: {answer}")
        data = answer["data"]
        if data["resultType"] != "vector":
            return [({}, float(data["result"][1]))]
        return [(r["metric"], float(r["value"][1])) for r in data["result"]]


class Prometheus(_Scraper):
    """Debian's prometheus scraping `jobs` ({job name: [host:port, ...]}) every second."""

    def __init__(self, workdir, jobs, *flags):
        super().__init__(workdir, jobs, "prometheus", lambda config, port: [
            f"--config.file={config}", f"--storage.tsdb.path={workdir.path / 'tsdb'}",
            f"--web.listen-address=127.0.0.1:{port}", *flags])


class VictoriaMetrics(_Scraper):
    """Debian's victoria-metrics (single node) scraping `jobs` like Prometheus above."""

    READY_PATH = "/health"

    def __init__(self, workdir, jobs):
        # Queries see samples as soon as they are stored (by default only after 30 s), and
        # nothing is answered from the cache of earlier answers.
        super().__init__(workdir, jobs, "victoria-metrics", lambda config, port: [
            f"-promscrape.config={config}",
            f"-storageDataPath={workdir.path / 'victoria-metrics-data'}",
            f"-httpListenAddr=127.0.0.1:{port}", "-search.latencyOffset=0s",
            "-search.disableCache", "-loggerLevel=WARN"])


def exporter_env(simulator, listen, **extra):
    """The environment that points an exporter at `simulator` and serves it on `listen`."""
    return {"MIRT_E_LISTEN": listen, "MIRT_E_API__URL": simulator.url, **extra}


def start_exporter(case, workdir, simulator, name="exporter", **env):
    """An exporter on a free port walking `simulator` (more settings in `env`), stopped when
    the test class (or test) `case` is done."""
    listen = f"127.0.0.1:{free_port()}"
    return start(case, Exporter, workdir, listen, name=name,
                 env=exporter_env(simulator, listen, **env))


def start(case, process_class, *args, **kwargs):
    """Starts a process for a test class and stops it when the class is done."""
    process = process_class(*args, **kwargs)
    case.addClassCleanup(process.stop)
    return process


def workdir(case):
    folder = Workdir()
    case.addClassCleanup(folder.cleanup)
    return folder
