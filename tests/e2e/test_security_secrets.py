"""Injection and secrets end to end: a hostile style-sheet address stays inside its processing
instruction, hub database secrets never reach the trace, and logons tell nothing about the
password (its length) or about which user ids exist, while a flood of wrong logons is bounded."""

import concurrent.futures
import html
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse
import xml.dom.minidom

from kshtest import BUILD_DIR, KshHost, KshTestCase
from test_soap import ENV_NS, SoapAnswer, envelope, method

SOAP = "///nex/soap"
KSHSQL = os.path.join(BUILD_DIR, "kshsql")

# Addresses that would end the pseudo-attribute or the processing instruction if pasted raw.
HOSTILE_XSL = [
    'x.xsl"?><script>alert(1)</script><?x y="',
    "a.xsl?a=1&b=2'<c>",
    '"?><!DOCTYPE r [<!ENTITY e "boom">]><r>&e;</r><?x "',
    "view.xsl\"?>\n<BOGUS/>",
]


def stylesheet_and_root(body):
    """The one xml-stylesheet instruction's href (entities resolved) and the document element."""
    doc = xml.dom.minidom.parseString(body)
    pis = [n for n in doc.childNodes if n.nodeType == n.PROCESSING_INSTRUCTION_NODE]
    elements = [n for n in doc.childNodes if n.nodeType == n.ELEMENT_NODE]
    assert len(pis) == 1 and pis[0].target == "xml-stylesheet", body[:300]
    assert len(elements) == 1, body[:300]
    m = re.fullmatch(r'type="text/xsl" href="([^"]*)" ', pis[0].data)
    assert m, pis[0].data
    return html.unescape(m.group(1)), elements[0]


class StyleSheetAddress(KshTestCase):
    """The xsl query item and the SOAP xsl element are escaped in the xml-stylesheet line."""
    EXPECTED_ERRORS = [r"not found", r"Not Found"]

    def test_query_item(self):
        for xsl in HOSTILE_XSL:
            with self.subTest(xsl=xsl):
                r = self.get(SOAP + "?" + urllib.parse.urlencode(
                    [("action", "start"), ("table", "KXX.DISK"), ("filter", "MOUNTPT;EQ;/"), ("xsl", xsl)]))
                self.assertEqual(r.status_code, 200)
                href, root = stylesheet_and_root(r.content)
                self.assertEqual(href, xsl.replace("\n", "%0A"))
                self.assertEqual(root.tagName, "REQUEST")
                self.assertNotIn("<script", r.text)
                self.assertEqual(root.getElementsByTagName("BOGUS"), [])

    def test_soap_element(self):
        for xsl in HOSTILE_XSL:
            with self.subTest(xsl=xsl):
                body = envelope(method("QV_Get", object="Disk", attribute="System_Name", xsl=html.escape(xsl)))
                r = self.post(SOAP, body.encode("utf-8"))
                self.assertEqual(r.status_code, 200)
                href, root = stylesheet_and_root(r.content)
                self.assertEqual(href, xsl.replace("\n", "%0A"))
                self.assertEqual(root.namespaceURI, ENV_NS)
                self.assertEqual(root.localName, "Envelope")
                self.assertIsNone(SoapAnswer(r).fault)

    def test_not_found_page(self):
        r = self.get("///nex/soap/missing.htm?" + urllib.parse.urlencode([("xsl", HOSTILE_XSL[0] + "\x01")]))
        href, root = stylesheet_and_root(r.content)
        self.assertEqual(href, HOSTILE_XSL[0] + "%01")
        self.assertEqual(root.tagName, "REQUEST")


# A hub whose database server cannot be reached, with secrets in every form libpq takes: a
# password holding "@" in the user information, secret parameters in the URI query in any case
# and percent-encoded. A second hub's password has a bad percent escape, which libpq repeats.
SECRETS = ["Pw0rdA", "Pw0rdB", "Pw0rdC", "SslSecretD", "QuerySecretE", "EncodedSecretF", "BadSecretG"]
HUB_DIRECTORY = (
    "HUB_SEC1 SECNODE1 postgresql://kshuser:Pw0rdA@Pw0rdB@Pw0rdC@127.0.0.1:1/hubdb"
    "?sslpassword=SslSecretD&password=QuerySecretE&ssl%70assword=EncodedSecretF&sslmode=disable\n"
    "HUB_SEC2 SECNODE2 postgresql://kshuser:p%zzBadSecretG@127.0.0.1:1/hubdb\n"
)
HUBS_FILE = (
    "<ENTERPRISE>"
    "<HUB><NEX_Name>HUB_SEC1</NEX_Name><Service_Name>sec1</Service_Name><Alias>sec1</Alias></HUB>"
    "<HUB><NEX_Name>HUB_SEC2</NEX_Name><Service_Name>sec2</Service_Name><Alias>sec2</Alias></HUB>"
    "</ENTERPRISE>\n"
)


