#!/usr/bin/env python3
"""Probe table benchmark: what a kept target costs the exporter, and a probe with a full table.

One frozen build/mirt-mediasim (shape --shape) and one build/mirt-exporter whose
`probe.targets` admits the userinfo variants http://uI@127.0.0.1:PORT of it: each I is a target
of its own to the exporter (a walk, connections and shared gatherings each), all answered by
the one simulator. One kept-alive connection sends the probes, one after the other.

Measured, every figure reported and none asserted:
- private memory (Private_Clean + Private_Dirty of /proc/PID/smaps_rollup) and of it the
  anonymous memory, after probing N distinct targets for each N of --sizes, 0.3 s after the
  last probe; the cost of a kept target is the slope between the first and the last N: for
  walks that succeed, the same with metrics.extended, and walks that fail (every target's
  port refuses connections);
- a table that churns: with probe.max_targets at --churn-bound, private memory after that many
  distinct targets and after three times as many (each new one takes the place of another);
- the exporter's CPU per probe of targets it keeps, with 100 entries in the table and with
  --full entries (the default bound).

With --base BUILD the first three are also measured for that build (its table kept at most
1000 entries, so its sizes stay below that: --base-sizes) and shown beside.

A quick run: bench/probe_table_bench.py --build build --sizes 0,200,500 --full 2000
"""

import argparse
import http.client
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scrape_bench import (Bench, cpu_seconds, free_port, interrupt_on_signals,  # noqa: E402
                          machine, smaps_kib)
from walk_bench import shape_arg, split_address  # noqa: E402


class Prober:
    """Probes of distinct targets (userinfo variants of one address) over one connection."""

    def __init__(self, exporter_url, api):
        host, port = split_address(exporter_url.removeprefix("http://"))
        self.connection = http.client.HTTPConnection(host, port, timeout=30)
        self.api = api

    def probe(self, i, succeed=True):
        self.connection.request("GET", f"/probe?target=http://u{i}@{self.api}")
        answer = self.connection.getresponse()
        body = answer.read()
        want = b"mirt_probe_success 1" if succeed else b"mirt_probe_success 0"
        if answer.status != 200 or want not in body:
            raise RuntimeError(f"probe of target {i}: {answer.status} {body[-200:]!r}")


def settle():
    # The last probe's answer is out before its walk's last buffers are let go.
    time.sleep(0.3)


def start(bench, build, api, settings=None):
    host = api.split(":")[0].replace(".", r"\.")
    exporter, url = bench.start_exporter(api, build=build, settings={
        "MIRT_E_PROBE__TARGETS": f"http://u[0-9]+@{host}:{api.split(':')[1]}",
        **(settings or {})})
    return exporter, Prober(url, api)


def memory_by_size(bench, build, api, sizes, settings=None, succeed=True):
    """Private and anonymous KiB after probing each size's number of distinct targets."""
    exporter, prober = start(bench, build, api, settings)
    try:
        # A few targets of their own first, so that what every first probe sets up is there.
        for i in range(3):
            prober.probe(10_000_000 + i, succeed)
        rows, probed = [], 0
        for n in sizes:
            while probed < n:
                prober.probe(probed, succeed)
                probed += 1
            settle()
            rows.append((n, smaps_kib(exporter.pid)))
        return rows
    finally:
        bench.stop_all()


def slope(rows, key):
    (n0, first), (n1, last) = rows[0], rows[-1]
    return (last[key] - first[key]) / (n1 - n0)


def churn(bench, build, api, bound):
    exporter, prober = start(bench, build, api, {"MIRT_E_PROBE__MAX_TARGETS": str(bound)})
    try:
        out = []
        for i in range(3 * bound):
            prober.probe(i)
            if i + 1 in (bound, 3 * bound):
                settle()
                out.append(smaps_kib(exporter.pid)["private"])
        return out
    finally:
        bench.stop_all()


