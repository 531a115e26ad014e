"""Hub loss and return under load: many clients query a hub whose database cannot be reached, or
the host's own hub while its database file is renamed away and back. Every answer is a whole
answer (rows, or a fault that names the lost hub), the server keeps serving, and once the
database is back every client gets rows again. Run under AddressSanitizer and ThreadSanitizer
builds: a report in kshhost's output fails the test at teardown."""

import os
import re
import threading
import time
import xml.etree.ElementTree as ET

from kshtest import KshTestCase

ENV_NS = "http://schemas.xmlsoap.org/soap/envelope/"
CLIENTS = 16
# The faults of a request to a lost hub: the check before the request's own logon finds the
# hub lost, or the hub was found again by another request and the logon itself fails, or the
# database goes away between the logon and the statement (its status is a lost connection).
LOST = re.compile(r"^(Unable to contact NEX server\.|Unable to connect to NEX\.|"
                  r"Unable to (open request|fetch rows) \(15\d\))$")


def only_lost(counts, also=()):
    return all(k in also or LOST.match(k) for k in counts)
HUBS = """<ENTERPRISE>
<HUB><NEX_Name>HUB_DEMO</NEX_Name><Service_Name>soap</Service_Name><Alias>soap</Alias></HUB>
<HUB><NEX_Name>HUB_GONE</NEX_Name><Service_Name>gone</Service_Name><Alias>gone</Alias></HUB>
</ENTERPRISE>
"""
# Port 1 on loopback: nothing listens there, every connection attempt is refused at once.
HUB_DIRECTORY = "HUB_GONE GONENODE postgresql://ksh@127.0.0.1:1/nohub?connect_timeout=2\n"


def qv_get(hub=None):
    inner = "<table>KXX.DISK</table>" + ("<hub>%s</hub>" % hub if hub else "")
    return ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s"><SOAP-ENV:Body><QV_Get>%s</QV_Get></SOAP-ENV:Body>'
            "</SOAP-ENV:Envelope>" % (ENV_NS, inner))


def outcome(response):
    """'rows', the fault string, or a description of an answer that is neither."""
    try:
        root = ET.fromstring(response.content)
    except ET.ParseError as e:
        return "unreadable answer (%s): %r" % (e, response.content[:200])
    fault = root.find("{%s}Body/{%s}Fault" % (ENV_NS, ENV_NS))
    if fault is not None:
        return fault.findtext("faultstring")
    return "rows" if response.status_code == 200 and b"<ROW>" in response.content else \
        "answer without rows (%d)" % response.status_code


class HubLossUnderLoad(KshTestCase):
    HOST_FILES = {"HTML/kshxhubs.xml": HUBS, "kshhubdir.txt": HUB_DIRECTORY}
    HOST_ENV = {"KSH_HTTP_THREADS": "32"}
    EXPECTED_ERRORS = [
        r"^Path to \S+ failed: status 15\d \(lost connection",
        r"^Unable to connect to NEX\. HUB_(GONE|DEMO) status 15\d$",
        r"^Create Path Error st=15\d ",
        r"^Unable to (open request|fetch rows) \(15\d\)",
        r"^Open on \S+ failed: status 15\d \(lost connection",
        r"^SQL <.*> open failed\. 15\d$",
    ]

    def load(self, body, seconds, during=None):
        """CLIENTS threads post body for about seconds (while during() runs, when given); the
        outcomes seen, counted."""
        import requests
        counts = {}
        lock = threading.Lock()
        stop = threading.Event()
        url = self.host.url + "///nex/soap"

        def client():
            with requests.Session() as s:
                while not stop.is_set():
                    try:
                        r = s.post(url, data=body, headers={"Content-Type": "text/xml; charset=utf-8"}, timeout=60)
                        got = outcome(r)
                    except requests.RequestException as e:
                        got = "no answer: %s" % type(e).__name__
                    with lock:
                        counts[got] = counts.get(got, 0) + 1

        threads = [threading.Thread(target=client) for _ in range(CLIENTS)]
        for t in threads:
            t.start()
        try:
            if during:
                during()
            else:
                time.sleep(seconds)
        finally:
            stop.set()
            for t in threads:
                t.join(90)
        return counts

    def assertAllRowsAfterwards(self):
        counts = self.load(qv_get(), 1.0)
        self.assertEqual(set(counts), {"rows"}, counts)

    def test_unreachable_hub_under_load(self):
        counts = self.load(qv_get("gone"), 3.0)
        print("unreachable hub, %d clients: %s" % (CLIENTS, counts))
        self.assertTrue(only_lost(counts), counts)
        self.assertAllRowsAfterwards()

    def test_unreachable_hub_beside_the_reachable_one(self):
        """Clients of the lost hub and of the host's own hub at once: the loss stays with its hub."""
        import requests
        errors = []

        def own():
            end = time.monotonic() + 3.0
            with requests.Session() as s:
                while time.monotonic() < end:
                    got = outcome(s.post(self.host.url + "///nex/soap", data=qv_get(),
                                         headers={"Content-Type": "text/xml; charset=utf-8"}, timeout=60))
                    if got != "rows":
                        errors.append(got)

        def during():
            helpers = [threading.Thread(target=own) for _ in range(4)]
            for h in helpers:
                h.start()
            for h in helpers:
                h.join(90)

        counts = self.load(qv_get("gone"), 0, during)
        self.assertTrue(only_lost(counts), counts)
        self.assertEqual(errors, [])

    def test_local_hub_file_renamed_away_and_back_under_load(self):
        db = os.path.join(self.host.home, "hub.db")
        away = db + ".away"
        self.assertAllRowsAfterwards()  # the database file is made at the first use
        self.assertTrue(os.path.exists(db))

        def flip():
            for _ in range(5):
                time.sleep(0.3)
                os.rename(db, away)
                time.sleep(0.3)
                os.rename(away, db)
            time.sleep(0.3)

        counts = self.load(qv_get(), 0, flip)
        print("local hub renamed away and back, %d clients: %s" % (CLIENTS, counts))
        self.assertIn("rows", counts)
        self.assertTrue(only_lost(counts, also=("rows",)), counts)
        self.assertAllRowsAfterwards()


if __name__ == "__main__":
    import unittest
    unittest.main()
