#!/usr/bin/env python3
"""Fleet benchmark: one exporter probing many media servers for many Prometheus servers.

Starts --targets build/mirt-mediasim processes (a small frozen media server each, every answer
--latency-ms late, as a media server across a network is) and one build/mirt-exporter with
`probe.targets` admitting them, all on loopback. Then --scrapers Prometheus-like scrapers
probe every target once every --interval seconds for --duration seconds:
`GET /probe?target=http://127.0.0.1:PORT` with X-Prometheus-Scrape-Timeout-Seconds, gzip
accepted, each (scraper, target) on a kept-alive connection of its own, as Prometheus keeps
one per target. Prometheus spreads its targets over the interval; so do the scrapers (target
i at i/targets of the interval), and all scrapers probe a target at the same moment: in step,
as a pair of Prometheus servers of one configuration (an HA pair) is at worst, and as the
shared walks need to spare the media server. Scrapers out of step cost a walk each.

Measured, every figure reported and none asserted:
- the exporter's open descriptors (/proc/PID/fd), threads, private memory (Private_Clean +
  Private_Dirty of /proc/PID/smaps_rollup), of it the anonymous memory (what the exporter
  allocated: its library pages count as private only while no other process maps them, so
  that part moves with what else runs), and PSS, idle before the first probe and at the end
  of every interval: flat when the last intervals match the first (a quarter of the run
  each);
- per target, the walks its media server saw in every interval: the requests the simulator
  counted (/_sim/counters, read half an interval after the target's probes) divided by the
  requests of one walk (counted around a single probe before the run); one per interval when
  the scrapers' probes share their walk;
- the probes' latency (p50, p99, highest), failures (an answer other than 200 with
  `mirt_probe_success 1`), and the exporter's CPU over the run.

A quick run (about 15 s): bench/fleet_bench.py --duration 10
Run: make bench-fleet (builds first; the tables go to bench/RESULTS-fleet.md).
"""

import argparse
import gzip
import http.client
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scrape_bench import (Bench, cpu_seconds, fmt_ms, interrupt_on_signals,  # noqa: E402
                          machine, smaps_kib)
from walk_bench import Counters, shape_arg, split_address  # noqa: E402


def exporter_sample(pid):
    with open(f"/proc/{pid}/status") as f:
        threads = next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
    return {"fds": len(os.listdir(f"/proc/{pid}/fd")), "threads": threads, **smaps_kib(pid)}


class Prober:
    """GETs of /probe for one target over one kept-alive connection, as a scraper sends them."""

    def __init__(self, exporter_url, target, scrape_timeout):
        self.host, self.port = split_address(exporter_url.removeprefix("http://"))
        self.path = f"/probe?target=http://{target}"
        self.timeout = scrape_timeout
        self.connection = None

    def probe(self):
        """The probe's wall time, and None or what was wrong with its answer."""
        start = time.monotonic()
        try:
            if self.connection is None:
                self.connection = http.client.HTTPConnection(self.host, self.port,
                                                             timeout=self.timeout + 5)
            self.connection.request("GET", self.path, headers={
                "Accept": "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
                "Accept-Encoding": "gzip",
                "X-Prometheus-Scrape-Timeout-Seconds": f"{self.timeout:g}",
            })
            answer = self.connection.getresponse()
            body = answer.read()
            seconds = time.monotonic() - start
            if answer.getheader("Content-Encoding") == "gzip":
                body = gzip.decompress(body)
            if answer.status != 200:
                return seconds, f"status {answer.status}: {body[:200]!r}"
            if b"\nmirt_probe_success 1\n" not in b"\n" + body:
                return seconds, f"probe failed: {body[-300:]!r}"
            return seconds, None
        except (OSError, http.client.HTTPException) as e:
            self.close()
            return time.monotonic() - start, repr(e)

    def close(self):
        if self.connection is not None:
            self.connection.close()
            self.connection = None


def sleep_until(moment, stop):
    delay = moment - time.monotonic()
    if delay > 0:
        stop.wait(delay)


