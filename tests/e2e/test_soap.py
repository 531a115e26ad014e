"""SOAP requests end to end: every QV method against the demo hub over HTTP, its effect on the hub's
tables, the faults of bad requests (texts byte for byte), access lists, user validation, and two
independent SOAP client stacks (python zeep and node soap) built from the served WSDL."""

import os
import re
import shutil
import subprocess
import tempfile
import textwrap
import unittest
import xml.etree.ElementTree as ET

from kshtest import KshHost, KshTestCase, SOURCE_DIR

ENV_NS = "http://schemas.xmlsoap.org/soap/envelope/"
RES_NS = "urn:quorra-soap:attributes"
SOAP_PATH = "///nex/soap"


def envelope(inner, prefix="SOAP-ENV"):
    return ('<%s:Envelope xmlns:%s="%s"><%s:Body>%s</%s:Body></%s:Envelope>'
            % (prefix, prefix, ENV_NS, prefix, inner, prefix, prefix))


def method(_method, **elements):
    """A method element; list values repeat their element."""
    parts = []
    for key, value in elements.items():
        for v in value if isinstance(value, list) else [value]:
            parts.append("<%s>%s</%s>" % (key, v, key))
    return "<%s>%s</%s>" % (_method, "".join(parts), _method)


class SoapAnswer:
    def __init__(self, response):
        self.response = response
        self.status = response.status_code
        self.text = response.text
        self.root = ET.fromstring(response.content)
        body = self.root.find("{%s}Body" % ENV_NS)
        self.fault = body.find("{%s}Fault" % ENV_NS)

    @property
    def faultstring(self):
        return self.fault.findtext("faultstring") if self.fault is not None else None

    @property
    def faultcode(self):
        return self.fault.findtext("faultcode") if self.fault is not None else None

    @property
    def detail(self):
        return self.fault.findtext("detail") if self.fault is not None else None

    def tables(self):
        return self.root.iter("{%s}TABLE" % RES_NS)

    def rows(self):
        """Rows of every TABLE as dicts of element name to text."""
        out = []
        for row in self.root.iter("{%s}ROW" % RES_NS):
            out.append({c.tag.split("}")[-1]: (c.text or "") for c in row})
        return out


class SoapCase(KshTestCase):
    READER = None  # the user id of the tests' own status queries

    def soap(self, inner, prefix="SOAP-ENV", raw=None):
        body = raw if raw is not None else envelope(inner, prefix)
        r = self.post(SOAP_PATH, body.encode("utf-8") if isinstance(body, str) else body)
        self.assertEqual(r.headers.get("Content-Type"), "text/xml; charset=utf-8")
        return SoapAnswer(r)

    def ok(self, inner, **kw):
        a = self.soap(inner, **kw)
        self.assertIsNone(a.fault, "unexpected fault: %s / %s" % (a.faultstring, a.detail))
        self.assertEqual(a.status, 200)
        return a

    def fails(self, inner, message, code="SOAP-ENV:Client", **kw):
        a = self.soap(inner, **kw)
        self.assertIsNotNone(a.fault, "expected the fault %r, got: %s" % (message, a.text[:500]))
        self.assertEqual(a.status, 500)
        self.assertEqual(a.faultstring, message)
        self.assertEqual(a.faultcode, code)
        return a

    def status_rows(self, situation):
        extra = {"userid": self.READER} if self.READER else {}
        a = self.ok(method("QV_Get", table="O4SRV.ISITSTSH", filter="SITNAME;EQ;%s" % situation,
                           column=["SITNAME", "ORIGINNODE", "ATOMIZE", "DELTASTAT", "RESULTS"], **extra))
        # Rows are keyed by attribute names.
        return {(r["Origin_Node"], r["Atomize"]): r for r in a.rows()}


