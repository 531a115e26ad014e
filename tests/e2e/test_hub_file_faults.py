"""A SQLite hub file that cannot be opened while kshhost runs, and comes back: requests get a clean
fault or error page while it is away (never an answer that looks whole but lacks its rows), and
the right answers once it is back."""

import os
import unittest

from kshtest import KshTestCase

SOAP = "///nex/soap"
ENV_NS = "http://schemas.xmlsoap.org/soap/envelope/"
DISK_QUERY = SOAP + "?action=start&table=KXX.DISK&filter=MOUNTPT;EQ;/"
DISK_ROW = "<System_Name>hubagent:KXX</System_Name>\n<Mount_Point>/</Mount_Point>"


class HubFileCannotBeOpened(KshTestCase):
    EXPECTED_ERRORS = [r"open failed\. 15\d", r"(Open on|Path to) sqlite:hub.db failed: status 152",
                       r"Unable to (open|fetch|start|connect|contact)"]

    def soap_get(self):
        body = ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s"><SOAP-ENV:Body><QV_Get><table>KXX.DISK</table>'
                '<targets>hubagent:KXX</targets><filter>MOUNTPT;EQ;/</filter></QV_Get></SOAP-ENV:Body>'
                '</SOAP-ENV:Envelope>' % ENV_NS)
        return self.post(SOAP, body.encode())

    def test_requests_while_the_file_cannot_be_opened(self):
        # The shared path is logged on and its connections are open before the file goes.
        r = self.get(DISK_QUERY)
        self.assertEqual(r.status_code, 200)
        self.assertIn(DISK_ROW, r.text)
        db = os.path.join(self.host.home, "hub.db")
        aside = db + ".aside"
        os.rename(db, aside)
        try:
            # A folder in its place: no connection can open it. (A file of other bytes would not
            # do: the journal beside it still holds the database's first pages.)
            os.mkdir(db)
            for _ in range(3):
                r = self.get(DISK_QUERY)
                # A failure, said as one: the error page, never a document without its rows.
                self.assertNotEqual(r.status_code, 200, r.text[:600])
                self.assertIn("Unable to start request.", r.text)
                s = self.soap_get()
                self.assertEqual(s.status_code, 500, s.text[:600])
                self.assertIn("<faultstring>", s.text)
        finally:
            if os.path.isdir(db):
                os.rmdir(db)
            os.replace(aside, db)
        r = self.get(DISK_QUERY)
        self.assertEqual(r.status_code, 200, r.text[:600])
        self.assertIn(DISK_ROW, r.text)
        s = self.soap_get()
        self.assertEqual(s.status_code, 200, s.text[:600])
        self.assertIn(DISK_ROW, s.text)


if __name__ == "__main__":
    unittest.main()
