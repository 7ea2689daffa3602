"""Many scrapers at once against a large simulated media server, with clients
that misbehave mixed in: every well-behaved scrape gets a complete, correct
answer, and afterwards the exporter holds no more threads, descriptors or
memory than before.

MIRT_LOAD_SECONDS (default 10) and MIRT_LOAD_SCRAPERS (default 64) set the
run; `make load` runs it for 60 seconds. It stops by itself.
"""

import http.client
import json
import os
import re
import socket
import threading
import time
import unittest

import harness

SECONDS = float(os.environ.get("MIRT_LOAD_SECONDS", "10"))
SCRAPERS = int(os.environ.get("MIRT_LOAD_SCRAPERS", "64"))
SHAPE = dict(vhosts=4, apps=8, streams=16, pushes=2)
# After the load, the figures settle within this (pooled connections close,
# connection threads end); a figure that is still off then has leaked.
SETTLE_LIMIT = 30.0

SAMPLE = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*(\{.*\})? \S+$")

MALFORMED = [
    b"GARBAGE\r\n\r\n",
    b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",  # a TLS hello on plain HTTP
    b"GET /metrics HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n",
    b"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
    b"GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    b"GET /metrics HTTP/1.1\r\nHost: x\r\nX: " + b"a" * (1 << 20) + b"\r\n\r\n",
    b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\npartial",
    b"GET /metrics HTTP/1.1\r\nHost: x\r\n",  # never finished
    b"GET /metrics HTTP/9.9\r\n\r\n",
]


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.scrapes = 0
        self.problems = []
        self.misbehaved = 0

    def add(self, problem=None):
        with self.lock:
            self.scrapes += 1
            if problem:
                self.problems.append(problem)

    def other(self):
        with self.lock:
            self.misbehaved += 1


