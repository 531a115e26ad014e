"""Query-string requests from end to end: kshhost on the demo hub, answered over HTTP."""
import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

from kshtest import BUILD_DIR, KshHost, KshTestCase

SOAP = "///nex/soap"

DISK_ROOT_ROW = (
    "<ROW>\n<System_Name>hubagent:KXX</System_Name>\n<Mount_Point>/</Mount_Point>\n"
    "<Total_MB dt=\"number\">51200</Total_MB>\n<Free_MB dt=\"number\">12446</Free_MB>\n"
    "<Free_Percent dt=\"number\">24.3</Free_Percent>\n<Status dt=\"number\">Normal</Status>\n"
    "<Timestamp>1261222235500000</Timestamp>\n</ROW>\n")


def q(**items):
    return SOAP + "?" + urllib.parse.urlencode(list(items.items()))


def systems(text):
    out = set()
    for part in text.split("<System_Name>")[1:]:
        out.add(part.split("</System_Name>")[0])
    return out


class QueryRequests(KshTestCase):
    EXPECTED_ERRORS = [
        r"Must specify a table with request\.",
        r"Malformed filter",
        r"Unable to find table/object",
        r"Invalid numeric value",
        r"Invalid (column|filter column|object) name",
        r"Request .* has (too many parma settings|incorrectly formatted parma)",
        r"Hub administration refused",
        r"SQL statement too long|generated SQL",
        r"Unable to start",
        r"Filter column .* not found",
    ]

    def test_small_query_document_to_the_byte(self):
        r = self.get(SOAP + "?action=start&table=KXX.DISK&filter=MOUNTPT;EQ;/")
        self.assertEqual(r.status_code, 200)
        self.assertTrue(r.headers["Content-Type"].startswith("text/xml"))
        self.assertEqual(
            r.text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<REQUEST xmlns:dt=\"urn:schemas-xml-data:datatypes\" >\n"
            "<PARMS>\n<action>start</action><table>KXX.DISK</table><filter>MOUNTPT;EQ;/</filter></PARMS>"
            "<TABLE name=\"KXX.DISK\">\n<OBJECT>Disk</OBJECT>\n<DATA>\n" + DISK_ROOT_ROW + "</DATA>\n</TABLE>\n"
            "</REQUEST>\n")

    def test_answer_never_shows_a_password(self):
        for name in ("password", "PassWord", "PASSWORD"):
            r = self.get(SOAP + "?action=start&table=KXX.DISK&userid=bob&" + name + "=zz-secret")
            self.assertEqual(r.status_code, 200, name)
            self.assertNotIn("zz-secret", r.text, name)
            self.assertIn("<userid>bob</userid><" + name + "></" + name + ">", r.text)
            self.assertEqual(systems(r.text), {"hubagent:KXX"}, name)

    def test_local_and_routed_queries(self):
        local = self.get(SOAP + "?action=start&table=KXX.DISK")
        self.assertEqual(local.status_code, 200)
        self.assertEqual(systems(local.text), {"hubagent:KXX"})
        routed = self.get(SOAP + "?action=start&table=KXX.DISK&thrunode=REMOTE_EAST")
        self.assertEqual(routed.status_code, 200)
        self.assertEqual(systems(routed.text), {"web01:KXX", "web02:KXX"})
        self.assertIn("<Status dt=\"number\">Critical</Status>", routed.text)

    def test_filters_afilters_and_history(self):
        r = self.get(SOAP + "?action=start&table=KXX.DISK&afilter=Free_MB;GT;10000")
        self.assertEqual(r.text.count("<ROW>"), 1)
        self.assertIn("<Mount_Point>/</Mount_Point>", r.text)
        r = self.get(SOAP + "?action=start&table=KXX.DISK&filter=FREEMB;LT;10000&filter2=STATUS;EQ;1")
        self.assertEqual(r.text.count("<ROW>"), 1)
        self.assertIn("<Mount_Point>/var</Mount_Point>", r.text)
        h = self.get(SOAP + "?action=start&table=KXX.DISK&history=Y&filter=MOUNTPT;EQ;/")
        self.assertEqual(h.status_code, 200)
        self.assertGreater(h.text.count("<ROW>"), 1)
        self.assertIn("<ROW>\n<Write_Time>", h.text)

    def test_insert_echo_and_cdata(self):
        mount = "/e2e<&>x"
        r = self.get(q(action="insert", table="KXX.DISK", filter="ORIGINNODE;EQ;hubagent:KXX",
                       filter2="MOUNTPT;EQ;" + mount, filter3="FREEMB;EQ;7"))
        self.assertEqual(r.status_code, 200, r.text)
        self.assertIn("<DATA>\n<ROW>\n<RC>0</RC><action>insert</action><ORIGINNODE>hubagent:KXX</ORIGINNODE>"
                      "<MOUNTPT>/e2e&lt;&amp;&gt;x</MOUNTPT><FREEMB>7</FREEMB></ROW>\n</DATA>\n", r.text)
        back = self.get(q(action="start", table="KXX.DISK", filter="MOUNTPT;EQ;" + mount))
        self.assertIn("<Mount_Point><![CDATA[/e2e<&>x]]></Mount_Point>", back.text)
        self.assertIn("<Free_MB dt=\"number\">7</Free_MB>", back.text)

    def test_quotes_stay_inside_their_literal(self):
        # A value that tries to close its literal matches nothing and changes nothing.
        r = self.get(q(action="start", table="KXX.DISK", filter='MOUNTPT;EQ;/" OR "1"="1'))
        self.assertEqual(r.status_code, 200)
        self.assertNotIn("<ROW>", r.text)
        d = self.get(q(action="delete", table="KXX.DISK", filter='MOUNTPT;EQ;x" OR "1"="1'))
        self.assertEqual(d.status_code, 200)
        self.assertIn(DISK_ROOT_ROW, self.get(SOAP + "?action=start&table=KXX.DISK").text)

    def test_bad_query_strings(self):
        for query, code in [
            ("action=Start&table=KXX.DISK", 400), ("action=addHub", 400), ("action=", 400),
        ]:
            r = self.get(SOAP + "?" + query)
            self.assertEqual(r.status_code, code, query)
            self.assertIn("Invalid or missing action in query string.", r.text)
        parma11 = "&".join(["parma=A;%d" % i for i in range(11)])
        for query, rc in [
            ("action=start", 1),
            ("action=start&table=KXX.DISK&filter=A;EQ", 1),
            ("action=start&table=KXX.DISK&parma=abc", 1),
            ("action=start&table=KXX.DISK&" + parma11, 1),
            ("action=start&table=KXX.NOSUCH", 5),
            ("action=start&table=KXX.DISK&filter=NOSUCHCOL;EQ;1&filter2=FREEMB;EQ;1%20OR%201=1", 6),
            ("action=start&table=KXX.DISK&filter=MOUNTPT;EQ;" + "x" * 9000, 7),
            ("action=insert&table=KXX.DISK&filter=FREEMB;EQ;1);DELETE", 6),
        ]:
            r = self.get(SOAP + "?" + query)
            self.assertEqual(r.status_code, 403, query)
            self.assertIn("Unable to start request.", r.text, query)
            self.assertIn("<TD>%d</TD>" % rc, r.text, query)
        self.assertIn(DISK_ROOT_ROW, self.get(SOAP + "?action=start&table=KXX.DISK").text)

    def test_events_answer(self):
        r = self.get(SOAP + "?action=events&table=O4SRV.ISITSTSH")
        self.assertEqual(r.status_code, 200)
        self.assertIn("<DATA>\n<Situation name='Disk_Space_Low' atom='/var' gbltime='1261222230000000' "
                      "lcltime='1261222230000000' origin='web01:KXX' node='HUB_DEMO' deltastat='Y'>"
                      "<MO name='Web_Servers' state='ACTIVE' /></Situation>", r.text)
        self.assertNotIn("Process_Down", r.text)  # reset: its DELTASTAT is N

    def test_raw_sql_select(self):
        r = self.get(q(action="start", table="KXX.DISK",
                       sql='SELECT ORIGINNODE, MOUNTPT FROM KXX.DISK WHERE MOUNTPT = "/"'))
        self.assertEqual(r.status_code, 200)
        self.assertIn("<sql></sql>", r.text)
        self.assertIn("<Mount_Point>/</Mount_Point>", r.text)

    def test_login_without_validation_serves_the_file(self):
        r = self.get(SOAP + "/login.htm?action=login&userid=someone&password=anything")
        self.assertEqual(r.status_code, 200)
        # Unexpected items: the handler writes nothing (the HTTP layer closes the exchange).
        r = self.get(SOAP + "/login.htm?action=login&userid=x&password=y&lang=en")
        self.assertNotEqual(r.status_code, 200)
        self.assertNotEqual(r.status_code, 401)

    def test_hub_administration(self):
        hubs = os.path.join(self.host.home, "HTML", "kshxhubs.xml")
        with open(hubs) as f:
            before = f.read()
        # Without a logon the file is untouched.
        r = self.get(q(action="addhub", nexname="HUB_X", servicename="soapx", aliasname="hx"))
        self.assertEqual(r.status_code, 403)
        self.assertIn("Unable to start request.", r.text)
        with open(hubs) as f:
            self.assertEqual(f.read(), before)
        r = self.get(SOAP + "/default.htm?" + urllib.parse.urlencode(
            [("action", "addhub"), ("nexname", "HUB_DEMO"), ("servicename", "soapx"), ("aliasname", "hx"),
             ("portno", "1918"), ("userid", "admin"), ("password", "pw")]))
        self.assertEqual(r.status_code, 200, r.text)
        with open(hubs) as f:
            after = f.read()
        self.assertIn("HUB_DEMO[1918]", after)
        self.assertIn("soapx", after)
        with open(os.path.join(self.host.home, "HTML", "_kshxhubs.xml~")) as f:
            self.assertEqual(f.read(), before)
        # The new service answers.
        r = self.get("///nex/soapx?action=start&table=KXX.DISK&filter=MOUNTPT;EQ;/")
        self.assertEqual(r.status_code, 200)
        self.assertIn(DISK_ROOT_ROW, r.text)
        # Delete-hub: a malformed list is refused; a well-formed one rewrites the file.
        r = self.get(q(action="delhub", DelHubList="1", userid="admin", password="pw"))
        self.assertEqual(r.status_code, 403)
        r = self.get(SOAP + "/default.htm?" + urllib.parse.urlencode(
            [("action", "delhub"), ("DelHubList", "#1"), ("userid", "admin"), ("password", "pw")]))
        self.assertEqual(r.status_code, 200)
        with open(hubs) as f:
            self.assertNotIn("soapx", f.read())
        with open(os.path.join(self.host.home, "HTML", "_kshxhubs.xml~")) as f:
            self.assertIn("soapx", f.read())


