#!/usr/bin/env python3
"""Extended statistics benchmark: the medium walk with metrics.extended off and on, in one run.

Starts build/mirt-mediasim (frozen, generated, medium by default) and two build/mirt-exporter
in front of it, one with MIRT_E_METRICS__EXTENDED=false and one with true, as
bench/scrape_bench.py starts them. Round by round, each exporter takes a batch of --scrapes
scrapes in turn, so that both see the same machine; per exporter it reports the median over
the rounds of: the wall time per scrape, the exporter's CPU per scrape (utime+stime of
/proc/PID/stat over the batch), the requests the simulator saw per scrape (its
/_sim/counters), the mirt_ series per scrape and the bytes of the answer; and the ratios of
"on" to "off". Target: at most 1.5 times the CPU per scrape, with the same requests.

Every figure is reported, none asserted. A quick run: bench/extended_bench.py --rounds 3
Run: make bench-extended (builds first; the table goes to bench/RESULTS-extended.md).
"""

import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scrape_bench import Bench, cpu_seconds, fmt_ms, machine, requests_per_walk  # noqa: E402
from walk_bench import Counters, Scraper, shape_arg  # noqa: E402


def batch(exporter, url, counters, n, timeout):
    scraper = Scraper(url, timeout)
    try:
        counters.reset()
        before = cpu_seconds(exporter.pid)
        times = [scraper.scrape() for _ in range(n)]
        cpu = (cpu_seconds(exporter.pid) - before) / n
        requests = counters.read()["requests"] / n
    finally:
        scraper.close()
    return statistics.median(times), cpu, requests


def exposition(url, timeout):
    import urllib.request
    with urllib.request.urlopen(url + "/metrics", timeout=timeout) as answer:
        text = answer.read().decode()
    series = sum(1 for line in text.splitlines() if line.startswith("mirt_"))
    return series, len(text)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default="build")
    p.add_argument("--shape", type=shape_arg, default=(2, 10, 50, 2),
                   help="VHOSTS,APPS,STREAMS,PUSHES (default: the medium size)")
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--scrapes", type=int, default=20, help="scrapes per batch")
    p.add_argument("--timeout", type=float, default=60)
    p.add_argument("--out", help="write the Markdown table here as well")
    args = p.parse_args()

    bench = Bench(args)
    try:
        api = bench.start_simulator(args.shape)
        counters = Counters(api)
        exporters = {}
        for name, on in (("off", "false"), ("on", "true")):
            exporter, url = bench.start_exporter(api, settings={"MIRT_E_METRICS__EXTENDED": on})
            os.unlink(bench.exporter_log.name)
            exporters[name] = (exporter, url)
        figures = {name: {"wall": [], "cpu": [], "requests": []} for name in exporters}
        for name, (exporter, url) in exporters.items():
            batch(exporter, url, counters, 2, args.timeout)  # warm-up
        for r in range(args.rounds):
            print(f"round {r + 1}/{args.rounds} ...", file=sys.stderr, flush=True)
            for name, (exporter, url) in exporters.items():
                wall, cpu, requests = batch(exporter, url, counters, args.scrapes, args.timeout)
                figures[name]["wall"].append(wall)
                figures[name]["cpu"].append(cpu)
                figures[name]["requests"].append(requests)
        shapes = {name: exposition(url, args.timeout) for name, (_, url) in exporters.items()}
    finally:
        bench.stop_all()

    med = {name: {k: statistics.median(v) for k, v in f.items()} for name, f in figures.items()}
    walk = requests_per_walk(*args.shape[:3])
    lines = [
        f"Shape {', '.join(map(str, args.shape))} (vhosts, apps/vhost, streams/app, pushes/app), "
        f"{walk} requests per walk, no latency; medians over {args.rounds} rounds of "
        f"{args.scrapes} scrapes per exporter, the two exporters alternating.",
        "",
        "| metrics.extended | wall per scrape | CPU per scrape | requests per scrape "
        "| mirt_ series | answer bytes |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for name in ("off", "on"):
        m = med[name]
        lines.append(f"| {name} | {fmt_ms(m['wall'])} | {fmt_ms(m['cpu'])} | "
                     f"{m['requests']:.0f} | {shapes[name][0]} | {shapes[name][1]} |")
    lines.append(f"| **on / off** | {med['on']['wall'] / med['off']['wall']:.2f} | "
                 f"**{med['on']['cpu'] / med['off']['cpu']:.2f}** | "
                 f"{med['on']['requests'] / med['off']['requests']:.2f} | "
                 f"{shapes['on'][0] / shapes['off'][0]:.2f} | "
                 f"{shapes['on'][1] / shapes['off'][1]:.2f} |")
    text = "\n".join(lines)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write("# Extended statistics benchmark\n\n")
            f.write(f"Written by `make bench-extended` (bench/extended_bench.py) on "
                    f"{machine()}.\n\n")
            f.write(text + "\n")


if __name__ == "__main__":
    main()
