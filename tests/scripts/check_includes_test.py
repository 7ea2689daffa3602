#!/usr/bin/env python3
"""The include check on small source trees: each rule it holds fails a tree that breaks it.
Usage: check_includes_test.py CHECK_INCLUDES"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "scripts", "check-includes")

# Headers every tree has, so that the includes below name files that exist.
HEADERS = ["exporter/settings.h", "prometheus/walk.h", "api/client.h", "platform/log/logger.h"]


def run(files):
    with tempfile.TemporaryDirectory() as src:
        for path, text in {**{h: "" for h in HEADERS}, **files}.items():
            os.makedirs(os.path.join(src, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(src, path), "w", encoding="utf-8") as out:
                out.write(text)
        done = subprocess.run([sys.executable, CHECK, src], capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckIncludes(unittest.TestCase):
    def test_each_rule(self):
        cases = [
            # (what, files, the line printed, or None when the tree holds)
            ("the composer includes all", {
                "main.cpp": '#include "exporter/settings.h"\n',
                "exporter/live.cpp": '#include "exporter/settings.h"\n#include "prometheus/walk.h"\n',
                "prometheus/walk.cpp": '#include "api/client.h"\n#include "platform/log/logger.h"\n',
            }, None),
            ("a library reaches up into the exporter", {
                "prometheus/walk.cpp": '#include "exporter/settings.h"\n',
            }, "only main.cpp and exporter/ include exporter/: prometheus/walk.cpp -> "
               "exporter/settings.h"),
            ("a main.cpp of a library is no composer", {
                "api/main.cpp": '#include "exporter/settings.h"\n',
            }, "only main.cpp and exporter/ include exporter/: api/main.cpp -> exporter/settings.h"),
            ("platform includes outside platform/", {
                "platform/log/logger.cpp": '#include "api/client.h"\n',
            }, "platform library includes a header outside platform/: "
               "platform/log/logger.cpp -> api/client.h"),
            ("two folders include each other", {
                "api/client.cpp": '#include "prometheus/walk.h"\n',
                "prometheus/walk.cpp": '#include "api/client.h"\n',
            }, "the folders include each other in a cycle: api -> prometheus -> api"),
        ]
        for what, files, line in cases:
            with self.subTest(what):
                code, out = run(files)
                if line is None:
                    self.assertEqual((code, out.startswith("layering holds")), (0, True), out)
                else:
                    self.assertEqual(code, 1, out)
                    self.assertIn(line, out.splitlines())


if __name__ == "__main__":
    unittest.main()
