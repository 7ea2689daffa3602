#!/usr/bin/env python3
"""Fleet benchmark: one exporter probing many media servers for many Prometheus servers.

Starts --media-servers build/mirt-mediasim processes (a small frozen media server each, every
answer --latency-ms late, as a media server across a network is) and one build/mirt-exporter
with `probe.targets` admitting the targets, all on loopback. The --targets targets are path
variants spread over the simulators (`http://127.0.0.1:PORT/e7`, served by a simulator with
--any-prefix, as a gateway in front of many media servers serves them): to the exporter each
is a media server of its own, with a record, a walk and connections of its own, and the
simulator tells them apart by that path segment (/_sim/prefixes). (Userinfo variants,
`http://u7@...`, would not do: the API client always sends its own authorization header, so
the media server cannot tell them apart.)
Then --scrapers Prometheus-like scrapers (one process each, asyncio, a kept-alive socket per
target) probe every target once every --interval seconds for --duration seconds:
`GET /probe?target=http://127.0.0.1:PORT/e7` with X-Prometheus-Scrape-Timeout-Seconds, gzip
accepted, each (scraper, target) on a connection of its own, as Prometheus keeps one per
target. Prometheus spreads its targets over the interval; so do the scrapers (target i at
i/targets of the interval), and all scrapers probe a target at the same moment: in step, as a
pair of Prometheus servers of one configuration (an HA pair) is at worst, and as the shared
walks need to spare the media server. A scraper whose kept connection the exporter has closed
opens a new one (and, as Go's HTTP client does, sends the request again on a new connection
when a kept one fails before any answer); it counts the connections it opens.

Measured, every figure reported and none asserted:
- the exporter's open descriptors (/proc/PID/fd), threads, private memory (Private_Clean +
  Private_Dirty of /proc/PID/smaps_rollup), of it the anonymous memory (what the exporter
  allocated: its library pages count as private only while no other process maps them, so
  that part moves with what else runs), and PSS: idle before the first probe, every second
  of the run (threads and descriptors: the highest of each interval; memory: at its end), and
  idle again after the last interval with every scraper connection still open, once
  --idle-wait seconds have passed (the exporter's idle worker threads end after 20 s). Flat
  when the last intervals match the first (a quarter of the run each);
- connections opened in every interval on both sides: scrapers to exporter (counted by the
  scrapers), exporter to media servers (the exporter's sockets to the simulators' ports among
  its descriptors, read every second: a socket's inode is unique, so one not there at the last
  reading is a connection opened since; a connection opened and closed within a second is
  missed). The simulators cannot count them: the client addresses they see come round again
  within minutes, as the kernel reuses a closed connection's port. 0 after warm-up when both
  sides keep their connections;
- per target, the walks its media server saw in every interval: the requests under the
  target's path segment (/_sim/prefixes, read every second; a target's count is taken
  half an interval after its probes) divided by the requests of one walk (counted around a
  single probe before the run); exactly one per interval when the scrapers' probes share
  their walk;
- the probes' latency (p50, p99, highest) and failures (an answer other than 200 with
  `mirt_probe_success 1`), beside --lone-probes probes of one target on its own before the
  run (the first, of a target new to the exporter, apart); the exporter's CPU over the run.

Sizes: --size quick (the default, about 90 s: 50 targets every 5 s for a minute) and --size
2000 (2 000 targets every 15 s for 5 minutes, about 6 minutes); the other flags override a
size's figures. Settings the exporter does not know in every version (probe.max_targets,
web.max_connections) go in with --set, e.g. --set PROBE__MAX_TARGETS=4000.

Run: make bench-fleet (builds first; the tables go to bench/RESULTS-fleet.md, in the section
of that size: --title names it), make bench-fleet FLEET_SIZE=2000, or
bench/fleet_bench.py --size 2000 --out bench/RESULTS-fleet.md --title "2 000 targets: after".
"""

