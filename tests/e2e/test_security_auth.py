"""Who may do what, end to end: the demo hub with users of each access level (viewer may query,
admin and operator may update, outsider logs on but is on no list, nobody is unknown to the hub)
on a hub that validates logons. Query strings and SOAP requests, with the query items or SOAP
elements and with HTTP Basic; writes refused and allowed; raw statements naming a command table;
the acting user of commands; request elements smuggled outside the method element."""

import base64
import os
import shutil
import subprocess
import tempfile
import textwrap
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

from kshtest import BUILD_DIR, KshHost, SOURCE_DIR

SOAP_PATH = "///nex/soap"
ENV_NS = "http://schemas.xmlsoap.org/soap/envelope/"
RES_NS = "urn:quorra-soap:attributes"

PASSWORDS = {"viewer": "view-pw", "admin": "admin-pw", "operator": "oper-pw", "outsider": "out-pw"}

HUBS = textwrap.dedent("""\
    <ENTERPRISE>
    <HUB>
    <NEX_Name>HUB_DEMO</NEX_Name>
    <Service_Name>soap</Service_Name>
    <Alias>soap</Alias>
    <Access>
    <Query><User>viewer</User></Query>
    <Update><User>admin</User><User>operator</User></Update>
    </Access>
    </HUB>
    </ENTERPRISE>
    """)

UNAUTHORIZED_PAGE = (
    "<HTML><HEAD><META HTTP-EQUIV='Refresh' CONTENT='2; URL=login.htm'></META><TITLE>Error</TITLE></HEAD>"
    "<BODY><H1>Error 401</H1> <P>Invalid user ID or password.</P></BODY></HTML>")

# Error-class trace lines the refusals below provoke on purpose.
EXPECTED_ERRORS = [
    r"Must specify a Userid or Password", r"Logon of user .* refused", r"Create Path Error",
    r"NEX logon validation failed", r"Private path to hub .* refused", r"Hub User Access List Validation Failed",
    r"malformed HTTP Basic credentials refused", r"Malformed HTTP Basic credentials refused",
    r"Invalid SOAP message", r"Open on .* failed", r"Unable to open request", r"Request Error",
    r"Unable to start request", r"Userid .* Length exceeds", r"SQL <.*ACTSECURE.*> open failed",
]


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def envelope(inner, header=""):
    head = "<SOAP-ENV:Header>%s</SOAP-ENV:Header>" % header if header else ""
    return ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s">%s<SOAP-ENV:Body>%s</SOAP-ENV:Body></SOAP-ENV:Envelope>'
            % (ENV_NS, head, inner))


def method(_name, _attrs="", **elements):
    parts = []
    for key, value in elements.items():
        for v in value if isinstance(value, list) else [value]:
            parts.append("<%s>%s</%s>" % (key, v, key))
    return "<%s%s>%s</%s>" % (_name, _attrs, "".join(parts), _name)


class Answer:
    def __init__(self, response):
        self.status = response.status_code
        self.text = response.text
        root = ET.fromstring(response.content)
        self.fault = root.find("{%s}Body/{%s}Fault" % (ENV_NS, ENV_NS))
        self.rows = [{c.tag.split("}")[-1]: (c.text or "") for c in row} for row in root.iter("{%s}ROW" % RES_NS)]

    @property
    def faultstring(self):
        return self.fault.findtext("faultstring") if self.fault is not None else None