def run(bench, args):
    print(f"starting {args.targets} simulators ...", file=sys.stderr, flush=True)
    targets = [bench.start_simulator(args.shape, "--latency-ms", str(args.latency_ms))
               for _ in range(args.targets)]
    counters = [Counters(t) for t in targets]
    # The exporter's own api.url (the first simulator) is never scraped: /metrics is not asked.
    exporter, url = bench.start_exporter(
        targets[0], settings={"MIRT_E_PROBE__TARGETS": r"http://127\.0\.0\.1:[0-9]+"})
    idle = exporter_sample(exporter.pid)

    # The requests of one walk, from one probe of a target no one else probes now.
    lone = Prober(url, targets[0], args.scrape_timeout)
    counters[0].reset()
    _, problem = lone.probe()
    lone.close()
    if problem:
        raise RuntimeError(f"a single probe failed: {problem}")
    per_walk = counters[0].read()["requests"]

    rounds = max(1, round(args.duration / args.interval))
    stop = threading.Event()
    sampled = threading.Event()  # the last sample taken: the connections may close
    lock = threading.Lock()
    latencies, failures = [], []
    walks = [[None] * rounds for _ in targets]  # walks[target][round]
    samples = [None] * rounds
    start = time.monotonic() + 1

    def offset(i):
        return i * args.interval / len(targets)

    def probe_target(scraper, i):
        prober = Prober(url, targets[i], args.scrape_timeout)
        seen = counters[i].read()["requests"] if scraper == 0 else None
        try:
            for k in range(rounds):
                sleep_until(start + k * args.interval + offset(i), stop)
                if stop.is_set():
                    return
                seconds, problem = prober.probe()
                with lock:
                    latencies.append(seconds)
                    if problem:
                        failures.append(problem)
                if scraper == 0:  # the first scraper also reads what the media server saw
                    sleep_until(start + (k + 0.5) * args.interval + offset(i), stop)
                    now = counters[i].read()["requests"]
                    walks[i][k] = (now - seen) / per_walk
                    seen = now
        except Exception as e:  # reported with the others, after the run
            with lock:
                failures.append(f"scraper {scraper}, target {i}: {e!r}")
        finally:
            sampled.wait(args.interval + args.scrape_timeout + 10)
            prober.close()

    def sample_exporter():
        # Between the interval's last target and the next interval's first, when the
        # exporter is at rest unless probes last longer than the gap between two targets.
        for k in range(rounds):
            sleep_until(start + (k + 1) * args.interval - offset(1) / 2, stop)
            if stop.is_set():
                return
            samples[k] = exporter_sample(exporter.pid)
        sampled.set()

    threads = [threading.Thread(target=probe_target, args=(s, i), daemon=True)
               for s in range(args.scrapers) for i in range(len(targets))]
    threads.append(threading.Thread(target=sample_exporter, daemon=True))
    print(f"{args.scrapers} scrapers probing for {rounds} intervals of {args.interval:g} s ...",
          file=sys.stderr, flush=True)
    cpu_before = cpu_seconds(exporter.pid)
    for t in threads:
        t.start()
    try:
        for t in threads:
            t.join()
    finally:
        stop.set()
        sampled.set()
    cpu = cpu_seconds(exporter.pid) - cpu_before
    if exporter.poll() is not None:
        raise RuntimeError(f"the exporter ended with status {exporter.returncode}")
    bench.stop_all()
    return {"idle": idle, "samples": samples, "walks": walks, "per_walk": per_walk,
            "latencies": latencies, "failures": failures, "cpu": cpu, "rounds": rounds}


def fmt_mib(kib):
    return f"{kib / 1024:.1f} MiB"


