"""JSON answers: a query string with Accept: application/json, and a SOAP QV_Get posted with it,
get the XML answer's rows as JSON (numbers as numbers, enumerations by name, hub time stamps with
an ISO 8601 twin), read by a strict parser; errors as {"error":...} with the XML answer's status."""

import json
import unittest
import xml.etree.ElementTree as ET

from kshtest import KshTestCase

SOAP = "///nex/soap"
JSON = {"Accept": "application/json"}
ENV = "{http://schemas.xmlsoap.org/soap/envelope/}"


def strict(text):
    def pairs(items):
        keys = [k for k, _ in items]
        if len(keys) != len(set(keys)):
            raise ValueError("duplicate keys: %r" % keys)
        return dict(items)

    def constant(c):
        raise ValueError("not JSON: " + c)

    return json.loads(text, object_pairs_hook=pairs, parse_constant=constant)


def xml_rows(document):
    """The ROWs of the first TABLE of an XML answer (plain or SOAP) as lists of (name, value),
    numbers (dt="number" and not an enumeration's name) as floats."""
    root = ET.fromstring(document)
    table = next(root.iter("TABLE")) if root.tag == "REQUEST" else next(
        t for t in root.iter() if t.tag.split("}")[-1] == "TABLE")
    out = []
    for row in table.iter():
        if row.tag.split("}")[-1] != "ROW":
            continue
        items = []
        for el in row:
            text = el.text or ""
            if el.get("dt") == "number":
                try:
                    text = float(text)
                except ValueError:
                    pass
            items.append((el.tag.split("}")[-1], text))
        out.append(items)
    return table.get("name"), table.findtext("OBJECT") or table.findtext("{urn:quorra-soap:attributes}OBJECT"), out


def json_rows(doc):
    rows = []
    for r in doc["rows"]:
        rows.append([(k, float(v) if isinstance(v, (int, float)) and not isinstance(v, bool) else v)
                     for k, v in r.items() if not k.endswith("_ISO8601")])
    return doc["table"], doc["object"], rows


def soap(method_xml):
    return ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body>'
            + method_xml + "</SOAP-ENV:Body></SOAP-ENV:Envelope>")


class JsonAnswers(KshTestCase):
    EXPECTED_ERRORS = [r"Unable to find table/object", r"Invalid object name", r"Filter column .* not found",
                       r"Statement refused", r"unable to create request", r"Request Error", r"Unable to start",
                       r"not found in atr files", r"QV_Get .* Not Found"]

    def both(self, path):
        x = self.get(path)
        j = self.get(path, headers=JSON)
        self.assertEqual((x.status_code, j.status_code), (200, 200))
        self.assertEqual(j.headers["Content-Type"], "application/json")
        return x, strict(j.content.decode("utf-8"))

    def test_query_strings_answer_the_same_rows(self):
        for query in ("table=KXX.DISK", "table=KXX.DISK&filter=FREEMB;LT;10000",
                      "table=KXX.CPU", "table=O4SRV.INODESTS", "table=KXX.DISK&filter=MOUNTPT;EQ;/nowhere"):
            with self.subTest(query=query):
                x, j = self.both(SOAP + "?action=start&" + query)
                self.assertEqual(json_rows(j), xml_rows(x.content))
        _, j = self.both(SOAP + "?action=start&table=KXX.DISK")
        self.assertTrue(j["rows"])
        row = j["rows"][0]
        self.assertIsInstance(row["Total_MB"], int)
        self.assertIsInstance(row["Free_Percent"], float)
        self.assertIn(row["Status"], ("Normal", "Warning", "Critical"))
        self.assertRegex(row["Timestamp"], r"^1\d{15}$")
        t = row["Timestamp"]
        self.assertEqual(row["Timestamp_ISO8601"],
                         "20%s-%s-%sT%s:%s:%s.%s" % (t[1:3], t[3:5], t[5:7], t[7:9], t[9:11], t[11:13], t[13:16]))

    def test_soap_get_answers_the_same_rows(self):
        body = soap("<QV_Get><object>Disk</object><targets>db01:KXX</targets>"
                    "<attribute>System_Name</attribute><attribute>Free_MB</attribute><attribute>Status</attribute>"
                    "</QV_Get>")
        x = self.post(SOAP, body)
        j = self.post(SOAP, body, headers={"Content-Type": "text/xml", "Accept": "application/json"})
        self.assertEqual((x.status_code, j.status_code), (200, 200))
        self.assertEqual(j.headers["Content-Type"], "application/json")
        doc = strict(j.content.decode("utf-8"))
        self.assertEqual(json_rows(doc), xml_rows(x.content))
        self.assertTrue(doc["rows"] and all(r["System_Name"] == "db01:KXX" for r in doc["rows"]))

    def test_values_that_need_escaping(self):
        text = 'say "hi" <b> & \\ back\ttab'
        r = self.post(SOAP, soap("<QV_Alert><name>Process_Down</name><source>web02:KXX</source><item>json1</item>"
                                 "<data>%s</data><userid>js</userid></QV_Alert>"
                                 % text.replace("&", "&amp;").replace("<", "&lt;")))
        self.assertEqual(r.status_code, 200, r.text)
        x, j = self.both(SOAP + "?action=start&table=O4SRV.ISITSTSH&filter=ATOMIZE;EQ;json1")
        self.assertEqual(json_rows(j), xml_rows(x.content))
        self.assertTrue(any(text in str(v) for row in j["rows"] for v in row.values()), j)

    def test_errors_have_the_status_of_the_xml_answer(self):
        cases = [
            (lambda h: self.get(SOAP + "?action=start&table=KXX_DISK", headers=h), 403, "Invalid object name"),
            (lambda h: self.get(SOAP + "?action=start&table=KXX.DISK&filter=NOPE;EQ;1", headers=h), 403,
             "The hub refused the statement"),
            (lambda h: self.post(SOAP, soap("<QV_Get><table>KXX.NOPE</table><column>X</column></QV_Get>"),
                                 headers=dict(h, **{"Content-Type": "text/xml"})), 500, "KXX.NOPE"),
        ]
        for ask, status, why in cases:
            x = ask({})
            j = ask(JSON)
            self.assertEqual((x.status_code, j.status_code), (status, status))
            self.assertEqual(j.headers["Content-Type"], "application/json")
            err = strict(j.content.decode("utf-8"))["error"]
            self.assertEqual(sorted(err), ["code", "detail", "message"])
            self.assertIn(why, err["message"] + " " + (err["detail"] or ""))
            self.assertIsInstance(err["code"], int)

    def test_what_stays_xml(self):
        # XML preferred, JSON refused, and answers that are no rows.
        for accept in ("application/json;q=0.5, text/xml", "application/json;q=0", "text/html, */*"):
            r = self.get(SOAP + "?action=start&table=KXX.CPU", headers={"Accept": accept})
            self.assertTrue(r.headers["Content-Type"].startswith("text/xml"), accept)
        r = self.get(SOAP + "?action=start&table=KXX.CPU", headers={"Accept": "text/xml;q=0.2, application/json"})
        self.assertEqual(r.headers["Content-Type"], "application/json")
        r = self.post(SOAP, soap("<QV_SQL><table>O4SRV.INODESTS</table><sql>SELECT NODE FROM O4SRV.INODESTS</sql>"
                                 "</QV_SQL>"), headers={"Content-Type": "text/xml", "Accept": "application/json"})
        self.assertTrue(r.headers["Content-Type"].startswith("text/xml"))
        self.assertIn("<SOAP-ENV:Envelope", r.text)


if __name__ == "__main__":
    unittest.main()
