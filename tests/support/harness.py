"""Real processes on loopback for the end-to-end and reliability tests: the simulator, the
exporter, a Prometheus and a VictoriaMetrics, each started by a test and stopped when it ends.

The programs are the ones built in MIRT_BUILD_DIR (ctest sets it, and PYTHONPATH to this
folder). Waits are polls bounded in time; nothing is timed. A server that loses its port to
another process (the port was free when picked, taken before the server bound it) is started
again on a new one.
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
EXPORTER = BUILD_DIR / "mirt-exporter"
MEDIASIM = BUILD_DIR / "mirt-mediasim"
SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
SCENARIOS = SOURCE_DIR / "tools" / "mediasim" / "scenarios"
FIXTURES = SOURCE_DIR / "tests" / "e2e"

# Generous: these bound a wait on a loaded (or instrumented) build, they measure nothing.
READY_TIMEOUT = 30.0
# A scrape that has not finished after this long is a hang, not a slow answer.
SCRAPE_LIMIT = 120.0
# Starts of a server on a freshly picked port before a lost port race fails the test.
ATTEMPTS = 3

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


def sanitized():
    """True when the build is instrumented (ASan/TSan): memory figures then include the
    sanitizer's own quarantine and shadow memory."""
    try:
        with open(BUILD_DIR / "CMakeCache.txt") as cache:
            for line in cache:
                if line.startswith("MIRT_SANITIZE:"):
                    return line.strip().split("=", 1)[1] != ""
    except OSError:
        pass
    return False


