"""Stopping under load: SIGTERM while 64 clients keep kshhost busy (queries, 10,000-row answers,
static files, clients that read slowly) stops accepting connections, lets the requests in flight
finish within KSH_STOP_WAIT, and ends with status 0 and a clean trace; a second SIGTERM ends
kshhost at once."""

import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

from kshtest import BUILD_DIR, KshHost

KSHSQL = os.path.join(BUILD_DIR, "kshsql")
SOAP = "///nex/soap"
BULK_ROWS = 10000


def envelope(inner):
    return ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body>%s'
            '</SOAP-ENV:Body></SOAP-ENV:Envelope>' % inner)


SMALL = envelope("<QV_Get><table>KXX.DISK</table><column>ORIGINNODE</column>"
                 "<filter>MOUNTPT;EQ;/var</filter></QV_Get>").encode()
BIG = envelope("<QV_Get><table>KXX.DISK</table><column>ORIGINNODE</column><column>MOUNTPT</column>"
               "</QV_Get>").encode()


def bulk_home():
    """A home whose hub has 10,000 more disks of web01:KXX."""
    home = tempfile.mkdtemp(prefix="kshe2e-stop-")
    db = os.path.join(home, "hub.db")
    subprocess.run([KSHSQL, "sqlite:" + db, "SELECT NODE FROM O4SRV.INODESTS"], check=True,
                   stdout=subprocess.DEVNULL, env=dict(os.environ, KSH_TRACE="0"))
    con = sqlite3.connect(db)
    con.executemany('INSERT INTO KXX_DISK (ORIGINNODE, MOUNTPT, TOTALMB, FREEMB, FREEPCT, STATUS, TIMESTAMP) '
                    'VALUES ("web01:KXX", ?, 100, 50, 50, 0, "1261222235500000")',
                    [("/bulk/%05d" % i,) for i in range(BULK_ROWS)])
    con.commit()
    con.close()
    return home