# Error-class trace lines the fault tests provoke on purpose.
FAULT_TRACES = [
    r"xmlParserStatus", r"XML parse", r"Must specify", r"Malformed filter", r"has too many",
    r"has incorrectly formatted", r"Length exceeds", r"Password Length", r"QV_Get .* Not Found",
    r"meta method", r"Invalid alert attribute", r"QV Thresholds method", r"Processing error",
    r"Unable to start request", r"Access List", r"Request Error", r"Unable to find", r"verify",
    r"Hub User", r"parse error", r"Unable to open request", r"DOCTYPE", r"doctype", r"document type",
    r"Insufficient", r"Request not Created", r"Invalid", r"refused", r"not allowed", r"Missing timestamp",
    r"Results and data cannot", r"No memory for element", r"numeric", r"needs update access",
]


class SoapMethodsTest(SoapCase):
    EXPECTED_ERRORS = FAULT_TRACES

    # ---- QV_Get ----------------------------------------------------------------------------

    def test_get_by_object_and_attributes_defaults_to_every_managed_system(self):
        a = self.ok(method("QV_Get", object="Disk", attribute=["System_Name", "Mount_Point", "Free_MB"]))
        rows = a.rows()
        systems = {r["System_Name"] for r in rows}
        # Offline systems (db02) and systems behind an offline server (app01) give no rows.
        self.assertEqual(systems, {"hubagent:KXX", "web01:KXX", "web02:KXX", "db01:KXX"})
        self.assertEqual(set(rows[0]), {"System_Name", "Mount_Point", "Free_MB"})
        table = next(a.tables())
        self.assertEqual(table.get("name"), "KXX.DISK")
        self.assertEqual(table.findtext("{%s}OBJECT" % RES_NS), "Disk")
        free = next(table.iter("{%s}Free_MB" % RES_NS))
        self.assertEqual(free.get("dt"), "number")

    def test_get_by_table_and_columns_with_target_and_filters(self):
        a = self.ok(method("QV_Get", table="KXX.DISK", targets="web01:KXX", column=["ORIGINNODE", "FREEMB"]))
        rows = a.rows()
        self.assertTrue(rows)
        self.assertEqual({r["System_Name"] for r in rows}, {"web01:KXX"})
        every = self.ok(method("QV_Get", object="Disk", attribute=["System_Name", "Free_MB"])).rows()
        big = [r for r in every if int(r["Free_MB"]) > 10000]
        f = self.ok(method("QV_Get", table="KXX.DISK", column=["ORIGINNODE", "FREEMB"], filter="FREEMB;GT;10000"))
        self.assertEqual(sorted(r["Free_MB"] for r in f.rows()), sorted(r["Free_MB"] for r in big))
        af = self.ok(method("QV_Get", object="Disk", attribute=["System_Name", "Free_MB"], afilter="Free_MB;GT;10000"))
        self.assertEqual(len(af.rows()), len(big))
        routed = self.ok(method("QV_Get", object="Disk", targets="db01:KXX", attribute="System_Name")).rows()
        self.assertEqual({r["System_Name"] for r in routed}, {"db01:KXX"})

    def test_get_history(self):
        a = self.ok(method("QV_Get", object="CPU", targets="web01:KXX", history="Y",
                           attribute=["Write_Time", "System_Name", "Busy_Percent"]))
        rows = a.rows()
        self.assertGreaterEqual(len(rows), 24)
        self.assertTrue(all(re.fullmatch(r"\d{16}", r["Write_Time"].strip()) for r in rows))
        current = self.ok(method("QV_Get", object="CPU", targets="web01:KXX", attribute="System_Name")).rows()
        self.assertLess(len(current), len(rows))

    def test_get_catalog_checks(self):
        self.fails(method("QV_Get", table="KXX.NOPE", column="ORIGINNODE"), 'QV_Get table "KXX.NOPE" Not Found.')
        self.fails(method("QV_Get", object="Nope", attribute="System_Name"), 'QV_Get object "Nope" Not Found.')
        self.fails(method("QV_Get", table="KXX.DISK", column="NOPE"), 'QV_Get column "NOPE" Not Found.')
        self.fails(method("QV_Get", object="Disk", attribute="No_Such"), 'QV_Get attribute "No_Such" Not Found.')
        self.fails(method("QV_Get", table="KXX.DISK", column="FREEMB", filter="NOPE;EQ;1"),
                   'QV_Get filter column "NOPE" Not Found.')
        self.fails(method("QV_Get", object="Disk", attribute="Free_MB", afilter="Nope;EQ;1"),
                   'QV_Get filter attribute "Nope" Not Found.')
        self.fails(method("QV_Get", column="X"), 'QV_Get table "" Not Found.')
        self.fails(method("QV_Get", targets="web01:KXX"), "Invalid or missing object or table in request string.")

    def test_get_persisted_and_resumed_by_handle(self):
        a = self.ok('<QV_Get persist="yes"><object>Disk</object><targets>db01:KXX</targets>'
                    '<attribute>System_Name</attribute></QV_Get>')
        table = next(a.tables())
        handle = table.get("handle")
        self.assertTrue(handle and handle.isdigit(), a.text[:400])
        first = a.rows()
        again = self.ok('<QV_Get><handle>%s</handle><object>Disk</object><attribute>System_Name</attribute>'
                        '</QV_Get>' % handle)
        self.assertEqual(next(again.tables()).get("handle"), handle)
        self.assertEqual(again.rows(), first)
        # Only its creator resumes it: for anyone else the handle names nothing and a new,
        # unpersisted request runs.
        other = self.ok('<QV_Get><handle>%s</handle><userid>someone</userid><object>Disk</object>'
                        '<targets>web01:KXX</targets><attribute>System_Name</attribute></QV_Get>' % handle)
        self.assertIsNone(next(other.tables()).get("handle"))
        self.assertEqual({r["System_Name"] for r in other.rows()}, {"web01:KXX"})

    def test_namespace_prefixes_are_understood(self):
        plain = self.ok(method("QV_Get", object="Disk", targets="web02:KXX", attribute="System_Name")).rows()
        inner = ('<m:QV_Get xmlns:m="urn:quorra-soap:methods"><m:object>Disk</m:object><targets>web02:KXX</targets>'
                 '<m:attribute>System_Name</m:attribute></m:QV_Get>')
        self.assertEqual(self.ok(inner, prefix="soapenv").rows(), plain)
        self.assertEqual(self.ok("", raw=method("QV_Get", object="Disk", targets="web02:KXX",
                                                attribute="System_Name")).rows(), plain)

    # ---- status methods -------------------------------------------------------------------

    def test_alert_acknowledge_reset_resurface_change_the_status_table(self):
        self.ok(method("QV_Alert", name="Disk_Space_Low", source="web02:KXX", item="/data",
                       data="only 3 percent left", userid="operator1"))
        rows = self.status_rows("Disk_Space_Low")
        alert = rows[("web02:KXX", "/data")]
        self.assertEqual(alert["Delta_Status"], "Y")
        self.assertEqual(alert["Results"], "USR=operator1;DATA=only 3 percent left~")
        self.assertEqual(rows[("web01:KXX", "/var")]["Delta_Status"], "Y")

        # Acknowledging without a source acknowledges every raised instance.
        self.ok(method("QV_Acknowledge", name="Disk_Space_Low", userid="operator1"))
        rows = self.status_rows("Disk_Space_Low")
        self.assertEqual(rows[("web02:KXX", "/data")]["Delta_Status"], "A")
        self.assertEqual(rows[("web01:KXX", "/var")]["Delta_Status"], "A")

        self.ok(method("QV_Resurface", name="Disk_Space_Low", source="web01:KXX"))
        rows = self.status_rows("Disk_Space_Low")
        self.assertEqual(rows[("web01:KXX", "/var")]["Delta_Status"], "E")
        self.assertEqual(rows[("web02:KXX", "/data")]["Delta_Status"], "A")

        # A reset applies to raised instances only: the acknowledged one is left alone.
        self.ok(method("QV_Reset", name="Disk_Space_Low", source="web02:KXX", item="/data"))
        self.assertEqual(self.status_rows("Disk_Space_Low")[("web02:KXX", "/data")]["Delta_Status"], "A")
        self.ok(method("QV_Alert", name="Disk_Space_Low", source="web02:KXX", item="/data"))
        self.ok(method("QV_Reset", name="Disk_Space_Low", source="web02:KXX", item="/data"))
        rows = self.status_rows("Disk_Space_Low")
        self.assertEqual(rows[("web02:KXX", "/data")]["Delta_Status"], "N")
        self.assertEqual(rows[("web01:KXX", "/var")]["Delta_Status"], "E")

    def test_alert_with_data_attributes(self):
        self.ok('<QV_Alert><name>CPU_Busy</name><source>web01:KXX</source>'
                '<data><CPU.Busy_Percent>97</CPU.Busy_Percent></data></QV_Alert>')
        rows = self.status_rows("CPU_Busy")
        self.assertEqual(rows[("web01:KXX", "")]["Results"],
                         '*PREDICATE=SYSTEM.PARMA("SITNAME", "CPU_Busy", 8);CPU.BUSYPCT=97~')
        self.fails('<QV_Alert><name>CPU_Busy</name><source>web01:KXX</source>'
                   '<data><Busy_Percent>97</Busy_Percent></data></QV_Alert>',
                   "Invalid alert attribute.  Must be of form object.attribute.")

    def test_status_method_checks(self):
        self.fails(method("QV_Alert", name="S"), "Invalid or missing source name for QV_Alert.")
        self.fails(method("QV_Alert", source="web01:KXX"), "Invalid or missing object name.")
        self.fails(method("QV_Reset", name="S", results="r"), "Missing timestamp for results in QV status method.")
        self.fails(method("QV_Reset", name="S", results="r", timestamp="1261222230000000", data="d"),
                   "Results and data cannot both be specified in QV status method.")
        self.fails(method("QV_Acknowledge", name="S", expire="0"), "Invalid QV_Alert expire value.")
        self.fails(method("QV_Activate", name="S"), "Invalid or missing object name.")
        self.fails(method("QV_WTO", severity="1"), "Must specify data for QV WTO method")

    def test_quotes_in_values_do_not_change_statements(self):
        name = 'Odd"Name\' OR 1=1'
        self.ok(method("QV_Alert", name=name, source="web01:KXX"))
        rows = self.status_rows(name)
        self.assertEqual(list(rows), [("web01:KXX", "")])
        self.ok(method("QV_Acknowledge", name=name))
        self.assertEqual(self.status_rows(name)[("web01:KXX", "")]["Delta_Status"], "A")
        # Nothing else was touched.
        self.assertEqual(self.status_rows("Process_Down")[("web02:KXX", "httpd")]["Delta_Status"], "N")

    # ---- activation, commands, SQL --------------------------------------------------------

    def test_activate_and_deactivate_record_the_access_list(self):
        self.ok(method("QV_Activate", name="CPU_Busy", type="situation", source="db01:KXX", userid="admin"))
        self.ok(method("QV_Deactivate", name="Disk_Space_Low", type="policy", userid="admin"))
        a = self.ok(method("QV_Get", table="O4SRV.TOBJACCL",
                           column=["OBJNAME", "OBJCLASS", "NODEL", "LSTUSRPRF", "OPERATION", "QIBCLASSID"]))
        rows = {r["Object_Name"]: r for r in a.rows()}
        self.assertEqual(rows["CPU_Busy"]["Operation"], "R")
        self.assertEqual(rows["CPU_Busy"]["Object_Class"], "5140")
        self.assertEqual(rows["CPU_Busy"]["Node_List"], "db01:KXX")
        self.assertEqual(rows["CPU_Busy"]["Last_User"], "admin")
        self.assertEqual(rows["Disk_Space_Low"]["Operation"], "T")
        self.assertEqual(rows["Disk_Space_Low"]["Object_Class"], "5130")
        self.assertEqual(rows["Disk_Space_Low"]["Node_List"], "HUB_DEMO")
        self.assertEqual(rows["Disk_Space_Low"]["Class_ID"], "5625")

    def test_operator_message_runs_its_command(self):
        a = self.ok(method("QV_WTO", data="disk replaced", severity="2", category="ops", userid="op"))
        rows = a.rows()
        self.assertEqual(len(rows), 1, a.text[:600])
        self.assertIn("message:severity=2;Category=ops;message=disk replaced", " ".join(rows[0].values()))

    def test_threshold_override_runs_its_command(self):
        a = self.ok(method("QV_Thresholds", targets="web01:KXX", name="Disk_Space_Low", keyname="Disk.Mount_Point",
                           keyvalue="/var", thresholdname="Disk.Free_MB", thresholdvalue="500", userid="admin"))
        rows = a.rows()
        self.assertEqual(len(rows), 1, a.text[:600])
        text = " ".join(rows[0].values())
        self.assertIn('<situation name="Disk_Space_Low"><key column="MOUNTPT" value="/var">'
                      '<threshold column="FREEMB">500</threshold></key></situation>', text)
        self.fails(method("QV_Thresholds", name="S", thresholdname="Disk.Free_MB", thresholdvalue="1"),
                   "Must specify a target with QV Thresholds method")
        self.fails(method("QV_Thresholds", targets="t", thresholdname="Disk.Free_MB", thresholdvalue="1"),
                   "Must specify a situation name with QV Thresholds method")
        self.fails(method("QV_Thresholds", targets="t", name="S", thresholdname="Disk.Free_MB"),
                   "Must specify Threshold Name/Value with QV Thresholds method.")
        self.fails(method("QV_Thresholds", targets="t", name="S", thresholdname="Disk.Free_MB", thresholdvalue="1",
                          keyvalue="x"), "Must specify a key name with key value for QV Thresholds method")
        self.fails(method("QV_Thresholds", targets="t", name="S", thresholdname="Disk.Nope", thresholdvalue="1"),
                   "Invalid thresholdname for QV_Thresholds method.")

    def test_sql_runs_its_statement(self):
        a = self.ok(method("QV_SQL", table="O4SRV.INODESTS",
                           sql='SELECT NODE, O4ONLINE FROM O4SRV.INODESTS WHERE NODE = "db02:KXX"'))
        rows = a.rows()
        self.assertEqual(len(rows), 1, a.text[:600])
        self.assertIn("N", rows[0].values())
        self.ok(method("QV_SQL", table="O4SRV.TOBJACCL", sql='INSERT INTO O4SRV.TOBJACCL (OBJNAME, OBJCLASS, NODEL, OPERATION) '
                                     'VALUES ("From_SQL", "5140", "HUB_DEMO", "R")'))
        names = {r["Object_Name"] for r in self.ok(method("QV_Get", table="O4SRV.TOBJACCL", column="OBJNAME")).rows()}
        self.assertIn("From_SQL", names)

    # ---- bad input ------------------------------------------------------------------------

    def test_malformed_documents(self):
        a = self.fails("", "XML parse error", raw="<QV_Get><table>KXX.DISK</table>")
        self.assertTrue(a.detail)
        self.fails("", "XML parse error", raw="this is not XML")
        self.fails("", "XML parse error", raw="")
        a = self.fails(method("QV_Get", table="KXX.DISK", hub="NO_SUCH_HUB"), "Invalid Hub Alias.")
        self.assertEqual(a.detail, "NO_SUCH_HUB")
        # The local hub is also reached by its alias.
        self.ok(method("QV_Get", table="KXX.DISK", hub="HUB_DEMO", targets="web01:KXX", column="ORIGINNODE"))
        self.fails("", "Invalid SOAP message",
                   raw='<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s"><SOAP-ENV:Header/></SOAP-ENV:Envelope>' % ENV_NS)
        self.fails("", "Invalid SOAP message", raw='<e:Envelope xmlns:e="%s"/>' % ENV_NS)
        self.fails(method("QV_Nothing", table="KXX.DISK"), "Invalid or missing QV method in string.")
        self.fails(method("QV_Login", userid="a"), "Invalid or missing QV method in string.")
        self.fails(method("QV_Get", table="KXX.DISK", action="update"), "Invalid or missing action in query string.")
        self.fails(method("QV_EMail", table="KXX.DISK"), "Email server name/address missing.")

    def test_entity_expansion_and_doctype_are_refused(self):
        bomb = ('<?xml version="1.0"?><!DOCTYPE d [<!ENTITY a "aaaaaaaaaaaaaaaaaaaa">'
                + "".join('<!ENTITY %s "%s">' % (chr(98 + i), ("&%s;" % chr(97 + i)) * 10) for i in range(8))
                + ']><QV_Get><table>&i;</table></QV_Get>')
        self.fails("", "XML parse error", raw=bomb)
        self.fails("", "XML parse error", raw='<!DOCTYPE x SYSTEM "file:///etc/passwd"><QV_Get/>')

    def test_limits(self):
        self.fails(method("QV_Get", table="KXX.DISK", userid="u" * 17),
                   "Request %s Userid '%s' Length exceeds 16." % (SOAP_PATH, "u" * 17))
        self.fails(method("QV_Get", table="KXX.DISK", password="p" * 17),
                   "Request %s Password Length 17 exceeds 16." % SOAP_PATH)
        self.fails(method("QV_Get", table="KXX.DISK", column=["ORIGINNODE"] * 201),
                   "Request %s has too many column values." % SOAP_PATH)
        self.fails(method("QV_Get", table="KXX.DISK", parma=["A;%d" % i for i in range(11)]),
                   "Request %s has too many parma settings." % SOAP_PATH)
        self.fails(method("QV_Get", table="KXX.DISK", filter=["FREEMB;GT;%d" % i for i in range(21)]),
                   "Malformed filter")
        self.fails(method("QV_Get", table="KXX.DISK", filter="FREEMB;GT"), "Malformed filter")
        self.fails(method("QV_Get", table="KXX.DISK", parma="nosemicolon"),
                   "Request %s has incorrectly formatted parma." % SOAP_PATH)
        deep = "<a>" * 50000 + method("QV_Get", object="Disk", attribute="System_Name") + "</a>" * 50000
        self.ok("", raw=deep)
        # The server is still up and answering.
        self.ok(method("QV_Get", object="Disk", targets="web01:KXX", attribute="System_Name"))

    def test_wrong_types_and_oversized_trees(self):
        a = self.fails(method("QV_Get", table="KXX.DISK", column="FREEMB", filter="FREEMB;GT;abc"),
                       "Invalid numeric value")
        self.assertEqual(a.detail, "abc")
        self.fails(method("QV_Get", table="KXX.DISK", column="FREEMB", filter="FREEMB;GT;1 OR 1=1"),
                   "Invalid numeric value")
        # A body within the size limit whose tree would pass the parser's memory cap.
        a = self.fails("", "XML parse error", raw="<QV_Get>" + "<a/>" * 3000000 + "</QV_Get>")
        self.assertIn("memory", a.detail)
        self.ok(method("QV_Get", object="Disk", targets="web01:KXX", attribute="System_Name"))

    def test_huge_body_is_refused_before_parsing(self):
        import requests
        try:
            r = self.post(SOAP_PATH, b"<QV_Get>" + b"<x>1</x>" * (3 * 1024 * 1024) + b"</QV_Get>")
            self.assertEqual(r.status_code, 413)
        except requests.exceptions.ConnectionError:
            pass  # the server may close the connection before the client has sent the whole body
        self.ok(method("QV_Get", object="Disk", targets="web01:KXX", attribute="System_Name"))

    def test_wsdl_is_served(self):
        r = self.get(SOAP_PATH + "/kshsoap.wsdl")
        self.assertEqual(r.status_code, 200)
        root = ET.fromstring(r.content)
        ops = {o.get("name") for o in root.iter("{http://schemas.xmlsoap.org/wsdl/}operation")}
        for m in ("QV_Get", "QV_Alert", "QV_Acknowledge", "QV_Reset", "QV_Resurface", "QV_Activate",
                  "QV_Deactivate", "QV_WTO", "QV_Thresholds", "QV_SQL"):
            self.assertIn(m, ops)


