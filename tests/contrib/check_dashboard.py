"""Checks the Grafana dashboard against the exporter's metrics and PromQL itself: every mirt_
metric it names exists, every variable it uses is defined, every panel takes the data source
variable, every aggregation keeps `instance` (so that the vhosts of different media servers
stay apart), every expression (variables resolved) passes `promtool check rules`, and the job
and instance variables offer every kind of job that scrapes the exporter (`promtool test rules`
on a small fleet).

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
# the exporter's own
FAMILIES |= {"mirt_exporter_build_info"}
# metrics.extended
FAMILIES |= {f"mirt_{level}_{name}" for level in ("vhost", "app", "stream")
             for name in ["connections", "created_timestamp_seconds", "last_recv_timestamp_seconds",
                          "last_sent_timestamp_seconds"]
             + [f"{kind}_throughput_{way}_bits_per_second"
                for kind in ("avg", "max", "last") for way in ("in", "out")]}
BUILTINS = {"__rate_interval", "__interval", "__range"}
# The aggregations that drop labels; topk and bottomk keep their input's.
AGGREGATION = re.compile(r"\b(sum|min|max|avg|group|stddev|stdvar|count|count_values|quantile)"
                         r"\s*(?:(by|without)\s*\(([^)]*)\))?\s*\(")
MODIFIER = re.compile(r"\s*(by|without)\s*\(([^)]*)\)")

dashboard_path, queries, work = map(pathlib.Path, sys.argv[1:4])
dashboard = json.loads(dashboard_path.read_text())
problems = []


def run(*args):
    return subprocess.run([sys.executable, queries, *args, dashboard_path], check=True,
                          capture_output=True, text=True).stdout.splitlines()


def closing(expr, start):
    """The index just past the parenthesis that closes the one opened before `start`."""
    depth = 1
    for i in range(start, len(expr)):
        depth += {"(": 1, ")": -1}.get(expr[i], 0)
        if depth == 0:
            return i + 1
    return len(expr)


def grouping_problems(expr):
    for m in AGGREGATION.finditer(expr):
        modifier, labels = m.group(2), m.group(3)
        if modifier is None:  # or after the operand: sum(x) by (vhost)
            after = MODIFIER.match(expr, closing(expr, m.end()))
            if after:
                modifier, labels = after.groups()
        kept = {label.strip() for label in (labels or "").split(",")}
        if modifier is None or (modifier == "by") != ("instance" in kept):
            yield f"{m.group(1)} merges instances"


# A fleet in front of Prometheus: a job that scrapes an exporter's /metrics with its media
# server, one that probes a fleet through it, one that scrapes that exporter's own /metrics
# for its health alone, and a job of something else. The variables offer the first three.
FLEET = {
    "mirt-exporter": ["up", "mirt_exporter_build_info", "mirt_vhost_client_total"],
    "mirt-fleet": ["up", "mirt_probe_success", "mirt_vhost_client_total"],
    "mirt-health": ["up", "mirt_exporter_build_info", "process_cpu_seconds_total"],
    "node": ["up", "process_cpu_seconds_total"],
}
OFFERED_JOBS = ["mirt-exporter", "mirt-fleet", "mirt-health"]


def variable_selector(name):
    [v] = [v for v in dashboard["templating"]["list"] if v["name"] == name]
    query = v["query"]["query"] if isinstance(v["query"], dict) else v["query"]
    m = re.fullmatch(r"\s*label_values\(\s*(.*),\s*(\w+)\s*\)\s*", query, re.S)
    if not m or m.group(2) != name:
        problems.append(f"variable ${name} is not label_values(..., {name}): {query}")
        return None
    return re.sub(r"\$\{?\w+(?::\w+)?\}?", ".*", m.group(1))


def variables_test():
    series = [{"series": f'{name}{{job="{job}", instance="{job}:1"}}', "values": "1x3"}
              for job, names in FLEET.items() for name in names]
    tests = []
    for name, values in (("job", OFFERED_JOBS), ("instance", [f"{j}:1" for j in OFFERED_JOBS])):
        selector = variable_selector(name)
        if selector is None:
            continue
        tests.append({"expr": f"group by ({name}) ({selector})", "eval_time": "2m",
                      "exp_samples": [{"labels": f'{{{name}="{v}"}}', "value": 1}
                                      for v in values]})
    return {"rule_files": [], "evaluation_interval": "1m",
            "tests": [{"interval": "1m", "input_series": series, "promql_expr_test": tests}]}


raw = run()
defined = {v["name"] for v in dashboard["templating"]["list"]}
for expr in raw:
    for name in set(re.findall(r"\bmirt_\w+", expr)) - FAMILIES:
        problems.append(f"unknown metric {name} in {expr}")
    for name in set(re.findall(r"\$\{?(\w+)", expr)) - defined - BUILTINS:
        problems.append(f"undefined variable ${name} in {expr}")

    for problem in grouping_problems(expr):
        problems.append(f"{problem} in {expr}")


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
variables_file = work / "dashboard_variables_test.json"
variables_file.write_text(json.dumps(variables_test(), indent=1))
check = subprocess.run(["promtool", "test", "rules", variables_file], capture_output=True,
                       text=True)
if check.returncode:
    problems.append(check.stdout + check.stderr)

for p in problems:
    print(p)
sys.exit(1 if problems else 0)
