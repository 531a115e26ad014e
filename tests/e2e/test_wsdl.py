"""The WSDL that points home: GET <service>?wsdl carries the address the request came in on, the
request types take their elements in any order (every shipped example validates against the
served schema), and SOAP clients generated from ?wsdl work without being given an endpoint."""

import glob
import os
import subprocess
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

import test_soap
from kshtest import SOURCE_DIR, KshTestCase

SOAP_PATH = "///nex/soap"
WSDL_NS = "{http://schemas.xmlsoap.org/wsdl/}"
SOAP_NS = "{http://schemas.xmlsoap.org/wsdl/soap/}"
XSD = "{http://www.w3.org/2001/XMLSchema}"
FAULT_ONLY = ("QV_Login",)
META = ("QV_EMail", "QV_Email", "QV_Export", "QV_Redirect", "QV_Execute")


def address_of(text):
    root = ET.fromstring(text)
    return [a.get("location") for a in root.iter(SOAP_NS + "address")]


class ServedWsdl(KshTestCase):
    def test_address_is_the_url_asked(self):
        r = self.get(SOAP_PATH + "?wsdl")
        self.assertEqual(r.status_code, 200)
        self.assertTrue(r.headers["Content-Type"].startswith("text/xml"))
        self.assertEqual(address_of(r.content), [self.host.url + SOAP_PATH])
        port = self.host.port
        cases = [
            # (path and query, Host header, the address expected)
            (SOAP_PATH + "?WSDL", "localhost:%d" % port, "http://localhost:%d///nex/soap" % port),
            ("///NEX/SOAP/?wsdl", "127.0.0.1:%d" % port, "http://127.0.0.1:%d///NEX/SOAP" % port),
            (SOAP_PATH + "/examples/?wsdl", "[::1]:%d" % port, "http://[::1]:%d///nex/soap" % port),
            (SOAP_PATH + "?wsdl", "monitor.example", "http://monitor.example///nex/soap"),
        ]
        for path, host, want in cases:
            with self.subTest(path=path, host=host):
                r = self.get(path, headers={"Host": host})
                self.assertEqual(r.status_code, 200)
                self.assertEqual(address_of(r.content), [want])
        for host in ('x"><evil a="', "a b", "host:99999", "host:", ""):
            with self.subTest(host=host):
                r = self.get(SOAP_PATH + "?wsdl", headers={"Host": host})
                self.assertEqual(r.status_code, 400)
                self.assertNotIn("evil", r.text)

    def test_the_file_stays_a_file(self):
        r = self.get(SOAP_PATH + "/kshsoap.wsdl")
        with open(os.path.join(SOURCE_DIR, "data", "html", "kshsoap.wsdl"), "rb") as f:
            self.assertEqual(r.content, f.read())

    def test_request_types_take_any_order(self):
        root = ET.fromstring(self.get(SOAP_PATH + "?wsdl").content)
        schema = [s for s in root.iter(XSD + "schema") if s.get("targetNamespace") == "urn:quorra-soap:methods"][0]
        methods = schema.findall(XSD + "element")
        self.assertGreaterEqual(len(methods), 17)
        for m in methods:
            name = m.get("name")
            with self.subTest(method=name):
                group = list(m.find(XSD + "complexType"))[0]
                kids = list(group)
                if group.tag == XSD + "sequence":
                    # Only the meta methods, whose content is left open.
                    self.assertEqual([k.tag for k in kids], [XSD + "any"])
                    self.assertIn(name, META)
                    continue
                self.assertIn(group.tag, (XSD + "all", XSD + "choice"))
                self.assertTrue(all(k.tag == XSD + "element" and k.get("name") for k in kids))
                repeated = [k.get("name") for k in kids if k.get("maxOccurs") == "unbounded"]
                if group.tag == XSD + "all":
                    self.assertEqual(repeated, [])
                else:
                    self.assertEqual((group.get("minOccurs"), group.get("maxOccurs")), ("0", "unbounded"))
                    self.assertTrue(repeated)
        get = [m for m in methods if m.get("name") == "QV_Get"][0]
        self.assertEqual({k.get("name") for k in get.iter(XSD + "element") if k.get("maxOccurs") == "unbounded"},
                         {"column", "attribute", "filter", "afilter", "parma"})
        docs = {o.get("name"): o.findtext(WSDL_NS + "documentation")
                for o in root.find(WSDL_NS + "portType").findall(WSDL_NS + "operation")}
        for name in FAULT_ONLY:
            self.assertIn("Answered only with a SOAP fault", docs[name], name)
        for name in ("QV_Get",) + META:
            self.assertNotIn("fault", docs[name], name)

    def test_every_example_validates(self):
        python = "/usr/bin/python3"
        if subprocess.run([python, "-c", "import xmlschema"], capture_output=True).returncode != 0:
            self.fail("python3-xmlschema is not installed for %s (scripts/deps.sh installs it)" % python)
        examples = sorted(glob.glob(os.path.join(SOURCE_DIR, "data", "html", "examples", "*.xml")))
        self.assertGreaterEqual(len(examples), 10)
        script = os.path.join(os.path.dirname(__file__), "check_examples_schema.py")
        r = subprocess.run([python, script, self.host.url + SOAP_PATH + "?wsdl"] + examples, capture_output=True,
                           text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.count("ok "), len(examples), r.stdout)


class ClientsFromServedWsdl(test_soap.SoapInteropTest):
    """zeep and node soap built from ?wsdl of a server on a random port, given no endpoint."""

    def wsdl_url(self):
        return self.host.url + SOAP_PATH + "?wsdl"

    def endpoint(self):
        return []


if __name__ == "__main__":
    unittest.main()