def report(r, args):
    samples, rounds = r["samples"], r["rounds"]
    first, last = samples[0], samples[-1]
    lines = [
        f"{args.targets} simulated media servers (shape {', '.join(map(str, args.shape))}: "
        f"vhosts, apps/vhost, streams/app, pushes/app; {r['per_walk']} requests per walk, "
        f"{args.latency_ms} ms latency per request), probed every {args.interval:g} s for "
        f"{rounds} intervals by {args.scrapers} scrapers in step (each target at the same "
        f"moment by all of them, the targets spread over the interval), scrape timeout "
        f"{args.scrape_timeout:g} s.",
        "",
        "### The exporter over the run",
        "",
        "| when | descriptors | threads | private memory | of it anonymous | PSS |",
        "|---|---:|---:|---:|---:|---:|",
    ]

    def row(label, s):
        return (f"| {label} | {s['fds']} | {s['threads']} | {fmt_mib(s['private'])} "
                f"| {fmt_mib(s['anonymous'])} | {fmt_mib(s['pss'])} |")

    lines.append(row("idle, before the first probe", r["idle"]))
    # Every interval of the first minute, then one a minute.
    per_minute = max(1, round(60 / args.interval))
    for k, s in enumerate(samples):
        if k < per_minute or (k + 1) % per_minute == 0 or k == rounds - 1:
            lines.append(row(f"after interval {k + 1} ({(k + 1) * args.interval:g} s)", s))
    # Flat: the last intervals against the first, a quarter of the run each (the first
    # interval, where every target's walk is made, among them), and the range after it.
    quarter = max(1, rounds // 4)
    head, tail, later = samples[:quarter], samples[-quarter:], samples[1:] or samples
    lines += ["", f"| first {quarter} intervals against the last {quarter} (means) | first "
              f"| last | change | range after interval 1 |", "|---|---:|---:|---:|---:|"]

    def mean(part, key):
        return statistics.mean(s[key] for s in part)

    for key, label in (("fds", "descriptors"), ("threads", "threads")):
        a, b = mean(head, key), mean(tail, key)
        lines.append(f"| {label} | {a:.0f} | {b:.0f} | {round(b - a):+d} "
                     f"| {min(s[key] for s in later)} – {max(s[key] for s in later)} |")
    for key, label in (("private", "private memory"), ("anonymous", "of it anonymous"),
                       ("pss", "PSS")):
        a, b = mean(head, key), mean(tail, key)
        lines.append(f"| {label} | {fmt_mib(a)} | {fmt_mib(b)} | {(b - a) / 1024:+.2f} MiB "
                     f"| {fmt_mib(min(s[key] for s in later))} – "
                     f"{fmt_mib(max(s[key] for s in later))} |")

    cells = [w for per_target in r["walks"] for w in per_target if w is not None]
    exactly_one = sum(1 for w in cells if w == 1)
    per_target_mean = [statistics.mean(w for w in t if w is not None) for t in r["walks"]
                       if any(w is not None for w in t)]
    probes = len(r["latencies"])
    lat = sorted(r["latencies"])
    p99 = lat[min(len(lat) - 1, int(0.99 * len(lat)))] if lat else float("nan")
    lines += [
        "",
        "### Walks per target and interval, probes",
        "",
        "| | |",
        "|---|---:|",
        f"| (target, interval) pairs read | {len(cells)} |",
        f"| — with exactly one walk | **{exactly_one}** |",
        f"| — fewest walks, most walks in one | {min(cells):g}, {max(cells):g} |",
        f"| walks per interval, per target: lowest and highest mean over the run "
        f"| {min(per_target_mean):.2f}, {max(per_target_mean):.2f} |",
        f"| probes sent | {probes} ({probes / max(sum(cells), 1):.2f} per walk) |",
        f"| probes failed | {len(r['failures'])} |",
        f"| probe latency p50 | {fmt_ms(statistics.median(lat))} |",
        f"| probe latency p99 | {fmt_ms(p99)} |",
        f"| probe latency, highest | {fmt_ms(lat[-1])} |",
        f"| exporter CPU over the run | {r['cpu']:.2f} s ({fmt_ms(r['cpu'] / probes)} "
        f"per probe) |",
    ]
    if r["failures"]:
        lines += ["", "First failures:", ""] + [f"- `{f}`" for f in r["failures"][:5]]
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default="build")
    p.add_argument("--targets", type=int, default=50, help="simulated media servers")
    p.add_argument("--scrapers", type=int, default=2, help="scrapers probing in step")
    p.add_argument("--interval", type=float, default=5, help="seconds between probes")
    p.add_argument("--duration", type=float, default=60, help="seconds of probing")
    p.add_argument("--scrape-timeout", type=float, default=4,
                   help="the scrapers' X-Prometheus-Scrape-Timeout-Seconds")
    p.add_argument("--shape", type=shape_arg, default=(1, 2, 5, 1),
                   help="each media server: VHOSTS,APPS,STREAMS,PUSHES")
    p.add_argument("--latency-ms", type=int, default=2, help="each media server's latency")
    p.add_argument("--out", help="write the Markdown tables here as well")
    args = p.parse_args()
    if min(args.targets, args.scrapers) < 1 or min(args.interval, args.duration) <= 0:
        p.error("targets and scrapers must be at least 1, interval and duration above 0")

    interrupt_on_signals()  # through the cleanup below

    bench = Bench(args)
    try:
        result = run(bench, args)
    except BaseException as e:
        bench.stop_all()
        if hasattr(bench, "exporter_log"):
            print(f"exporter's log: {bench.exporter_log.name}", file=sys.stderr)
        if isinstance(e, KeyboardInterrupt):
            sys.exit(f"fleet_bench: interrupted {e}".rstrip())
        raise
    os.unlink(bench.exporter_log.name)
    text = report(result, args)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write("# Fleet benchmark\n\n")
            command = " ".join(["bench/fleet_bench.py", *sys.argv[1:]])
            f.write(f"Written by `{command}` (`make bench-fleet` runs it for a minute) on "
                    f"{machine()}.\n\n")
            f.write(text + "\n")


if __name__ == "__main__":
    main()
