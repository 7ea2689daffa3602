#!/usr/bin/env python3
"""Whole-scrape benchmark: the exporter against the simulator, beside the floor.

Starts build/mirt-mediasim with a synthetic, frozen media server and
build/mirt-exporter pointed at it, both on loopback, and measures per size:

- the floor: bench/floor walking the same paths in the same order over one
  kept-alive connection, reading every body and decoding nothing;
- the exporter's wall time per scrape (text, and text with gzip), timed by the
  same libcurl client, and its ratio to the floor;
- the exporter's CPU per scrape (utime+stime of /proc/PID/stat over a batch),
  and its ratio to the floor's CPU per walk;
- the exporter's memory, what is its own beside what it has resident:
  private memory (Private_Clean + Private_Dirty of /proc/PID/smaps_rollup) and
  the proportional set size (Pss) beside VmRSS, idle after start and at peak.
  A library's pages count as private only while no other process maps them,
  so both are read in two settings: beside a libcurl user (bench/floor hold,
  one walk done, then waiting, from the idle reading to the end), and with
  libraries of its own (a second exporter loading copies of them, glibc
  aside, as on a host where nothing else uses them). The peak of private
  memory and PSS is the highest of the samples smaps_rollup gives every few
  milliseconds during one batch of each kind of scrape after the timed ones
  (sampling slows the scrapes it watches); VmHWM is the kernel's own peak of
  the resident size. Also what stays resident after
  the sequential and the concurrent scrapes;
- scrapes per second with 8 concurrent scrapers (wrk -t8 -c8), beside walks
  per second of 8 concurrent floor clients;
- with --instructions, the exporter's instructions per text scrape, user and
  kernel, counted by perf stat in batches of their own after all the others:
  unlike times, a loaded machine hardly moves them, so small differences
  between two builds show.

Floor and exporter batches alternate, round by round, so that both see the
same machine; every figure is a median over the rounds. With --baseline DIR
the exporter of a second build (an earlier state of the tree, say) runs
against the same simulator in the same rounds, batch after batch with the
first (the two take turns at going first), and gets columns of its own.

Run: make bench (builds first), or bench/scrape_bench.py --build build.
"""

import argparse
import ctypes
import datetime
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SIZES = {
    # name: (vhosts, apps per vhost, streams per app, pushes per app)
    # A media server with no virtual hosts: the walk is one request, so a scrape costs
    # what the exporter adds to that one request.
    "empty": (0, 0, 0, 0),
    "small": (1, 2, 5, 1),
    "medium": (2, 10, 50, 2),
    "large": (4, 25, 100, 4),
}

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def requests_per_walk(vhosts, apps, streams):
    all_apps = vhosts * apps
    return 1 + 2 * vhosts + 3 * all_apps + all_apps * streams


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Fields 14 and 15 (utime, stime), counted from 1 with the name as 2.
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        if "State:\tZ" in f.read():
            raise RuntimeError(f"process {pid} has ended")
        f.seek(0)
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {key} in /proc/{pid}/status")


def smaps_kib(pid):
    """Rss, Pss, private memory (Private_Clean + Private_Dirty) and anonymous memory in KiB."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            words = line.split()
            if len(words) == 3 and words[2] == "kB":
                values[words[0].rstrip(":")] = int(words[1])
    return {"rss": values["Rss"], "pss": values["Pss"],
            "private": values["Private_Clean"] + values["Private_Dirty"],
            "anonymous": values["Anonymous"]}


class PeakSampler:
    """Reads smaps_rollup of a process every few milliseconds while active; keeps the peak
    of each figure. The kernel keeps no peak of private memory or PSS, so it is sampled."""

    def __init__(self, pid, interval=0.005):
        self.pid, self.interval = pid, interval
        self.peak = smaps_kib(pid)
        self._stop = threading.Event()
        self._thread = None

    def __enter__(self):
        self._stop.clear()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def _run(self):
        while not self._stop.is_set():
            for key, value in smaps_kib(self.pid).items():
                self.peak[key] = max(self.peak[key], value)
            self._stop.wait(self.interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether some socket listens on 127.0.0.1:port, without connecting to it."""
    want = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            parts = line.split()
            if parts[1] == want and parts[3] == "0A":
                return True
    return False


