"""A slow hub holds up only its own requests: the database of one hub is a server that takes the
connection and never answers, so every statement to that hub takes 5 seconds (the connection's
time-out) before it fails, and the hub takes them one after the other; meanwhile more clients
than one hub may have running at once ask it, and the host's own hub and the file server still
answer every request at once. (Afterwards the silent server closes, so that what still waits on
the slow hub ends quickly.)
Run under AddressSanitizer and ThreadSanitizer builds: a report in kshhost's output fails the
test at teardown."""

import socket
import threading
import time
import xml.etree.ElementTree as ET

from kshtest import KshTestCase

ENV_NS = "http://schemas.xmlsoap.org/soap/envelope/"
SLOW_SECONDS = 5
# More clients of the slow hub than callbacks of one hub may run at once (KSH_HTTP_THREADS).
PLACES = 4
SLOW_CLIENTS = 6
# Far below SLOW_SECONDS: an answer that waited for the slow hub would take longer.
QUICK_BOUND = 2.0


class SilentServer:
    """A listening socket that accepts every connection and never sends a byte."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.stopped = False
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        """From now on the database refuses at once: what still waits for it fails quickly."""
        self.stopped = True
        self.sock.close()
        for c in self.held:
            c.close()
        self.held = []


SILENT = SilentServer()
HUBS = """<ENTERPRISE>
<HUB><NEX_Name>HUB_DEMO</NEX_Name><Service_Name>soap</Service_Name><Alias>soap</Alias></HUB>
<HUB><NEX_Name>HUB_SLOW</NEX_Name><Service_Name>slow</Service_Name><Alias>slow</Alias></HUB>
</ENTERPRISE>
"""
HUB_DIRECTORY = "HUB_SLOW SLOWNODE postgresql://ksh@127.0.0.1:%d/nohub?connect_timeout=%d\n" % (
    SILENT.port, SLOW_SECONDS)


def qv_get(hub=None):
    inner = "<table>KXX.DISK</table>" + ("<hub>%s</hub>" % hub if hub else "")
    return ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s"><SOAP-ENV:Body><QV_Get>%s</QV_Get></SOAP-ENV:Body>'
            "</SOAP-ENV:Envelope>" % (ENV_NS, inner))


def has_rows(response):
    try:
        root = ET.fromstring(response.content)
    except ET.ParseError:
        return False
    return response.status_code == 200 and root.find(".//{%s}Fault" % ENV_NS) is None and b"<ROW>" in response.content


class SlowHubBesideOthers(KshTestCase):
    HOST_FILES = {"HTML/kshxhubs.xml": HUBS, "kshhubdir.txt": HUB_DIRECTORY}
    HOST_ENV = {"KSH_HTTP_THREADS": str(PLACES)}
    EXPECTED_ERRORS = [
        r"^Path to \S+ failed: status 15\d \(lost connection",
        r"^Unable to connect to NEX\. HUB_SLOW status 15\d$",
        r"^Create Path Error st=15\d ",
        r"^Unable to (open request|fetch rows) \(15\d\)",
        r"^Open on \S+ failed: status 15\d \(lost connection",
        r"^SQL <.*> open failed\. 15\d$",
    ]

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            SILENT.close()

    def test_other_hub_and_files_answer_while_one_hub_is_slow(self):
        import requests
        slow_times = []
        lock = threading.Lock()

        def slow_client():
            began = time.monotonic()
            try:
                requests.post(self.host.url + "///nex/slow", data=qv_get("slow"),
                              headers={"Content-Type": "text/xml; charset=utf-8"}, timeout=90)
            except requests.RequestException:
                pass
            with lock:
                slow_times.append(time.monotonic() - began)

        clients = [threading.Thread(target=slow_client) for _ in range(SLOW_CLIENTS)]
        for t in clients:
            t.start()
        try:
            time.sleep(1.0)  # every slow client is waiting on the slow hub now
            worst = {"hub": 0.0, "file": 0.0}
            answered = {"hub": 0, "file": 0}
            end = time.monotonic() + 2 * SLOW_SECONDS
            with requests.Session() as s:
                while time.monotonic() < end:
                    began = time.monotonic()
                    r = s.post(self.host.url + "///nex/soap", data=qv_get(),
                               headers={"Content-Type": "text/xml; charset=utf-8"}, timeout=60)
                    worst["hub"] = max(worst["hub"], time.monotonic() - began)
                    self.assertTrue(has_rows(r), r.content[:300])
                    answered["hub"] += 1
                    began = time.monotonic()
                    r = s.get(self.host.url + "///nex/soap/kshxhubs.xml", timeout=60)
                    worst["file"] = max(worst["file"], time.monotonic() - began)
                    self.assertEqual(r.status_code, 200)
                    answered["file"] += 1
        finally:
            SILENT.close()
            for t in clients:
                t.join(90)
        print("beside a hub that takes %d s per statement (%d clients, %d places per hub): %s answered, "
              "slowest %.3f s (hub) and %.3f s (file); slow hub's answers took %.1f..%.1f s" % (
                  SLOW_SECONDS, SLOW_CLIENTS, PLACES, answered, worst["hub"], worst["file"],
                  min(slow_times), max(slow_times)))
        # The slow hub really was slow, and nothing else waited for it.
        self.assertGreaterEqual(max(slow_times), SLOW_SECONDS - 0.5)
        self.assertLess(worst["hub"], QUICK_BOUND)
        self.assertLess(worst["file"], QUICK_BOUND)
        self.assertGreater(answered["hub"], 20)


if __name__ == "__main__":
    import unittest
    unittest.main()