class SoapExamplesTest(SoapCase):
    """The shipped example requests, one per method, each answer without a fault."""
    EXPECTED_ERRORS = FAULT_TRACES

    def test_every_example_answers(self):
        folder = os.path.join(SOURCE_DIR, "data", "html", "examples")
        names = sorted(n for n in os.listdir(folder) if n.endswith(".xml"))
        self.assertGreaterEqual(len(names), 10)
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                body = f.read()
            with self.subTest(example=name):
                self.ok("", raw=body)


HUBS_WITH_ACCESS = textwrap.dedent("""\
    <ENTERPRISE>
    <HUB>
    <NEX_Name>HUB_DEMO</NEX_Name>
    <Service_Name>soap</Service_Name>
    <Alias>soap</Alias>
    <Access>
    <Query><User>viewer</User></Query>
    <Update><User>admin</User></Update>
    </Access>
    </HUB>
    </ENTERPRISE>
    """)


class SoapAccessListTest(SoapCase):
    """A query-only user may read but not write."""
    EXPECTED_ERRORS = FAULT_TRACES
    READER = "viewer"

    @classmethod
    def setUpClass(cls):
        home = tempfile.mkdtemp(prefix="kshe2e-")
        shutil.copytree(os.path.join(SOURCE_DIR, "data", "html"), os.path.join(home, "HTML"))
        with open(os.path.join(home, "HTML", "kshxhubs.xml"), "w") as f:
            f.write(HUBS_WITH_ACCESS)
        cls.home = home
        cls.host = KshHost(home=home, trace="0x80")
        cls.host.start()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.home, ignore_errors=True)

    def test_query_user_is_refused_writing_methods(self):
        self.ok(method("QV_Get", object="Disk", targets="web01:KXX", attribute="System_Name", userid="viewer"))
        self.fails(method("QV_Alert", name="Disk_Space_Low", source="web02:KXX", userid="viewer"),
                   "Hub User Access List Validation Failed.")
        self.fails(method("QV_SQL", userid="viewer", table="O4SRV.TOBJACCL",
                          sql='DELETE FROM O4SRV.TOBJACCL WHERE OBJNAME = "x"'),
                   "Hub User Access List Validation Failed.")
        # Threshold-override commands need update access whichever method runs them.
        self.fails(method("QV_SQL", userid="viewer", table="O4SRV.CLACTRMT",
                          sql='SELECT CMDSTATUS FROM O4SRV.CLACTRMT WHERE ACTSECURE = "viewer" AND '
                              'CLCMD = "thresh:<overrides/>"'),
                   "Hub User Access List Validation Failed.")
        self.fails(method("QV_Thresholds", userid="viewer", targets="web01:KXX", name="Disk_Space_Low",
                          thresholdname="Disk.Free_MB", thresholdvalue="1"),
                   "Hub User Access List Validation Failed.")
        # Nothing was written.
        rows = self.status_rows("Disk_Space_Low")
        self.assertNotIn(("web02:KXX", ""), rows)
        # The update user may.
        self.ok(method("QV_Alert", name="Disk_Space_Low", source="web02:KXX", userid="admin"))
        self.assertIn(("web02:KXX", ""), self.status_rows("Disk_Space_Low"))
        # A user on neither list may not even query.
        self.fails(method("QV_Get", object="Disk", attribute="System_Name", userid="stranger"),
                   "Hub User Access List Validation Failed.")


    def test_threshold_commands_need_update_access_on_every_path(self):
        thresh = "thresh:&lt;overrides/&gt;"
        cases = [
            ("QV_Get filter, remote table",
             dict(table="O4SRV.CLACTRMT", filter="CLCMD;EQ;" + thresh, column=["CMDSTATUS", "CMDRESULT"])),
            ("QV_Get filter, local table",
             dict(table="O4SRV.CLACTLCL", filter="CLCMD;EQ;" + thresh, column=["CMDSTATUS", "CMDRESULT"])),
            ("QV_SQL, local table",
             dict(_method="QV_SQL", table="O4SRV.CLACTLCL",
                  sql='SELECT CMDSTATUS, CMDRESULT FROM O4SRV.CLACTLCL WHERE CLCMD = "%s"' % thresh)),
            ("QV_SQL, remote table",
             dict(_method="QV_SQL", table="O4SRV.CLACTRMT",
                  sql='SELECT CMDSTATUS, CMDRESULT FROM O4SRV.CLACTRMT WHERE CLCMD = "%s"' % thresh)),
        ]
        for what, items in cases:
            items = dict(items)
            name = items.pop("_method", "QV_Get")
            with self.subTest(case=what, user="viewer"):
                self.fails(method(name, userid="viewer", **items), "Hub User Access List Validation Failed.")
            with self.subTest(case=what, user="admin"):
                a = self.ok(method(name, userid="admin", **items))
                self.assertIn("Threshold override recorded", a.text)
        # an operator message stays open to the query user
        a = self.ok(method("QV_WTO", userid="viewer", data="hello", severity="1", category="c"))
        self.assertIsNone(a.fault)