def proc_status(pid):
    """Threads, VmRSS and VmHWM (kB) from /proc/PID/status, and the open descriptors."""
    figures = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("Threads", "VmRSS", "VmHWM"):
                figures[key] = int(value.split()[0])
    figures["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    return figures


def tcp_sockets(pid, local_port=None, remote_port=None, listening=False):
    """How many descriptors of `pid` are TCP sockets with these ports (and listening)."""
    inodes = set()
    for table in (f"/proc/{pid}/net/tcp", f"/proc/{pid}/net/tcp6"):
        try:
            with open(table) as lines:
                next(lines)
                for line in lines:
                    fields = line.split()
                    local, remote = (int(f.rsplit(":", 1)[1], 16) for f in fields[1:3])
                    if ((local_port is None or local == local_port)
                            and (remote_port is None or remote == remote_port)
                            and (not listening or fields[3] == "0A")):
                        inodes.add(fields[9])
        except OSError:
            pass
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            count += 1
    return count


class Workdir:
    """A temporary folder for a test class or a test: configurations, logs, storage."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="mirt-test-")
        self.path = pathlib.Path(self._dir.name)

    def write(self, name, text):
        path = self.path / name
        path.write_text(text)
        return path

    def cleanup(self):
        self._dir.cleanup()


class _Process:
    """A program with its output in a log file; stopping it fails on a sanitizer's report."""

    def _launch(self, args, log_path, cwd, env=None, stdout=None):
        self.args = [str(a) for a in args]
        self.log_path = pathlib.Path(log_path)
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(self.args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=stdout or self._log, stderr=self._log)

    def _launch_on_a_free_port(self, launch, ready, what):
        """launch(port) on a free port, then waits for ready(), which raises once the program
        has ended. The program is started again on a new port when it ended because another
        process had taken its port."""
        for attempt in range(1, ATTEMPTS + 1):
            launch(free_port())
            try:
                # The caller gets no object to stop when starting fails, so stop it here.
                wait_until(ready, what)
                return
            except BaseException:
                self.stop()
                if attempt == ATTEMPTS or "address already in use" not in self.output().lower():
                    raise

    def _ended(self):
        return AssertionError(f"{self.args[0]} ended with {self.proc.returncode}:\n"
                              f"{self.output()}")

    @property
    def pid(self):
        return self.proc.pid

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
    """mirt-mediasim on loopback, with its request log. It binds the port it is given, by
    default one the OS picks as it binds (so no other process can take it first)."""

    def __init__(self, workdir, *args, port=0, name="mediasim", scheme="http"):
        self.request_log = workdir.path / f"{name}-requests.jsonl"
        self._launch([MEDIASIM, "--listen", f"127.0.0.1:{port}",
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


def configured(config="", **env):
    """Settings of an exporter (see Exporter): the configuration file `config` ("" for none),
    the environment `env`, and the address to listen on in MIRT_E_LISTEN."""
    return lambda listen: (config, {"MIRT_E_LISTEN": listen, **env})


def walking(simulator, config="", **env):
    """Settings of an exporter that walks `simulator`, with more of them in `config` and
    `env`."""
    return configured(config, MIRT_E_API__URL=simulator.url, **env)


def config_file(workdir, url, token="", **env):
    """Settings of an exporter whose configuration file holds the address to listen on and
    the media server's URL and token; more of them in `env`."""
    def settings(listen):
        return workdir.write("config.toml", f'listen = "{listen}"\n[api]\nurl = '
                                            f'{json.dumps(url)}\ntoken = {json.dumps(token)}\n'), env
    return settings


class Exporter(_Process):
    """mirt-exporter started as a user starts it, on a port of its own: `settings(listen)`
    gives the configuration file ("" for none) and the environment that make it serve on
    `listen` (host:port). Ready once it listens there."""

    def __init__(self, workdir, settings, name="exporter"):
        def launch(port):
            self.host, self.port = "127.0.0.1", port
            self.listen = f"{self.host}:{port}"
            config, env = settings(self.listen)
            environment = {k: v for k, v in os.environ.items() if not k.startswith("MIRT_E_")}
            environment.update(env)
            self._launch([EXPORTER, "-c", config], workdir.path / f"{name}.log", workdir.path,
                         env=environment)
        self._launch_on_a_free_port(launch, self._listening,
                                    f"the exporter {name} to listen")

    def _listening(self):
        # The socket must be the exporter's: a process that took the port accepts too.
        if not self.running():
            raise self._ended()
        return tcp_sockets(self.pid, local_port=self.port, listening=True) > 0

    def scrape(self, path="/metrics", headers=None, timeout=SCRAPE_LIMIT):
        """One request on a fresh connection: (status, headers as a lower-case dict, body
        bytes, decompressed)."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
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


def _of_the_media_server(line):
    """Lines of the families made from the media server's answers, not mirt_exporter_*, the
    exporter's figures about itself."""
    name = line.split(" ", 3)[2] if line.startswith("#") else line
    return name.startswith("mirt_") and not name.startswith("mirt_exporter_")


def mirt_lines(exposition):
    """The media server's families: their HELP, TYPE and sample lines, in order."""
    return [line for line in exposition.splitlines()
            if (line.startswith("mirt_") or line.startswith(("# HELP mirt_", "# TYPE mirt_")))
            and _of_the_media_server(line)]


def mirt_samples(exposition):
    """The sample lines of the media server's families."""
    return [line for line in exposition.splitlines()
            if line.startswith("mirt_") and _of_the_media_server(line)]


def expected_series(vhosts, apps, streams, pushes):
    """The number of mirt_ samples of a complete walk of a generated scenario: four per
    virtual host, application and stream, four per push."""
    app_count = vhosts * apps
    return 4 * (vhosts + app_count + app_count * streams + app_count * pushes)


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

    def __init__(self, workdir, jobs, program, args_of):
        config_path = write_scrape_config(workdir, f"{program}.yml", jobs)

        def launch(port):
            self.url = f"http://127.0.0.1:{port}"
            self._launch([shutil.which(program) or f"/usr/bin/{program}",
                          *args_of(config_path, port)],
                         workdir.path / f"{program}.log", workdir.path)
        self._launch_on_a_free_port(launch, self._ready, f"{program} to be ready")

    def _ready(self):
        if not self.running():
            raise self._ended()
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


def _when_done(case, cleanup):
    """Runs cleanup when the test class `case`, or the test `case`, is done."""
    if isinstance(case, type):
        case.addClassCleanup(cleanup)
    else:
        case.addCleanup(cleanup)


def start(case, process_class, *args, **kwargs):
    """Starts a process for a test class or a test and stops it when that is done."""
    process = process_class(*args, **kwargs)
    _when_done(case, process.stop)
    return process


def start_exporter(case, workdir, simulator, name="exporter", config="", **env):
    """An exporter walking `simulator` (more settings in `config` and `env`), stopped when
    the test class (or test) `case` is done."""
    return start(case, Exporter, workdir, walking(simulator, config, **env), name=name)


def workdir(case):
    """A Workdir for a test class or a test, removed when that is done."""
    folder = Workdir()
    _when_done(case, folder.cleanup)
    return folder
