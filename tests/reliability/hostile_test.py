"""Clients that take answers and never read them, against the real exporter walking the real
simulator: a scraper is still answered while they hold every worker of the exporter's pool
(512), web.write_timeout cuts such a client off, and the exporter is back to its threads and
descriptors of before once they are gone; idle kept-alive clients cost no thread. The flood
takes some 10 s on two cores, and the threads it made end after the pool's idle time (20 s)."""

import http.client
import resource
import select
import socket
import time
import unittest

import harness

# Answers of some 150 KB: more than the exporter's send buffer holds for a client across a
# network, so a client that reads nothing leaves its answer stalled.
SHAPE = dict(vhosts=2, apps=10, streams=20, pushes=1)
CAP = 512  # the exporter's connections
FLOOD = 600
REQUEST = b"GET /metrics HTTP/1.1\r\nHost: exporter\r\n\r\n"


def never_reading(port):
    """A connection that has sent a scrape and reads nothing: a receive buffer of a few KiB
    and the segment size of an Ethernet path (not loopback's 64 KiB), so that the exporter's
    send buffer stays as small as for a client across a network."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1460)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    s.sendall(REQUEST)
    return s


def cut_off(s, wait):
    """Whether the exporter reset `s` (or ended it) within `wait` seconds; nothing is read."""
    poller = select.poll()
    poller.register(s.fileno(), select.POLLRDHUP)
    return bool(poller.poll(wait * 1000))


def scrape_status(port):
    """The status of one scrape on a new connection, or the error that ended it."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", "/metrics")
        answer = conn.getresponse()
        body = answer.read()
        return answer.status if answer.status != 200 or body.endswith(b"\n") else "partial"
    except (OSError, http.client.HTTPException) as error:
        return type(error).__name__
    finally:
        conn.close()


class HostileClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = harness.workdir(cls)
        args = [arg for key, value in SHAPE.items() for arg in ("--" + key, str(value))]
        cls.sim = harness.start(cls, harness.Simulator, cls.work, *args, "--frozen")

    def settled(self, exporter, baseline):
        """Threads and descriptors once they are back to `baseline` (or after 30 s)."""
        deadline = time.monotonic() + 30
        while True:
            figures = harness.proc_status(exporter.pid)
            if (figures["Threads"] <= baseline["Threads"] and figures["fds"] <= baseline["fds"]) \
                    or time.monotonic() > deadline:
                return figures
            time.sleep(0.2)

    def test_a_scraper_is_answered_while_the_flood_holds_every_connection(self):
        exporter = harness.start_exporter(self, self.work, self.sim)
        exporter.metrics()
        baseline = harness.proc_status(exporter.pid)
        flood = [never_reading(exporter.port) for _ in range(FLOOD)]
        try:
            harness.wait_until(
                lambda: harness.tcp_sockets(exporter.pid, local_port=exporter.port) >= CAP,
                "the flood to hold every connection")
            # Each client the exporter cuts off comes back at once, as a flood does.
            outcomes = []
            for _ in range(20):
                for i, s in enumerate(flood):
                    if cut_off(s, 0):
                        s.close()
                        flood[i] = never_reading(exporter.port)
                outcomes.append(scrape_status(exporter.port))
                if outcomes[-1] == 200:
                    break
                time.sleep(0.5)
            held = harness.tcp_sockets(exporter.pid, local_port=exporter.port)
        finally:
            for s in flood:
                s.close()
        print(f"\nflood of {FLOOD}: the scraper's outcomes {outcomes}, the exporter holding "
              f"{held} connections")
        self.assertEqual(outcomes[-1], 200, outcomes)
        self.assertGreaterEqual(held, CAP - 16)  # answered during the flood, not after it
        after = self.settled(exporter, baseline)
        self.assertLessEqual(after["Threads"], baseline["Threads"])
        self.assertLessEqual(after["fds"], baseline["fds"])
        self.assertEqual(scrape_status(exporter.port), 200)

    def test_the_write_timeout_cuts_off_a_client_that_never_reads(self):
        exporter = harness.start_exporter(self, self.work, self.sim, name="timed",
                                          MIRT_E_WEB__WRITE_TIMEOUT="1s")
        with never_reading(exporter.port) as s:
            self.assertTrue(cut_off(s, 10))
            with self.assertRaises(ConnectionResetError):  # reset, not ended in order
                while s.recv(65536):
                    pass
        self.assertEqual(scrape_status(exporter.port), 200)

    def test_idle_kept_alive_connections_hold_no_thread(self):
        """More kept-alive connections than the pool has threads, each answered once and
        then idle: all are kept (the cap is web.max_connections) and none holds a thread."""
        idle_count, cap = 700, 1000
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < cap + 100:
            self.skipTest(f"needs {cap + 100} descriptors")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, cap + 100), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        exporter = harness.start_exporter(self, self.work, self.sim, name="idle",
                                          MIRT_E_WEB__MAX_CONNECTIONS=str(cap))
        baseline = harness.proc_status(exporter.pid)
        idle = []
        try:
            for _ in range(idle_count):
                conn = http.client.HTTPConnection("127.0.0.1", exporter.port, timeout=10)
                conn.request("GET", "/-/healthy")
                answer = conn.getresponse()
                self.assertEqual(answer.status, 200)
                answer.read()
                idle.append(conn)
            held = harness.tcp_sockets(exporter.pid, local_port=exporter.port)
            figures = harness.proc_status(exporter.pid)
            # Every connection kept open, still usable, and the threads of before, give or
            # take the few workers that answered.
            self.assertEqual(held, idle_count + 1)  # the listening socket too
            self.assertLessEqual(figures["Threads"], baseline["Threads"] + 8)
            for conn in (idle[0], idle[-1]):
                conn.request("GET", "/-/healthy")
                self.assertEqual(conn.getresponse().read(), b"mirt-exporter is Healthy.\n")
        finally:
            for conn in idle:
                conn.close()


if __name__ == "__main__":
    unittest.main()