def exchange(port, request, pause=0.0, upload=0.0, timeout=120):
    """Sends one request on a new connection and reads the whole answer, 4 KB at a time with
    pause seconds between (a small receive window, so that a slow reader's answer stays on its way
    in the server). With upload, the body after the head is sent in pieces over that many
    seconds. Returns (status, body) or raises OSError."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        if pause:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        if upload:
            head, _, body = request.partition(b"\r\n\r\n")
            s.sendall(head + b"\r\n\r\n")
            pieces = [body[i:i + 40] for i in range(0, len(body), 40)]
            for piece in pieces:
                time.sleep(upload / len(pieces))
                s.sendall(piece)
        else:
            s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
            if pause:
                time.sleep(pause)
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 "):
        raise ConnectionError("no answer")
    status = int(head.split()[1])
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length" and len(body) != int(value):
            raise AssertionError("answer cut at %d of %s bytes" % (len(body), value.strip().decode()))
    return status, body


def post(body):
    return (b"POST %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: text/xml\r\n"
            b"Content-Length: %d\r\n\r\n" % (SOAP.encode(), len(body))) + body


GET_FILE = b"GET " + SOAP.encode() + b"/kshhsoap.htm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"


@unittest.skipUnless(os.path.exists(KSHSQL), "kshsql is not built")
class StopUnderLoad(unittest.TestCase):
    def setUp(self):
        self.home = bulk_home()

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self, stop_wait):
        host = KshHost(home=self.home, env={"KSH_STOP_WAIT": str(stop_wait), "KSH_HTTP_PER_IP": "512"})
        host.start()
        # The big answer is what the test thinks it is.
        status, body = exchange(host.port, post(BIG))
        self.assertEqual(status, 200)
        self.assertGreaterEqual(body.count(b"<ROW>"), BULK_ROWS)
        return host

    def load(self, host, clients, stop, pause=0.005, upload=1.5):
        """Starts clients that repeat their request until stop is set. Returns (threads, results):
        results collects (kind, outcome, when it ended) where outcome is "ok", "refused" (no
        connection, or no answer, for a request begun at the signal or later) or a fault."""
        results = []
        kinds = [("small", post(SMALL), 0, 0), ("big", post(BIG), 0, 0), ("file", GET_FILE, 0, 0),
                 ("slow reader", post(BIG), pause, 0), ("slow writer", post(SMALL), 0, upload)]

        def in_flight(began):
            # Sent well before the signal: the server had accepted it and must answer it whole.
            return host.signalled is None or began < host.signalled - 0.25

        def client(kind, request, slow, upload):
            while not stop.is_set():
                began = time.monotonic()
                try:
                    status, body = exchange(host.port, request, pause=slow, upload=upload)
                except (ConnectionError, socket.timeout, OSError) as e:
                    results.append((kind, "dropped in flight: %r" % e if in_flight(began) else "refused", time.monotonic()))
                    time.sleep(0.05)
                    continue
                except AssertionError as e:
                    results.append((kind, str(e), time.monotonic()))
                    continue
                if status == 200 and (kind == "file" or body.rstrip().endswith(b"</SOAP-ENV:Envelope>")):
                    if kind in ("big", "slow reader") and body.count(b"<ROW>") < BULK_ROWS:
                        results.append((kind, "rows missing", time.monotonic()))
                    else:
                        results.append((kind, "ok", time.monotonic()))
                elif status == 503 and not in_flight(began):
                    results.append((kind, "refused", time.monotonic()))
                else:
                    results.append((kind, "status %d" % status, time.monotonic()))

        threads = []
        for i in range(clients):
            kind, request, slow, upload = kinds[i % len(kinds)]
            t = threading.Thread(target=client, args=(kind, request, slow, upload), daemon=True)
            t.start()
            threads.append(t)
        return threads, results

    def test_sigterm_under_load_lets_requests_finish_and_exits_0(self):
        host = self.start(stop_wait=30)
        host.signalled = None
        stop = threading.Event()
        try:
            threads, results = self.load(host, 64, stop)
            time.sleep(3)
            served = len(results)
            t0 = host.signalled = time.monotonic()
            host.proc.send_signal(signal.SIGTERM)
            rc = host.proc.wait(60)
            took = time.monotonic() - t0
            stop.set()
            for t in threads:
                t.join(60)
            print("\nstop under load: %d exchanges before the signal, stopped in %.2f s" % (served, took))
            self.assertEqual(rc, 0, "".join(host.output[-20:]))
            self.assertLess(took, 30 + 10)
            faults = [r for r in results if r[1] not in ("ok", "refused")]
            self.assertEqual(faults, [])
            for kind in ("small", "big", "file", "slow reader", "slow writer"):
                self.assertIn(kind, {k for k, r, _ in results if r == "ok"})
            # Slow writers were sending their requests when the signal came: they got their answers.
            late = [k for k, r, done in results if r == "ok" and done > host.signalled + 0.2]
            print("answers that ended after the signal: %d (%d of slow writers)" % (len(late), late.count("slow writer")))
            self.assertIn("slow writer", late)
            # Nothing listens any more.
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", host.port), timeout=5).close()
            self.assertEqual(host.problems(), [])
        finally:
            stop.set()
            host.stop()
            host.cleanup()

    def test_a_second_sigterm_ends_at_once(self):
        host = self.start(stop_wait=120)
        host.signalled = None
        stop = threading.Event()
        try:
            # Slow writers keep requests in flight for longer than the test waits.
            threads, results = self.load(host, 16, stop, upload=60)
            time.sleep(1)
            host.signalled = time.monotonic()
            host.proc.send_signal(signal.SIGTERM)
            time.sleep(0.5)
            t0 = time.monotonic()
            host.proc.send_signal(signal.SIGTERM)
            rc = host.proc.wait(30)
            took = time.monotonic() - t0
            stop.set()
            print("\nsecond SIGTERM: ended in %.2f s with status %d" % (took, rc))
            self.assertLess(took, 5)
            self.assertNotEqual(rc, 0)
            self.assertTrue(any("second signal" in l for l in host.output), host.output[-5:])
        finally:
            stop.set()
            host.stop()
            host.cleanup()


if __name__ == "__main__":
    unittest.main()
