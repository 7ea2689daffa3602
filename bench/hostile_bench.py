#!/usr/bin/env python3
"""Hostile-client benchmark: what a legitimate scraper gets while other clients misbehave.

Starts build/mirt-mediasim with a frozen media server and build/mirt-exporter pointed at it,
both on loopback (with --baseline DIR, the exporter of another build in a second run, for a
before-and-after table). Two kinds of run:

- flood: --clients connections (600 by default, above the server's 512) each send a scrape
  and never read the answer, with a receive buffer of a few KiB so that the answer stays
  queued on the exporter's side; a connection the exporter closes or resets is opened again
  at once, so the flood stays for --duration seconds. At each of --probe-at seconds into the
  flood, a legitimate scraper asks for /metrics on a new connection, again every 100 ms until
  it has a complete 200 (or --give-up seconds have passed): its wait, and the answers it got
  before (503s, resets). Also the exporter's threads and open descriptors at that moment, and
  the flood's connections the exporter cut or refused.
- bcrypt: a web configuration with basic authentication (one user, a bcrypt hash of cost
  --cost). A legitimate client with the right password, verified once, scrapes over one
  kept-alive connection for --duration seconds (wrk -t1 -c1), alone and then beside
  --attackers connections sending wrong passwords as fast as they are answered (wrk): its
  scrapes per second, the attackers' answers per second, and the exporter's CPU (cores used,
  from utime+stime of /proc/PID/stat over the run).

Every figure is reported, none asserted.
Run: bench/hostile_bench.py flood --build build [--baseline DIR]
     bench/hostile_bench.py bcrypt --build build [--baseline DIR]
"""

import argparse
import base64
import crypt
import http.client
import json
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scrape_bench import Bench, cpu_seconds, interrupt_on_signals, smaps_kib  # noqa: E402

REQUEST = b"GET /metrics HTTP/1.1\r\nHost: exporter\r\n\r\n"


def exporter_figures(pid):
    with open(f"/proc/{pid}/status") as f:
        threads = next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
    memory = smaps_kib(pid)
    return {"threads": threads, "fds": len(os.listdir(f"/proc/{pid}/fd")),
            "private": memory["private"], "pss": memory["pss"]}


class Flood:
    """`clients` connections that send a scrape each and never read; one that the exporter
    ends (a reset, or its end of the connection) is opened again at once."""

    def __init__(self, port, clients, receive_buffer):
        self.port, self.receive_buffer = port, receive_buffer
        self.poller = select.poll()
        self.sockets = {}
        self.ended = 0  # connections the exporter reset or closed
        self.stop = threading.Event()
        for _ in range(clients):
            self.open_one()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def open_one(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.receive_buffer)
        # Segments of an Ethernet path, not of loopback's 64 KiB: the exporter's send buffer
        # then grows as it would for a client across a network.
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1460)
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", self.port))
            s.sendall(REQUEST)
        except OSError:
            s.close()
            return False
        self.sockets[s.fileno()] = s
        # Not POLLIN: the unread answer would show at once. A reset shows as POLLERR/POLLHUP.
        self.poller.register(s.fileno(), select.POLLRDHUP)
        return True

    def run(self):
        missing = 0
        while not self.stop.is_set():
            for fd, _ in self.poller.poll(100):
                self.poller.unregister(fd)
                self.sockets.pop(fd).close()
                self.ended += 1
                missing += 1
            while missing and not self.stop.is_set():
                if not self.open_one():
                    break
                missing -= 1

    def close(self):
        self.stop.set()
        self.thread.join()
        for s in self.sockets.values():
            s.close()


def wait_for_answer(port, give_up):
    """Seconds until a complete 200 for /metrics on a new connection, asked again every
    100 ms, and the other outcomes before it; None for the seconds when it never came."""
    start = time.monotonic()
    others = {}
    while time.monotonic() - start < give_up:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=max(1, give_up))
        try:
            conn.request("GET", "/metrics")
            answer = conn.getresponse()
            body = answer.read()
            if answer.status == 200 and body.endswith(b"\n"):
                return time.monotonic() - start, others
            outcome = str(answer.status)
        except (OSError, http.client.HTTPException) as error:
            outcome = type(error).__name__
        finally:
            conn.close()
        others[outcome] = others.get(outcome, 0) + 1
        time.sleep(0.1)
    return None, others


def run_flood(bench, args, build):
    api = bench.start_simulator(args.shape)
    exporter, url = bench.start_exporter(api, build=build)
    port = int(url.rsplit(":", 1)[1])
    # One scrape first, so that what follows does not meet a cold start.
    if wait_for_answer(port, 10)[0] is None:
        raise RuntimeError("the exporter does not answer")
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", "/metrics")
    size = len(conn.getresponse().read())
    conn.close()
    probes = [{"at": 0, "wait": wait_for_answer(port, 10)[0], "others": {},
               **exporter_figures(exporter.pid), "ended": 0}]
    start = time.monotonic()
    flood = Flood(port, args.clients, args.receive_buffer)
    try:
        for at in args.probe_at:
            time.sleep(max(0, start + at - time.monotonic()))
            figures = exporter_figures(exporter.pid)
            waited, others = wait_for_answer(port, args.give_up)
            probes.append({"at": at, "wait": waited, "others": others, **figures,
                           "ended": flood.ended})
        time.sleep(max(0, start + args.duration - time.monotonic()))
    finally:
        flood.close()
    bench.stop_all()
    return {"answer_bytes": size, "probes": probes}


def bcrypt_hash(password, cost):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << cost))


