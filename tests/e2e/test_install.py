"""The install layout: cmake --install into a temporary prefix gives bin/, lib/ and share/kshsoap/;
kshhost and kshcli run from there and find their data under the prefix (a file present only in
the prefix's copy is served; kshcli has no other catalogs to find). kshhost tells a service
manager that it is ready and that it stops, and the installed unit names the prefix."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest
from unittest import mock

import kshtest
from kshtest import BUILD_DIR, KshHost

DISK_QUERY = ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body>'
              '<QV_Get><table>KXX.DISK</table><column>ORIGINNODE</column></QV_Get>'
              '</SOAP-ENV:Body></SOAP-ENV:Envelope>')


@unittest.skipUnless(shutil.which("cmake") and os.path.exists(os.path.join(BUILD_DIR, "kshhost")),
                     "cmake or kshhost is missing")
class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="kshe2e-prefix-")
        p = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix], capture_output=True, text=True,
                           timeout=300)
        if p.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + p.stdout + p.stderr)
        # A file only the prefix's copy of the pages has: served only when kshhost takes its data there.
        with open(os.path.join(cls.prefix, "share", "kshsoap", "html", "prefix-marker.txt"), "w") as f:
            f.write("from the prefix\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_layout(self):
        for rel in ["bin/kshhost", "bin/kshcli", "bin/kshsql"]:
            self.assertTrue(os.access(self.path(rel), os.X_OK), rel)
        self.assertTrue(os.path.isfile(self.path("lib", "libkshsoap.so")))
        for rel in ["html/kshhsoap.htm", "html/kshxhubs.xml", "attrlib/o4srv.atr", "cli/en_US/kuicliErr.xml",
                    "hub/schema.sql", "hub/seed.sql", "systemd/kshhost.service"]:
            self.assertTrue(os.path.isfile(self.path("share", "kshsoap", rel)), rel)

    def test_installed_unit_names_the_prefix(self):
        with open(self.path("share", "kshsoap", "systemd", "kshhost.service")) as f:
            unit = f.read()
        self.assertIn("ExecStart=%s/bin/kshhost --home %%S/kshsoap" % self.prefix, unit)
        self.assertNotIn("/usr/local/", unit)
        for line in ["Type=notify", "DynamicUser=yes", "ProtectSystem=strict", "StateDirectory=kshsoap",
                     "ExecReload=/bin/kill -HUP $MAINPID"]:
            self.assertIn(line + "\n", unit)
        if shutil.which("systemd-analyze"):
            # verify exits 0 on most faults of a unit; it names the file and line of each.
            p = subprocess.run(["systemd-analyze", "verify", self.path("share", "kshsoap", "systemd", "kshhost.service")],
                               capture_output=True, text=True, timeout=60)
            self.assertNotIn("kshhost.service:", p.stdout + p.stderr)

    def test_kshhost_and_kshcli_run_from_the_prefix(self):
        import requests
        notify_dir = tempfile.mkdtemp(prefix="kshe2e-notify-")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(os.path.join(notify_dir, "notify"))
        notify.settimeout(30)
        host = KshHost(env={"NOTIFY_SOCKET": os.path.join(notify_dir, "notify")})
        try:
            with mock.patch.object(kshtest, "KSHHOST", self.path("bin", "kshhost")):
                host.start()
            self.assertEqual(notify.recv(4096), b"READY=1")
            r = requests.get(host.url + "///nex/soap/prefix-marker.txt", timeout=30)
            self.assertEqual((r.status_code, r.text), (200, "from the prefix\n"))
            # The demo hub was made from the prefix's schema and seed.
            r = requests.post(host.url + "///nex/soap", data=DISK_QUERY, timeout=60,
                              headers={"Content-Type": "text/xml; charset=utf-8"})
            self.assertEqual(r.status_code, 200)
            self.assertIn("web01:KXX", r.text)

            env = dict(os.environ)
            for k in ("KUIFILEPATH", "LC_ALL", "LC_MESSAGES"):
                env.pop(k, None)
            env["LANG"] = "en_US.UTF-8"
            p = subprocess.run([self.path("bin", "kshcli"), "--server", "127.0.0.1:%d" % host.port, "query",
                                "--table", "KXX.DISK"], capture_output=True, text=True, timeout=60, env=env)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            self.assertIn("web01:KXX", p.stdout)
            # A message of the prefix's catalogs (none other is reachable from there).
            p = subprocess.run([self.path("bin", "kshcli"), "nosuchcommand"], capture_output=True, text=True,
                               timeout=60, env=env)
            self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
            self.assertIn("nosuchcommand is not a command of kshcli", p.stdout + p.stderr)

            self.assertEqual(host.stop(), 0)
            self.assertEqual(notify.recv(4096), b"STOPPING=1")
            # kshcli sends its request wrapped first; a server without export requests refuses that.
            self.assertEqual(host.problems([r"meta method is not available"]), [])
        finally:
            host.stop()
            host.cleanup()
            notify.close()
            shutil.rmtree(notify_dir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