class LoadTest(unittest.TestCase):
    def setUp(self):
        args = []
        for key, value in SHAPE.items():
            args += ["--" + key, str(value)]
        work = harness.workdir(self)
        self.sim = harness.start(self, harness.Simulator, work, *args)
        self.exporter = harness.start(self, harness.Exporter, work,
                                      harness.config_file(work, self.sim.url))

    def figures(self):
        figures = harness.proc_status(self.exporter.pid)
        # The HTTP client's pooled connections to the media server.
        figures["pooled"] = harness.tcp_sockets(self.exporter.pid, remote_port=self.sim.port)
        figures["own_fds"] = figures["fds"] - figures["pooled"]
        # The allocator's bytes in use, as the exporter publishes them: unlike
        # VmRSS, they do not include what the allocator keeps for reuse.
        _, _, body = self.exporter.scrape("/debug/vars")
        memstats = json.loads(body)["memstats"]
        figures["heap"] = (memstats.get("uordblks", 0) + memstats.get("hblkhd", 0)) // 1024
        return figures

    def check_answer(self, status, body, labels):
        """None when the answer is complete and correct, else what is wrong."""
        if status != 200:
            return "status %d" % status
        text = body.decode("utf-8", "replace")
        if not text.endswith("\n"):
            return "no final newline"
        if not SAMPLE.match(text[:-1].rsplit("\n", 1)[-1]):
            return "incomplete last line"
        found = set()
        for line in text.splitlines():
            if re.match(harness.MEDIA_SERVER_FAMILY, line):
                found.add(line.rsplit(" ", 1)[0])
        if found != labels:
            return "%d mirt_ series instead of %d" % (len(found), len(labels))
        return None

    def scraper(self, deadline, keep_alive, labels, tally):
        connection = None
        while time.monotonic() < deadline:
            try:
                if connection is None:
                    connection = http.client.HTTPConnection(
                        "127.0.0.1", self.exporter.port, timeout=harness.SCRAPE_LIMIT)
                connection.request("GET", "/metrics")
                response = connection.getresponse()
                tally.add(self.check_answer(response.status, response.read(), labels))
            except (OSError, http.client.HTTPException) as error:
                tally.add("%s: %s" % (type(error).__name__, error))
                connection.close()
                connection = None
            if not keep_alive and connection is not None:
                connection.close()
                connection = None
        if connection is not None:
            connection.close()

    def raw(self, payload, read_limit, pause, deadline):
        """Sends `payload`, reads at most `read_limit` bytes of the answer with
        `pause` between small reads, and hangs up."""
        with socket.create_connection(("127.0.0.1", self.exporter.port), timeout=10) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            try:
                s.sendall(payload)
                received = 0
                while received < read_limit and time.monotonic() < deadline:
                    chunk = s.recv(1024)
                    if not chunk:
                        break
                    received += len(chunk)
                    time.sleep(pause)
            except OSError:
                pass  # the exporter may close a connection it will not serve

    def misbehaving(self, kind, deadline, tally):
        request = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
        i = 0
        while time.monotonic() < deadline:
            if kind == "disconnect":
                # Gone before, at the start of, or early in the answer.
                self.raw(request, [0, 1, 20000][i % 3], 0, deadline)
            elif kind == "slow":
                self.raw(request, 1 << 30, 0.05, deadline)
            elif kind == "malformed":
                self.raw(MALFORMED[i % len(MALFORMED)], 1 << 16, 0, deadline)
            elif kind == "idle":
                with socket.create_connection(("127.0.0.1", self.exporter.port)):
                    while time.monotonic() < deadline:
                        time.sleep(0.1)
            tally.other()
            i += 1

    def settle(self, baseline=None):
        """The figures once the threads and own descriptors are back to the
        baseline (without one: once they stop falling), or as they are when
        SETTLE_LIMIT has passed. Connection threads end a moment after their
        client hung up."""
        end = time.monotonic() + SETTLE_LIMIT
        previous = None
        while True:
            figures = self.figures()
            target = baseline or previous
            if target and (figures["Threads"] <= target["Threads"]
                           and figures["own_fds"] <= target["own_fds"]):
                return figures
            if time.monotonic() > end:
                return figures
            previous = figures
            time.sleep(0.3)

    def test_many_scrapers_with_misbehaving_clients(self):
        labels = {line.rsplit(" ", 1)[0]
                  for line in harness.mirt_samples(self.exporter.metrics())}
        self.assertEqual(len(labels), harness.expected_series(**SHAPE))
        baseline = self.settle()

        tally = Tally()
        deadline = time.monotonic() + SECONDS
        threads = [threading.Thread(target=self.scraper,
                                    args=(deadline, i % 2 == 0, labels, tally))
                   for i in range(SCRAPERS)]
        for kind in ("disconnect", "disconnect", "slow", "slow", "malformed", "idle"):
            threads.append(threading.Thread(target=self.misbehaving,
                                            args=(kind, deadline, tally)))
        for thread in threads:
            thread.start()
        time.sleep(min(SECONDS / 2, 5))
        during = self.figures()
        for thread in threads:
            thread.join()

        after = self.settle(baseline)
        print("\nload: %d scrapes by %d scrapers in %.0f s, %d errors; %d misbehaving clients"
              % (tally.scrapes, SCRAPERS, SECONDS, len(tally.problems), tally.misbehaved))
        print("exporter before/during/after: threads %d/%d/%d, fds %d/%d/%d "
              "(pooled %d/%d/%d), heap in use %d/%d/%d kB, VmRSS %d/%d/%d kB, VmHWM %d kB"
              % tuple([f[key] for key in ("Threads", "fds", "pooled", "heap", "VmRSS")
                       for f in (baseline, during, after)] + [after["VmHWM"]]))

        self.assertEqual(tally.problems[:5], [])
        self.assertGreaterEqual(tally.scrapes, SCRAPERS)
        self.assertLessEqual(after["Threads"], baseline["Threads"])
        self.assertLessEqual(after["own_fds"], baseline["own_fds"])
        # Of the connections to the media server that the walks ran on at
        # once, the pool keeps two idle ones for reuse and closes the rest.
        self.assertLessEqual(after["pooled"], 2)
        if not harness.sanitized():
            # What a scrape holds is freed after it: a leak of even a small
            # part of its answers would grow with the number of scrapes.
            self.assertLess(after["heap"], baseline["heap"] + 4 * 1024)
            # The allocator keeps arenas of the threads that ran at once;
            # VmRSS only has to stay bounded.
            self.assertLess(after["VmRSS"], baseline["VmRSS"] + 256 * 1024)

        # And the exporter still answers as before.
        status, _, body = self.exporter.scrape()
        self.assertIsNone(self.check_answer(status, body, labels))


if __name__ == "__main__":
    unittest.main()
