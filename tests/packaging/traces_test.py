#!/usr/bin/env python3
"""The stack traces of the packaged, stripped binary, without and with its debug symbols.

traces_test.py DIR: DIR holds the unpacked packages (package_test.sh build). The binary runs
against a media server that is not there, so a scrape logs "unable to fetch vhosts" with a
stack trace. Without the debug symbols each frame still names its function; with them (the
debug package's file, found through the binary's debug link) the exporter's frames also give
file and line. No frame has an empty location.

traces_test.py DIR MEDIASIM: with the simulator MEDIASIM, whose application list fails so
that each scrape logs one "unable to fetch apps" error entry, a hundred traced entries keep
the process's private memory within 1 MiB of what the same scrapes cost without traces,
4 MiB with the debug symbols.
"""

import contextlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

DIR = sys.argv.pop(1) if len(sys.argv) > 1 else ""
MEDIASIM = sys.argv.pop(1) if len(sys.argv) > 1 else ""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def closed_address():
    # A port that was free a moment ago: nothing listens there.
    return f"127.0.0.1:{free_port()}"


@contextlib.contextmanager
def exporter(binary, env=None, api=None):
    """(process, port, log file) of `binary` running until the block ends, pointed at the
    media server at `api` (by default one that is not there), with `env` added to its
    environment."""
    port = free_port()
    environment = {k: v for k, v in os.environ.items() if not k.startswith("MIRT_E_")}
    environment.update({"MIRT_E_LISTEN": f"127.0.0.1:{port}",
                        "MIRT_E_API__URL": f"http://{api or closed_address()}", **(env or {})})
    with tempfile.TemporaryFile() as log:
        proc = subprocess.Popen([binary, "-c", ""], env=environment, stdout=subprocess.DEVNULL,
                                stderr=log)
        try:
            yield proc, port, log
        finally:
            proc.terminate()
            proc.wait(10)


def scrape(proc, port):
    """One scrape, once the exporter listens: its status."""
    deadline = time.monotonic() + 10
    while True:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as answer:
                answer.read()
                return answer.status
        except urllib.error.HTTPError as e:
            e.read()
            return e.code
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def entries(log):
    log.seek(0)
    return [json.loads(line) for line in log.read().decode().splitlines()]


def trace_of(binary):
    """The stack trace of the entry a failing scrape logs."""
    with exporter(binary) as (proc, port, log):
        if scrape(proc, port) != 500:
            raise AssertionError("the scrape did not fail")
        for entry in entries(log):
            if entry.get("msg") == "unable to fetch vhosts":
                return entry["stacktrace"]
    raise AssertionError("no 'unable to fetch vhosts' entry")


def private_kib(pid):
    """Private_Clean + Private_Dirty of /proc/PID/smaps_rollup."""
    figures = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            words = line.split()
            if len(words) == 3 and words[2] == "kB":
                figures[words[0].rstrip(":")] = int(words[1])
    return figures["Private_Clean"] + figures["Private_Dirty"]


@contextlib.contextmanager
def failing_simulator():
    """The address of a simulated media server whose one application list always fails."""
    sim = subprocess.Popen([MEDIASIM, "--listen", "127.0.0.1:0", "--vhosts", "1", "--apps", "1",
                            "--streams", "1", "--fault",
                            "path=/v1/vhosts/vhost-1/apps,kind=status,status=500"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = sim.stdout.readline()
        if not line.startswith("listening on "):
            raise AssertionError(f"mirt-mediasim did not start: {line!r}")
        yield line.split()[-1]
    finally:
        sim.terminate()
        sim.wait(10)


def growth_kib(binary, api, traces, n=100):
    """How much private memory `n` failing scrapes of the media server at `api` add, each
    logging one "unable to fetch apps" error entry, with its stack trace when `traces`. The
    logger is the start-up one's form without its thinning, so that the two runs differ only
    in their traces."""
    env = {"MIRT_E_LOG__ENCODING": "json", "MIRT_E_LOG__OUTPUTPATHS": "stderr",
           "MIRT_E_LOG__ENCODERCONFIG__MESSAGEKEY": "msg",
           "MIRT_E_LOG__ENCODERCONFIG__STACKTRACEKEY": "stacktrace",
           "MIRT_E_LOG__DISABLESTACKTRACE": "false" if traces else "true"}
    with exporter(binary, env, api) as (proc, port, log):
        deadline = time.monotonic() + 10
        while not listening(port):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the exporter does not listen")
            time.sleep(0.02)
        idle = private_kib(proc.pid)
        for _ in range(n):
            scrape(proc, port)
        after = private_kib(proc.pid)
        traced = sum(1 for e in entries(log)
                     if e.get("msg") == "unable to fetch apps" and "stacktrace" in e)
    assert traced == (n if traces else 0), f"{traced} traced entries"
    return after - idle


def listening(port):
    """Whether a socket listens on 127.0.0.1:port, without connecting to it."""
    want = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return any(row[1] == want and row[3] == "0A" for row in rows)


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
        found = [f for f in frames(trace) if f[0].startswith("mirt::prometheus::WalkMediaServer(")]
        self.assertTrue(found, trace)
        for name, location in frames(trace):
            self.assertTrue(name, trace)
            self.assertNotEqual(location, "", trace)
            if location is not None:
                self.assertRegex(location, r"^.+:\d+$", trace)
        return found[0]

    def test_without_debug_symbols_functions_are_named(self):
        self.assertEqual(self.collect_frame(trace_of(self.binary)), (
            "mirt::prometheus::WalkMediaServer(mirt::api::Client const&, "
            "mirt::prometheus::ModuleView, mirt::log::Logger const&, mirt::metrics::MetricSink&, "
            "mirt::util::Context const&)", None))

    def add_debug_file(self):
        # Installed, the debug file lies under /usr/lib/debug/.build-id; the binary's debug
        # link finds the same file in .debug/ beside it without touching the system.
        build_ids = os.path.join(DIR, "debug-root/usr/lib/debug/.build-id")
        [debug] = [os.path.join(d, f) for d, _, fs in os.walk(build_ids) for f in fs]
        os.mkdir(os.path.join(self.tmp, ".debug"))
        shutil.copy(debug, os.path.join(self.tmp, ".debug", os.path.basename(debug)))

    def test_with_debug_symbols_frames_give_file_and_line(self):
        self.add_debug_file()
        name, location = self.collect_frame(trace_of(self.binary))
        self.assertRegex(location, r"/src/prometheus/walk\.cpp:\d+$")

    def test_traced_entries_keep_private_memory_within_bounds(self):
        # Memory, not time: what a hundred traces add beyond what the same scrapes add.
        if not MEDIASIM:
            self.skipTest("no simulator given")
        with failing_simulator() as api:
            for debug, bound in ((False, 1024), (True, 4096)):
                with self.subTest(debug_symbols=debug):
                    if debug:
                        self.add_debug_file()
                    cost = growth_kib(self.binary, api, True) - growth_kib(self.binary, api, False)
                    self.assertLessEqual(cost, bound, f"{cost} KiB for 100 traces")


if __name__ == "__main__":
    unittest.main()
