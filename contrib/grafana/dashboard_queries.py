#!/usr/bin/env python3
"""Lists the PromQL expressions of the Grafana dashboard, one per line, in dashboard order:
every panel query, then the series selector behind each label_values() variable.

  dashboard_queries.py [--resolve DURATION] [DASHBOARD_JSON]

Without --resolve the expressions are printed as written, with Grafana's variables in them.
With --resolve they are ready for Prometheus' /api/v1/query:
  - every dashboard variable ($job, ${vhost}, ${app:regex}, ...) becomes .* ; the dashboard
    uses its variables only in regex matchers (=~), so this selects everything, as "All" does;
  - $__rate_interval, $__interval and $__range become DURATION. Pick at least four scrape
    intervals (as Grafana does for $__rate_interval), so that every rate() sees two samples.
Against a Prometheus that scrapes the exporter in front of the simulator's demo scenario,
every resolved expression should parse and return at least one series.
"""
import argparse
import json
import pathlib
import re
import signal

BUILTIN = re.compile(r"\$(?:\{__(?:rate_interval|interval|range)\}|__(?:rate_interval|interval|range)\b)")
VARIABLE = re.compile(r"\$(?:\{\w+(?::\w+)?\}|\w+)")
LABEL_VALUES = re.compile(r"^\s*label_values\(\s*(.*),\s*\w+\s*\)\s*$", re.S)


def panels(items):
    for p in items:
        yield p
        yield from panels(p.get("panels", []))


def expressions(dashboard):
    for p in panels(dashboard.get("panels", [])):
        for t in p.get("targets", []):
            if t.get("expr"):
                yield t["expr"]
    for v in dashboard.get("templating", {}).get("list", []):
        if v.get("type") != "query":
            continue
        q = v.get("query")
        q = q.get("query", "") if isinstance(q, dict) else q or ""
        m = LABEL_VALUES.match(q)
        if m:
            yield m.group(1)


def resolve(expr, duration):
    return VARIABLE.sub(".*", BUILTIN.sub(duration, expr))


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # quiet under `| head`
    here = pathlib.Path(__file__).resolve().parent
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--resolve", metavar="DURATION")
    ap.add_argument("dashboard", nargs="?", default=here / "mirt-exporter.json")
    args = ap.parse_args()
    dashboard = json.loads(pathlib.Path(args.dashboard).read_text())
    seen = set()
    for expr in expressions(dashboard):
        expr = " ".join(expr.split())
        if args.resolve:
            expr = resolve(expr, args.resolve)
        if expr not in seen:
            seen.add(expr)
            print(expr)


main()
