"""The hub caches seen from outside, on the demo hub: a QV_Get without a target runs against every
online managing server that has the table's application; a system behind an offline server is
refused and one behind an online server is routed there; the events answer lists raised
situations with their managed objects; repeated requests are answered from the caches."""

import re
import unittest

from kshtest import KshTestCase

ENVELOPE = ("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
            "<SOAP-ENV:Body>%s</SOAP-ENV:Body></SOAP-ENV:Envelope>")


class CacheTest(KshTestCase):
    # The SQL text of every statement (detail class of the hub SQL access) goes to the trace.
    HOST_TRACE = "0x80,kshdsr=0x90"
    EXPECTED_ERRORS = [r"Managing system not online"]

    def qv_get(self, inner):
        r = self.post("///nex/soap", ENVELOPE % ("<QV_Get><table>KXX.DISK</table>%s</QV_Get>" % inner))
        return r

    def statements(self, prefix):
        text = self.host.trace_text()
        return [m.group(1) for m in re.finditer(r"SQL: ~(.*?)~", text) if m.group(1).startswith(prefix)]

    def systems(self, body):
        return set(re.findall(r"<System_Name>([^<]*?)\s*</System_Name>", body))

    def test_1_all_targets_are_the_online_servers_with_the_application(self):
        r = self.qv_get("")
        self.assertEqual(r.status_code, 200, r.text[:500])
        self.assertEqual(self.systems(r.text), {"hubagent:KXX", "web01:KXX", "web02:KXX", "db01:KXX"})
        disk = self.statements("SELECT") and [s for s in self.statements("SELECT") if "FROM KXX.DISK" in s]
        self.assertTrue(disk, "no KXX.DISK statement in the trace")
        at = re.search(r"AT \(([^)]*)\)", disk[-1])
        self.assertIsNotNone(at, disk[-1])
        names = [n.strip().strip('"') for n in at.group(1).split(",")]
        self.assertIn("REMOTE_EAST", names)
        self.assertIn("REMOTE_WEST", names)
        self.assertNotIn("REMOTE_NORTH", names)
        self.assertEqual(len(names), 3, names)  # the hub itself, under its own target name, and two servers

        # the second request is answered from the node cache: no node-list or application query
        lists = len(self.statements("SELECT NODE,NODETYPE FROM O4SRV.TNODELST"))
        appls = len(self.statements("SELECT APPL_NAME"))
        r = self.qv_get("")
        self.assertEqual(self.systems(r.text), {"hubagent:KXX", "web01:KXX", "web02:KXX", "db01:KXX"})
        self.assertEqual(len(self.statements("SELECT NODE,NODETYPE FROM O4SRV.TNODELST")), lists)
        self.assertEqual(len(self.statements("SELECT APPL_NAME")), appls)

    def test_2_system_behind_an_offline_server_is_refused(self):
        r = self.qv_get("<target>app01:KXX</target>")
        self.assertEqual(r.status_code, 500)
        self.assertIn("<faultstring>Managing system not online</faultstring>", r.text)

    def test_3_system_behind_an_online_server_is_routed_there(self):
        r = self.qv_get("<target>web01:KXX</target>")
        self.assertEqual(r.status_code, 200, r.text[:500])
        self.assertEqual(self.systems(r.text), {"web01:KXX"})
        routed = [s for s in self.statements("SELECT") if "FROM KXX.DISK" in s and "REMOTE_EAST" in s]
        self.assertTrue(routed, "the statement for web01:KXX is not routed through REMOTE_EAST")

    def test_4_events_name_raised_situations_with_their_managed_objects(self):
        r = self.get("///nex/soap?action=events&table=O4SRV.ISITSTSH")
        self.assertEqual(r.status_code, 200, r.text[:500])
        sits = re.findall(r"<Situation name='([^']*)'[^>]*origin='([^']*)'[^>]*>(.*?)</Situation>", r.text, re.S)
        by_name = {name: (origin, body) for name, origin, body in sits}
        self.assertEqual(set(by_name), {"Disk_Space_Low", "CPU_Busy"})  # Process_Down was reset
        self.assertEqual(by_name["Disk_Space_Low"][0], "web01:KXX")
        self.assertIn("<MO name='Web_Servers' state='ACTIVE' />", by_name["Disk_Space_Low"][1])
        self.assertIn("<MO name='All_KXX_Systems' state='ACTIVE' />", by_name["CPU_Busy"][1])

        loads = len(self.statements("SELECT TEMPLATE, STATE FROM O4SRV.TTMPLSIT")) + \
            len(self.statements("SELECT NAME,NODE FROM O4SRV.TMANOBJS"))
        again = self.get("///nex/soap?action=events&table=O4SRV.ISITSTSH")
        self.assertEqual(again.text.count("<Situation "), 2)
        self.assertEqual(len(self.statements("SELECT TEMPLATE, STATE FROM O4SRV.TTMPLSIT")) +
                         len(self.statements("SELECT NAME,NODE FROM O4SRV.TMANOBJS")), loads)


if __name__ == "__main__":
    unittest.main()
