"""The HTTP edge against hostile clients, with raw sockets: request heads that frame the body
twice or carry a NUL, methods and transfer codings the server does not serve, clients that send
their head or body too slowly from several addresses, and the per-address connection cap."""

import socket
import threading
import time
import unittest

import requests

from kshtest import KshTestCase


def exchange(port, data, wait=5.0, source="127.0.0.1"):
    """Sends data on a new connection and reads until the server closes it (or wait passes).
    Returns (bytes read, whether the server closed the connection)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=wait, source_address=(source, 0))
    try:
        s.sendall(data)
        return read_until_closed(s, wait)
    finally:
        s.close()


def read_until_closed(s, wait):
    out = b""
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        s.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            return out, True
        if not chunk:
            return out, True
        out += chunk
    return out, False


def read_answer(s):
    """One whole answer with a Content-Length from a kept-alive connection."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int([line.split(b":")[1] for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:")][0])
    while len(body) < length:
        body += s.recv(65536)
    return head + b"\r\n\r\n" + body


def status_lines(data):
    return [line for line in data.split(b"\r\n") if line.startswith(b"HTTP/1.")]


class RequestHeadTest(KshTestCase):
    """Heads that are refused before anything of the request is used."""

    HOST_FILES = {"HTML/a.txt": "text"}
    EXPECTED_ERRORS = [r"Must specify a valid QV method"]  # the chunked body that is no request

    CASES = [
        # (name, request, status)
        ("two lengths that disagree",
         b"POST ///nex/soap HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 44\r\n\r\n"
         b"abcGET ///nex/soap/a.txt HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        ("a length that is not a number",
         b"POST ///nex/soap HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3x\r\n\r\nabc", 400),
        ("NUL in the target",
         b"GET ///nex/soap/a.txt\x00/../../hub.db HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        ("NUL in the method", b"G\x00ET ///nex/soap/a.txt HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        ("NUL in the query", b"GET ///nex/soap/a.txt?a=1\x00&action=x HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        ("NUL in the version", b"GET ///nex/soap/a.txt HTTP/1.1\x00x\r\nHost: x\r\n\r\n", 400),
        ("unknown method", b"FOO ///nex/soap/a.txt HTTP/1.1\r\nHost: x\r\n\r\n", 405),
        ("CONNECT", b"CONNECT 127.0.0.1:22 HTTP/1.1\r\nHost: 127.0.0.1:22\r\n\r\n", 405),
        ("PUT", b"PUT ///nex/soap/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx", 405),
        ("lower-case method", b"get ///nex/soap/a.txt HTTP/1.1\r\nHost: x\r\n\r\n", 405),
        ("unknown coding", b"POST ///nex/soap HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc", 501),
        ("coding before chunked",
         b"POST ///nex/soap HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 501),
        ("two coding headers",
         b"POST ///nex/soap HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: x\r\n\r\n", 501),
        ("length and coding",
         b"POST ///nex/soap HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
         b"4\r\nabcd\r\n0\r\n\r\n", 400),
    ]

    def test_refused_heads_get_their_status_and_the_connection_is_closed(self):
        for name, request, status in self.CASES:
            with self.subTest(name):
                data, closed = exchange(self.host.port, request)
                lines = status_lines(data)
                self.assertEqual(len(lines), 1, data[:300])  # nothing after the refusal is served
                self.assertTrue(lines[0].startswith(b"HTTP/1.1 %d " % status), lines[0])
                self.assertIn(b"\r\nConnection: close\r\n", data)
                self.assertTrue(closed)
                if status == 405:
                    self.assertIn(b"\r\nAllow: GET, HEAD, POST\r\n", data)
                self.assertNotIn(b"text\r\n", data)

    def test_accepted_heads(self):
        # The same length twice is one length; chunked alone is read; the server keeps serving.
        for request in (b"GET ///nex/soap/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 0\r\n"
                        b"Connection: close\r\n\r\n",
                        b"HEAD ///nex/soap/a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                        b"GET ///nex/soap/a.txt?a=1&b=%20 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"):
            data, _ = exchange(self.host.port, request)
            self.assertTrue(data.startswith(b"HTTP/1.1 200 "), data[:200])
        data, _ = exchange(self.host.port, b"POST ///nex/soap HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                                           b"Connection: close\r\n\r\n5\r\n<a/>\n\r\n0\r\n\r\n")
        self.assertTrue(status_lines(data)[0].startswith(b"HTTP/1.1 500 "), data[:200])  # a SOAP fault
        self.assertIn(b"<SOAP-ENV:Fault>", data)
        self.assertEqual(self.get("///nex/soap/a.txt").text, "text")


class SlowClientTest(KshTestCase):
    """Deadlines for the request head and the body, and the connections per client address."""

    HEAD_TIMEOUT = 3
    HOST_ENV = {"KSH_HTTP_HEADER_TIMEOUT": str(HEAD_TIMEOUT), "KSH_HTTP_MIN_RATE": "1000"}
    HOST_FILES = {"HTML/a.txt": "text"}
    SOURCES = ["127.0.0.%d" % i for i in range(2, 6)]
    PER_ADDRESS = 64  # the default cap

    def test_trickling_clients_from_several_addresses_lock_nobody_out(self):
        held = []
        for source in self.SOURCES:
            for _ in range(self.PER_ADDRESS):
                s = socket.create_connection(("127.0.0.1", self.host.port), timeout=10, source_address=(source, 0))
                s.sendall(b"GET ///nex/soap/a.txt HTTP/1.1\r\nHo")
                held.append(s)
        stop = threading.Event()

        def trickle():
            while not stop.wait(0.5):
                for s in held:
                    try:
                        s.send(b"x")
                    except OSError:
                        pass
        t = threading.Thread(target=trickle)
        t.start()
        try:
            # A fresh client is answered at once while the others hold their connections.
            start = time.monotonic()
            r = requests.get(self.host.url + "///nex/soap/a.txt", timeout=1)
            print("\nfresh client answered in %.3f s beside %d trickling connections"
                  % (time.monotonic() - start, len(held)))
            self.assertEqual(r.text, "text")
            # One more connection from an address at its cap is closed unanswered.
            data, closed = exchange(self.host.port, b"GET ///nex/soap/a.txt HTTP/1.1\r\nHost: x\r\n\r\n",
                                    wait=3, source=self.SOURCES[0])
            self.assertEqual(data, b"")
            self.assertTrue(closed)
            # Past the head deadline every trickling connection has its 408 and is closed.
            for s in held:
                data, closed = read_until_closed(s, self.HEAD_TIMEOUT + 5)
                self.assertTrue(data.startswith(b"HTTP/1.1 408 "), data[:100])
                self.assertTrue(closed)
        finally:
            stop.set()
            t.join()
            for s in held:
                s.close()
        # The addresses may connect again, once the server has let go of the closed connections
        # (it counts them per address until its event thread has cleaned them up).
        deadline = time.monotonic() + 10
        while True:
            data, _ = exchange(self.host.port, b"GET ///nex/soap/a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                               source=self.SOURCES[0])
            if data.startswith(b"HTTP/1.1 200 ") or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertTrue(data.startswith(b"HTTP/1.1 200 "), data[:100])

    def test_head_deadline_counts_from_the_previous_answer(self):
        s = socket.create_connection(("127.0.0.1", self.host.port), timeout=10)
        try:
            request = b"GET ///nex/soap/a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
            for _ in range(3):  # each answer gives the next request its own deadline
                s.sendall(request)
                self.assertTrue(read_answer(s).startswith(b"HTTP/1.1 200 "))
                time.sleep(self.HEAD_TIMEOUT - 1.5)
            start = time.monotonic()
            data, closed = read_until_closed(s, self.HEAD_TIMEOUT + 5)
            self.assertTrue(data.startswith(b"HTTP/1.1 408 "), data[:100])
            self.assertTrue(closed)
            self.assertLess(time.monotonic() - start, self.HEAD_TIMEOUT + 4)
        finally:
            s.close()

    def test_slow_body_is_closed(self):
        s = socket.create_connection(("127.0.0.1", self.host.port), timeout=30)
        try:
            s.sendall(b"POST ///nex/soap HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n<a>")
            start = time.monotonic()
            closed = False
            while time.monotonic() - start < 25 and not closed:
                try:
                    s.send(b"x" * 100)  # 200 bytes a second, below the 1000 asked
                except OSError:
                    closed = True
                    break
                s.settimeout(0.5)
                try:
                    closed = s.recv(65536) == b""
                except socket.timeout:
                    pass
                except ConnectionResetError:
                    closed = True
            elapsed = time.monotonic() - start
            print("\nslow body closed after %.1f s" % elapsed)
            self.assertTrue(closed)
            self.assertGreater(elapsed, 9)  # the first 10 s of a body are not measured
        finally:
            s.close()
        self.assertEqual(self.get("///nex/soap/a.txt").text, "text")


SOAP_GET_DISK = ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body>'
                 "<QV_Get><table>KXX.DISK</table></QV_Get></SOAP-ENV:Body></SOAP-ENV:Envelope>")
SOAP_GET_ACCESS = ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body>'
                   "<QV_Get><table>O4SRV.TOBJACCL</table>%s</QV_Get></SOAP-ENV:Body></SOAP-ENV:Envelope>")


class AnswerSizeTest(KshTestCase):
    """An answer larger than the largest one the server sends (a small bound here)."""

    HOST_ENV = {"KSH_MAX_ANSWER": "32768"}
    EXPECTED_ERRORS = [r"The answer passes the largest answer"]
    ONE_ROW = "OBJNAME;EQ;big_007_" + "m" * 20

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Rows enough for an answer of about 60 KiB.
        with requests.Session() as s:
            for i in range(300):
                r = s.get(cls.host.url + "///nex/soap", timeout=30, params={
                    "action": "insert", "table": "O4SRV.TOBJACCL", "filter": "OBJNAME;EQ;big_%03d_%s" % (i, "m" * 20),
                    "filter2": "OBJCLASS;EQ;5140", "filter3": "NODEL;EQ;HUB_DEMO", "filter4": "OPERATION;EQ;R"})
                assert r.status_code == 200, r.text

    def test_soap_answer_past_the_bound_is_a_server_fault(self):
        r = self.post("///nex/soap", SOAP_GET_ACCESS % "")
        self.assertEqual(r.status_code, 500)
        self.assertIn("<faultcode>SOAP-ENV:Server</faultcode>", r.text)
        self.assertIn("<faultstring>The answer is larger than this server sends.</faultstring>", r.text)
        self.assertNotIn("big_", r.text)
        # An answer within the bound is whole.
        r = self.post("///nex/soap", SOAP_GET_ACCESS % ("<filter>%s</filter>" % self.ONE_ROW))
        self.assertEqual(r.status_code, 200)
        self.assertEqual(r.text.count("big_007_"), 1)
        self.assertTrue(r.text.endswith("</SOAP-CHK:Success></SOAP-ENV:Body></SOAP-ENV:Envelope>"), r.text[-200:])

    def test_other_answer_past_the_bound_is_an_error_page(self):
        r = self.get("///nex/soap?action=start&table=O4SRV.TOBJACCL")
        self.assertEqual(r.status_code, 500)
        self.assertEqual(r.headers["Content-Type"], "text/html; charset=utf-8")
        self.assertIn("The answer is larger than this server sends.", r.text)
        self.assertNotIn("big_", r.text)
        r = self.get("///nex/soap?action=start&table=O4SRV.TOBJACCL&filter=" + self.ONE_ROW)
        self.assertEqual(r.status_code, 200)
        self.assertEqual(r.text.count("<ROW>"), 1)
        self.assertTrue(r.text.rstrip().endswith("</REQUEST>"), r.text[-200:])


class AnswerMemoryTest(KshTestCase):
    """Answers in memory across all connections bounded (here to a few answers at a time):
    requests wait their turn, and none gets a cut answer."""

    HOST_ENV = {"KSH_MAX_ANSWERS_MEMORY": "98304", "KSH_ANSWERS_WAIT": "20"}
    CLIENTS = 16

    def run_clients(self, rounds):
        results = []
        lock = threading.Lock()

        def client():
            with requests.Session() as s:
                for _ in range(rounds):
                    r = s.post(self.host.url + "///nex/soap", data=SOAP_GET_DISK, timeout=60,
                               headers={"Content-Type": "text/xml"})
                    with lock:
                        results.append((r.status_code, r.text))
        threads = [threading.Thread(target=client) for _ in range(self.CLIENTS)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return results, time.monotonic() - start

    def test_requests_wait_their_turn(self):
        reference = self.post("///nex/soap", SOAP_GET_DISK).text
        self.assertIn("</SOAP-CHK:Success>", reference)
        results, elapsed = self.run_clients(8)
        print("\n%d answers in %.2f s with room for a few at a time" % (len(results), elapsed))
        self.assertEqual([status for status, _ in results], [200] * len(results))
        self.assertTrue(all(text == reference for _, text in results))


class AnswerMemoryRefusedTest(AnswerMemoryTest):
    """The same without a wait: a request that finds no room gets 503, never a cut answer."""

    HOST_ENV = {"KSH_MAX_ANSWERS_MEMORY": "98304", "KSH_ANSWERS_WAIT": "0"}
    EXPECTED_ERRORS = [r"Unable to grow the response buffer"]

    def test_requests_wait_their_turn(self):
        reference = self.post("///nex/soap", SOAP_GET_DISK).text
        results, _ = self.run_clients(8)
        refused = [text for status, text in results if status == 503]
        faults = [text for status, text in results if status == 500]
        print("\n%d answers, %d refused with 503, %d server faults" % (len(results), len(refused), len(faults)))
        for status, text in results:
            if status == 200:
                self.assertEqual(text, reference)
            elif status == 503:
                self.assertIn("no room for the answer now", text)
            else:
                self.assertEqual(status, 500)
                self.assertIn("<faultcode>SOAP-ENV:Server</faultcode>", text)


if __name__ == "__main__":
    unittest.main()