def wrk(url, connections, seconds, authorization):
    out = subprocess.run(
        ["wrk", f"-t{min(connections, 4)}", f"-c{connections}", f"-d{seconds}s",
         "--timeout", "10s", "-H", f"Authorization: {authorization}", url],
        check=True, capture_output=True, text=True).stdout
    rate = float(re.search(r"Requests/sec:\s*([\d.]+)", out).group(1))
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    total = int(re.search(r"(\d+) requests in", out).group(1))
    return {"rate": rate, "total": total, "non_2xx": int(non_2xx.group(1)) if non_2xx else 0}


def run_bcrypt(bench, args, build):
    folder = tempfile.mkdtemp(prefix="mirt-bench-web-")
    bench.folders.append(folder)
    web = os.path.join(folder, "web.yml")
    with open(web, "w") as f:
        json.dump({"basic_auth_users": {"prometheus": bcrypt_hash("right", args.cost)}}, f)
    api = bench.start_simulator(args.shape)
    exporter, url = bench.start_exporter(api, build=build,
                                         settings={"MIRT_E_WEB__CONFIG_FILE": web})
    right = "Basic " + base64.b64encode(b"prometheus:right").decode()
    wrong = "Basic " + base64.b64encode(b"prometheus:wrong").decode()
    wrk(url + "/metrics", 1, 1, right)  # verified once; from here on the cached check
    result = {}
    for phase, attackers in (("alone", 0), ("attacked", args.attackers)):
        cpu_before, wall_before = cpu_seconds(exporter.pid), time.monotonic()
        attack = None
        if attackers:
            attack = threading.Thread(target=lambda: result.__setitem__(
                "attack", wrk(url + "/metrics", attackers, args.duration + 1, wrong)))
            attack.start()
            time.sleep(0.5)
        legit = wrk(url + "/metrics", 1, args.duration, right)
        if attack:
            attack.join()
        cores = (cpu_seconds(exporter.pid) - cpu_before) / (time.monotonic() - wall_before)
        result[phase] = {**legit, "cores": cores}
    bench.stop_all()
    return result


def report_flood(results, args):
    lines = [f"Flood of {args.clients} clients that send a scrape and never read "
             f"(receive buffer {args.receive_buffer} B), shape {args.shape}:", "",
             "| build | into the flood | legitimate scraper's wait | its answers before | "
             "exporter threads / fds | exporter private memory / PSS | "
             "flood connections ended |", "|---|---|---|---|---|---|---|"]
    for label, r in results.items():
        for p in r["probes"]:
            wait = f"{p['wait'] * 1e3:.0f} ms" if p["wait"] is not None \
                else f"none in {args.give_up:.0f} s"
            others = ", ".join(f"{n}× {k}" for k, n in p["others"].items()) or "none"
            at = f"{p['at']:.0f} s" if p["at"] else "before it"
            lines.append(f"| {label} | {at} | {wait} | {others} | "
                         f"{p['threads']} / {p['fds']} | {p['private'] / 1024:.1f} MiB / "
                         f"{p['pss'] / 1024:.1f} MiB | {p['ended']} |")
    sizes = {label: r["answer_bytes"] for label, r in results.items()}
    lines += ["", f"Answer size: {sizes} bytes."]
    return "\n".join(lines)


def report_bcrypt(results, args):
    lines = [f"Basic authentication (bcrypt cost {args.cost}), a verified client on one "
             f"kept-alive connection, alone and beside {args.attackers} connections sending "
             "wrong passwords:", "",
             "| build | verified client alone: scrapes/s | exporter cores | "
             "attacked: scrapes/s | exporter cores | attackers' answers/s (non-2xx) |",
             "|---|---|---|---|---|---|"]
    for label, r in results.items():
        a, b, x = r["alone"], r["attacked"], r["attack"]
        lines.append(f"| {label} | {a['rate']:.0f} | {a['cores']:.2f} | {b['rate']:.0f} | "
                     f"{b['cores']:.2f} | {x['rate']:.0f} ({x['non_2xx']} of {x['total']}) |")
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("kind", choices=("flood", "bcrypt"))
    p.add_argument("--build", default="build")
    p.add_argument("--baseline", help="a folder with another build's mirt-exporter")
    p.add_argument("--shape", type=lambda t: tuple(int(x) for x in t.split(",")),
                   default=(2, 10, 50, 2), help="VHOSTS,APPS,STREAMS,PUSHES")
    p.add_argument("--clients", type=int, default=600, help="flood: clients that never read")
    p.add_argument("--receive-buffer", type=int, default=4096, help="flood: their SO_RCVBUF")
    p.add_argument("--probe-at", type=float, nargs="+", default=[15, 40],
                   help="flood: seconds into the flood when the legitimate scraper asks")
    p.add_argument("--give-up", type=float, default=20, help="flood: its longest wait")
    p.add_argument("--duration", type=float, default=45,
                   help="flood: seconds of flooding; bcrypt: seconds of each phase")
    p.add_argument("--attackers", type=int, default=50, help="bcrypt: wrong-password clients")
    p.add_argument("--cost", type=int, default=10, help="bcrypt: the hash's cost")
    args = p.parse_args()
    if args.kind == "bcrypt" and args.duration == 45:
        args.duration = 10
    interrupt_on_signals()

    builds = {"this build": None}
    if args.baseline:
        builds["baseline"] = args.baseline
    results = {}
    for label, build in builds.items():
        bench = Bench(args)
        try:
            run = run_flood if args.kind == "flood" else run_bcrypt
            results[label] = run(bench, args, build)
        finally:
            bench.stop_all()
    print((report_flood if args.kind == "flood" else report_bcrypt)(results, args))


if __name__ == "__main__":
    main()