def end_with_parent():
    """For Popen's preexec_fn: the child gets SIGTERM when the benchmark ends, however."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def interrupt_on_signals():
    """SIGTERM and SIGHUP end the run as Ctrl-C does (KeyboardInterrupt), through the caller's
    cleanup."""
    def interrupted(number, _frame):
        raise KeyboardInterrupt(f"signal {number}")
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = args.build
        self.floor = os.path.join(self.build, "bench", "floor")
        self.procs = []
        self.folders = []

    def start_simulator(self, shape, *options):
        vhosts, apps, streams, pushes = shape
        sim = subprocess.Popen(
            [os.path.join(self.build, "mirt-mediasim"), "--listen", "127.0.0.1:0",
             "--vhosts", str(vhosts), "--apps", str(apps), "--streams", str(streams),
             "--pushes", str(pushes), "--frozen", *options],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            preexec_fn=end_with_parent)
        self.procs.append(sim)
        line = sim.stdout.readline()
        m = re.match(r"listening on (\S+)", line)
        if not m:
            raise RuntimeError(f"simulator did not start: {line!r}")
        return m.group(1)

    def private_copy(self, binary):
        """A copy of `binary` in a folder with copies of the shared libraries it loads,
        glibc's aside. Run from there (LD_LIBRARY_PATH), its pages and those of its libraries
        are its alone, as on a host where no other process uses them; every process uses
        glibc."""
        folder = tempfile.mkdtemp(prefix="mirt-bench-alone-")
        self.folders.append(folder)
        shutil.copy(binary, folder)
        out = subprocess.run(["ldd", binary], check=True, capture_output=True, text=True).stdout
        for m in re.finditer(r"^\s*(\S+) => (/\S+)", out, re.M):
            if not re.match(r"(libc|libm|libresolv|libpthread|libdl|librt)\.so|ld-linux",
                            m.group(1)):
                shutil.copy(m.group(2), os.path.join(folder, m.group(1)))
        return os.path.join(folder, os.path.basename(binary))

    def start_exporter(self, api_address, build=None, alone=False, settings=None):
        port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("MIRT_E_")}
        env.update({
            "MIRT_E_LISTEN": f"127.0.0.1:{port}",
            "MIRT_E_API__URL": f"http://{api_address}",
            **(settings or {}),
        })
        binary = os.path.join(build or self.build, "mirt-exporter")
        if alone:
            binary = self.private_copy(binary)
            env["LD_LIBRARY_PATH"] = os.path.dirname(binary)
        # Its log goes to a file, for a look when something goes wrong.
        self.exporter_log = tempfile.NamedTemporaryFile(prefix="mirt-exporter-", suffix=".log",
                                                        delete=False)
        exporter = subprocess.Popen(
            [binary, "-c", ""],
            env=env, stdout=subprocess.DEVNULL, stderr=self.exporter_log,
            preexec_fn=end_with_parent)
        self.procs.append(exporter)
        deadline = time.monotonic() + 10
        while not listening(port):
            if exporter.poll() is not None:
                raise RuntimeError(f"exporter ended with status {exporter.returncode}")
            if time.monotonic() > deadline:
                raise RuntimeError("exporter does not listen")
            time.sleep(0.01)
        return exporter, f"http://127.0.0.1:{port}"

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs = []
        for folder in self.folders:
            shutil.rmtree(folder, ignore_errors=True)
        self.folders = []

    def run_floor(self, *argv, counted=None):
        """Runs bench/floor; with `counted` (a pid), under perf stat counting that process's
        instructions, whose totals (user, kernel) go into the summary."""
        command = [self.floor, *map(str, argv)]
        if counted is not None:
            counts = tempfile.NamedTemporaryFile(mode="r", suffix=".perf")
            command = ["perf", "stat", "-x,", "-o", counts.name, "-e",
                       "instructions:u,instructions:k", "-p", str(counted), "--", *command]
        out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
        if counted is not None:
            lines = [line.split(",") for line in counts.read().splitlines()
                     if line and not line.startswith("#")]
            counts.close()
            for fields in lines:
                if not fields[0].replace(".", "").isdigit():
                    # No hardware counters (a virtual machine, say): "<not supported>".
                    raise SystemExit("perf stat cannot count %s here: %s; leave out "
                                     "--instructions" % (fields[2], fields[0]))
            out += "\n" + " ".join(f"{fields[2].replace(':', '_')} {fields[0]}"
                                   for fields in lines)
        times, summary = [], {}
        for line in out.splitlines():
            words = line.split()
            if not words:
                continue
            if words[0] in ("walk", "get"):
                times.append(float(words[1]))
            else:
                summary.update(zip(words[0::2], map(float, words[1::2])))
        return times, summary

    def floor_walks(self, api, n):
        times, summary = self.run_floor("walk", f"http://{api}", n)
        self.floor_hwm = int(summary["hwm"])
        return times, summary["cpu"] / n, int(summary["requests"])

    def scrapes(self, exporter, url, n, gzip):
        """Wall time of each scrape, and CPU per scrape."""
        before = cpu_seconds(exporter.pid)
        times, _ = self.run_floor("get", url + "/metrics", n, *(["gzip"] if gzip else []))
        after = cpu_seconds(exporter.pid)
        return times, (after - before) / n

    def counted_scrapes(self, exporter, url, n):
        """The exporter's instructions per text scrape, user and kernel. perf slows the
        process it counts, so these batches are neither timed nor sampled."""
        _, summary = self.run_floor("get", url + "/metrics", n, counted=exporter.pid)
        return summary["instructions_u"] / n, summary["instructions_k"] / n

    def start_neighbour(self, api):
        """bench/floor hold: a libcurl user, its walk done, waiting beside the exporter."""
        hold = subprocess.Popen([self.floor, "hold", f"http://{api}", "1"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        self.procs.append(hold)
        if hold.stdout.readline().strip() != "ready":
            raise RuntimeError("the neighbour did not start")
        return hold

    def measure(self, name, shape):
        """The floor and, for each build, its exporter, in the same rounds."""
        a = self.args
        api = self.start_simulator(shape)
        builds = [("", self.build)] + ([("before", a.baseline)] if a.baseline else [])
        exporters = [(label, *self.start_exporter(api, build)) for label, build in builds]
        alone = [(label, *self.start_exporter(api, build, alone=True)) for label, build in builds]
        time.sleep(0.5)
        r = {"name": name, "shape": shape, "exporters": {}}
        for (label, exporter, _), (_, lonely, _) in zip(exporters, alone):
            idle = smaps_kib(lonely.pid)
            r["exporters"][label] = {
                "idle_rss": status_kib(exporter.pid, "VmRSS"),
                "idle_file": status_kib(exporter.pid, "RssFile"),
                "idle_anon": status_kib(exporter.pid, "RssAnon"),
                "idle_private_alone": idle["private"], "idle_pss_alone": idle["pss"]}
        # From here to the end a libcurl user runs beside the exporters, so that the pages of
        # the libraries they share are shared whatever else the machine runs.
        self.start_neighbour(api)
        time.sleep(0.2)
        for label, exporter, _ in exporters:
            idle = smaps_kib(exporter.pid)
            r["exporters"][label].update(idle_private=idle["private"], idle_pss=idle["pss"])

        # Warm up both, and size the batches so that each lasts about a.batch seconds: long
        # enough for the exporter's CPU, counted in clock ticks, to be read to a few percent.
        # The scrapes' own times (as the floor reports them) size it, not the time that
        # includes starting the floor: a one-request scrape is far shorter than that.
        self.floor_walks(api, 1)
        warm = []
        for _, exporter, url in exporters:
            self.scrapes(exporter, url, 2, False)
            warm += self.scrapes(exporter, url, 20, False)[0]
        per_scrape = statistics.median(warm)
        n = max(3, min(20000, int(a.batch / max(per_scrape, 1e-5))))
        r["batch"] = n

        floor_wall, floor_cpu = [], []
        runs = {label: {k: [] for k in ("text_wall", "text_cpu", "gzip_wall", "gzip_cpu")}
                for label, _, _ in exporters}
        for i in range(a.rounds):
            times, cpu, requests = self.floor_walks(api, n)
            floor_wall += times
            floor_cpu.append(cpu)
            # The builds take turns at going first, so that neither always follows the floor.
            for label, exporter, url in exporters[i % 2:] + exporters[:i % 2]:
                run = runs[label]
                times, cpu = self.scrapes(exporter, url, n, False)
                run["text_wall"] += times
                run["text_cpu"].append(cpu)
                times, cpu = self.scrapes(exporter, url, n, True)
                run["gzip_wall"] += times
                run["gzip_cpu"].append(cpu)
        # The peaks of private memory and PSS come from batches of their own, one of each
        # kind: reading smaps_rollup holds the lock of the process's mappings, so sampling
        # slows the scrapes it watches, the more so the more the process maps.
        for (label, exporter, url), (_, lonely, lonely_url) in zip(exporters, alone):
            for key, process, address in (("", exporter, url), ("_alone", lonely, lonely_url)):
                with PeakSampler(process.pid) as sampler:
                    self.scrapes(process, address, n, False)
                    self.scrapes(process, address, n, True)
                r["exporters"][label].update({f"peak_private{key}": sampler.peak["private"],
                                              f"peak_pss{key}": sampler.peak["pss"]})
            lonely.terminate()
            lonely.wait(10)
        r["requests"] = requests
        r["floor_hwm"] = self.floor_hwm
        r["floor_wall"] = statistics.median(floor_wall)
        r["floor_cpu"] = statistics.median(floor_cpu)
        for label, exporter, _ in exporters:
            e = r["exporters"][label]
            e.update({k: statistics.median(v) for k, v in runs[label].items()})
            e["peak_rss"] = status_kib(exporter.pid, "VmHWM")
            e["rss_sequential"] = status_kib(exporter.pid, "VmRSS")

        if a.concurrent > 0:
            _, summary = self.run_floor("parallel", f"http://{api}", 8, a.concurrent)
            r["floor_rate"] = summary["walks"] / summary["seconds"]
            for label, exporter, url in exporters:
                e = r["exporters"][label]
                out = subprocess.run(
                    ["wrk", "-t8", "-c8", f"-d{a.concurrent}s", "--timeout", "120s",
                     url + "/metrics"], check=True, capture_output=True, text=True).stdout
                e["wrk_rate"] = float(re.search(r"Requests/sec:\s*([\d.]+)", out).group(1))
                errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
                e["wrk_errors"] = int(errors.group(1)) if errors else 0
                e["peak_rss_concurrent"] = status_kib(exporter.pid, "VmHWM")
        for label, exporter, _ in exporters:
            r["exporters"][label]["rss_end"] = status_kib(exporter.pid, "VmRSS")

        # Last, since perf slows the process it counts and so may raise its peaks.
        if a.instructions:
            counts = {label: ([], []) for label, _, _ in exporters}
            for i in range(a.rounds):
                for label, exporter, url in exporters[i % 2:] + exporters[:i % 2]:
                    user, kernel = self.counted_scrapes(exporter, url, n)
                    counts[label][0].append(user)
                    counts[label][1].append(kernel)
            for label, (user, kernel) in counts.items():
                r["exporters"][label].update(text_insn_u=statistics.median(user),
                                             text_insn_k=statistics.median(kernel))
        self.stop_all()
        return r


def fmt_ms(seconds):
    return f"{seconds * 1e3:.3g} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.3g} µs"


def fmt_mib(kib):
    return f"{kib / 1024:.2f} MiB"


def table(results, args):
    # A column per size and build: (size's results, the build's label, its figures).
    columns = [(r, label, e) for r in results for label, e in r["exporters"].items()]
    cols = [r["name"] + (f", {label}" if label else "") for r, label, _ in columns]
    rows = []

    def row(label, f):
        rows.append([label] + [f(r, e) for r, _, e in columns])

    def against_before(key):
        def f(r, e):
            before = r["exporters"].get("before")
            return "" if before is None or before is e else f"{e[key] / before[key]:.3f}"
        return f

    baseline = args.baseline is not None

    def timed(label, key, floor_key, digits):
        row(f"exporter: {label}", lambda r, e: fmt_ms(e[key]))
        row("— ratio to the floor", lambda r, e: f"**{e[key] / r[floor_key]:.{digits}f}**")
        if baseline:
            row("— ratio to before", against_before(key))

    row("shape (vhosts, apps/vhost, streams/app, pushes/app)",
        lambda r, e: ", ".join(map(str, r["shape"])))
    row("requests per walk", lambda r, e: f"{r['requests']:,}".replace(",", " "))
    row("scrapes per batch × rounds", lambda r, e: f"{r['batch']} × {args.rounds}")
    row("floor: wall per walk", lambda r, e: fmt_ms(r["floor_wall"]))
    timed("wall per scrape, text", "text_wall", "floor_wall", 3)
    timed("wall per scrape, gzip", "gzip_wall", "floor_wall", 3)
    row("floor: CPU per walk", lambda r, e: fmt_ms(r["floor_cpu"]))
    timed("CPU per scrape, text", "text_cpu", "floor_cpu", 2)
    timed("CPU per scrape, gzip", "gzip_cpu", "floor_cpu", 2)
    if args.instructions:
        for key, mode in (("text_insn_u", "user"), ("text_insn_k", "kernel")):
            row(f"exporter: instructions per scrape, text, {mode} (perf)",
                lambda r, e, key=key: f"{e[key]:.4g}")
            if baseline:
                row("— ratio to before", against_before(key))
    row("floor client: peak resident memory (VmHWM)", lambda r, e: fmt_mib(r["floor_hwm"]))
    row("exporter idle: private memory, beside a libcurl user",
        lambda r, e: f"**{fmt_mib(e['idle_private'])}**")
    row("exporter idle: PSS, beside a libcurl user", lambda r, e: fmt_mib(e["idle_pss"]))
    row("exporter idle: private memory / PSS, its libraries its own",
        lambda r, e: f"{fmt_mib(e['idle_private_alone'])} / {fmt_mib(e['idle_pss_alone'])}")
    row("exporter idle: resident (VmRSS)", lambda r, e: fmt_mib(e["idle_rss"]))
    row("— of it mapped files / anonymous (RssFile / RssAnon)",
        lambda r, e: f"{fmt_mib(e['idle_file'])} / {fmt_mib(e['idle_anon'])}")
    row("exporter peak: private memory, beside a libcurl user (sampled, one batch)",
        lambda r, e: f"**{fmt_mib(e['peak_private'])}**")
    row("exporter peak: PSS, beside a libcurl user (sampled, one batch)",
        lambda r, e: fmt_mib(e["peak_pss"]))
    row("exporter peak: private memory / PSS, its libraries its own (sampled, one batch)",
        lambda r, e: f"{fmt_mib(e['peak_private_alone'])} / {fmt_mib(e['peak_pss_alone'])}")
    row("exporter peak, sequential scrapes: resident (VmHWM)",
        lambda r, e: fmt_mib(e["peak_rss"]))
    row("exporter: resident after the sequential scrapes (VmRSS)",
        lambda r, e: fmt_mib(e["rss_sequential"]))
    if args.concurrent > 0:
        row("exporter: peak, also 8 concurrent (VmHWM)",
            lambda r, e: fmt_mib(e["peak_rss_concurrent"]))
        row("8 concurrent floor clients: walks/s", lambda r, e: f"{r['floor_rate']:.1f}")
        row("8 concurrent scrapers (wrk): scrapes/s",
            lambda r, e: f"{e['wrk_rate']:.1f}" + (f" ({e['wrk_errors']} failed)"
                                                   if e["wrk_errors"] else ""))
        row("— ratio to the floor", lambda r, e: f"**{e['wrk_rate'] / r['floor_rate']:.3f}**")
    row("exporter: resident memory at the end (VmRSS)", lambda r, e: fmt_mib(e["rss_end"]))

    lines = ["| | " + " | ".join(cols) + " |", "|---|" + "---:|" * len(cols)]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            model = next(line.split(":", 1)[1].strip() for line in f
                         if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    return (f"{os.cpu_count()} × {model or platform.processor()}, Linux {platform.release()}; "
            f"commit {commit or '?'}; "
            f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default="build")
    p.add_argument("--sizes", default="empty,small,medium,large")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--batch", type=float, default=1.0, help="seconds per batch of scrapes")
    p.add_argument("--concurrent", type=int, default=10,
                   help="seconds of the concurrent runs; 0 leaves them out")
    p.add_argument("--baseline", metavar="DIR",
                   help="a second build directory whose exporter is measured in the same run")
    p.add_argument("--instructions", action="store_true",
                   help="also count the exporter's instructions per text scrape (perf stat), "
                        "which a busy machine does not change as it changes times")
    p.add_argument("--out", help="write the Markdown table here as well")
    args = p.parse_args()

    bench = Bench(args)
    results = []
    try:
        for name in args.sizes.split(","):
            print(f"measuring {name} ...", file=sys.stderr, flush=True)
            results.append(bench.measure(name, SIZES[name]))
    except Exception:
        if getattr(bench, "exporter_log", None):
            print(f"exporter's log: {bench.exporter_log.name}", file=sys.stderr)
        raise
    finally:
        bench.stop_all()
    text = table(results, args)
    print(text)
    if args.out:
        # Sections written by hand (from the first "## " heading on) are kept.
        kept = ""
        if os.path.exists(args.out):
            with open(args.out) as f:
                previous = f.read()
            at = previous.find("\n## ")
            kept = previous[at:] if at >= 0 else ""
        with open(args.out, "w") as f:
            f.write("# Whole-scrape benchmark\n\n")
            f.write(f"Written by `make bench` (bench/scrape_bench.py) on {machine()}.\n")
            f.write("Medians over the rounds; the floor and the exporter were measured in the "
                    "same run, batch after batch.\n")
            if args.baseline:
                f.write(f"The columns marked \"before\" are the exporter of `{args.baseline}`, "
                        "measured in the same rounds.\n")
            f.write("\n")
            f.write(text + "\n" + kept)


if __name__ == "__main__":
    main()
