#!/usr/bin/env python3
"""The stack traces of the packaged, stripped binary, without and with its debug symbols.

traces_test.py DIR: DIR holds the unpacked packages (package_test.sh build). The binary runs
against a media server that is not there, so a scrape logs "unable to fetch vhosts" with a
stack trace. Without the debug symbols each frame still names its function; with them (the
debug package's file, found through the binary's debug link) the exporter's frames also give
file and line. No frame has an empty location.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

DIR = sys.argv.pop(1) if len(sys.argv) > 1 else ""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def closed_address():
    # A port that was free a moment ago: nothing listens there.
    return f"127.0.0.1:{free_port()}"


def trace_of(binary):
    """The stack trace of the entry a failing scrape logs."""
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("MIRT_E_")}
    env.update({"MIRT_E_LISTEN": f"127.0.0.1:{port}",
                "MIRT_E_API__URL": f"http://{closed_address()}"})
    with tempfile.TemporaryFile() as log:
        proc = subprocess.Popen([binary, "-c", ""], env=env, stdout=subprocess.DEVNULL,
                                stderr=log)
        try:
            deadline = time.monotonic() + 10
            while True:
                try:
                    urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10)
                except urllib.error.HTTPError as e:
                    if e.code == 500:
                        break
                    raise
                except OSError:
                    if proc.poll() is not None or time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
        finally:
            proc.terminate()
            proc.wait(10)
        log.seek(0)
        for line in log.read().decode().splitlines():
            entry = json.loads(line)
            if entry.get("msg") == "unable to fetch vhosts":
                return entry["stacktrace"]
    raise AssertionError("no 'unable to fetch vhosts' entry")


def frames(trace):
    """(function, location or None) per frame."""
    lines = trace.split("\n")
    out = []
    for line in lines:
        if line.startswith("\t"):
            out[-1] = (out[-1][0], line[1:])
        else:
            out.append((line, None))
    return out


class StackTraces(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="mirt-traces-")
        self.binary = os.path.join(self.tmp, "mirt-exporter")
        shutil.copy(os.path.join(DIR, "root/usr/bin/mirt-exporter"), self.binary)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def collect_frame(self, trace):
        found = [f for f in frames(trace) if f[0].startswith("mirt::exporter::configData::Collect")]
        self.assertTrue(found, trace)
        for name, location in frames(trace):
            self.assertTrue(name, trace)
            self.assertNotEqual(location, "", trace)
            if location is not None:
                self.assertRegex(location, r"^.+:\d+$", trace)
        return found[0]

    def test_without_debug_symbols_functions_are_named(self):
        self.assertEqual(self.collect_frame(trace_of(self.binary)), (
            "mirt::exporter::configData::Collect(mirt::metrics::MetricSink&) const", None))

    def test_with_debug_symbols_frames_give_file_and_line(self):
        # Installed, the debug file lies under /usr/lib/debug/.build-id; the binary's debug
        # link finds the same file in .debug/ beside it without touching the system.
        build_ids = os.path.join(DIR, "debug-root/usr/lib/debug/.build-id")
        [debug] = [os.path.join(d, f) for d, _, fs in os.walk(build_ids) for f in fs]
        os.mkdir(os.path.join(self.tmp, ".debug"))
        shutil.copy(debug, os.path.join(self.tmp, ".debug", os.path.basename(debug)))
        name, location = self.collect_frame(trace_of(self.binary))
        self.assertRegex(location, r"/src/prometheus/collector\.cpp:\d+$")


if __name__ == "__main__":
    unittest.main()
