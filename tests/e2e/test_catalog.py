"""The attribute catalog at start: kshhost loads the shipped attribute files, and the catalog
trace class lists every table it adds; a directory named by QV_ATTRLIB replaces the shipped one."""

import re
import unittest

from kshtest import KshTestCase

SHIPPED = {
    "O4SRV.TNODELST": "Node_List",
    "O4SRV.INODESTS": "Node_Status",
    "O4SRV.TSITSTSH": "Situation_Status_Log",
    "O4SRV.ISITSTSH": "Situation_Status_Current",
    "O4SRV.TOBJACCL": "Object_Access_List",
    "O4SRV.CLACTLCL": "Local_Command",
    "O4SRV.CLACTRMT": "Remote_Command",
    "O4SRV.TOPRMSGS": "Operator_Messages",
    "O4SRV.TTHRSOVR": "Threshold_Overrides",
    "O4SRV.TTMPLSIT": "Situation_Template",
    "O4SRV.TMANOBJS": "Managed_Objects",
    "O4SRV.UTCTIME": "Universal_Time",
    "KXX.DISK": "Disk",
    "KXX.CPU": "CPU",
    "KXX.PROCESS": "Process",
}


def added_tables(trace):
    return re.findall(r"Add table: (\S+)\[([^\]]*)\]", trace)


class ShippedCatalog(KshTestCase):
    HOST_TRACE = "*=0x80,kshatrp=0x88"

    def test_every_shipped_table_is_traced_once(self):
        tables = added_tables(self.host.trace_text())
        self.assertEqual(sorted(tables), sorted(SHIPPED.items()))


class CatalogFromQvAttrlib(KshTestCase):
    HOST_TRACE = "*=0x80,kshatrp=0x88"
    HOST_ENV = {"QV_ATTRLIB": "myattrs"}
    HOST_FILES = {
        "myattrs/kzz.atr": "appl KZZ\r\nentr ATTR\r\ntabl WIDGET\r\nname Widget.Size\r\ncolu SIZE\r\ntype 1\r\n",
        "myattrs/readme.txt": "appl KZZ\nentr ATTR\ntabl IGNORED\nname Ignored.A\ncolu A\n",
    }

    def test_only_the_named_directory_is_read(self):
        self.assertEqual(added_tables(self.host.trace_text()), [("KZZ.WIDGET", "Widget")])


if __name__ == "__main__":
    unittest.main()