import argparse
import asyncio
import gzip
import http.client
import json
import math
import multiprocessing
import os
import re
import resource
import shlex
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scrape_bench import (Bench, cpu_seconds, fmt_ms, interrupt_on_signals,  # noqa: E402
                          machine, smaps_kib)
from walk_bench import Counters, shape_arg, split_address  # noqa: E402

SIZES = {
    "quick": {"targets": 50, "interval": 5.0, "duration": 60.0},
    "2000": {"targets": 2000, "interval": 15.0, "duration": 300.0},
}
# A simulator's server keeps at most 512 connections open (and closes the idle ones beyond):
# the connections of a simulator's share of the targets (up to api.concurrency each) stay
# well below.
MAX_CONNECTIONS_PER_SIMULATOR = 400
SUCCESS = b"\nmirt_probe_success 1\n"


def exporter_sample(pid):
    with open(f"/proc/{pid}/status") as f:
        threads = next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
    return {"fds": len(os.listdir(f"/proc/{pid}/fd")), "threads": threads, **smaps_kib(pid)}


def probe_headers(scrape_timeout):
    return {
        "Accept": "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
        "Accept-Encoding": "gzip",
        "X-Prometheus-Scrape-Timeout-Seconds": f"{scrape_timeout:g}",
    }


def answer_problem(status, encoding, body):
    """None, or what is wrong with a probe's answer."""
    if encoding == "gzip":
        body = gzip.decompress(body)
    if status != 200:
        return f"status {status}: {body[:200]!r}"
    if SUCCESS not in b"\n" + body:
        return f"probe failed: {body[-300:]!r}"
    return None


class Prober:
    """Probes of one target over one kept-alive connection, one after another (http.client):
    the single probes before the run."""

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
            self.connection.request("GET", self.path, headers=probe_headers(self.timeout))
            answer = self.connection.getresponse()
            body = answer.read()
            seconds = time.monotonic() - start
            return seconds, answer_problem(answer.status, answer.getheader("Content-Encoding"),
                                           body)
        except (OSError, http.client.HTTPException) as e:
            self.close()
            return time.monotonic() - start, repr(e)

    def close(self):
        if self.connection is not None:
            self.connection.close()
            self.connection = None


# --- a scraper: one process, asyncio, a kept-alive connection per target ---------------------

