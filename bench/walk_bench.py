#!/usr/bin/env python3
"""Walk benchmark: a parallel walk against a distant media server, and many scrapers at once.

Starts build/mirt-mediasim (frozen, generated) and build/mirt-exporter on loopback, as
bench/scrape_bench.py does, and measures:

A. A large media server one round trip of --latency-ms away (the simulator waits that long
   before every answer). The exporter is started with MIRT_E_API__CONCURRENCY set to each of
   --concurrency in turn; for each: the wall time per scrape (median of --scrapes), the
   exporter's CPU per scrape (utime+stime of /proc/PID/stat over the batch), the requests the
   simulator saw per scrape and the most it had in flight at once (its /_sim/counters), and
   the ratios of wall time and CPU to the sequential walk's (the first value). Target: with
   16, at most 0.1 times the sequential wall time.

B. The medium size without latency and --scrapers threads scraping /metrics at once, each on
   its own kept-alive connection, for --rounds scrapes each: the requests the simulator saw
   per completed scrape against those of one walk alone, scrapes per second, and the longest
   scrape against the wall time of one scrape alone. With shared walks the requests per
   scrape fall to at most a quarter of a walk's, and no scrape takes longer than two walks.

Every figure is reported, none asserted. A quick run (under a minute):
    bench/walk_bench.py --large 2,10,50,2 --scrapes 2 --warmup 0 --rounds 3
Run: make bench-walk (builds first; the table goes to bench/RESULTS-walk.md).
"""

import argparse
import http.client
import json
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scrape_bench import (Bench, cpu_seconds, fmt_ms, interrupt_on_signals,  # noqa: E402
                          machine, requests_per_walk)


def fmt_time(seconds):
    return f"{seconds:.3g} s" if seconds >= 1 else fmt_ms(seconds)


def shape_arg(text):
    parts = [int(x) for x in text.split(",")]
    if len(parts) != 4 or min(parts) < 0:
        raise argparse.ArgumentTypeError("expected VHOSTS,APPS,STREAMS,PUSHES")
    return tuple(parts)


def list_arg(text):
    return [int(x) for x in text.split(",")]


def split_address(address):
    host, port = address.rsplit(":", 1)
    return host, int(port)


class Counters:
    """The simulator's request counters, over HTTP."""

    def __init__(self, api):
        self.host, self.port = split_address(api)

    def _call(self, method, path):
        c = http.client.HTTPConnection(self.host, self.port, timeout=10)
        try:
            c.request(method, path)
            answer = c.getresponse()
            body = answer.read()
            if answer.status != 200:
                raise RuntimeError(f"{method} {path}: status {answer.status}")
            return json.loads(body)
        finally:
            c.close()

    def read(self):
        return self._call("GET", "/_sim/counters")

    def reset(self):
        return self._call("POST", "/_sim/counters/reset")


class Scraper:
    """GETs of /metrics over one kept-alive connection; each answer read whole and checked."""

    def __init__(self, url, timeout):
        host, port = split_address(url.removeprefix("http://"))
        self.connection = http.client.HTTPConnection(host, port, timeout=timeout)

    def scrape(self):
        start = time.monotonic()
        self.connection.request("GET", "/metrics")
        answer = self.connection.getresponse()
        body = answer.read()
        seconds = time.monotonic() - start
        if answer.status != 200:
            raise RuntimeError(f"scrape answered {answer.status}: {body[:300]!r}")
        return seconds

    def close(self):
        self.connection.close()


def start_exporter(bench, api, settings=None):
    exporter, url = bench.start_exporter(api, settings=settings)
    bench.exporter_logs.append(bench.exporter_log.name)
    return exporter, url


def stop(bench, proc):
    if proc in bench.procs:
        bench.procs.remove(proc)
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except Exception:
            proc.kill()
            proc.wait()


def scrape_batch(exporter, url, n, timeout):
    """Wall times of n scrapes one after another, and the exporter's CPU per scrape."""
    scraper = Scraper(url, timeout)
    try:
        before = cpu_seconds(exporter.pid)
        times = [scraper.scrape() for _ in range(n)]
        return times, (cpu_seconds(exporter.pid) - before) / max(n, 1)
    finally:
        scraper.close()


