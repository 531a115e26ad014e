"""The catalog as data: catalog.xml and catalog.json under every service are made from the loaded
attribute catalog (not from a file), agree with each other and with the attribute files, and
follow a catalog that QV_ATTRLIB replaces."""

import json
import os
import tempfile
import unittest
import xml.etree.ElementTree as ET

from kshtest import KshTestCase

DISK = [
    # (attribute, column, type, scale, enumerations)
    ("System_Name", "ORIGINNODE", 452, 0, []),
    ("Mount_Point", "MOUNTPT", 452, 0, []),
    ("Total_MB", "TOTALMB", 496, 0, []),
    ("Free_MB", "FREEMB", 496, 0, []),
    ("Free_Percent", "FREEPCT", 496, 1, []),
    ("Status", "STATUS", 496, 0, [("Normal", "0"), ("Warning", "1"), ("Critical", "2")]),
    ("Timestamp", "TIMESTAMP", 452, 0, []),
]


def strict_json(data):
    def bad(constant):
        raise ValueError("not JSON: " + constant)
    return json.loads(data.decode("utf-8"), parse_constant=bad)


def from_xml(data):
    tables = {}
    for t in ET.fromstring(data).findall("TABLE"):
        cols = [(c.get("attribute"), c.get("column"), int(c.get("type")), int(c.get("scale")),
                 [(e.get("name"), e.get("value")) for e in c.findall("ENUM")]) for c in t.findall("COLUMN")]
        tables[t.get("name")] = (t.get("object"), t.get("application"), cols)
    return tables


def from_json(data):
    tables = {}
    for t in strict_json(data)["tables"]:
        cols = [(c["attribute"], c["column"], c["type"], c["scale"],
                 [(e["name"], e["value"]) for e in c["enumerations"]]) for c in t["columns"]]
        tables[t["table"]] = (t["object"], t["application"], cols)
    return tables


class CatalogDocuments(KshTestCase):
    EXPECTED_ERRORS = [r"Unable to find table/object", r"Invalid object name"]

    def test_documents_list_the_catalog(self):
        x = self.get("///nex/soap/catalog.xml")
        j = self.get("///nex/soap/catalog.json")
        self.assertEqual((x.status_code, j.status_code), (200, 200))
        self.assertTrue(x.headers["Content-Type"].startswith("text/xml"))
        self.assertEqual(j.headers["Content-Type"], "application/json")
        xml_tables, json_tables = from_xml(x.content), from_json(j.content)
        self.assertEqual(xml_tables, json_tables)
        self.assertEqual(xml_tables["KXX.DISK"], ("Disk", "KXX", DISK))
        self.assertEqual(len(xml_tables), 15)
        self.assertEqual(xml_tables["O4SRV.UTCTIME"][:2], ("Universal_Time", "O4SRV"))
        # The same under other spellings of the service and the name.
        self.assertEqual(from_json(self.get("///NEX/SOAP/Catalog.JSON").content), json_tables)
        # A table a request learns at run time is not part of the documents.
        self.get("///nex/soap?action=start&table=KXX.NOSUCH")
        self.assertNotIn("KXX.NOSUCH", from_json(self.get("///nex/soap/catalog.json").content))


class CatalogDocumentsOfAnotherAttrlib(KshTestCase):
    """A catalog from QV_ATTRLIB, with names and enumeration texts that need escaping."""

    ATR = ("appl KZZ\nentr ATTR\ntabl THING\nname Thing_&_<Co>.Label_x\ncolu LABEL\ntype 2\nslng 8\n"
           "opgr 1\nentr ATTR\ntabl THING\nname Thing_&_<Co>.Level\ncolu LEVEL\ntype 1\nslng 4\nopgr 1\n"
           "vale Low \"one\"\nvali 1\n")

    @classmethod
    def setUpClass(cls):
        cls.attrlib = tempfile.mkdtemp(prefix="kshe2e-atr-")
        with open(os.path.join(cls.attrlib, "kzz.atr"), "w", encoding="utf-8") as f:
            f.write(cls.ATR)
        cls.HOST_ENV = {"QV_ATTRLIB": cls.attrlib}
        super().setUpClass()

    def test_documents_follow_the_catalog(self):
        xml_tables = from_xml(self.get("///nex/soap/catalog.xml").content)
        json_tables = from_json(self.get("///nex/soap/catalog.json").content)
        self.assertEqual(xml_tables, json_tables)
        self.assertEqual(list(xml_tables), ["KZZ.THING"])
        obj, appl, cols = xml_tables["KZZ.THING"]
        self.assertEqual((obj, appl), ("Thing_&_<Co>", "KZZ"))
        self.assertEqual([c[0] for c in cols], ["Label_x", "Level"])
        self.assertEqual(cols[1][4], [('Low "one"', "1")])


if __name__ == "__main__":
    unittest.main()
