"""Checks that MirtExporterDown watches every scrape job the documentation gives: the jobs of
the README's YAML examples and of contrib/prometheus/prometheus.yml each have a target whose
`up` is 0, beside a job of something else, and `promtool test rules` expects the alert to fire
for exactly the documented jobs.

usage: check_alert_jobs.py README PROMETHEUS_YML RULES_YML WORK_DIR
"""
import json
import pathlib
import re
import subprocess
import sys

import yaml

readme, prometheus_yml, rules, work = map(pathlib.Path, sys.argv[1:5])


def job_names(config):
    return [job["job_name"] for job in (config or {}).get("scrape_configs", [])]


jobs = job_names(yaml.safe_load(prometheus_yml.read_text()))
for block in re.findall(r"^```yaml\n(.*?)^```", readme.read_text(), re.S | re.M):
    if "scrape_configs:" in block:
        jobs += job_names(yaml.safe_load(block))
jobs = sorted(set(jobs))
if len(jobs) < 2:
    sys.exit(f"expected the jobs of prometheus.yml and the README, found {jobs}")

OTHER = "node"  # another exporter's job: its failed scrapes are not the exporter's
test = {
    "rule_files": [str(rules.resolve())],
    "evaluation_interval": "1m",
    "tests": [{
        "interval": "1m",
        "input_series": [{"series": f'up{{job="{job}", instance="host:1"}}', "values": "0x10"}
                         for job in jobs + [OTHER]],
        "promql_expr_test": [{
            "expr": 'group by (job) (ALERTS{alertname="MirtExporterDown", alertstate="firing"})',
            "eval_time": "5m",
            "exp_samples": [{"labels": f'{{job="{job}"}}', "value": 1} for job in jobs],
        }],
    }],
}
work.mkdir(parents=True, exist_ok=True)
test_file = work / "alert_jobs_test.json"  # JSON is YAML, which promtool reads
test_file.write_text(json.dumps(test, indent=1))
check = subprocess.run(["promtool", "test", "rules", test_file], capture_output=True, text=True)
if check.returncode:
    print(f"MirtExporterDown does not fire for exactly the documented jobs {jobs}:")
    print(check.stdout + check.stderr)
sys.exit(check.returncode)
