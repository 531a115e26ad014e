"""Shared and private paths under load, on a hub that validates users: many clients at once send
SOAP requests with credentials (each on a private path logged on with them), query-string
requests, and requests with a wrong password. The right ones all get rows, the wrong ones are all
refused. Run under AddressSanitizer and ThreadSanitizer builds: a report in kshhost's output
fails the test at teardown."""

import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from kshtest import BUILD_DIR, KshHost

ENV_NS = "http://schemas.xmlsoap.org/soap/envelope/"
CLIENTS = 32
SECONDS = 3.0


def soap_get(userid, password):
    return ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s"><SOAP-ENV:Body><QV_Get><userid>%s</userid>'
            "<password>%s</password><table>KXX.DISK</table></QV_Get></SOAP-ENV:Body></SOAP-ENV:Envelope>"
            % (ENV_NS, userid, password))


class PathsUnderLoad(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="kshe2e-")
        kshsql = os.path.join(BUILD_DIR, "kshsql")
        subprocess.run([kshsql, "sqlite:" + os.path.join(cls.home, "hub.db"), "--add-user", "admin"],
                       input="s3cret\n", text=True, check=True, cwd=cls.home,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.host = KshHost(home=cls.home, args=["--validate", "YES"], env={"KSH_HTTP_THREADS": "32"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        # Wrong logons beyond the password checks' waiting line are refused at once (status 1110).
        problems = cls.host.problems([r"Create Path Error", r"NEX logon validation failed\. admin status",
                                      r"Logon .* refused", r"^Unable to connect to NEX\. HUB_DEMO status 1110$"])
        shutil.rmtree(cls.home, ignore_errors=True)
        if problems:
            raise AssertionError("kshhost reported problems:\n" + "\n".join(problems[:50]))

    def test_private_shared_and_refused_requests_at_once(self):
        import requests
        url = self.host.url + "///nex/soap"
        query = url + "?" + urllib.parse.urlencode([("action", "start"), ("table", "KXX.DISK"),
                                                     ("userid", "admin"), ("password", "s3cret")])
        kinds = ["soap", "soap", "query", "wrong"]
        lock = threading.Lock()
        counts = {}
        bad = []
        # The right logon is checked once before the load: afterwards it is answered from memory,
        # so that the flood of wrong ones (whose checks may be refused while the line is full)
        # never stands in its way.
        with requests.Session() as s:
            self.assertEqual(s.get(query, timeout=60).status_code, 200)
            r = s.post(url, data=soap_get("admin", "s3cret"), headers={"Content-Type": "text/xml; charset=utf-8"},
                       timeout=60)
            self.assertIn("<ROW>", r.text)
        end = time.monotonic() + SECONDS

        def client(n):
            kind = kinds[n % len(kinds)]
            with requests.Session() as s:
                while time.monotonic() < end:
                    if kind == "query":
                        r = s.get(query, timeout=60)
                    else:
                        r = s.post(url, data=soap_get("admin", "s3cret" if kind == "soap" else "wrong"),
                                   headers={"Content-Type": "text/xml; charset=utf-8"}, timeout=60)
                    rows = r.status_code == 200 and "<ROW>" in r.text
                    with lock:
                        counts[kind] = counts.get(kind, 0) + 1
                        if rows != (kind != "wrong"):
                            bad.append((kind, r.status_code, r.text[:200]))

        threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        print("paths under load, %d clients: %s" % (CLIENTS, counts))
        self.assertEqual(bad, [])
        self.assertEqual(set(counts), set(kinds))


if __name__ == "__main__":
    unittest.main()
