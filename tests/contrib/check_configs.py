"""Checks the shipped configurations: every key is one the exporter reads (a misspelt key is
ignored by the exporter), every value decodes as the exporter decodes it, level and encoding
are valid, and the three example files say the same thing. The keys and the decoding come from
the exporter's configuration table, through mirt-config-keys.

usage: check_configs.py CONFIG_KEYS EXAMPLES_DIR PACKAGED_CONFIG
"""
import json
import pathlib
import subprocess
import sys
import tomllib

import yaml

LEVELS = {"debug", "info", "warn", "error", "dpanic", "panic", "fatal"}


def known(path, keys):
    """Whether the table reads `path` (a tuple of keys): "*" stands for any one key, and at
    the end for anything below (a free-form block). Letter case does not count."""
    for key in keys:
        if len(key) == len(path) or (key[-1] == "*" and len(path) >= len(key)):
            if all(k == "*" or k == p for k, p in zip(key, path)):
                return True
    return False


def leaves(block, path=()):
    for key, value in block.items():
        if isinstance(value, dict) and value:
            yield from leaves(value, path + (key.lower(),))
        else:
            yield path + (key.lower(),)


def problems(tree, keys):
    for path in leaves(tree):
        if not known(path, keys):
            yield f"unknown key {'.'.join(path)}"
    log = {k.lower(): v for k, v in tree.items()}.get("log")
    if isinstance(log, dict):
        if str(log.get("Level", "info")).lower() not in LEVELS:
            yield f"log.Level {log['Level']!r} is not a level"
        if log.get("Encoding") not in ("json", "console"):
            yield f"log.Encoding {log.get('Encoding')!r} is neither json nor console"


def load(path):
    text = path.read_bytes()
    if path.suffix == ".toml":
        return tomllib.loads(text.decode())
    if path.suffix == ".json":
        return json.loads(text)
    return yaml.safe_load(text)


def main():
    config_keys = sys.argv[1]
    examples = pathlib.Path(sys.argv[2])
    files = [examples / f"config.{ext}" for ext in ("toml", "json", "yaml")]
    files.append(pathlib.Path(sys.argv[3]))
    table = subprocess.run([config_keys], check=True, capture_output=True, text=True).stdout
    keys = [tuple(line.lower().split(".")) for line in table.splitlines()]
    failed = False
    trees = {}
    for f in files:
        trees[f] = tree = load(f)
        for p in problems(tree, keys):
            print(f"{f}: {p}")
            failed = True
    decoded = subprocess.run([config_keys, *files], capture_output=True, text=True)
    if decoded.returncode:
        print(decoded.stdout + decoded.stderr)
        failed = True
    first, *others = files[:3]
    for f in others:
        if trees[f] != trees[first]:
            print(f"{f} differs from {first}")
            failed = True
    sys.exit(1 if failed else 0)


main()