def cpu_per_probe(bench, build, api, kept, rounds=1000):
    """Exporter CPU per probe of the first 100 targets again, with `kept` targets kept."""
    exporter, prober = start(bench, build, api)
    try:
        for i in range(kept):
            prober.probe(i)
        before = cpu_seconds(exporter.pid)
        for r in range(rounds):
            prober.probe(r % 100)
        return (cpu_seconds(exporter.pid) - before) / rounds
    finally:
        bench.stop_all()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default="build")
    p.add_argument("--base", help="a build to measure beside, such as one of main")
    p.add_argument("--base-label", help="what the tables call it (default: its path)")
    p.add_argument("--shape", type=shape_arg, default=(1, 2, 5, 1),
                   help="vhosts, apps/vhost, streams/app, pushes/app")
    p.add_argument("--sizes", default="0,500,2000")
    p.add_argument("--base-sizes", default="0,500,990")
    p.add_argument("--churn-bound", type=int, default=1000)
    p.add_argument("--full", type=int, default=10000)
    p.add_argument("--out", help="write the Markdown tables here as well")
    args = p.parse_args()
    interrupt_on_signals()
    bench = Bench(args)
    try:
        api = bench.start_simulator(args.shape)
        closed = f"127.0.0.1:{free_port()}"  # nothing listens there
        sizes = [int(n) for n in args.sizes.split(",")]
        base_sizes = [int(n) for n in args.base_sizes.split(",")]
        builds = [("this tree", args.build, sizes)]
        if args.base:
            builds.append((args.base_label or args.base, args.base, base_sizes))
        kinds = [("walks that succeed", {}, True, api),
                 ("walks that succeed, metrics.extended", {"MIRT_E_METRICS__EXTENDED": "true"},
                  True, api),
                 ("walks that fail (connection refused)", {}, False, closed)]
        lines = ["### What a kept target costs", "",
                 "| walks | build | targets kept | private memory | of it anonymous "
                 "| per kept target: private | anonymous |",
                 "|---|---|---|---:|---:|---:|---:|"]
        for kind, settings, succeed, target in kinds:
            for label, build, ns in builds:
                rows = memory_by_size(Bench(args), build, target, ns, settings, succeed)
                figures = " → ".join(f"{m['private'] / 1024:.1f}" for _, m in rows)
                anon = " → ".join(f"{m['anonymous'] / 1024:.1f}" for _, m in rows)
                lines.append(f"| {kind} | {label} | {' → '.join(str(n) for n, _ in rows)} "
                             f"| {figures} MiB | {anon} MiB "
                             f"| **{slope(rows, 'private'):.1f} KiB** "
                             f"| {slope(rows, 'anonymous'):.1f} KiB |")
                print(lines[-1], flush=True)
        first, last = churn(Bench(args), args.build, api, args.churn_bound)
        lines += ["", "### A table that churns, and a probe with a full table", "",
                  "| | |", "|---|---:|",
                  f"| private memory, probe.max_targets {args.churn_bound}: after "
                  f"{args.churn_bound} targets, after {3 * args.churn_bound} "
                  f"| {first / 1024:.1f} MiB, {last / 1024:.1f} MiB ({last - first:+d} KiB) |"]
        print(lines[-1], flush=True)
        for kept in (100, args.full):
            cpu = cpu_per_probe(Bench(args), args.build, api, kept)
            lines.append(f"| exporter CPU per probe of a kept target, {kept} kept "
                         f"| {cpu * 1e3:.3f} ms |")
            print(lines[-1], flush=True)
    finally:
        bench.stop_all()
    text = "\n".join(lines) + "\n"
    if args.out:
        with open(args.out, "w") as f:
            f.write("# Probe table benchmark\n\n")
            f.write(f"Written by `bench/probe_table_bench.py {' '.join(sys.argv[1:])}` on "
                    f"{machine()}.\n\n")
            f.write(f"One simulated media server of shape {', '.join(map(str, args.shape))} "
                    "(vhosts, apps/vhost, streams/app, pushes/app), probed as distinct targets "
                    "(userinfo variants of its address), one probe after the other.\n\n")
            f.write(text)


if __name__ == "__main__":
    main()
