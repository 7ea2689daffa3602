"""Checks that the manual page's CONFIGURATION section documents exactly the keys of the
exporter's configuration table: every key path mirt-config-keys prints is the tag of an entry
(a tag may name several keys: `.BR api.default_vhost ", " api.default_app`), and every key a
tag names is one the table reads.

A placeholder in italics stands for any name (`.BI probe.modules. name` is
"probe.modules.*"). A table key below such a block of named entries
("probe.modules.*.api.url") is documented by that block's entry and the key's own entry at
the top ("api.url"), as the manual page says the blocks take the top-level keys.

usage: check_manual_keys.py CONFIG_KEYS MANUAL_PAGE
"""
import re
import shlex
import subprocess
import sys

config_keys, manual = sys.argv[1:3]
keys = subprocess.run([config_keys], check=True, capture_output=True,
                      text=True).stdout.split()

text = open(manual).read()
section = re.search(r"^\.SH CONFIGURATION\n(.*?)^\.SH ", text, re.S | re.M)
if not section:
    sys.exit(f"{manual} has no CONFIGURATION section")
lines = section.group(1).splitlines()

# Font macros: the fonts their arguments alternate between.
FONTS = {".B": "B", ".I": "I", ".BI": "BI", ".IB": "IB", ".BR": "BR", ".RB": "RB", ".IR": "IR",
         ".RI": "RI"}


def rendered(line):
    """The tag line's text, with its italic parts as "*"."""
    macro, *args = shlex.split(line)
    fonts = FONTS.get(macro)
    if fonts is None:
        sys.exit(f"unexpected tag line: {line}")
    if len(fonts) == 1:
        return "*" if fonts == "I" else " ".join(args)
    out = "".join("*" if fonts[i % 2] == "I" else a for i, a in enumerate(args))
    return re.sub(r"\\fI.*?\\f[PR]", "*", out)


documented = set()
for i, line in enumerate(lines[:-1]):
    if line == ".TP":
        documented |= {w for w in re.split(r"[,\s]+", rendered(lines[i + 1])) if w}


def covered(key):
    if key in documented:
        return True
    if ".*." in key:  # below a block of named entries
        block, rest = key.split(".*.", 1)
        return block + ".*" in documented and covered(rest)
    return False


problems = [f"not in the manual page: {k}" for k in keys if not covered(k)]
readable = set(keys) | {k[:k.index(".*") + 2] for k in keys if ".*" in k}
problems += [f"in the manual page, not a key: {k}" for k in sorted(documented - readable)]
for p in problems:
    print(p)
sys.exit(1 if problems else 0)