class SoapValidationTest(SoapCase):
    """A hub that validates users refuses requests without credentials."""
    HOST_ARGS = ["--validate", "YES"]
    EXPECTED_ERRORS = FAULT_TRACES + [r"logon", r"Logon", r"NEX", r"Create Path Error"]

    def test_credentials_required(self):
        a = self.fails(method("QV_Get", object="Disk", attribute="System_Name"),
                       "Missing Userid or Password for NEX validation.")
        self.assertIsNone(a.detail)
        self.fails(method("QV_Get", object="Disk", attribute="System_Name", userid="nobody", password="wrong"),
                   "NEX logon validation failed.")

    def test_empty_credentials_are_no_credentials(self):
        # present but empty: the request would otherwise log on without a user id
        for items in (dict(userid=""), dict(userid="", password=""), dict(password="")):
            with self.subTest(items=items):
                self.fails(method("QV_Get", object="Disk", attribute="System_Name", **items),
                           "Missing Userid or Password for NEX validation.")
        self.fails(method("QV_Get", object="Disk", attribute="System_Name", userid="", password="pw"),
                   "NEX logon validation failed.")


class SoapInteropTest(KshTestCase):
    """Clients of two SOAP stacks, built from the WSDL the server serves."""
    EXPECTED_ERRORS = FAULT_TRACES

    def wsdl_url(self):
        return self.host.url + SOAP_PATH + "/kshsoap.wsdl"

    def endpoint(self):
        """The endpoint the clients are told to use (the WSDL file's address is the default one)."""
        return [self.host.url + SOAP_PATH]

    def test_zeep_client(self):
        python = "/usr/bin/python3"
        check = subprocess.run([python, "-c", "import zeep"], capture_output=True)
        if check.returncode != 0:
            self.fail("python3-zeep is not installed for %s (scripts/deps.sh installs it)" % python)
        script = os.path.join(os.path.dirname(__file__), "soap_zeep_client.py")
        r = subprocess.run([python, script, self.wsdl_url()] + self.endpoint(),
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("zeep: ok", r.stdout)

    def test_node_soap_client(self):
        node = shutil.which("node")
        npm = shutil.which("npm")
        if not node or not npm:
            self.skipTest("node or npm is not installed")
        cache = os.environ.get("KSH_NODE_CACHE", os.path.join(os.path.expanduser("~"), ".cache", "ksh-node"))
        module = os.path.join(cache, "node_modules", "soap")
        if not os.path.isdir(module):
            os.makedirs(cache, exist_ok=True)
            try:
                inst = subprocess.run([npm, "install", "--no-audit", "--no-fund", "--prefix", cache, "soap@1.13.0"],
                                      capture_output=True, text=True, timeout=300)
            except subprocess.TimeoutExpired:
                self.skipTest("npm did not install the soap package within 300 s")
            if inst.returncode != 0 or not os.path.isdir(module):
                self.skipTest("npm could not install the soap package: " + (inst.stderr or inst.stdout)[-300:])
        script = os.path.join(os.path.dirname(__file__), "soap_node_client.js")
        r = subprocess.run([node, script, module, self.wsdl_url()] + self.endpoint(),
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("node: ok", r.stdout)


if __name__ == "__main__":
    unittest.main()
