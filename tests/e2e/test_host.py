"""kshhost as a process: it populates its home, prints its listening line, stops cleanly and soon
on SIGTERM, and refuses to start with a one-line message when it cannot serve."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

from kshtest import KSHHOST, KshHost


def run_host(args, home, timeout=30, env=None):
    """Runs kshhost to its end; returns (exit status, stdout, stderr)."""
    e = dict(os.environ)
    e.setdefault("ASAN_OPTIONS", "detect_leaks=1")
    e["KSH_TRACE_FILE"] = os.path.join(home, "trace.log")
    e.update(env or {})
    p = subprocess.run([KSHHOST, "--home", home] + args, capture_output=True, text=True, timeout=timeout, env=e)
    return p.returncode, p.stdout, p.stderr


class HostStartStop(unittest.TestCase):
    def test_start_mode_serves_and_stops_within_seconds_of_sigterm(self):
        host = KshHost(trace="0x80")
        try:
            host.start()
            self.assertGreater(host.port, 0)
            # the home was populated from the shipped data
            self.assertTrue(os.path.isfile(os.path.join(host.home, "HTML", "kshxhubs.xml")))
            self.assertTrue(os.path.isdir(os.path.join(host.home, "attrlib")))
            with urllib.request.urlopen(host.url + "///nex/soap/kshhsoap.htm", timeout=10) as r:
                self.assertEqual(r.status, 200)
            t0 = time.monotonic()
            rc = host.stop(timeout=30)
            self.assertEqual(rc, 0)
            self.assertLess(time.monotonic() - t0, 10)
            self.assertEqual(sum(1 for l in host.output if l.startswith("kshhost: listening on")), 1)
            self.assertEqual(host.problems(), [])
        finally:
            host.stop()
            host.cleanup()


class HostEarlyStop(unittest.TestCase):
    def test_sigterm_during_start_still_stops_cleanly(self):
        for delay in (0.05, 0.2, 0.5):
            home = tempfile.mkdtemp(prefix="kshe2e-early-")
            try:
                env = dict(os.environ)
                env["KSH_TRACE_FILE"] = os.path.join(home, "trace.log")
                p = subprocess.Popen([KSHHOST, "--home", home, "--port", "0"], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)
                time.sleep(delay)
                t0 = time.monotonic()
                p.send_signal(signal.SIGTERM)
                out, err = p.communicate(timeout=30)
                # before the signal mask is set the default action ends the process; after it,
                # the stop is clean
                self.assertIn(p.returncode, (0, -signal.SIGTERM), err)
                self.assertLess(time.monotonic() - t0, 15)
                self.assertNotIn("did not stop", err)
            finally:
                shutil.rmtree(home, ignore_errors=True)


class HostOtherModes(unittest.TestCase):
    """Without "START" nobody posts the server's end, so kshstop waits out its bound
    (KSH_STOP_WAIT seconds) and kshhost still exits cleanly."""

    def test_test_mode_and_no_parameter_stop_within_the_bound(self):
        for parm in ("test", "none"):
            with self.subTest(parm=parm):
                host = KshHost(args=["--parm", parm], env={"KSH_STOP_WAIT": "1"},
                               files={"HTML/kshxhubs.xml": "<ENTERPRISE><HUB><NEX_Name>HUB_DEMO</NEX_Name>"
                                                           "<Service_Name>soap</Service_Name><Alias>soap</Alias>"
                                                           "</HUB></ENTERPRISE>\n"})
                try:
                    host.start()
                    t0 = time.monotonic()
                    self.assertEqual(host.stop(timeout=30), 0)
                    self.assertLess(time.monotonic() - t0, 15)
                    self.assertEqual(host.problems(), [])
                finally:
                    host.stop()
                    host.cleanup()


class HostRefusals(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kshe2e-host-")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def assertRefused(self, rc, out, err, text):
        self.assertNotEqual(rc, 0, out + err)
        lines = [l for l in err.splitlines() if l.startswith("kshhost:")]
        self.assertEqual(len(lines), 1, err)
        self.assertIn(text, lines[0])
        self.assertNotIn("listening on", out)

    def test_missing_library(self):
        rc, out, err = run_host(["--port", "0", "--library", os.path.join(self.home, "nope.so")], self.home)
        self.assertRefused(rc, out, err, "cannot load")

    def test_port_in_use(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        try:
            rc, out, err = run_host(["--port", str(s.getsockname()[1])], self.home)
        finally:
            s.close()
        self.assertRefused(rc, out, err, "listen")

    def test_unreadable_database(self):
        with open(os.path.join(self.home, "bad.db"), "w") as f:
            f.write("this is not a database, just text that is long enough")
        rc, out, err = run_host(["--port", "0", "--hub-db", "sqlite:bad.db"], self.home)
        self.assertRefused(rc, out, err, "bad.db")

    def test_unsupported_start_parameter_starts_nothing(self):
        t0 = time.monotonic()
        rc, out, err = run_host(["--port", "0", "--parm", "bogus"], self.home)
        self.assertRefused(rc, out, err, "bogus")
        self.assertLess(time.monotonic() - t0, 20)

    def test_bad_option(self):
        rc, out, err = run_host(["--port", "seventy"], self.home)
        self.assertEqual(rc, 2)
        self.assertIn("not a port number", err)


if __name__ == "__main__":
    unittest.main()
