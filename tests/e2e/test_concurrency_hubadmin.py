"""Hub administration under load: hubs are added and removed while many clients query the host's
own hub and the services of the hubs just added. Queries keep getting rows, every administration
request is answered, and the hubs file stays well-formed. Run under AddressSanitizer and
ThreadSanitizer builds: a report in kshhost's output fails the test at teardown."""

import os
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

from kshtest import KshTestCase

CLIENTS = 16
ADDERS = 4
ADDS_EACH = 6
QUERY = "?action=start&table=KXX.DISK&filter=MOUNTPT;EQ;/"
ENV_NS = "http://schemas.xmlsoap.org/soap/envelope/"


def qv_get_at(alias):
    """A SOAP QV_Get sent to the default service that names its hub by alias."""
    return ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s"><SOAP-ENV:Body><QV_Get><hub>%s</hub>'
            "<table>KXX.DISK</table></QV_Get></SOAP-ENV:Body></SOAP-ENV:Envelope>" % (ENV_NS, alias))


class HubAdministrationUnderLoad(KshTestCase):
    HOST_ENV = {"KSH_HTTP_THREADS": "32"}

    def admin(self, session, items):
        url = self.host.url + "///nex/soap/default.htm?" + urllib.parse.urlencode(
            items + [("userid", "admin"), ("password", "pw")])
        return session.get(url, timeout=60).status_code

    def test_adds_and_removals_while_clients_query(self):
        import requests
        stop = threading.Event()
        lock = threading.Lock()
        added = []  # services that answered their add
        aliases = []  # their aliases
        failures = []
        queries = [0]
        admin_codes = []

        def client(n):
            with requests.Session() as s:
                while not stop.is_set():
                    with lock:
                        services = ["soap"] + added[-4:]
                        named = aliases[-4:]
                    service = services[n % len(services)]
                    if n % 2 and named:
                        # the hub list is searched by alias while adds append to it
                        service = "soap <hub>" + named[n % len(named)]
                        r = s.post(self.host.url + "///nex/soap", data=qv_get_at(named[n % len(named)]),
                                   headers={"Content-Type": "text/xml; charset=utf-8"}, timeout=60)
                    else:
                        r = s.get(self.host.url + "///nex/" + service + QUERY, timeout=60)
                    with lock:
                        queries[0] += 1
                        if r.status_code != 200 or "<ROW>" not in r.text:
                            failures.append((service, r.status_code, r.text[:200]))

        def adder(a):
            with requests.Session() as s:
                for i in range(ADDS_EACH):
                    name = "u%d_%d" % (a, i)
                    code = self.admin(s, [("action", "addhub"), ("nexname", "HUB_DEMO"), ("servicename", "svc" + name),
                                          ("aliasname", name), ("portno", str(2000 + a * 100 + i))])
                    with lock:
                        admin_codes.append(("add", code))
                        if code == 200:
                            added.append("svc" + name)
                            aliases.append(name)

        def remover():
            with requests.Session() as s:
                for n in range(ADDERS * ADDS_EACH // 2):
                    # only while the file holds a hub that an add has put there
                    while True:
                        with lock:
                            if len(added) > n:
                                break
                        time.sleep(0.01)
                    code = self.admin(s, [("action", "delhub"), ("DelHubList", "#1")])
                    with lock:
                        admin_codes.append(("del", code))
                    time.sleep(0.05)

        clients = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
        admins = [threading.Thread(target=adder, args=(a,)) for a in range(ADDERS)] + [threading.Thread(target=remover)]
        for t in clients + admins:
            t.start()
        for t in admins:
            t.join(300)
        time.sleep(0.5)  # the clients go on a little with every service added
        stop.set()
        for t in clients:
            t.join(90)
        print("hub administration under load: %d queries, %d adds, %d removals" %
              (queries[0], sum(1 for k, _ in admin_codes if k == "add"), sum(1 for k, _ in admin_codes if k == "del")))
        self.assertEqual(failures, [])
        self.assertEqual(sorted(set(code for _, code in admin_codes)), [200], admin_codes)
        self.assertEqual(len(added), ADDERS * ADDS_EACH)
        with open(os.path.join(self.host.home, "HTML", "kshxhubs.xml")) as f:
            ET.fromstring(f.read())
        # A removed hub keeps serving until the restart; every added one answers.
        with requests.Session() as s:
            for service in added:
                r = s.get(self.host.url + "///nex/" + service + QUERY, timeout=60)
                self.assertEqual(r.status_code, 200, service)


if __name__ == "__main__":
    import unittest
    unittest.main()
