"""Error reasons: every query-string error page and every SOAP fault names its recorded reason in
the header X-KSH-Error, while the page and fault bytes stay as they were; no password reaches it."""

import unittest
import urllib.parse

from kshtest import KshTestCase

SOAP = "///nex/soap"
START_PAGE = ("<HTML><HEAD><TITLE>Request Failed</TITLE></HEAD><BODY><H2>Request Failed:</H2><TABLE><TR><TH>Error "
              "Code</TH><TH>Status</TH><TH>Message</TH></TR><TD>25</TD><TD>%d</TD><TD>Unable to start request.</TD>"
              "</TABLE></BODY></HTML>")


def reason(r):
    return urllib.parse.unquote(r.headers.get("X-KSH-Error", "(none)"))


class ErrorReasons(KshTestCase):
    EXPECTED_ERRORS = [
        r"Unable to find table/object", r"Filter column .* not found", r"Statement refused",
        r"unable to create request", r"Request Error", r"Malformed filter", r"Must specify a table",
        r"Unable to start request", r"Userid .* Length exceeds", r"Password Length exceeds",
        r"Invalid object name", r"filter column",
    ]

    def test_query_string_error_pages(self):
        cases = [
            # (query items, status code on the page, reason)
            ("table=KXX_DISK", 5, "Invalid object name - KXX_DISK"),
            ("table=KXX.DISK&filter=NOPE;EQ;1", 1102,
             "The hub refused the statement (1102, unknown column). - unknown column NOPE in KXX.DISK"),
            ("table=KXX.DISK&filter=MOUNTPT;XX;1", 1100, "expected a comparison operator"),
            ("table=KXX.DISK&filter=MOUNTPT", 1, "Malformed filter: COLUMN;OPERATOR;VALUE expected. - MOUNTPT"),
            ("type=x", 1, "Must specify a table with request."),
            ("table=KXX.DISK&userid=bob&password=" + "p" * 20 + "-secret", 1,
             "The password is longer than 16 characters."),
        ]
        for items, code, why in cases:
            with self.subTest(items):
                r = self.get(SOAP + "?action=start&" + items)
                self.assertEqual(r.status_code, 403)
                self.assertEqual(r.text, START_PAGE % code)
                self.assertIn(why, reason(r))
                self.assertNotIn("secret", reason(r))
        r = self.get(SOAP + "?action=nothing")
        self.assertEqual(r.status_code, 400)
        self.assertEqual(reason(r), "Invalid or missing action in query string.")

    def test_soap_faults(self):
        cases = [
            ("<QV_Get><table>KXX_DISK</table></QV_Get>", "Invalid object name - KXX_DISK", True),
            ("<QV_Get><table>KXX.DISK</table><filter>NOPE;EQ;1</filter></QV_Get>", "NOPE", True),
            # A server fault's body leaves the detail out; the header still tells the hub's reason.
            ("<QV_Get><table>KXX.DISK</table><sql>SELECT NOPE FROM KXX.DISK</sql></QV_Get>",
             "Unable to start request (1102) - unknown column NOPE in KXX.DISK", False),
            ("<QV_Get><userid>bob</userid><password>hunter2</password><table>KXX.DISK</table>"
             "<filter>MOUNTPT</filter></QV_Get>", "Malformed filter", True),
        ]
        for body, why, detail_in_body in cases:
            with self.subTest(body):
                r = self.post(SOAP, body)
                self.assertEqual(r.status_code, 500)
                self.assertIn("<SOAP-ENV:Fault>", r.text)
                self.assertIn(why, reason(r))
                self.assertNotIn("hunter2", reason(r))
                if not detail_in_body:
                    self.assertNotIn("unknown column", r.text)


if __name__ == "__main__":
    unittest.main()
