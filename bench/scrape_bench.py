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
- the exporter's resident memory: idle after start (VmRSS, and how much of it
  is mapped files, mostly code, and how much anonymous memory), peak (VmHWM)
  after the sequential scrapes and after the concurrent ones, and what stays
  resident after each;
- scrapes per second with 8 concurrent scrapers (wrk -t8 -c8), beside walks
  per second of 8 concurrent floor clients.

Floor and exporter batches alternate, round by round, so that both see the
same machine; every figure is a median over the rounds.

Run: make bench (builds first), or bench/scrape_bench.py --build build.
"""

import argparse
import ctypes
import datetime
import os
import platform
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SIZES = {
    # name: (vhosts, apps per vhost, streams per app, pushes per app)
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


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = args.build
        self.floor = os.path.join(self.build, "bench", "floor")
        self.procs = []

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

    def start_exporter(self, api_address, settings=None):
        port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("MIRT_E_")}
        env.update({
            "MIRT_E_LISTEN": f"127.0.0.1:{port}",
            "MIRT_E_API__URL": f"http://{api_address}",
            **(settings or {}),
        })
        # Its log goes to a file, for a look when something goes wrong.
        self.exporter_log = tempfile.NamedTemporaryFile(prefix="mirt-exporter-", suffix=".log",
                                                        delete=False)
        exporter = subprocess.Popen(
            [os.path.join(self.build, "mirt-exporter"), "-c", ""],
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

    def run_floor(self, *argv):
        out = subprocess.run([self.floor, *map(str, argv)], check=True, capture_output=True,
                             text=True).stdout
        times, summary = [], {}
        for line in out.splitlines():
            words = line.split()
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
        before = cpu_seconds(exporter.pid)
        times, _ = self.run_floor("get", url + "/metrics", n, *(["gzip"] if gzip else []))
        after = cpu_seconds(exporter.pid)
        return times, (after - before) / n

    def measure(self, name, shape):
        a = self.args
        api = self.start_simulator(shape)
        exporter, url = self.start_exporter(api)
        time.sleep(0.5)
        r = {"name": name, "shape": shape, "idle_rss": status_kib(exporter.pid, "VmRSS"),
             "idle_file": status_kib(exporter.pid, "RssFile"),
             "idle_anon": status_kib(exporter.pid, "RssAnon")}

        # Warm up both, and size the batches so that each lasts about a.batch seconds: long
        # enough for the exporter's CPU, counted in clock ticks, to be read to a few percent.
        self.floor_walks(api, 1)
        t0 = time.monotonic()
        self.scrapes(exporter, url, 2, False)
        per_scrape = (time.monotonic() - t0) / 2
        n = max(3, min(1000, int(a.batch / max(per_scrape, 1e-4))))
        r["batch"] = n

        floor_wall, floor_cpu, text_wall, text_cpu, gzip_wall, gzip_cpu = ([] for _ in range(6))
        for _ in range(a.rounds):
            times, cpu, requests = self.floor_walks(api, n)
            floor_wall += times
            floor_cpu.append(cpu)
            times, cpu = self.scrapes(exporter, url, n, False)
            text_wall += times
            text_cpu.append(cpu)
            times, cpu = self.scrapes(exporter, url, n, True)
            gzip_wall += times
            gzip_cpu.append(cpu)
        r["requests"] = requests
        r["floor_hwm"] = self.floor_hwm
        r["floor_wall"] = statistics.median(floor_wall)
        r["floor_cpu"] = statistics.median(floor_cpu)
        r["text_wall"] = statistics.median(text_wall)
        r["text_cpu"] = statistics.median(text_cpu)
        r["gzip_wall"] = statistics.median(gzip_wall)
        r["gzip_cpu"] = statistics.median(gzip_cpu)
        r["peak_rss"] = status_kib(exporter.pid, "VmHWM")
        r["rss_sequential"] = status_kib(exporter.pid, "VmRSS")

        if a.concurrent > 0:
            out = subprocess.run(
                ["wrk", "-t8", "-c8", f"-d{a.concurrent}s", "--timeout", "120s", url + "/metrics"],
                check=True, capture_output=True, text=True).stdout
            r["wrk_rate"] = float(re.search(r"Requests/sec:\s*([\d.]+)", out).group(1))
            errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
            r["wrk_errors"] = int(errors.group(1)) if errors else 0
            _, summary = self.run_floor("parallel", f"http://{api}", 8, a.concurrent)
            r["floor_rate"] = summary["walks"] / summary["seconds"]
            r["peak_rss_concurrent"] = status_kib(exporter.pid, "VmHWM")
        r["rss_end"] = status_kib(exporter.pid, "VmRSS")
        self.stop_all()
        return r


def fmt_ms(seconds):
    return f"{seconds * 1e3:.3g} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.3g} µs"


def fmt_mib(kib):
    return f"{kib / 1024:.2f} MiB"


def table(results, args):
    cols = [r["name"] for r in results]
    rows = []

    def row(label, f):
        rows.append([label] + [f(r) for r in results])

    row("shape (vhosts, apps/vhost, streams/app, pushes/app)",
        lambda r: ", ".join(map(str, r["shape"])))
    row("requests per walk", lambda r: f"{r['requests']:,}".replace(",", " "))
    row("scrapes per batch × rounds", lambda r: f"{r['batch']} × {args.rounds}")
    row("floor: wall per walk", lambda r: fmt_ms(r["floor_wall"]))
    row("exporter: wall per scrape, text", lambda r: fmt_ms(r["text_wall"]))
    row("— ratio to the floor", lambda r: f"**{r['text_wall'] / r['floor_wall']:.3f}**")
    row("exporter: wall per scrape, gzip", lambda r: fmt_ms(r["gzip_wall"]))
    row("— ratio to the floor", lambda r: f"**{r['gzip_wall'] / r['floor_wall']:.3f}**")
    row("floor: CPU per walk", lambda r: fmt_ms(r["floor_cpu"]))
    row("exporter: CPU per scrape, text", lambda r: fmt_ms(r["text_cpu"]))
    row("— ratio to the floor", lambda r: f"**{r['text_cpu'] / r['floor_cpu']:.2f}**")
    row("exporter: CPU per scrape, gzip", lambda r: fmt_ms(r["gzip_cpu"]))
    row("— ratio to the floor", lambda r: f"**{r['gzip_cpu'] / r['floor_cpu']:.2f}**")
    row("floor client: peak resident memory (VmHWM)", lambda r: fmt_mib(r["floor_hwm"]))
    row("exporter: resident memory idle (VmRSS)", lambda r: fmt_mib(r["idle_rss"]))
    row("— of it mapped files / anonymous (RssFile / RssAnon)",
        lambda r: f"{fmt_mib(r['idle_file'])} / {fmt_mib(r['idle_anon'])}")
    row("exporter: peak, sequential scrapes (VmHWM)", lambda r: fmt_mib(r["peak_rss"]))
    row("exporter: resident after the sequential scrapes (VmRSS)",
        lambda r: fmt_mib(r["rss_sequential"]))
    if args.concurrent > 0:
        row("exporter: peak, also 8 concurrent (VmHWM)",
            lambda r: fmt_mib(r["peak_rss_concurrent"]))
        row("8 concurrent floor clients: walks/s", lambda r: f"{r['floor_rate']:.1f}")
        row("8 concurrent scrapers (wrk): scrapes/s",
            lambda r: f"{r['wrk_rate']:.1f}" + (f" ({r['wrk_errors']} failed)"
                                                 if r["wrk_errors"] else ""))
        row("— ratio to the floor", lambda r: f"**{r['wrk_rate'] / r['floor_rate']:.3f}**")
    row("exporter: resident memory at the end (VmRSS)", lambda r: fmt_mib(r["rss_end"]))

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
    p.add_argument("--sizes", default="small,medium,large")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--batch", type=float, default=1.0, help="seconds per batch of scrapes")
    p.add_argument("--concurrent", type=int, default=10,
                   help="seconds of the concurrent runs; 0 leaves them out")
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
                    "same run, batch after batch.\n\n")
            f.write(text + "\n" + kept)


if __name__ == "__main__":
    main()