async def read_answer(reader):
    """(status, Content-Encoding, body, whether the server closes) of one HTTP/1.1 answer."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name:
            headers[name.strip().lower()] = value.strip()
    if headers.get("transfer-encoding", "").lower() == "chunked":
        body = bytearray()
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                await reader.readuntil(b"\r\n")  # no trailers are sent
                break
            body += await reader.readexactly(size + 2)
            del body[-2:]
        body = bytes(body)
    else:
        body = await reader.readexactly(int(headers.get("content-length", "0")))
    closes = headers.get("connection", "").lower() == "close"
    return status, headers.get("content-encoding"), body, closes


class Connection:
    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    def closed_by_peer(self):
        return (self.reader.at_eof() or self.reader.exception() is not None
                or self.writer.is_closing())

    def close(self):
        self.writer.close()


async def scrape_target(job, i, record):
    """Probes target i every interval, as one scraper of the job; record(round, seconds,
    problem, connections opened)."""
    request = (f"GET {job['paths'][i]} HTTP/1.1\r\nHost: {job['host']}:{job['port']}\r\n"
               + "".join(f"{k}: {v}\r\n" for k, v in probe_headers(job["timeout"]).items())
               + "User-Agent: fleet-bench\r\n\r\n").encode()
    offset = i * job["interval"] / len(job["paths"])
    connection = None
    try:
        for k in range(job["rounds"]):
            await asyncio.sleep(max(0.0, job["start"] + k * job["interval"] + offset
                                    - time.monotonic()))
            start, opened, problem = time.monotonic(), 0, None
            for attempt in range(2):
                fresh = connection is None or connection.closed_by_peer()
                try:
                    if fresh:
                        if connection is not None:
                            connection.close()
                        connection = None
                        connection = Connection(*await asyncio.open_connection(job["host"],
                                                                               job["port"]))
                        opened += 1
                    connection.writer.write(request)
                    await connection.writer.drain()
                    status, encoding, body, closes = await asyncio.wait_for(
                        read_answer(connection.reader), job["timeout"] + 5)
                except Exception as e:  # noqa: BLE001: reported with the others
                    if connection is not None:
                        connection.close()
                        connection = None
                    if (not fresh and attempt == 0
                            and isinstance(e, (ConnectionError, asyncio.IncompleteReadError))):
                        continue  # a kept connection that failed: again on a new one
                    problem = repr(e)
                    break
                problem = answer_problem(status, encoding, body)
                if closes:
                    connection.close()
                    connection = None
                break
            record(k, time.monotonic() - start, problem, opened)
        # The connections stay open until the exporter's idle figures are taken.
        await asyncio.sleep(max(0.0, job["hold_until"] - time.monotonic()))
    finally:
        if connection is not None:
            connection.close()


def scraper_process(job, results):
    rounds = job["rounds"]
    latencies, failures, opened = [], [], [0] * rounds
    failed = 0

    def record(k, seconds, problem, connections):
        nonlocal failed
        latencies.append(seconds)
        opened[k] += connections
        if problem:
            failed += 1
            if len(failures) < 20:
                failures.append(problem)

    async def run():
        await asyncio.gather(*(scrape_target(job, i, record)
                               for i in range(len(job["paths"]))))

    cpu = time.process_time()
    try:
        asyncio.run(run())
    except BaseException as e:  # noqa: BLE001: the parent reports it
        failures.append(f"the scraper ended: {e!r}")
        failed += 1
    results.send({"latencies": latencies, "failures": failures, "failed": failed,
                  "opened": opened, "cpu": time.process_time() - cpu})
    results.close()


# --- the run --------------------------------------------------------------------------------

def read_prefixes(simulator):
    host, port = split_address(simulator)
    c = http.client.HTTPConnection(host, port, timeout=10)
    try:
        c.request("GET", "/_sim/prefixes")
        answer = c.getresponse()
        body = answer.read()
        if answer.status != 200:
            raise RuntimeError(f"{simulator}/_sim/prefixes: status {answer.status} (a simulator "
                               f"without --any-prefix?)")
        return json.loads(body)
    finally:
        c.close()


class OpenedConnections:
    """The connections a process opens to some ports, read from its descriptors: socket
    inodes are unique, so a socket not there at the last reading was opened since."""

    def __init__(self, pid, remote_ports):
        self.pid, self.ports = pid, set(remote_ports)
        self.sockets, self.opened = set(), 0
        self.read()
        self.opened = 0

    def read(self):
        """The connections to those ports opened so far (since the first reading)."""
        sockets = set()
        folder = f"/proc/{self.pid}/fd"
        for fd in os.listdir(folder):
            try:
                target = os.readlink(f"{folder}/{fd}")
            except OSError:
                continue  # closed meanwhile
            if target.startswith("socket:["):
                sockets.add(target[8:-1])
        new = sockets - self.sockets
        self.sockets = sockets
        if new:
            with open(f"/proc/{self.pid}/net/tcp") as table:
                next(table)
                for line in table:
                    fields = line.split()
                    if fields[9] in new and int(fields[2].rsplit(":", 1)[1], 16) in self.ports:
                        self.opened += 1
        return self.opened


def raise_nofile(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < needed:
        raise SystemExit(f"fleet_bench: the run needs {needed} descriptors in one process, "
                         f"RLIMIT_NOFILE allows {hard}: raise it (ulimit -Hn) or run fewer "
                         "targets")
    if soft != resource.RLIM_INFINITY and soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def run(bench, args):
    # The exporter holds a connection per scraper and target, up to two per target to its
    # media server, and its own; the processes started here inherit the limit.
    raise_nofile(args.targets * (args.scrapers + max(2, args.concurrency)) + 256)
    print(f"starting {args.media_servers} simulators ...", file=sys.stderr, flush=True)
    simulators = [bench.start_simulator(args.shape, "--latency-ms", str(args.latency_ms),
                                        "--any-prefix") for _ in range(args.media_servers)]
    keys = [f"e{i}" for i in range(args.targets)]
    targets = [f"{simulators[i % len(simulators)]}/{key}" for i, key in enumerate(keys)]
    # The exporter's own api.url (the first simulator) is never scraped: /metrics is not asked.
    settings = {"MIRT_E_PROBE__TARGETS": r"http://127\.0\.0\.1:[0-9]+/e[0-9]+"}
    settings.update(args.set)
    exporter, url = bench.start_exporter(simulators[0], settings=settings)
    idle = exporter_sample(exporter.pid)

    # The requests of one walk, from one probe of a target no one else probes now; then
    # that target probed again, on its own, for the latency of a single probe.
    lone = Prober(url, targets[0], args.scrape_timeout)
    first, problem = lone.probe()
    if problem:
        raise RuntimeError(f"a single probe failed: {problem}")
    per_walk = read_prefixes(simulators[0]).get(keys[0], 0)
    if per_walk == 0:
        raise RuntimeError("the simulator saw no request under the target's path")
    lone_latencies = []
    for _ in range(args.lone_probes):
        seconds, problem = lone.probe()
        if problem:
            raise RuntimeError(f"a single probe failed: {problem}")
        lone_latencies.append(seconds)
    lone.close()
    for simulator in simulators:
        Counters(simulator).reset()

    rounds = max(1, round(args.duration / args.interval))
    start = time.monotonic() + 2
    end = start + rounds * args.interval
    hold_until = end + args.scrape_timeout + args.idle_wait
    host, port = split_address(url.removeprefix("http://"))
    # The scrapers keep their connections a little beyond the last sample.
    job = {"host": host, "port": port, "interval": args.interval, "rounds": rounds,
           "start": start, "hold_until": hold_until + 5, "timeout": args.scrape_timeout,
           "paths": [f"/probe?target=http://{t}" for t in targets]}
    context = multiprocessing.get_context("fork")
    scrapers = []
    for _ in range(args.scrapers):
        receiving, sending = context.Pipe(duplex=False)
        process = context.Process(target=scraper_process, args=(job, sending), daemon=True)
        scrapers.append((process, receiving))

    tick = min(1.0, args.interval / 4)
    walks = [[None] * rounds for _ in targets]  # walks[target][round]
    seen = [0] * len(targets)                   # the target's requests at its last checkpoint
    next_round = [0] * len(targets)
    on = [list(range(s, len(targets), len(simulators))) for s in range(len(simulators))]
    boundaries = [start + (k + 1) * args.interval for k in range(rounds)]
    connections_at = [None] * rounds            # connections to media servers at round ends
    to_media_servers = OpenedConnections(exporter.pid, [split_address(s)[1] for s in simulators])
    per_round = [{"threads": 0, "fds": 0} for _ in range(rounds)]
    ends = [None] * rounds                      # the exporter at the end of each round
    late = {}

    def checkpoint(i, k):
        return start + k * args.interval + i * args.interval / len(targets) + args.interval / 2

    def sample():
        while True:
            now = time.monotonic()
            k = min(rounds - 1, max(0, int((now - start) // args.interval)))
            s = exporter_sample(exporter.pid)
            if start <= now < end:
                per_round[k]["threads"] = max(per_round[k]["threads"], s["threads"])
                per_round[k]["fds"] = max(per_round[k]["fds"], s["fds"])
            tallies = [read_prefixes(sim) for sim in simulators]
            connections = to_media_servers.read()
            for r, boundary in enumerate(boundaries):
                if ends[r] is None and now >= boundary:
                    ends[r], connections_at[r] = s, connections
            for sim, counts in zip(on, tallies):
                for i in sim:
                    while next_round[i] < rounds and now >= checkpoint(i, next_round[i]):
                        got = counts.get(keys[i], 0)
                        walks[i][next_round[i]] = (got - seen[i]) / per_walk
                        seen[i] = got
                        next_round[i] += 1
            if now >= hold_until:
                late["idle"] = s
                return
            time.sleep(max(0.0, tick - (time.monotonic() - now)))

    print(f"{args.scrapers} scrapers probing {args.targets} targets for {rounds} intervals of "
          f"{args.interval:g} s, then {args.idle_wait:g} s idle ...", file=sys.stderr, flush=True)
    cpu_before = cpu_seconds(exporter.pid)
    for process, _ in scrapers:
        process.start()
    try:
        sample()
        cpu = cpu_seconds(exporter.pid) - cpu_before
        results = [receiving.recv() for _, receiving in scrapers]
    finally:
        for process, _ in scrapers:
            process.join(30)
            if process.is_alive():
                process.terminate()
    if exporter.poll() is not None:
        raise RuntimeError(f"the exporter ended with status {exporter.returncode}")
    bench.stop_all()
    opened = [sum(r["opened"][k] for r in results) for k in range(rounds)]
    upstream = [c - (connections_at[k - 1] if k else 0) for k, c in enumerate(connections_at)]
    return {"idle": idle, "idle_after": late["idle"], "ends": ends, "per_round": per_round,
            "walks": walks, "per_walk": per_walk, "opened": opened, "upstream": upstream,
            "latencies": [x for r in results for x in r["latencies"]],
            "failures": [f for r in results for f in r["failures"]],
            "failed": sum(r["failed"] for r in results), "cpu": cpu, "rounds": rounds,
            "scrapers_cpu": [r["cpu"] for r in results],
            "first": first, "lone": lone_latencies}


# --- the report -----------------------------------------------------------------------------

def fmt_mib(kib):
    return f"{kib / 1024:.1f} MiB"


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))] if ordered else math.nan


def report(r, args):
    rounds = r["rounds"]
    samples = [{**end, **peak} for end, peak in zip(r["ends"], r["per_round"])]
    lines = [
        f"{args.targets} targets (path variants over {args.media_servers} simulated media "
        f"servers of shape {', '.join(map(str, args.shape))}: vhosts, apps/vhost, streams/app, "
        f"pushes/app; {r['per_walk']} requests per walk, {args.latency_ms} ms latency per "
        f"request), probed every {args.interval:g} s for {rounds} intervals by {args.scrapers} "
        f"scrapers in step (each target at the same moment by all of them, the targets spread "
        f"over the interval, a kept-alive connection per scraper and target), scrape timeout "
        f"{args.scrape_timeout:g} s. Exporter settings beyond `probe.targets`: "
        + (", ".join(f"`{k}={v}`" for k, v in args.set.items()) or "none") + ".",
        "",
        "### The exporter over the run",
        "",
        "Threads and descriptors: the highest of the interval (sampled every second); memory: "
        "at its end. Connections: those opened in the interval, by the scrapers to the "
        "exporter and by the exporter to the media servers.",
        "",
        "| when | threads | descriptors | private memory | of it anonymous | PSS "
        "| connections opened: to the exporter | to media servers |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]

    def row(label, s, k=None):
        opened = (f"{r['opened'][k]} | {r['upstream'][k]}" if k is not None else "| ")
        return (f"| {label} | {s['threads']} | {s['fds']} | {fmt_mib(s['private'])} "
                f"| {fmt_mib(s['anonymous'])} | {fmt_mib(s['pss'])} | {opened} |")

    lines.append(row("idle, before the first probe", r["idle"]))
    # Every interval of the first minute, then one a minute.
    per_minute = max(1, round(60 / args.interval))
    for k, s in enumerate(samples):
        if k < per_minute or (k + 1) % per_minute == 0 or k == rounds - 1:
            lines.append(row(f"interval {k + 1} (to {(k + 1) * args.interval:g} s)", s, k))
    lines.append(row(f"idle after the run, {args.idle_wait:g} s on, every connection open",
                     r["idle_after"]))

    # Flat: the last intervals against the first, a quarter of the run each (the first
    # interval, where every target's walk is made, among them), and the range after it.
    quarter = max(1, rounds // 4)
    head, tail, later = samples[:quarter], samples[-quarter:], samples[1:] or samples
    lines += ["", f"| first {quarter} intervals against the last {quarter} (means) | first "
              f"| last | change | range after interval 1 |", "|---|---:|---:|---:|---:|"]

    def mean(part, key):
        return statistics.mean(s[key] for s in part)

    for key, label in (("threads", "threads"), ("fds", "descriptors")):
        a, b = mean(head, key), mean(tail, key)
        lines.append(f"| {label} | {a:.0f} | {b:.0f} | {round(b - a):+d} "
                     f"| {min(s[key] for s in later)} – {max(s[key] for s in later)} |")
    for key, label in (("private", "private memory"), ("anonymous", "of it anonymous"),
                       ("pss", "PSS")):
        a, b = mean(head, key), mean(tail, key)
        lines.append(f"| {label} | {fmt_mib(a)} | {fmt_mib(b)} | {(b - a) / 1024:+.2f} MiB "
                     f"| {fmt_mib(min(s[key] for s in later))} – "
                     f"{fmt_mib(max(s[key] for s in later))} |")
    for key, label in (("opened", "connections opened per interval, to the exporter"),
                       ("upstream", "connections opened per interval, to media servers")):
        values = r[key][1:] or r[key]
        lines.append(f"| {label} | {statistics.mean(r[key][:quarter]):.0f} "
                     f"| {statistics.mean(r[key][-quarter:]):.0f} | "
                     f"| {min(values)} – {max(values)} |")

    cells = [w for per_target in r["walks"] for w in per_target if w is not None]
    exactly_one = sum(1 for w in cells if w == 1)
    per_target_mean = [statistics.mean(w for w in t if w is not None) for t in r["walks"]
                       if any(w is not None for w in t)]
    probes = len(r["latencies"])
    lat, lone = r["latencies"], r["lone"]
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
        f"| probes failed | {r['failed']} |",
        f"| probe latency p50, p99, highest | {fmt_ms(statistics.median(lat))}, "
        f"{fmt_ms(percentile(lat, 0.99))}, {fmt_ms(max(lat))} |",
        f"| a single probe of a kept target, p50 and p99 of {len(lone)} "
        f"| {fmt_ms(statistics.median(lone))}, {fmt_ms(percentile(lone, 0.99))} |",
        f"| a single probe of a new target | {fmt_ms(r['first'])} |",
        f"| exporter CPU over the run | {r['cpu']:.2f} s ({fmt_ms(r['cpu'] / probes)} "
        f"per probe) |",
        f"| each scraper's CPU over the run | "
        + ", ".join(f"{c:.2f} s" for c in r["scrapers_cpu"])
        + f" ({fmt_ms(sum(r['scrapers_cpu']) / probes)} per probe) |",
    ]
    if r["failures"]:
        lines += ["", "First failures:", ""] + [f"- `{f}`" for f in r["failures"][:5]]
    return "\n".join(lines)


def write_section(path, title, text):
    """Writes `text` under "## title" in the Markdown file `path`, in place of the section of
    that title if there is one, else at the end; the file's other sections stay."""
    head, sections = "# Fleet benchmark\n\n", []
    if os.path.exists(path):
        with open(path) as f:
            parts = re.split(r"^## ", f.read(), flags=re.M)
        head, sections = parts[0].rstrip() + "\n\n", ["## " + p for p in parts[1:]]
    section = f"## {title}\n\n{text.rstrip()}\n\n"
    for n, s in enumerate(sections):
        if s.split("\n", 1)[0] == f"## {title}":
            sections[n] = section
            break
    else:
        sections.append(section)
    with open(path, "w") as f:
        f.write(head + "".join(sections).rstrip() + "\n")


