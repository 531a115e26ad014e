"""HTTPS end to end with a certificate the test makes (openssl): QV_Get and a static file over TLS,
kshcli with --cacert (and refused without it, --insecure saying so), TLS 1.2 or later only, a TLS
listener beside the plain one (KSH_HTTPS_PORT), a certificate that cannot be read refusing the
start with one line, and bad clients (garbage, plain HTTP, a handshake that stops) refused or
timed out while the server goes on serving."""

import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest
import warnings

from kshtest import BUILD_DIR, KSHHOST, KshTestCase

KSHCLI = os.path.join(BUILD_DIR, "kshcli")
SOAP = "///nex/soap"
GET_DISK = ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body>'
            '<QV_Get><table>KXX.DISK</table><column>ORIGINNODE</column></QV_Get></SOAP-ENV:Body></SOAP-ENV:Envelope>')
CERTS = tempfile.mkdtemp(prefix="kshe2e-tls-")
CERT = os.path.join(CERTS, "cert.pem")
KEY = os.path.join(CERTS, "key.pem")


def make_certificate():
    if os.path.exists(CERT):
        return
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", KEY, "-out", CERT,
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   check=True, capture_output=True)


def setUpModule():
    if shutil.which("openssl") is None:
        raise unittest.SkipTest("openssl is not installed")
    make_certificate()


def tearDownModule():
    shutil.rmtree(CERTS, ignore_errors=True)


def cli(args, **extra):
    env = dict(os.environ)
    for k in ("LC_ALL", "LC_MESSAGES", "KSH_TRACE", "KSH_TRACE_FILE", "KUIFILEPATH"):
        env.pop(k, None)
    env["LANG"] = "en_US.UTF-8"
    env.update(extra)
    p = subprocess.run([KSHCLI] + args, capture_output=True, text=True, timeout=60, env=env)
    return p.returncode, p.stdout, p.stderr


class HttpsListener(KshTestCase):
    HOST_ARGS = ["--https-cert", CERT, "--https-key", KEY]
    HOST_ENV = {"KSH_HTTP_HEADER_TIMEOUT": "2"}
    # kshcli sends its request wrapped first; a server without export requests refuses that.
    EXPECTED_ERRORS = [r"meta method is not available"]

    def test_listening_line_names_https(self):
        self.assertTrue(self.host.url.startswith("https://127.0.0.1:"), self.host.url)

    def test_query_and_static_file_over_tls(self):
        import requests
        r = requests.post(self.host.url + SOAP, data=GET_DISK, verify=CERT, timeout=30,
                          headers={"Content-Type": "text/xml; charset=utf-8"})
        self.assertEqual(r.status_code, 200)
        self.assertIn("web01:KXX", r.text)
        with open(os.path.join(self.host.home, "HTML", "kshhsoap.htm"), "rb") as f:
            page = f.read()
        r = requests.get(self.host.url + SOAP + "/kshhsoap.htm", verify=CERT, timeout=30)
        self.assertEqual((r.status_code, r.content), (200, page))
        # Keep-alive: several requests on one TLS session.
        with requests.Session() as s:
            for _ in range(3):
                self.assertEqual(s.get(self.host.url + "/health", verify=CERT, timeout=30).status_code, 200)
        # Without the certificate the client refuses the server.
        with self.assertRaises(requests.exceptions.SSLError):
            requests.get(self.host.url + "/health", timeout=30)

    def test_tls_before_1_2_is_refused(self):
        for version in (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1):
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.load_verify_locations(CERT)
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", DeprecationWarning)
                    ctx.minimum_version = version
                    ctx.maximum_version = version
                ctx.set_ciphers("ALL:@SECLEVEL=0")
            except (ValueError, ssl.SSLError):
                continue
            with socket.create_connection(("127.0.0.1", self.host.port), timeout=10) as raw:
                with self.assertRaises((ssl.SSLError, ConnectionError, OSError)):
                    with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                        s.recv(100)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(CERT)
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                self.assertIn(s.version(), ("TLSv1.2", "TLSv1.3"))

    def test_kshcli_over_https(self):
        server = "https://127.0.0.1:%d" % self.host.port
        rc, out, err = cli(["--server", server, "--cacert", CERT, "query", "--table", "KXX.DISK"])
        self.assertEqual(rc, 0, out + err)
        self.assertIn("web01:KXX", out)
        rc, out, err = cli(["--server", server, "query", "--table", "KXX.DISK"])
        self.assertEqual(rc, 2, out + err)
        self.assertIn("no TLS session", out + err)
        rc, out, err = cli(["--insecure", "--server", server, "query", "--table", "KXX.DISK"])
        self.assertEqual(rc, 0, out + err)
        self.assertIn("not checked (--insecure)", err)
        self.assertNotIn("--insecure", out)

    def assertStillServes(self):
        import requests
        self.assertEqual(requests.get(self.host.url + "/health", verify=CERT, timeout=30).status_code, 200)

    def test_bad_clients_are_refused_or_timed_out(self):
        cases = [("garbage", os.urandom(2000)), ("plain HTTP", b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")]
        for what, data in cases:
            with self.subTest(what):
                with socket.create_connection(("127.0.0.1", self.host.port), timeout=15) as s:
                    s.sendall(data)
                    got = b""
                    try:
                        while True:
                            chunk = s.recv(4096)
                            if not chunk:
                                break
                            got += chunk
                    except ConnectionResetError:
                        pass
                    self.assertNotIn(b"HTTP/1.1 200", got)
                self.assertStillServes()
        # A handshake that stops after its first bytes: closed once the head deadline (2 s) passes.
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=15) as s:
            s.sendall(b"\x16\x03\x01\x02\x00\x01")
            t0 = time.monotonic()
            try:
                got = s.recv(4096)
            except ConnectionResetError:
                got = b""
            self.assertEqual(got, b"")
            self.assertLess(time.monotonic() - t0, 12)
        self.assertStillServes()


class HttpsBesidePlain(KshTestCase):
    HOST_ARGS = ["--https-cert", CERT, "--https-key", KEY]
    HOST_ENV = {"KSH_HTTPS_PORT": "0"}

    def test_both_listeners_serve(self):
        import requests
        lines = [l for l in self.host.output if l.startswith("kshhost: listening on")]
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[0].startswith("kshhost: listening on http://127.0.0.1:"), lines)
        m = re.match(r"kshhost: listening on (https://127\.0\.0\.1:(\d+))", lines[1])
        self.assertTrue(m, lines)
        self.assertNotEqual(int(m.group(2)), self.host.port)
        r = requests.get(self.host.url + SOAP + "/kshhsoap.htm", timeout=30)
        self.assertEqual(r.status_code, 200)
        r = requests.get(m.group(1) + SOAP + "/kshhsoap.htm", verify=CERT, timeout=30)
        self.assertEqual(r.status_code, 200)