def part_a(bench, args):
    api = bench.start_simulator(args.large, "--latency-ms", str(args.latency_ms))
    counters = Counters(api)
    rows = []
    for concurrency in args.concurrency:
        print(f"A: api.concurrency {concurrency} ...", file=sys.stderr, flush=True)
        exporter, url = start_exporter(bench, api, {"MIRT_E_API__CONCURRENCY": str(concurrency)})
        if args.warmup:
            scrape_batch(exporter, url, args.warmup, args.timeout)
        counters.reset()
        times, cpu = scrape_batch(exporter, url, args.scrapes, args.timeout)
        seen = counters.read()
        stop(bench, exporter)
        rows.append({"concurrency": concurrency, "wall": statistics.median(times),
                     "cpu": cpu, "requests": seen["requests"] / args.scrapes,
                     "max_in_flight": seen["maxInFlight"]})
    bench.stop_all()
    return rows


def part_b(bench, args):
    api = bench.start_simulator(args.medium)
    counters = Counters(api)
    exporter, url = start_exporter(bench, api)
    print("B: one scraper ...", file=sys.stderr, flush=True)
    scrape_batch(exporter, url, 1, args.timeout)
    counters.reset()
    alone, _ = scrape_batch(exporter, url, args.alone, args.timeout)
    walk_requests = counters.read()["requests"] / args.alone

    print(f"B: {args.scrapers} scrapers at once ...", file=sys.stderr, flush=True)
    times, failures = [], []
    lock = threading.Lock()
    go = threading.Barrier(args.scrapers + 1)

    def scrape_rounds():
        scraper = Scraper(url, args.timeout)
        mine = []
        try:
            go.wait()
            for _ in range(args.rounds):
                mine.append(scraper.scrape())
        except Exception as e:  # reported below, after the others have finished
            with lock:
                failures.append(repr(e))
        finally:
            scraper.close()
            with lock:
                times.extend(mine)

    threads = [threading.Thread(target=scrape_rounds, daemon=True) for _ in range(args.scrapers)]
    for t in threads:
        t.start()
    counters.reset()
    before = cpu_seconds(exporter.pid)
    go.wait()
    start = time.monotonic()
    for t in threads:
        t.join(args.timeout * args.rounds + 10)
    elapsed = time.monotonic() - start
    cpu = cpu_seconds(exporter.pid) - before
    seen = counters.read()
    bench.stop_all()
    if failures:
        raise RuntimeError(f"{len(failures)} scrapers failed: {failures[0]}")
    if len(times) == 0:
        raise RuntimeError("no scrape completed")
    return {"walk_requests": walk_requests, "alone": statistics.median(alone),
            "scrapes": len(times), "seconds": elapsed, "requests": seen["requests"],
            "max_in_flight": seen["maxInFlight"], "longest": max(times),
            "median": statistics.median(times), "cpu": cpu / len(times)}


def table_a(rows, args):
    first = rows[0]
    walk = f"{requests_per_walk(*args.large[:3]):,}".replace(",", " ")
    lines = [
        f"Shape {', '.join(map(str, args.large))} (vhosts, apps/vhost, streams/app, pushes/app), "
        f"{walk} requests per walk, {args.latency_ms} ms latency per request; wall time the "
        f"median of {args.scrapes} scrapes after {args.warmup} warm-up; ratios to "
        f"api.concurrency {first['concurrency']}.",
        "",
        "| api.concurrency | wall per scrape | ratio | CPU per scrape | ratio "
        "| requests per scrape | most in flight |",
        "|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        lines.append(
            f"| {r['concurrency']} | {fmt_time(r['wall'])} "
            f"| **{r['wall'] / first['wall']:.3f}** | {fmt_time(r['cpu'])} "
            f"| {r['cpu'] / first['cpu']:.2f} | {r['requests']:.0f} | {r['max_in_flight']} |")
    return "\n".join(lines)