def setting(text):
    key, sep, value = text.partition("=")
    if not sep or not key:
        raise argparse.ArgumentTypeError(f"{text!r} is not KEY=VALUE")
    key = key.upper()
    return ("" if key.startswith("MIRT_E_") else "MIRT_E_") + key, value


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default="build")
    p.add_argument("--size", choices=sorted(SIZES), default="quick",
                   help="targets, interval and duration: quick (50, 5 s, 60 s) or "
                        "2000 (2 000, 15 s, 300 s)")
    p.add_argument("--targets", type=int, help="probed targets")
    p.add_argument("--interval", type=float, help="seconds between probes of a target")
    p.add_argument("--duration", type=float, help="seconds of probing")
    p.add_argument("--media-servers", type=int,
                   help="simulators the targets are spread over; default: enough for at most "
                        "250 connections from the exporter each, at least 8")
    p.add_argument("--scrapers", type=int, default=2, help="scrapers probing in step")
    p.add_argument("--scrape-timeout", type=float, default=4,
                   help="the scrapers' X-Prometheus-Scrape-Timeout-Seconds")
    p.add_argument("--shape", type=shape_arg, default=(1, 2, 5, 1),
                   help="each media server: VHOSTS,APPS,STREAMS,PUSHES")
    p.add_argument("--latency-ms", type=int, default=2, help="each media server's latency")
    p.add_argument("--lone-probes", type=int, default=20,
                   help="probes of one target on its own before the run")
    p.add_argument("--idle-wait", type=float, default=25,
                   help="seconds after the run, connections open, before the idle figures")
    p.add_argument("--set", type=setting, action="append", default=[], metavar="KEY=VALUE",
                   help="an exporter setting, as MIRT_E_KEY (e.g. PROBE__MAX_TARGETS=4000)")
    p.add_argument("--out", help="write the Markdown tables into this file as well")
    p.add_argument("--title", help="the section of --out they go in; default: the size")
    args = p.parse_args()
    for key, value in SIZES[args.size].items():
        if getattr(args, key) is None:
            setattr(args, key, value)
    args.set = dict(args.set)
    try:  # each target holds up to api.concurrency connections to its media server
        args.concurrency = concurrency = int(args.set.get("MIRT_E_API__CONCURRENCY", "1"))
    except ValueError:
        p.error("API__CONCURRENCY must be a number")
    if args.media_servers is None:
        args.media_servers = max(8, math.ceil(args.targets * concurrency / 250))
    args.media_servers = min(args.media_servers, args.targets)
    if min(args.targets, args.scrapers, args.media_servers, args.lone_probes) < 1 or \
            min(args.interval, args.duration) <= 0:
        p.error("targets, media servers, scrapers and lone probes must be at least 1, "
                "interval and duration above 0")
    per_simulator = math.ceil(args.targets / args.media_servers) * concurrency
    if per_simulator > MAX_CONNECTIONS_PER_SIMULATOR:
        p.error(f"more than {MAX_CONNECTIONS_PER_SIMULATOR} connections per simulator (its "
                "server keeps at most 512): raise --media-servers")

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
        title = args.title or f"{args.targets} targets"
        command = shlex.join(["bench/fleet_bench.py", *sys.argv[1:]])
        write_section(args.out, title, f"Written by `{command}` on {machine()}.\n\n{text}")


if __name__ == "__main__":
    main()
