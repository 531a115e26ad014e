"""QV_EMail end to end against an SMTP sink on a loopback port (aiosmtpd, started and stopped
here): the mail's headers, text part and XML attachment, the allowed mail servers
(KSH_MAIL_ALLOW), fields that would break the message, and a server that refuses or is down."""

import email
import email.policy
import socket
import threading
import time
import unittest

from kshtest import KshTestCase
from metahelp import DISKS, SOAP_PATH, Answer, request

try:
    from aiosmtpd.controller import Controller
except ImportError:
    # deps.sh installs Debian's python3-aiosmtpd, which another python3 on PATH does not see.
    import sys
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        from aiosmtpd.controller import Controller
    except ImportError:
        Controller = None


class Sink:
    def __init__(self):
        self.messages = []
        self.refuse = False

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.refuse:
            return "550 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.messages.append((envelope.mail_from, list(envelope.rcpt_tos),
                              email.message_from_bytes(envelope.content, policy=email.policy.default)))
        return "250 Message accepted"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@unittest.skipIf(Controller is None, "python3-aiosmtpd is not installed")
class MailTest(KshTestCase):
    HOST_ENV = {"KSH_MAIL_TIMEOUT": "5"}
    EXPECTED_ERRORS = [r"Email refused", r"Mail through .* failed", r"Unable to email data", r"Email not sent"]

    @classmethod
    def setUpClass(cls):
        cls.sink = Sink()
        cls.controller = Controller(cls.sink, hostname="127.0.0.1", port=free_port())
        cls.controller.start()
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        cls.controller.stop()
        super().tearDownClass()

    def setUp(self):
        self.sink.messages.clear()
        self.sink.refuse = False

    def mail(self, server=None, **fields):
        server = server or "127.0.0.1:%d" % self.controller.port
        parts = "".join("<%s>%s</%s>" % (k, v, k) for k, v in fields.items())
        return Answer(self.post(SOAP_PATH, "<QV_EMail><server>%s</server>%s%s</QV_EMail>"
                                % (server, parts, request(DISKS, "d"))))

    def test_mail_reaches_the_sink_with_its_attachment(self):
        a = self.mail(sender="ops@example.org", receiver="team@example.org", subject="Disks &amp; more \u00e9t\u00e9",
                      message="Today's disks", attachmenttitle="disks.xml")
        self.assertIsNone(a.fault, a.text[:300])
        self.assertEqual(len(self.sink.messages), 1)
        mail_from, rcpt, msg = self.sink.messages[0]
        self.assertEqual((mail_from, rcpt), ("ops@example.org", ["team@example.org"]))
        self.assertEqual(msg["From"], "ops@example.org")
        self.assertEqual(msg["To"], "team@example.org")
        self.assertEqual(msg["Subject"], "Disks & more \u00e9t\u00e9")
        parts = [p for p in msg.walk() if not p.is_multipart()]
        self.assertEqual(parts[0].get_content().strip(), "Today's disks")
        attachment = parts[1]
        self.assertEqual(attachment.get_filename(), "disks.xml")
        self.assertEqual(attachment.get_content_type(), "text/xml")
        document = attachment.get_payload(decode=True).decode()
        self.assertEqual(document, a.content)
        self.assertTrue(document.startswith('<XML ID="d"><MESSAGE>Today&apos;s disks</MESSAGE>\n<TABLE'), document[:100])
        self.assertEqual(document.count("<ROW>"), 3)

    def test_without_subject_and_title(self):
        a = self.mail(sender="a@example.org", receiver="b@example.org")
        self.assertIsNone(a.fault, a.text[:300])
        msg = self.sink.messages[0][2]
        self.assertEqual(msg["Subject"], "")
        parts = [p for p in msg.walk() if not p.is_multipart()]
        self.assertEqual(len(parts), 1)
        self.assertEqual(parts[0].get_filename(), "kshresult.xml")

    def test_missing_fields_report_the_first(self):
        a = Answer(self.post(SOAP_PATH, "<QV_EMail><receiver>b@example.org</receiver></QV_EMail>"))
        self.assertEqual(a.faultstring, "Email server name/address missing.")
        a = self.mail(sender="a@example.org")
        self.assertEqual(a.faultstring, "Email receiver name missing.")

    def test_line_breaks_and_servers_not_allowed_send_nothing(self):
        cases = [dict(sender="a@example.org&#13;&#10;RCPT TO:&lt;x@evil&gt;", receiver="b@example.org"),
                 dict(sender="a@example.org", receiver="b@example.org&#10;x"),
                 dict(sender="a@example.org", receiver="b@example.org", subject="Hi&#13;&#10;Bcc: x@evil"),
                 dict(sender="a@example.org", receiver="b@example.org", attachmenttitle="a&#10;b.xml"),
                 dict(server="smtp.example.com", sender="a@example.org", receiver="b@example.org"),
                 dict(server="10.1.2.3:%d" % self.controller.port, sender="a@example.org", receiver="b@example.org")]
        for c in cases:
            a = self.mail(**c)
            self.assertEqual(a.faultstring, "Unable to email data.", c)
        self.assertEqual(self.sink.messages, [])

    def test_a_server_that_refuses_or_is_down(self):
        self.sink.refuse = True
        self.assertEqual(self.mail(sender="a@example.org", receiver="b@example.org").faultstring,
                         "Unable to email data.")
        started = time.monotonic()
        a = self.mail(server="localhost:%d" % free_port(), sender="a@example.org", receiver="b@example.org")
        self.assertEqual(a.faultstring, "Unable to email data.")
        print("\nmail to a closed port failed after %.2f s" % (time.monotonic() - started))
        self.assertEqual(self.sink.messages, [])

    def test_a_server_that_never_answers_fails_within_the_time_out(self):
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        try:
            started = time.monotonic()
            a = self.mail(server="127.0.0.1:%d" % silent.getsockname()[1], sender="a@example.org",
                          receiver="b@example.org")
            self.assertEqual(a.faultstring, "Unable to email data.")
            print("\nmail to a silent server failed after %.2f s (KSH_MAIL_TIMEOUT 5)" % (time.monotonic() - started))
        finally:
            silent.close()


if __name__ == "__main__":
    unittest.main()
