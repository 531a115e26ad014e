"""The audit trail end to end: one JSON line per request that changes something (SOAP methods,
query-string writes, raw statements that write, hub administration), with the user that asked and
the result, refused changes included; none for reads; never a password. The file is opened again
on SIGHUP, and a trail that cannot be written is reported once while requests are still served."""

import json
import os
import signal
import time
import urllib.parse

from kshtest import KshHost, KshTestCase

SOAP = "///nex/soap"
PASSWORD = "Secr3tPw"


def envelope(inner):
    return ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body>%s'
            '</SOAP-ENV:Body></SOAP-ENV:Envelope>' % inner)


def method(_method, **elements):
    return "<%s>%s</%s>" % (_method, "".join("<%s>%s</%s>" % (k, v, k) for k, v in elements.items()), _method)


class AuditTrail(KshTestCase):
    EXPECTED_ERRORS = [r"Must specify", r"Invalid or missing", r"Hub administration refused", r"Unable to open",
                       r"QV_Get .* Not Found", r"Malformed filter"]

    def audit_path(self):
        return os.path.join(self.host.home, "audit.log")

    def audit_lines(self, path=None):
        try:
            with open(path or self.audit_path()) as f:
                text = f.read()
        except FileNotFoundError:
            return []
        self.assertTrue(text == "" or text.endswith("\n"), text[-200:])
        return [json.loads(line) for line in text.splitlines()]

    def soap(self, inner):
        return self.post(SOAP, envelope(inner))

    def changes(self, action):
        """The audit lines that action() adds."""
        before = len(self.audit_lines())
        action()
        return self.audit_lines()[before:]

    def test_changes_each_give_one_line_with_their_user_and_reads_none(self):
        cases = [
            # (what, request, expected line items or None for a read)
            ("query", lambda: self.soap(method("QV_Get", table="KXX.DISK", column="ORIGINNODE", userid="reader",
                                               password=PASSWORD)), None),
            ("raw select", lambda: self.soap(method("QV_SQL", table="KXX.DISK", userid="reader", password=PASSWORD,
                                                    sql="SELECT ORIGINNODE FROM KXX.DISK")), None),
            ("query string read", lambda: self.get(SOAP + "?" + urllib.parse.urlencode(
                [("action", "start"), ("table", "KXX.DISK"), ("userid", "reader"), ("password", PASSWORD)])), None),
            ("acknowledge", lambda: self.soap(method("QV_Acknowledge", name="Disk_Space_Low", userid="operator1",
                                                     password=PASSWORD)),
             {"method": "QV_Acknowledge", "user": "operator1", "situation": "Disk_Space_Low", "code": 0,
              "message": None}),
            ("operator message", lambda: self.soap(method("QV_WTO", data="disk replaced", severity="2",
                                                          category="ops", userid="op2", password=PASSWORD)),
             {"method": "QV_WTO", "user": "op2", "code": 0}),
            ("raw insert", lambda: self.soap(method(
                "QV_SQL", table="O4SRV.TOBJACCL", userid="dba", password=PASSWORD,
                sql='INSERT INTO O4SRV.TOBJACCL (OBJNAME, OBJCLASS, NODEL, OPERATION) '
                    'VALUES ("Audited", "5140", "HUB_DEMO", "R")')),
             {"method": "QV_SQL", "user": "dba", "table": "O4SRV.TOBJACCL", "code": 0}),
            ("refused status method", lambda: self.soap(method("QV_Alert", name="S", userid="operator2",
                                                               password=PASSWORD)),
             {"method": "QV_Alert", "user": "operator2", "message": "Invalid or missing source name for QV_Alert."}),
            ("query string update", lambda: self.get(SOAP + "?" + urllib.parse.urlencode(
                [("action", "update"), ("table", "KXX.DISK"), ("filter", "MOUNTPT;EQ;/nonesuch"),
                 ("userid", "qsuser"), ("password", PASSWORD)])),
             {"method": None, "action": "update", "user": "qsuser", "table": "KXX.DISK"}),
            ("query string insert refused", lambda: self.get(SOAP + "?" + urllib.parse.urlencode(
                [("action", "insert"), ("userid", "qsuser2"), ("password", PASSWORD), ("table", "KXX.DISK"),
                 ("filter", "A;EQ")])),
             {"action": "insert", "user": "qsuser2", "code": 1}),
            ("add hub refused", lambda: self.get(SOAP + "/default.htm?" + urllib.parse.urlencode(
                [("action", "addhub"), ("nexname", "HUB_AUD"), ("servicename", "soapaud"), ("aliasname", "haud")])),
             {"action": "addhub", "target": "HUB_AUD", "user": None, "code": 1}),
            ("add hub", lambda: self.get(SOAP + "/default.htm?" + urllib.parse.urlencode(
                [("action", "addhub"), ("nexname", "HUB_AUD"), ("servicename", "soapaud"), ("aliasname", "haud"),
                 ("userid", "hubadmin"), ("password", PASSWORD)])),
             {"action": "addhub", "target": "HUB_AUD", "user": "hubadmin", "code": 0}),
        ]
        for what, action, expected in cases:
            with self.subTest(what):
                lines = self.changes(action)
                if expected is None:
                    self.assertEqual(lines, [])
                    continue
                self.assertEqual(len(lines), 1, lines)
                line = lines[0]
                for key, value in expected.items():
                    self.assertEqual(line[key], value, line)
                self.assertEqual(line["client"], "127.0.0.1")
                self.assertEqual(line["hub"], "HUB_DEMO")
                self.assertRegex(line["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
                if "code" not in expected:
                    self.assertNotEqual(line["code"], 0, line)
                if line["code"] != 0:
                    self.assertTrue(line["message"], line)  # a refusal says why
        with open(self.audit_path()) as f:
            self.assertNotIn(PASSWORD, f.read())

    def test_basic_credentials_name_the_user(self):
        lines = self.changes(lambda: self.post(SOAP, envelope(method("QV_Acknowledge", name="CPU_Busy")),
                                               auth=("basicuser", PASSWORD)))
        self.assertEqual([(l["user"], l["method"]) for l in lines], [("basicuser", "QV_Acknowledge")])
        with open(self.audit_path()) as f:
            self.assertNotIn(PASSWORD, f.read())

    def test_sighup_opens_the_trail_again(self):
        rotated = self.audit_path() + ".1"
        self.soap(method("QV_Acknowledge", name="Process_Down", userid="before"))
        os.rename(self.audit_path(), rotated)
        self.host.proc.send_signal(signal.SIGHUP)
        # The reopen happens on kshhost's main thread; a line written before it still goes to the
        # moved file, so wait until the new file exists.
        deadline = time.monotonic() + 10
        while not os.path.exists(self.audit_path()) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(self.audit_path()))
        self.soap(method("QV_Acknowledge", name="Process_Down", userid="after"))
        self.assertEqual([l["user"] for l in self.audit_lines()], ["after"])
        self.assertIn("before", [l["user"] for l in self.audit_lines(rotated)])
        self.assertNotIn("after", [l["user"] for l in self.audit_lines(rotated)])


class UnwritableTrail(KshTestCase):
    """An audit trail that cannot be opened (its path is a folder) is reported once; the server
    keeps answering, changes included."""

    HOST_ENV = {"KSH_AUDIT_LOG": "trail-is-a-folder"}
    HOST_FILES = {"trail-is-a-folder/keep": ""}
    EXPECTED_ERRORS = [r"The audit trail .*trail-is-a-folder cannot be opened"]

    def test_requests_are_served_and_the_fault_reported_once(self):
        for _ in range(3):
            r = self.post(SOAP, envelope(method("QV_Acknowledge", name="Disk_Space_Low", userid="u")))
            self.assertEqual(r.status_code, 200, r.text)
        reports = [l for l in self.host.trace_text().splitlines() if "trail-is-a-folder cannot be" in l]
        self.assertEqual(len(reports), 1, reports)


class TrailOnStandardOutput(KshTestCase):
    HOST_ENV = {"KSH_AUDIT_LOG": "-"}

    def test_lines_go_to_standard_output(self):
        self.post(SOAP, envelope(method("QV_Acknowledge", name="Disk_Space_Low", userid="stdoutuser")))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            lines = [json.loads(l) for l in self.host.output if l.startswith("{")]
            if lines:
                break
            time.sleep(0.05)
        self.assertEqual([l["user"] for l in lines], ["stdoutuser"])


if __name__ == "__main__":
    import unittest
    unittest.main()