class ConcurrentHubAdministration(KshTestCase):
    """Hub additions that arrive at once: the hubs file and its backup stay whole."""

    def test_parallel_additions_keep_every_hub(self):
        import concurrent.futures
        import xml.etree.ElementTree as ET
        home = self.host.home
        with open(os.path.join(home, "HTML", "kshxhubs.xml")) as f:
            before = [h.findtext("Alias") for h in ET.fromstring(f.read()).iter("HUB")]

        def add(i):
            return self.get(SOAP + "/default.htm?" + urllib.parse.urlencode(
                [("action", "addhub"), ("nexname", "HUB_P%d" % i), ("servicename", "svcp%d" % i),
                 ("aliasname", "p%d" % i), ("userid", "admin"), ("password", "pw")])).status_code

        with concurrent.futures.ThreadPoolExecutor(max_workers=20) as pool:
            codes = list(pool.map(add, range(20)))
        self.assertEqual(codes, [200] * 20)
        with open(os.path.join(home, "HTML", "kshxhubs.xml")) as f:
            aliases = [h.findtext("Alias") for h in ET.fromstring(f.read()).iter("HUB")]
        self.assertEqual(sorted(aliases), sorted(before + ["p%d" % i for i in range(20)]))
        with open(os.path.join(home, "HTML", "_kshxhubs.xml~")) as f:
            backup = [h.findtext("Alias") for h in ET.fromstring(f.read()).iter("HUB")]
        self.assertEqual(len(backup), len(aliases) - 1)
        self.assertTrue(set(backup) <= set(aliases))
        self.assertFalse(os.path.exists(os.path.join(home, "HTML", "_kshxhubs.xml")))