class HttpsRefusals(unittest.TestCase):
    def run_host(self, args, env=None):
        home = tempfile.mkdtemp(prefix="kshe2e-tlsbad-")
        try:
            e = dict(os.environ, KSH_TRACE_FILE=os.path.join(home, "trace.log"))
            e.update(env or {})
            p = subprocess.run([KSHHOST, "--home", home, "--port", "0"] + args, capture_output=True, text=True,
                               timeout=60, env=e)
            return p.returncode, p.stdout, p.stderr
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def test_unusable_certificate_or_key_refuses_the_start_with_one_line(self):
        not_pem = os.path.join(CERTS, "not.pem")
        with open(not_pem, "w") as f:
            f.write("this is no certificate\n")
        other = os.path.join(CERTS, "other-key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-out", other], check=True, capture_output=True)
        missing = os.path.join(CERTS, "missing.pem")
        cases = [
            (["--https-cert", missing, "--https-key", KEY], {}, "cannot read the HTTPS certificate " + missing),
            (["--https-cert", CERT, "--https-key", missing], {}, "cannot read the HTTPS key " + missing),
            (["--https-cert", not_pem, "--https-key", KEY], {}, "is not a PEM file"),
            (["--https-cert", CERT, "--https-key", other], {}, "not valid, or they do not match"),
            (["--https-cert", CERT], {}, "must be given together"),
            ([], {"KSH_HTTPS_PORT": "0"}, "KSH_HTTPS_PORT needs"),
        ]
        for args, env, text in cases:
            with self.subTest(text):
                rc, out, err = self.run_host(args, env)
                self.assertEqual(rc, 1, out + err)
                lines = [l for l in err.splitlines() if l.startswith("kshhost:")]
                self.assertEqual(len(lines), 1, err)
                self.assertIn(text, lines[0])
                self.assertNotIn("listening on", out)


if __name__ == "__main__":
    unittest.main()
