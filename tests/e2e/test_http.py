"""The HTTP layer end to end: files of the file directory, refusals, media types, body limits,
many clients at once and clients that hold connections without finishing a request."""

import email.utils
import http.client
import os
import socket
import threading
import time
import unittest

import requests

from kshtest import KshTestCase, SOURCE_DIR


def raw_get(port, target, headers=None, timeout=10):
    """GET with the target sent exactly as given (no normalisation of dot segments)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.putrequest("GET", target, skip_accept_encoding=True)
    for k, v in (headers or {}).items():
        conn.putheader(k, v)
    conn.endheaders()
    resp = conn.getresponse()
    body = resp.read()
    conn.close()
    return resp, body


class DefaultFilesTest(KshTestCase):
    """A home populated from the shipped data."""

    def test_default_page_and_shipped_files(self):
        with open(os.path.join(SOURCE_DIR, "data", "html", "kshhsoap.htm"), "rb") as f:
            shipped = f.read()
        for target in ("///nex/soap", "///NEX/SOAP", "/soap", "///nex/soap/kshhsoap.htm", "/nex"):
            r = self.get(target)
            self.assertEqual(r.status_code, 200, target)
            self.assertEqual(r.headers["Content-Type"], "text/html; charset=utf-8", target)
            self.assertEqual(r.content, shipped, target)
        r = self.get("///nex/soap/kshtable.xsl")
        self.assertEqual(r.status_code, 200)
        self.assertEqual(r.headers["Content-Type"], "text/xml; charset=utf-8")
        r = self.get("///nex/soap/kshstyle.css")
        self.assertEqual(r.headers["Content-Type"], "text/css")
        r = self.get("///nex/soap/kshxhubs.xml")
        self.assertEqual(r.status_code, 200)
        self.assertIn(b"<ENTERPRISE>", r.content)

    def test_missing_file_html_and_xsl_forms(self):
        r = self.get("///nex/soap/missing.htm")
        self.assertEqual(r.status_code, 404)
        self.assertEqual(r.text, "<HTML><HEAD><TITLE>File missing.htm not found</TITLE></HEAD><BODY><H3>File "
                                 "<EM>missing.htm</EM> not found</H3> </BODY></HTML>")
        r = self.get("///nex/soap/missing.htm?xsl=view.xsl")
        self.assertEqual(r.headers["Content-Type"], "text/xml; charset=utf-8")
        self.assertEqual(r.text, '<?xml version="1.0" encoding="UTF-8"?>\n'
                                 '<?xml-stylesheet type="text/xsl" href="view.xsl" ?>\n'
                                 "<REQUEST>\n<PARMS>\n<error>Not found</error>\n</PARMS>\n</REQUEST>")
        # Mixed case is looked up in lower case.
        self.assertEqual(self.get("///nex/soap/KSHSTYLE.CSS").status_code, 200)

    def test_names_leading_out_of_the_directory_are_refused(self):
        for target in ("///nex/soap/../hub.db", "///nex/soap/%2e%2e/hub.db", "///nex/soap/%2E%2E%2Fhub.db",
                       "///nex/soap/a/../../hub.db", "///nex/soap/.hidden", "///nex/soap//etc/passwd",
                       "///nex/soap/%2fetc%2fpasswd", "///nex/soap/a%00b"):
            resp, body = raw_get(self.host.port, target)
            self.assertEqual(resp.status, 400, target)
            self.assertIn(b"<TD>22</TD><TD>0</TD><TD>Illegal filename specified</TD>", body, target)
        # The server keeps serving.
        self.assertEqual(self.get("///nex/soap").status_code, 200)


class DispatchTest(KshTestCase):
    """Which front end answers: actions, files, POSTs."""

    EXPECTED_ERRORS = [r"xmlParserStatus"]  # the body that is not XML

    BAD_ACTION = ("<HTML><TITLE>Error</TITLE><BODY><H1>Error 400</H1><P>Invalid or missing action in query "
                  "string.</P></BODY></HTML>")

    def test_unknown_or_missing_action_gets_the_400_page(self):
        for query in ("action=nosuch", "actionX=1", "action=Start", "action"):
            r = self.get("///nex/soap?" + query)
            self.assertEqual(r.status_code, 400, query)
            self.assertEqual(r.headers["Content-Type"], "text/html; charset=utf-8", query)
            self.assertEqual(r.text, self.BAD_ACTION, query)

    def test_other_queries_are_files(self):
        # Only a query string that begins with "action" goes to the actions.
        r = self.get("///nex/soap/kshstyle.css?x=1&action=start")
        self.assertEqual(r.status_code, 200)
        self.assertEqual(r.headers["Content-Type"], "text/css")

    def test_post_with_a_body_that_is_not_xml(self):
        r = self.post("///nex/soap", b"this is not xml")
        self.assertEqual(r.headers["Content-Type"], "text/xml; charset=utf-8")
        self.assertIn("<SOAP-ENV:Fault>", r.text)


class ConfiguredFilesTest(KshTestCase):
    """A home with a file directory of its own and a renamed hubs file."""

    HUBS = '<?xml version="1.0"?>\n<ENTERPRISE>\n</ENTERPRISE>\n'
    # 72 connections from one address below: more than the default cap per address.
    HOST_ENV = {"KSH_HUB_FILE": "myhubs.xml", "KSH_MAX_BODY": "4096", "KSH_HTTP_PER_IP": "128"}
    HOST_FILES = {
        "HTML/myhubs.xml": HUBS,
        "HTML/kshhsoap.htm": "<html>home</html>",
        "HTML/default.htm": "<html>default</html>",
        "HTML/a.css": "b{}",
        "HTML/a.pdf": b"%PDF-1.4",
        "HTML/a.wsdl": "<definitions/>",
        "HTML/a.txt": "text",
        "HTML/a.png": b"\x89PNG",
        "HTML/report.tar.gz": b"\x1f\x8b",
        "HTML/readme": "plain",
        "HTML/sub/page.html": "<p>sub</p>",
        "secret.txt": "do not serve",
    }

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        os.symlink(os.path.join(cls.host.home, "secret.txt"), os.path.join(cls.host.home, "HTML", "link.txt"))

    def test_hubs_file_mapping(self):
        r = self.get("///nex/soap/kshxhubs.xml")
        self.assertEqual(r.status_code, 200)
        self.assertEqual(r.text, self.HUBS)

    def test_media_types_and_last_modified(self):
        cases = {
            "a.css": "text/css", "a.pdf": "application/pdf", "a.wsdl": "text/xml; charset=utf-8",
            "a.txt": "text/plain; charset=utf-8", "a.png": "application/octet-stream",
            "report.tar.gz": "application/octet-stream", "readme": "text/plain; charset=utf-8",
            "sub/page.html": "text/html; charset=utf-8",
        }
        for name, media in cases.items():
            r = self.get("///nex/soap/" + name)
            self.assertEqual(r.status_code, 200, name)
            self.assertEqual(r.headers["Content-Type"], media, name)
            mtime = os.stat(os.path.join(self.host.home, "HTML", name)).st_mtime
            self.assertEqual(r.headers["Last-Modified"], email.utils.formatdate(int(mtime), usegmt=True), name)
        self.assertEqual(self.get("///nex/soap/").text, "<html>default</html>")

    def test_links_out_of_the_directory_are_refused(self):
        r = self.get("///nex/soap/link.txt")
        self.assertEqual(r.status_code, 400)
        self.assertNotIn("do not serve", r.text)

    def test_large_bodies_refused_before_reading(self):
        # A declared length beyond the limit is answered before any of the body is sent.
        s = socket.create_connection(("127.0.0.1", self.host.port), timeout=10)
        s.sendall(b"POST ///nex/soap HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n")
        self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 413"))
        s.close()

        def chunks():
            for _ in range(10):
                yield b"y" * 1000
        r = self.post("///nex/soap", chunks())  # chunked: counted as it arrives
        self.assertEqual(r.status_code, 413)
        # Both framings at once are refused.
        s = socket.create_connection(("127.0.0.1", self.host.port), timeout=10)
        s.sendall(b"POST ///nex/soap HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n")
        self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 400"))
        s.close()
        self.assertEqual(self.get("///nex/soap").status_code, 200)

    def test_many_clients_and_idle_connections(self):
        # Clients that connect and send nothing, or half a request line, and stay.
        idle = []
        for i in range(40):
            s = socket.create_connection(("127.0.0.1", self.host.port), timeout=10)
            if i % 2:
                s.sendall(b"GET ///nex/soap HTTP/1.1\r\nHo")
            idle.append(s)
        errors = []
        lock = threading.Lock()

        def client():
            with requests.Session() as session:
                for _ in range(25):
                    try:
                        r = session.get(self.host.url + "///nex/soap/a.css", timeout=10)
                        if r.status_code != 200 or r.text != "b{}":
                            raise AssertionError("bad answer %d" % r.status_code)
                    except Exception as e:  # noqa: BLE001 - collected and reported below
                        with lock:
                            errors.append(repr(e))
        start = time.monotonic()
        threads = [threading.Thread(target=client) for _ in range(32)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertLess(time.monotonic() - start, 60)
        for s in idle:
            s.close()


if __name__ == "__main__":
    unittest.main()
