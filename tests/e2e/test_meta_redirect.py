"""QV_Redirect end to end: envelopes forwarded to a second kshhost and to a plain HTTP peer, the
allow list (KSH_REDIRECT_ALLOW) that every endpoint must pass before any connection, and a chain
of redirects and executes that comes back to this server, ended after 8 levels."""

import http.server
import os
import threading
import unittest

from kshtest import KshHost, KshTestCase
from metahelp import DISKS, SOAP_PATH, Answer, envelope, request


class PlainPeer(http.server.BaseHTTPRequestHandler):
    """Answers every POST with a text that is not a SOAP envelope; /moved answers a redirect."""
    hits = []

    def do_POST(self):
        length = int(self.headers.get("Content-Length", 0))
        PlainPeer.hits.append((self.path, self.headers.get("X-KSH-Hops"), self.rfile.read(length).decode()))
        if self.path == "/moved":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:9/")
            self.end_headers()
            return
        body = b"<PLAIN>no envelope here</PLAIN>"
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class RedirectTest(KshTestCase):
    EXPECTED_ERRORS = [r"Redirect to .* refused", r"Unable to redirect SOAP request", r"Forwarded request to",
                       r"chain of meta requests"]

    @classmethod
    def setUpClass(cls):
        cls.peer = KshHost().start()
        cls.plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PlainPeer)
        threading.Thread(target=cls.plain.serve_forever, daemon=True).start()
        # The peer and the plain server by address; this server itself through 127.0.0.1 too.
        cls.HOST_ENV = {"KSH_REDIRECT_ALLOW": " 127.0.0.1:%d, 127.0.0.1 ,[::1]:1" % cls.peer.port,
                        "KSH_REDIRECT_TIMEOUT": "20"}
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        cls.plain.shutdown()
        cls.plain.server_close()
        cls.peer.stop()
        problems = cls.peer.problems()
        cls.peer.cleanup()
        super().tearDownClass()
        if problems:
            raise AssertionError("the peer reported problems:\n" + "\n".join(problems[:20]))

    def redirect(self, *requests):
        return Answer(self.post(SOAP_PATH, envelope("<QV_Redirect>%s</QV_Redirect>" % "".join(requests))))

    def to(self, endpoint, inner=DISKS, rid=None):
        return '<request endpoint="%s"%s>%s</request>' % (endpoint, ' id="%s"' % rid if rid else "", envelope(inner))

    def peer_url(self):
        return self.peer.service_url()

    def plain_url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.plain.server_address[1], path)

    def test_rows_of_the_second_server(self):
        a = self.redirect(self.to(self.peer_url(), rid="x"))
        self.assertIsNone(a.fault, a.text[:400])
        self.assertEqual(a.rows(), 3)
        self.assertTrue(a.content.startswith("<SOAP-CHK:Success"), a.content[:100])

    def test_two_endpoints_answer_in_order_and_a_plain_answer_is_taken_whole(self):
        PlainPeer.hits.clear()
        a = self.redirect(self.to(self.peer_url()), self.to(self.plain_url()))
        self.assertIsNone(a.fault, a.text[:400])
        self.assertTrue(a.content.endswith("</SOAP-CHK:Success><PLAIN>no envelope here</PLAIN>"), a.content[-200:])
        self.assertEqual(PlainPeer.hits[0][1], "1")
        self.assertIn("<QV_Get><table>KXX.DISK</table>", PlainPeer.hits[0][2])

    def test_bad_request_elements(self):
        a = self.redirect("<request>%s</request>" % envelope(DISKS))
        self.assertEqual(a.faultstring, "No endpoint attribute specified for QV_Redirect request.")
        a = self.redirect('<request endpoint="%s"><QV_Get/></request>' % self.peer_url())
        self.assertEqual(a.faultstring, "Unable to redirect SOAP request - SOAP-ENV:Envelope element missing.")

    def test_endpoints_not_allowed_are_refused_before_any_connection(self):
        port = self.plain.server_address[1]
        PlainPeer.hits.clear()
        for endpoint in ["http://localhost:%d/" % port, "file:///etc/passwd", "ftp://127.0.0.1:%d/" % port,
                         "gopher://127.0.0.1:%d/" % port, "http://evil@127.0.0.2:%d/" % port,
                         "http://127.0.0.2:%d/" % port, "http://[::1]:%d/" % port, "127.0.0.1:%d" % port]:
            a = self.redirect(self.to(endpoint))
            self.assertEqual(a.faultstring, "Unable to redirect SOAP request.", endpoint)
            self.assertEqual(a.detail, endpoint)
            self.assertEqual(a.faultcode, "SOAP-ENV:Client")
        self.assertEqual(PlainPeer.hits, [])

    def test_a_redirect_answer_is_not_followed(self):
        PlainPeer.hits.clear()
        a = self.redirect(self.to(self.plain_url("/moved")))
        self.assertEqual(a.faultstring, "Unable to redirect SOAP request.")
        self.assertEqual([h[0] for h in PlainPeer.hits], ["/moved"])

    def test_the_first_failure_ends_the_loop(self):
        PlainPeer.hits.clear()
        a = self.redirect(self.to("http://127.0.0.2:1/"), self.to(self.plain_url()))
        self.assertEqual(a.faultstring, "Unable to redirect SOAP request.")
        self.assertEqual(PlainPeer.hits, [])

    def test_redirect_as_a_sub_request_of_a_bundle(self):
        a = Answer(self.post(SOAP_PATH, "<QV_Export><filename>a</filename>"
                             + request("<QV_Redirect>%s</QV_Redirect>" % self.to(self.peer_url()), "r")
                             + request(DISKS, "l") + "</QV_Export>"))
        self.assertIsNone(a.fault, a.text[:400])
        self.assertTrue(a.content.startswith('<XML ID="r"><SOAP-CHK:Success'), a.content[:100])
        self.assertEqual(a.rows(), 6)

    def test_a_chain_back_to_this_server_ends_after_eight_levels(self):
        # loop.xml redirects to this server an envelope that executes loop.xml again.
        me = self.host.service_url()
        with open(os.path.join(self.host.home, "HTML", "loop.xml"), "w") as f:
            f.write(envelope("<QV_Redirect>%s</QV_Redirect>"
                             % self.to(me, "<QV_Execute><filename>loop.xml</filename></QV_Execute>")))
        a = Answer(self.post(SOAP_PATH, "<QV_Execute><filename>loop.xml</filename></QV_Execute>", timeout=120))
        self.assertEqual(a.faultcode, "SOAP-ENV:Client")
        self.assertEqual(a.faultstring, "Unable to redirect SOAP request.")
        self.assertEqual(a.detail, me)
        self.assertRegex(self.host.trace_text(), r"chain of meta requests passes 8 levels")
        # Every request thread is free again.
        self.assertEqual(self.redirect(self.to(self.peer_url())).rows(), 3)


if __name__ == "__main__":
    unittest.main()