class ValidatedLogin(unittest.TestCase):
    """A hub that validates logons: the login action and hub administration check them."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="kshe2e-")
        kshsql = os.path.join(BUILD_DIR, "kshsql")
        subprocess.run([kshsql, "sqlite:" + os.path.join(cls.home, "hub.db"), "--add-user", "admin"],
                       input="s3cret\n", text=True, check=True, cwd=cls.home,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.host = KshHost(home=cls.home, args=["--validate", "YES"]).start()

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        problems = cls.host.problems([r"Logon .* refused", r"Create Path Error", r"Hub administration refused",
                                      r"NEX logon", r"Unable to"])
        shutil.rmtree(cls.home, ignore_errors=True)
        if problems:
            raise AssertionError("kshhost reported problems:\n" + "\n".join(problems[:50]))

    def get(self, path):
        import requests
        return requests.get(self.host.url + path, timeout=30)

    def test_login_accepted_and_refused(self):
        ok = self.get(SOAP + "/login.htm?action=login&userid=admin&password=s3cret")
        self.assertEqual(ok.status_code, 200)
        bad = self.get(SOAP + "/login.htm?action=login&userid=admin&password=wrong")
        self.assertEqual(bad.status_code, 401)
        self.assertEqual(
            bad.text,
            "<HTML><HEAD><META HTTP-EQUIV='Refresh' CONTENT='2; URL=login.htm'></META><TITLE>Error</TITLE></HEAD>"
            "<BODY><H1>Error 401</H1> <P>Invalid user ID or password.</P></BODY></HTML>")
        self.assertNotIn("wrong", self.host.trace_text())

    def test_hub_administration_needs_the_right_password(self):
        hubs = os.path.join(self.home, "HTML", "kshxhubs.xml")
        with open(hubs) as f:
            before = f.read()
        r = self.get(SOAP + "?" + urllib.parse.urlencode(
            [("action", "addhub"), ("nexname", "HUB_Y"), ("servicename", "soapy"), ("aliasname", "hy"),
             ("userid", "admin"), ("password", "wrong")]))
        self.assertEqual(r.status_code, 403)
        with open(hubs) as f:
            self.assertEqual(f.read(), before)


if __name__ == "__main__":
    unittest.main()