def table_b(r, args):
    per_scrape = r["requests"] / r["scrapes"]
    return "\n".join([
        f"Shape {', '.join(map(str, args.medium))}, no latency; {args.scrapers} scrapers at "
        f"once, {args.rounds} scrapes each, each on its own connection.",
        "",
        "| | |",
        "|---|---:|",
        f"| one scraper alone: wall per scrape (median of {args.alone}) "
        f"| {fmt_time(r['alone'])} |",
        f"| one scraper alone: requests per scrape | {r['walk_requests']:.0f} |",
        f"| {args.scrapers} scrapers: scrapes completed | {r['scrapes']} in "
        f"{r['seconds']:.2f} s |",
        f"| {args.scrapers} scrapers: scrapes/s | {r['scrapes'] / r['seconds']:.1f} |",
        f"| {args.scrapers} scrapers: requests per completed scrape | {per_scrape:.0f} |",
        f"| — ratio to one walk's requests | **{per_scrape / r['walk_requests']:.3f}** |",
        f"| {args.scrapers} scrapers: median scrape | {fmt_time(r['median'])} |",
        f"| {args.scrapers} scrapers: longest scrape | {fmt_time(r['longest'])} |",
        f"| — ratio to one scrape alone | **{r['longest'] / r['alone']:.2f}** |",
        f"| {args.scrapers} scrapers: exporter CPU per completed scrape | {fmt_time(r['cpu'])} |",
        f"| simulator: most requests in flight at once | {r['max_in_flight']} |",
    ])


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default="build")
    p.add_argument("--parts", default="A,B", help="which parts to run: A, B or A,B")
    p.add_argument("--large", type=shape_arg, default=(4, 25, 100, 4),
                   help="part A's shape: VHOSTS,APPS,STREAMS,PUSHES")
    p.add_argument("--latency-ms", type=int, default=1, help="part A's latency per request")
    p.add_argument("--concurrency", type=list_arg, default=[1, 4, 16, 64],
                   help="part A's values of api.concurrency; the first is the baseline")
    p.add_argument("--scrapes", type=int, default=3, help="part A's scrapes per value")
    p.add_argument("--warmup", type=int, default=1, help="part A's scrapes before measuring")
    p.add_argument("--medium", type=shape_arg, default=(2, 10, 50, 2), help="part B's shape")
    p.add_argument("--scrapers", type=int, default=8, help="part B's scrapers at once")
    p.add_argument("--rounds", type=int, default=10, help="part B's scrapes per scraper")
    p.add_argument("--alone", type=int, default=5, help="part B's scrapes of one scraper alone")
    p.add_argument("--timeout", type=float, default=120, help="seconds one scrape may take")
    p.add_argument("--out", help="write the Markdown tables here as well")
    args = p.parse_args()
    parts = set(args.parts.upper().split(","))
    if not parts <= {"A", "B"} or min(args.scrapes, args.scrapers, args.rounds, args.alone) < 1:
        p.error("--parts takes A and B; counts must be at least 1")

    interrupt_on_signals()  # through the cleanup below

    bench = Bench(args)
    bench.exporter_logs = []
    sections = []
    try:
        if "A" in parts:
            rows = part_a(bench, args)
            sections.append(f"## A. Parallel walk, {args.latency_ms} ms away\n\n" +
                            table_a(rows, args))
        if "B" in parts:
            sections.append(f"## B. {args.scrapers} scrapers at once\n\n" +
                            table_b(part_b(bench, args), args))
    except BaseException as e:
        bench.stop_all()
        # The last exporter's log is kept for a look at what went wrong.
        for log in bench.exporter_logs[:-1]:
            os.unlink(log)
        if bench.exporter_logs:
            print(f"exporter's log: {bench.exporter_logs[-1]}", file=sys.stderr)
        if isinstance(e, KeyboardInterrupt):
            sys.exit(f"walk_bench: interrupted {e}".rstrip())
        raise
    bench.stop_all()
    for log in bench.exporter_logs:
        os.unlink(log)
    text = "\n\n".join(sections)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write("# Walk benchmark\n\n")
            f.write(f"Written by `make bench-walk` (bench/walk_bench.py) on {machine()}.\n\n")
            f.write(text + "\n")


if __name__ == "__main__":
    main()