class HubSecretsInTheTrace(KshTestCase):
    """Every trace class on: the unreachable hubs' secrets are masked everywhere."""
    HOST_TRACE = "0xFF"
    HOST_FILES = {"kshhubdir.txt": HUB_DIRECTORY, "HTML/kshxhubs.xml": HUBS_FILE}
    EXPECTED_ERRORS = [r"Path to .* failed", r"Opening hub database", r"Unable to connect to NEX",
                       r"Request Error", r"Create Path Error", r"lookup", r"refused", r"failed"]

    def test_secrets_never_reach_the_trace(self):
        for service in ("sec1", "sec2"):
            r = self.get("///nex/%s?action=start&table=KXX.DISK" % service)
            self.assertNotEqual(r.status_code, 0)
            a = self.post("///nex/%s" % service,
                          envelope(method("QV_Get", object="Disk", attribute="System_Name")).encode())
            for text in (r.text, a.text):
                for s in SECRETS:
                    self.assertNotIn(s, text)
        trace = self.host.trace_text()
        # The failures were traced, with the hosts and libpq's own words, masked.
        self.assertIn("postgresql://kshuser:xxxxxxx@127.0.0.1:1/hubdb", trace)
        self.assertIn("sslpassword=xxxxxxx", trace)
        self.assertIn("ssl%70assword=xxxxxxx", trace)
        self.assertIn("Connection refused", trace)
        self.assertIn('invalid percent-encoded token: "xxxxxxx"', trace)
        for s in SECRETS:
            self.assertNotIn(s, trace)


class ValidatingHub(unittest.TestCase):
    """A hub that validates users, with the user admin (password s3cret)."""
    HOST_ENV = {}
    EXPECTED = [r"Logon .* refused", r"Create Path Error", r"NEX logon", r"Unable to", r"Request Error",
                r"Logon for .* refused"]

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="kshe2e-")
        subprocess.run([KSHSQL, "sqlite:" + os.path.join(cls.home, "hub.db"), "--add-user", "admin"],
                       input="s3cret\n", text=True, check=True, cwd=cls.home,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.host = KshHost(home=cls.home, args=["--validate", "YES"], env=cls.HOST_ENV).start()

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        problems = cls.host.problems(cls.EXPECTED)
        shutil.rmtree(cls.home, ignore_errors=True)
        if problems:
            raise AssertionError("kshhost reported problems:\n" + "\n".join(problems[:50]))

    def soap(self, userid, password):
        import requests
        body = envelope(method("QV_Get", object="Disk", attribute="System_Name", userid=userid, password=password))
        return SoapAnswer(requests.post(self.host.url + SOAP, data=body.encode(), timeout=60,
                                        headers={"Content-Type": "text/xml; charset=utf-8"}))


class LogonAnswers(ValidatingHub):
    def test_trace_shows_a_fixed_mask_whatever_the_length(self):
        for password in ("p", "wrong-password16"):
            self.assertEqual(self.soap("admin", password).faultstring, "NEX logon validation failed.")
        lines = [l for l in self.host.trace_text().splitlines() if "Create Path Error" in l]
        self.assertGreaterEqual(len(lines), 2)
        for line in lines:
            self.assertRegex(line, r"for 'admin' 'xxxxxxx' ")
        self.assertNotIn("wrong-password16", self.host.trace_text())

    def test_unknown_user_and_wrong_password_get_the_same_answer(self):
        wrong = self.soap("admin", "nope")
        unknown = self.soap("nobody", "nope")
        for a in (wrong, unknown):
            self.assertEqual(a.status, 500)
            self.assertEqual(a.faultcode, "SOAP-ENV:Client")
            self.assertEqual(a.faultstring, "NEX logon validation failed.")
        # The detail repeats the user id the client gave, nothing more.
        self.assertEqual(wrong.detail, "admin")
        self.assertEqual(unknown.detail, "nobody")
        self.assertEqual(wrong.text.replace("admin", "USER"), unknown.text.replace("nobody", "USER"))
        import requests
        pages = [requests.get(self.host.url + SOAP + "/login.htm?" + urllib.parse.urlencode(
            [("action", "login"), ("userid", u), ("password", "nope")]), timeout=30) for u in ("admin", "nobody")]
        self.assertEqual([p.status_code for p in pages], [401, 401])
        self.assertEqual(pages[0].text, pages[1].text)
        self.assertIsNone(self.soap("admin", "s3cret").fault)


class LogonFlood(ValidatingHub):
    """One hash at a time and no waiting line: wrong logons beyond it are turned away at once,
    and a logon verified before is still answered."""
    HOST_ENV = {"KSH_LOGON_HASHES": "1", "KSH_LOGON_QUEUE": "0"}

    def test_flood_beyond_the_pool_is_turned_away(self):
        self.assertIsNone(self.soap("admin", "s3cret").fault)
        with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
            answers = list(pool.map(lambda i: self.soap("admin" if i % 2 else "nobody", "wrong%d" % i), range(32)))
        faults = [a.faultstring for a in answers]
        self.assertEqual(set(faults), {"NEX logon validation failed.", "Unable to connect to NEX."})
        self.assertIsNone(self.soap("admin", "s3cret").fault)
        self.assertIn("status 1110", self.host.trace_text())


if __name__ == "__main__":
    unittest.main()