def validating_host(access_lists=True):
    """A home with the users of PASSWORDS (and the access lists above, or the shipped hubs file
    without any), served with validation on and every trace class of every unit written, so that a
    password in any trace line would show."""
    home = tempfile.mkdtemp(prefix="kshe2e-")
    shutil.copytree(os.path.join(SOURCE_DIR, "data", "html"), os.path.join(home, "HTML"))
    if access_lists:
        with open(os.path.join(home, "HTML", "kshxhubs.xml"), "w") as f:
            f.write(HUBS)
    kshsql = os.path.join(BUILD_DIR, "kshsql")
    for user, password in PASSWORDS.items():
        subprocess.run([kshsql, "sqlite:" + os.path.join(home, "hub.db"), "--add-user", user],
                       input=password + "\n", text=True, check=True, cwd=home,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return KshHost(home=home, args=["--validate", "YES"], trace="0xFF").start()


def finish(host):
    host.stop()
    problems = host.problems(EXPECTED_ERRORS)
    trace = host.trace_text()
    shutil.rmtree(host.home, ignore_errors=True)
    if problems:
        raise AssertionError("kshhost reported problems:\n" + "\n".join(problems[:50]))
    # No password, nor the Authorization header that carries one, ever reaches the trace.
    for secret in list(PASSWORDS.values()) + ["wrong-pw"] + [basic(u, p).split()[1] for u, p in PASSWORDS.items()]:
        if secret in trace:
            raise AssertionError("the trace shows the secret %r" % secret)


class WithoutAccessListsTest(unittest.TestCase):
    """A validating hub without access lists: any user that logs on may write, nobody else. The
    first request reaches the server before it has learnt that the hub validates."""

    def test_anonymous_writes_get_the_401_page(self):
        import requests
        host = validating_host(access_lists=False)

        def get(items, headers=None):
            return requests.get(host.url + SOAP_PATH + "?" + urllib.parse.urlencode(items), headers=headers or {},
                                timeout=30)

        def roots():
            r = get([("action", "start"), ("table", "KXX.DISK"), ("filter", "MOUNTPT;EQ;/")],
                    {"Authorization": basic("viewer", "view-pw")})
            self.assertEqual(r.status_code, 200, r.text)
            return r.text.count("<Mount_Point>/</Mount_Point>")

        try:
            for items in ([("action", "delete"), ("table", "KXX.DISK"), ("filter", "MOUNTPT;EQ;/")],
                          [("action", "insert"), ("table", "KXX.DISK"), ("filter", "ORIGINNODE;EQ;hubagent:KXX"),
                           ("filter2", "MOUNTPT;EQ;/")],
                          [("action", "start"), ("table", "KXX.DISK"),
                           ("sql", 'DELETE FROM KXX.DISK WHERE MOUNTPT = "/"')]):
                r = get(items)
                self.assertEqual(r.status_code, 401, items)
                self.assertEqual(r.text, UNAUTHORIZED_PAGE)
            self.assertEqual(roots(), 1)
            r = get([("action", "insert"), ("table", "KXX.DISK"), ("filter", "ORIGINNODE;EQ;hubagent:KXX"),
                     ("filter2", "MOUNTPT;EQ;/"), ("userid", "outsider"), ("password", "out-pw")])
            self.assertEqual(r.status_code, 200, r.text)
            self.assertEqual(roots(), 2)
        finally:
            finish(host)


class AuthorizationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = validating_host()

    @classmethod
    def tearDownClass(cls):
        finish(cls.host)

    # ---- transport ----

    def get(self, items, headers=None):
        import requests
        return requests.get(self.host.url + SOAP_PATH + "?" + urllib.parse.urlencode(items), headers=headers or {},
                            timeout=30)

    def soap(self, inner, headers=None, header=""):
        import requests
        h = {"Content-Type": "text/xml; charset=utf-8"}
        h.update(headers or {})
        r = requests.post(self.host.url + SOAP_PATH, data=envelope(inner, header).encode(), headers=h, timeout=60)
        return Answer(r)

    def soap_ok(self, inner, **kw):
        a = self.soap(inner, **kw)
        self.assertIsNone(a.fault, "unexpected fault: %s" % a.text[:600])
        return a

    def soap_fails(self, inner, message, **kw):
        a = self.soap(inner, **kw)
        self.assertIsNotNone(a.fault, "expected the fault %r: %s" % (message, a.text[:600]))
        self.assertEqual(a.faultstring, message)
        return a

    def assert_unauthorized(self, r, what):
        self.assertEqual(r.status_code, 401, what)
        self.assertEqual(r.text, UNAUTHORIZED_PAGE, what)
        self.assertEqual(r.headers.get("WWW-Authenticate"), 'Basic realm="HUB_DEMO", charset="UTF-8"', what)

    # ---- what the hub holds (read as admin) ----

    def access_rows(self, name):
        a = self.soap_ok(method("QV_Get", table="O4SRV.TOBJACCL", filter="OBJNAME;EQ;%s" % name,
                                column=["OBJNAME", "LSTUSRPRF"], userid="admin", password="admin-pw"))
        return a.rows

    def operator_messages(self, text):
        a = self.soap_ok(method("QV_Get", table="O4SRV.TOPRMSGS", filter="MESSAGE;LIKE;%%%s%%" % text,
                                column=["USERID", "MESSAGE"], userid="admin", password="admin-pw"))
        return [r["User_ID"] for r in a.rows]

    def overrides(self, text):
        a = self.soap_ok(method("QV_Get", table="O4SRV.TTHRSOVR", filter="OVERRIDES;LIKE;%%%s%%" % text,
                                column=["USERID", "OVERRIDES"], userid="admin", password="admin-pw"))
        return a.rows

    def activate(self, name):
        self.soap_ok(method("QV_Activate", name=name, type="situation", source="db01:KXX",
                            userid="admin", password="admin-pw"))
        self.assertEqual(len(self.access_rows(name)), 1)

    # ---- query strings ----

    def test_query_strings_need_credentials(self):
        self.activate("Qs_Keep")
        anonymous = [
            [("action", "start"), ("table", "KXX.DISK")],
            [("action", "delete"), ("table", "O4SRV.TOBJACCL"), ("filter", "OBJNAME;EQ;Qs_Keep")],
            [("action", "insert"), ("table", "O4SRV.TOBJACCL"), ("filter", "OBJNAME;EQ;Qs_Anon")],
            [("action", "start"), ("table", "O4SRV.CLACTRMT"), ("filter", "CLCMD;EQ;thresh:<anonymous/>")],
            [("action", "start"), ("table", "O4SRV.CLACTLCL"), ("filter", "CLCMD;EQ;message:anonymous")],
            [("action", "events"), ("table", "O4SRV.ISITSTSH")],
        ]
        bad = [
            ("no credentials", [], {}),
            ("user id alone", [("userid", "admin")], {}),
            ("wrong password", [("userid", "admin"), ("password", "wrong-pw")], {}),
            ("unknown user", [("userid", "nobody"), ("password", "admin-pw")], {}),
            ("wrong Basic password", [], {"Authorization": basic("admin", "wrong-pw")}),
            ("unknown Basic user", [], {"Authorization": basic("nobody", "x")}),
            ("another scheme", [], {"Authorization": "Bearer abc"}),
        ]
        for items in anonymous:
            for what, creds, headers in bad:
                with self.subTest(items=items, credentials=what):
                    self.assert_unauthorized(self.get(items + creds, headers), what)
        self.assertEqual(len(self.access_rows("Qs_Keep")), 1)
        self.assertEqual(self.access_rows("Qs_Anon"), [])
        self.assertEqual(self.operator_messages("anonymous"), [])
        self.assertEqual(self.overrides("anonymous"), [])

    def test_malformed_basic_headers_are_refused(self):
        self.activate("Qs_Malformed")
        headers = ["Basic", "Basic ", "Basic !!!!", "Basic YWRtaW4=", "Basic " + "A" * 5000,
                   "Basic " + base64.b64encode(b"admin\x00:admin-pw").decode(),
                   "Basic " + base64.b64encode(b"a" * 17 + b":admin-pw").decode(),
                   "Basic " + base64.b64encode(b":admin-pw").decode(), "Basic YWRtaW46YWRtaW4tcHc= junk"]
        delete = [("action", "delete"), ("table", "O4SRV.TOBJACCL"), ("filter", "OBJNAME;EQ;Qs_Malformed")]
        for h in headers:
            with self.subTest(header=h[:40]):
                # Refused even beside good credentials in the query items.
                self.assert_unauthorized(self.get(delete + [("userid", "admin"), ("password", "admin-pw")],
                                                  {"Authorization": h}), h)
                self.soap_fails(method("QV_Get", table="KXX.DISK", userid="admin", password="admin-pw"),
                                "Invalid HTTP Basic credentials.", headers={"Authorization": h})
        self.assertEqual(len(self.access_rows("Qs_Malformed")), 1)

    def test_query_strings_run_as_their_user(self):
        read = [("action", "start"), ("table", "KXX.DISK"), ("filter", "MOUNTPT;EQ;/")]
        for what, creds, headers in [
            ("viewer items", [("userid", "viewer"), ("password", "view-pw")], {}),
            ("viewer Basic", [], {"Authorization": basic("viewer", "view-pw")}),
            ("admin Basic", [], {"Authorization": basic("admin", "admin-pw")}),
        ]:
            with self.subTest(what=what):
                r = self.get(read + creds, headers)
                self.assertEqual(r.status_code, 200, r.text)
                self.assertIn("<System_Name>hubagent:KXX</System_Name>", r.text)
        # A user that logs on but is on no access list may not even read.
        r = self.get(read + [("userid", "outsider"), ("password", "out-pw")])
        self.assertEqual(r.status_code, 403)
        self.assertIn("Unable to start request.", r.text)

        # Writes: the query-level user is refused, the update-level user allowed, by either form.
        insert = [("action", "insert"), ("table", "O4SRV.TOBJACCL"), ("filter", "OBJNAME;EQ;Qs_Written"),
                  ("filter2", "LSTUSRPRF;EQ;admin"), ("filter3", "OPERATION;EQ;R")]
        for what, creds, headers in [
            ("viewer items", [("userid", "viewer"), ("password", "view-pw")], {}),
            ("viewer Basic", [], {"Authorization": basic("viewer", "view-pw")}),
            ("outsider items", [("userid", "outsider"), ("password", "out-pw")], {}),
        ]:
            with self.subTest(write=what):
                r = self.get(insert + creds, headers)
                self.assertEqual(r.status_code, 403, r.text)
                self.assertIn("Unable to start request.", r.text)
        self.assertEqual(self.access_rows("Qs_Written"), [])
        r = self.get(insert, {"Authorization": basic("admin", "admin-pw")})
        self.assertEqual(r.status_code, 200, r.text)
        self.assertEqual(self.access_rows("Qs_Written"), [{"Object_Name": "Qs_Written", "Last_User": "admin"}])
        # Credentials in the query items win over a Basic header, which only stands in for them.
        delete = [("action", "delete"), ("table", "O4SRV.TOBJACCL"), ("filter", "OBJNAME;EQ;Qs_Written")]
        r = self.get(delete + [("userid", "viewer"), ("password", "view-pw")],
                     {"Authorization": basic("admin", "admin-pw")})
        self.assertEqual(r.status_code, 403, r.text)
        self.assertEqual(len(self.access_rows("Qs_Written")), 1)
        r = self.get(delete + [("userid", "operator"), ("password", "oper-pw")])
        self.assertEqual(r.status_code, 200, r.text)
        self.assertEqual(self.access_rows("Qs_Written"), [])

    # ---- SOAP ----

    def test_soap_accepts_basic_when_the_body_names_no_user(self):
        alert = method("QV_Alert", name="Basic_Alert", source="web02:KXX")
        self.soap_fails(alert, "Missing Userid or Password for NEX validation.")
        self.soap_fails(alert, "NEX logon validation failed.", headers={"Authorization": basic("admin", "wrong-pw")})
        self.soap_fails(alert, "NEX logon validation failed.", headers={"Authorization": basic("nobody", "x")})
        self.soap_fails(alert, "Hub User Access List Validation Failed.",
                        headers={"Authorization": basic("viewer", "view-pw")})
        # The body's user id wins over the header.
        self.soap_fails(method("QV_Alert", name="Basic_Alert", source="web02:KXX", userid="viewer",
                               password="view-pw"),
                        "Hub User Access List Validation Failed.", headers={"Authorization": basic("admin", "admin-pw")})
        self.soap_ok(alert, headers={"Authorization": basic("admin", "admin-pw")})
        a = self.soap_ok(method("QV_Get", table="O4SRV.ISITSTSH", filter="SITNAME;EQ;Basic_Alert",
                                column=["SITNAME", "ORIGINNODE"]),
                         headers={"Authorization": basic("viewer", "view-pw")})
        self.assertEqual(len(a.rows), 1)

    def test_raw_statements_naming_a_command_table_need_update_access(self):
        thresh = "thresh:&lt;overrides&gt;&lt;bound/&gt;&lt;/overrides&gt;"
        cases = [
            ("command bound to a marker", "QV_SQL", ' persist="yes"',
             dict(table="O4SRV.CLACTLCL", sql="SELECT * FROM O4SRV.CLACTLCL WHERE CLCMD = ?",
                  filter="CLCMD;EQ;" + thresh)),
            ("odd case and blanks", "QV_SQL", "",
             dict(table="O4SRV.CLACTLCL", sql='select *  from  o4srv.ClActLcl  where clcmd = "%s"' % thresh)),
            ("QV_Get with a raw statement", "QV_Get", "",
             dict(table="KXX.DISK", sql='SELECT * FROM O4SRV.CLACTRMT WHERE CLCMD = "%s"' % thresh)),
            ("operator message", "QV_SQL", "",
             dict(table="O4SRV.CLACTLCL", sql='SELECT * FROM O4SRV.CLACTLCL WHERE CLCMD = "message:raw"')),
        ]
        for what, name, attrs, elements in cases:
            with self.subTest(case=what):
                self.soap_fails(method(name, attrs, userid="viewer", password="view-pw", **elements),
                                "Hub User Access List Validation Failed.")
        self.assertEqual(self.overrides("bound"), [])
        self.assertEqual(self.operator_messages("raw"), [])
        # The query-string form of a raw statement is held to the same rule.
        r = self.get([("action", "start"), ("table", "KXX.DISK"), ("userid", "viewer"), ("password", "view-pw"),
                      ("sql", 'SELECT * FROM O4SRV.CLACTRMT WHERE CLCMD = "thresh:<bound/>"')])
        self.assertEqual(r.status_code, 403, r.text)
        self.assertEqual(self.overrides("bound"), [])
        # The update-level user may: the bound command runs and is recorded as that user.
        what, name, attrs, elements = cases[0]
        a = self.soap_ok(method(name, attrs, userid="admin", password="admin-pw", **elements))
        self.assertIn("Threshold override recorded", a.text)
        got = self.overrides("bound")
        self.assertEqual([r["User_ID"] for r in got], ["admin"])
        self.assertIn("<bound/>", got[0]["Overrides"])

    def test_acting_user_is_the_logged_on_user(self):
        # A query-level user may send operator messages, as itself.
        self.soap_ok(method("QV_WTO", data="wto-by-viewer", severity="1", category="c",
                            userid="viewer", password="view-pw"))
        self.assertEqual(self.operator_messages("wto-by-viewer"), ["viewer"])
        # Naming someone else as acting user is refused, whatever the access level.
        spoofs = [
            ("viewer", "view-pw", method("QV_Get", table="O4SRV.CLACTLCL", column=["CMDSTATUS", "CMDRESULT"],
                                         filter=["ACTSECURE;EQ;admin", "CLCMD;EQ;message:severity=1;Category=c;"
                                                 "message=spoof-by-viewer"]), "spoof-by-viewer"),
            ("operator", "oper-pw", method("QV_SQL", table="O4SRV.CLACTLCL",
                                           sql='SELECT * FROM O4SRV.CLACTLCL WHERE ACTSECURE = "admin" AND '
                                               'CLCMD = "message:spoof-by-operator"'), "spoof-by-operator"),
        ]
        for user, password, body, text in spoofs:
            with self.subTest(user=user):
                body = body.replace("</QV_", "<userid>%s</userid><password>%s</password></QV_" % (user, password))
                a = self.soap(body)
                self.assertIsNotNone(a.fault, a.text[:600])
                self.assertEqual(self.operator_messages(text), [])
        # Without a name of its own the command is recorded as the user that ran it.
        self.soap_ok(method("QV_Get", table="O4SRV.CLACTLCL", column=["CMDSTATUS", "CMDRESULT"],
                            filter="CLCMD;EQ;message:unnamed-by-viewer", userid="viewer", password="view-pw"))
        self.assertEqual(self.operator_messages("unnamed-by-viewer"), ["viewer"])

    def test_elements_outside_the_method_element_are_not_read(self):
        self.activate("Smuggle_Keep")
        delete = "<sql>DELETE FROM O4SRV.TOBJACCL WHERE OBJNAME = \"Smuggle_Keep\"</sql>"
        # An update-level user's plain query, which the smuggled statement would turn into a delete.
        get = method("QV_Get", table="KXX.DISK", filter="MOUNTPT;EQ;/", column="ORIGINNODE",
                     userid="admin", password="admin-pw")
        # Read as a plain query: what sits in the Header or beside the method is not the request's.
        plain = self.soap_ok(get).rows
        self.assertTrue(plain)
        for what, inner, header in [
            ("header", get, delete),
            ("sibling element", get + "<extra>" + delete + "</extra>", ""),
        ]:
            with self.subTest(case=what):
                a = self.soap_ok(inner, header=header)
                self.assertEqual(a.rows, plain)
                self.assertEqual(len(self.access_rows("Smuggle_Keep")), 1)
        # Two methods or two Bodies: refused whole.
        second_body = ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s"><SOAP-ENV:Body>%s</SOAP-ENV:Body>'
                       '<SOAP-ENV:Body><QV_SQL><table>O4SRV.TOBJACCL</table>%s</QV_SQL></SOAP-ENV:Body>'
                       '</SOAP-ENV:Envelope>' % (ENV_NS, get, delete))
        for what, body in [
            ("sibling method", envelope(get + "<QV_SQL><table>O4SRV.TOBJACCL</table>" + delete + "</QV_SQL>")),
            ("method in the header", envelope(get, "<QV_SQL><table>O4SRV.TOBJACCL</table>" + delete + "</QV_SQL>")),
            ("second Body", second_body),
        ]:
            with self.subTest(case=what):
                import requests
                r = requests.post(self.host.url + SOAP_PATH, data=body.encode(),
                                  headers={"Content-Type": "text/xml; charset=utf-8"}, timeout=60)
                a = Answer(r)
                self.assertEqual(a.faultstring, "Invalid SOAP message", r.text[:600])
        self.assertEqual(len(self.access_rows("Smuggle_Keep")), 1)


if __name__ == "__main__":
    unittest.main()
