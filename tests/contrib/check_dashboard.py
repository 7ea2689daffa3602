"""Checks the Grafana dashboard against the exporter's metrics and PromQL itself: every mirt_
metric it names exists, every variable it uses is defined, every panel takes the data source
variable, and every expression (variables resolved) passes `promtool check rules`.

usage: check_dashboard.py DASHBOARD_JSON QUERIES_SCRIPT WORK_DIR
"""
import json
import pathlib
import re
import subprocess
import sys

FAMILIES = {f"mirt_{level}_{name}" for level in ("vhost", "app", "stream")
            for name in ("client_total", "client_max", "bytes_in_total", "bytes_out_total")}
FAMILIES |= {"mirt_push_up", "mirt_push_sequence", "mirt_push_send_byte",
             "mirt_push_total_send_bytes"}
# /probe
FAMILIES |= {"mirt_probe_success", "mirt_probe_duration_seconds"}
# metrics.extended
FAMILIES |= {f"mirt_{level}_{name}" for level in ("vhost", "app", "stream")
             for name in ["connections", "created_timestamp_seconds", "last_recv_timestamp_seconds",
                          "last_sent_timestamp_seconds"]
             + [f"{kind}_throughput_{way}_bits_per_second"
                for kind in ("avg", "max", "last") for way in ("in", "out")]}
BUILTINS = {"__rate_interval", "__interval", "__range"}

dashboard_path, queries, work = map(pathlib.Path, sys.argv[1:4])
dashboard = json.loads(dashboard_path.read_text())
problems = []


def run(*args):
    return subprocess.run([sys.executable, queries, *args, dashboard_path], check=True,
                          capture_output=True, text=True).stdout.splitlines()


raw = run()
defined = {v["name"] for v in dashboard["templating"]["list"]}
for expr in raw:
    for name in set(re.findall(r"\bmirt_\w+", expr)) - FAMILIES:
        problems.append(f"unknown metric {name} in {expr}")
    for name in set(re.findall(r"\$\{?(\w+)", expr)) - defined - BUILTINS:
        problems.append(f"undefined variable ${name} in {expr}")


def panels(items):
    for p in items:
        yield p
        yield from panels(p.get("panels", []))


for p in panels(dashboard["panels"]):
    if p["type"] != "row" and p.get("datasource", {}).get("uid") != "${datasource}":
        problems.append(f"panel {p['title']!r} does not use the datasource variable")

rules = {"groups": [{"name": "dashboard", "rules": [
    {"record": f"dashboard:expr_{i}", "expr": e} for i, e in enumerate(run("--resolve", "1m"))]}]}
work.mkdir(parents=True, exist_ok=True)
rules_file = work / "dashboard_rules.json"  # JSON is YAML, which promtool reads
rules_file.write_text(json.dumps(rules, indent=1))
check = subprocess.run(["promtool", "check", "rules", rules_file], capture_output=True, text=True)
if check.returncode:
    problems.append(check.stdout + check.stderr)

for p in problems:
    print(p)
sys.exit(1 if problems else 0)
