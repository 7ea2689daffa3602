"""Checks the shipped configurations: every key is one the exporter reads (a misspelt key is
ignored silently by the exporter), level and encoding are valid, and the three example files
say the same thing.

usage: check_configs.py EXAMPLES_DIR PACKAGED_CONFIG
"""
import json
import pathlib
import sys
import tomllib

import yaml

# Known keys per block; None marks a free-form block. The exporter ignores letter case here.
ENCODER = ["MessageKey", "LevelKey", "TimeKey", "NameKey", "CallerKey", "StacktraceKey",
           "LineEnding", "EncodeLevel", "EncodeTime", "EncodeDuration", "EncodeCaller",
           "EncodeName"]
SCHEMA = {
    "listen": str,
    "api": {"token": str, "url": str, "default_vhost": str, "default_app": str},
    "log": {
        "Level": str, "Development": bool, "DisableCaller": bool, "DisableStacktrace": bool,
        "Sampling": {"Initial": int, "Thereafter": int},
        "Encoding": str, "EncoderConfig": {k: str for k in ENCODER},
        "OutputPaths": list, "ErrorOutputPaths": list, "InitialFields": None,
    },
}
LEVELS = {"debug", "info", "warn", "error", "dpanic", "panic", "fatal"}


def problems(block, schema, path=""):
    known = {k.lower(): v for k, v in schema.items()}
    for key, value in block.items():
        where = f"{path}{key}"
        if key.lower() not in known:
            yield f"unknown key {where}"
            continue
        kind = known[key.lower()]
        if isinstance(kind, dict):
            if not isinstance(value, dict):
                yield f"{where} is not a block"
            else:
                yield from problems(value, kind, where + ".")
        elif kind is int and isinstance(value, float) and value.is_integer():
            pass  # JSON has only floating-point numbers
        elif kind is not None and not isinstance(value, kind):
            yield f"{where} is not a {kind.__name__}"
    log = block.get("log") if not path else None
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
    examples = pathlib.Path(sys.argv[1])
    files = [examples / f"config.{ext}" for ext in ("toml", "json", "yaml")]
    files.append(pathlib.Path(sys.argv[2]))
    failed = False
    trees = {}
    for f in files:
        trees[f] = tree = load(f)
        for p in problems(tree, SCHEMA):
            print(f"{f}: {p}")
            failed = True
    first, *others = files[:3]
    for f in others:
        if trees[f] != trees[first]:
            print(f"{f} differs from {first}")
            failed = True
    sys.exit(1 if failed else 0)


main()
