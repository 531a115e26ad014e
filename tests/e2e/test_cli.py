"""kshcli end to end: against a small canned SOAP responder (answers chosen by each test, so the
tool's output, exit codes, prompts and requests can be checked exactly) and against the real
kshhost on the demo hub. The password prompt runs under a pseudo-terminal to show that nothing
typed at it is echoed."""

import http.server
import os
import pty
import re
import select
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import shutil

from kshtest import BUILD_DIR, SOURCE_DIR, KSHHOST, KshHost, KshTestCase

KSHCLI = os.path.join(BUILD_DIR, "kshcli")
KSHSQL = os.path.join(BUILD_DIR, "kshsql")
CATALOGS = os.path.join(SOURCE_DIR, "data", "cli")

DISK_ANSWER = """<?xml version="1.0" encoding="UTF-8"?>
<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body>
<TABLE name="KXX.DISK">
<OBJECT>Disk</OBJECT>
<DATA>
<ROW>
<System_Name>web01:KXX</System_Name>
<Mount_Point>/var</Mount_Point>
<Free_MB dt="number">1200</Free_MB>
</ROW>
<ROW>
<System_Name>db01:KXX</System_Name>
<Mount_Point>/srv/data</Mount_Point>
<Free_MB dt="number">7</Free_MB>
</ROW>
</DATA>
</TABLE>
</SOAP-ENV:Body></SOAP-ENV:Envelope>"""

NODES_ANSWER = """<DATA>
<ROW><Node>HUB_DEMO</Node><Thrunode>HUB_DEMO</Thrunode><Online>Y</Online><Product>EM</Product></ROW>
<ROW><Node>db02:KXX</Node><Thrunode>REMOTE_WEST</Thrunode><Online>N</Online><Product>KXX</Product></ROW>
</DATA>"""

FAULT = """<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body>
<SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode><faultstring>Invalid or missing object or table in request string.</faultstring>
</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>"""


def cli_env(**extra):
    env = dict(os.environ)
    for k in ("LC_ALL", "LC_MESSAGES", "KSH_TRACE", "KSH_TRACE_FILE"):
        env.pop(k, None)
    env["LANG"] = "en_US.UTF-8"
    env["KUIFILEPATH"] = CATALOGS
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
    env.update(extra)
    return env


def run_cli(args, env=None, stdin=subprocess.DEVNULL, timeout=60):
    p = subprocess.run([KSHCLI] + args, env=env or cli_env(), stdin=stdin, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def run_on_terminal(args, answers, env=None, timeout=60):
    """Runs kshcli on a pseudo-terminal; answers is a list of (prompt text, line to type).
    Returns (exit status, everything the terminal showed)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(KSHCLI, [KSHCLI] + args, env or cli_env())
    shown = b""
    deadline = time.time() + timeout
    pending = list(answers)
    try:
        while time.time() < deadline:
            if pending and pending[0][0].encode() in shown:
                os.write(fd, pending.pop(0)[1].encode() + b"\n")
            r, _, _ = select.select([fd], [], [], 0.2)
            if r:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
    finally:
        _, status = os.waitpid(pid, 0)
        os.close(fd)
    return os.waitstatus_to_exitcode(status), shown.decode("utf-8", "replace")


class CannedServer:
    """A loopback HTTP server answering every POST with answer(body) -> (status, text)."""

    def __init__(self, answer):
        self.bodies = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8")
                outer.bodies.append((self.requestline.split(" ")[1], body))
                status, text = answer(body)
                data = text.encode("utf-8")
                self.send_response(status)
                self.send_header("Content-Type", "text/xml; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def address(self):
        return "127.0.0.1:%d" % self.port

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def lines(out):
    return [l for l in out.split("\n") if l.strip()]


class CannedAnswers(unittest.TestCase):
    def serve(self, answer):
        s = CannedServer(answer)
        self.addCleanup(s.close)
        return s

    def test_query_prints_an_aligned_table(self):
        s = self.serve(lambda b: (200, DISK_ANSWER))
        rc, out, err = run_cli(["--server", s.address(), "query", "-t", "KXX.DISK"])
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(lines(out), [
            "System_Name Mount_Point Free_MB",
            "web01:KXX   /var        1200   ",
            "db01:KXX    /srv/data   7      ",
        ])
        path, body = s.bodies[0]
        self.assertEqual(path, "///nex/soap")
        self.assertTrue(body.startswith("<QV_Export><filename>a</filename><request><QV_Get>"), body)
        self.assertIn("<table>KXX.DISK</table>", body)

    def test_list_separator_and_row_limit(self):
        s = self.serve(lambda b: (200, DISK_ANSWER))
        rc, out, err = run_cli(["--server", s.address(), "query", "-t", "KXX.DISK", "-f", "list", "-m", "1"])
        self.assertEqual(rc, 0)
        self.assertEqual(lines(out), ["System_Name: web01:KXX", "Mount_Point: /var", "Free_MB    : 1200"])
        self.assertIn("Only the first 1 of 2 rows are shown.", err)
        rc, out, _ = run_cli(["--server", s.address(), "query", "-t", "KXX.DISK", "-s", ","])
        self.assertEqual(rc, 0)
        self.assertEqual(lines(out), ["System_Name,Mount_Point,Free_MB", "web01:KXX,/var,1200", "db01:KXX,/srv/data,7"])

    def test_sql_and_user_are_escaped_into_the_request(self):
        s = self.serve(lambda b: (200, DISK_ANSWER))
        rc, _, _ = run_cli(["--server", s.address(), "query", "-t", "KXX.DISK", "-q",
                            "SELECT * FROM KXX.DISK WHERE FREEMB < 10"])
        self.assertEqual(rc, 0)
        self.assertIn("<sql>SELECT * FROM KXX.DISK WHERE FREEMB &lt; 10</sql>", s.bodies[0][1])

    def test_fault_empty_and_unreadable_answers(self):
        s = self.serve(lambda b: (500, FAULT))
        rc, out, err = run_cli(["--server", s.address(), "query", "-t", "KXX.NOPE"])
        self.assertEqual((rc, out), (3, ""))
        self.assertIn("The server refused the request: Invalid or missing object or table", err)
        s = self.serve(lambda b: (200, "<DATA>\n</DATA>"))
        rc, out, err = run_cli(["--server", s.address(), "query", "-t", "KXX.DISK"])
        self.assertEqual((rc, out, lines(err)), (0, "", ["The query returned no rows."]))
        s = self.serve(lambda b: (200, "<DATA><ROW>"))
        rc, out, err = run_cli(["--server", s.address(), "query", "-t", "KXX.DISK"])
        self.assertEqual((rc, out), (4, ""))
        self.assertIn("cannot be read", err)

    def test_unreachable_and_silent_servers(self):
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
        sock.close()
        rc, out, err = run_cli(["--server", "127.0.0.1:%d" % port, "listsystems"])
        self.assertEqual(rc, 2)
        self.assertIn("cannot be reached", err)
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)
        self.addCleanup(silent.close)
        start = time.time()
        rc, out, err = run_cli(["--server", "127.0.0.1:%d" % silent.getsockname()[1], "listsystems"],
                               env=cli_env(KUI_SOAP_TIMEOUT="1"))
        self.assertEqual(rc, 2)
        self.assertIn("did not answer within the time-out", err)
        self.assertLess(time.time() - start, 30)

    def test_listsystems_translates_status_and_product(self):
        s = self.serve(lambda b: (200, NODES_ANSWER))
        rc, out, _ = run_cli(["--server", s.address(), "listsystems"])
        self.assertEqual(rc, 0)
        self.assertEqual([l.rstrip() for l in lines(out)], [
            "Managed System Reached Through Status  Product",
            "HUB_DEMO       HUB_DEMO        Online  Hub Monitoring Server",
            "db02:KXX       REMOTE_WEST     Offline Demo Systems",
        ])
        self.assertIn("O4SRV.INODESTS", s.bodies[0][1])
        rc, out, _ = run_cli(["--server", s.address(), "listsystems"], env=cli_env(LANG="fr_FR.UTF-8"))
        self.assertEqual(rc, 0)
        self.assertIn("Système géré", out)
        self.assertIn("Hors ligne", out)

    def test_login_reads_the_password_without_echo(self):
        s = self.serve(lambda b: (200, "<DATA><ROW><Timestamp>1261222235500000</Timestamp></ROW></DATA>"))
        rc, shown = run_on_terminal(["--server", s.address(), "login"],
                                    [("User name:", "bob"), ("Password:", "s3cr<t&")])
        self.assertEqual(rc, 0, shown)
        self.assertIn("bob", shown)
        self.assertNotIn("s3cr", shown)
        self.assertIn("User bob is logged in to the server %s." % s.address(), shown)
        body = s.bodies[0][1]
        self.assertIn("<userid>bob</userid><password>s3cr&lt;t&amp;</password>", body)

    def test_login_refused_and_without_terminal(self):
        s = self.serve(lambda b: (500, FAULT.replace("Invalid or missing object or table in request string.",
                                                     "Logon refused.")))
        rc, shown = run_on_terminal(["--server", s.address(), "login", "-u", "eve"], [("Password:", "wrong")])
        self.assertEqual(rc, 3, shown)
        self.assertIn("refused the login of user eve: Logon refused.", shown)
        self.assertNotIn("wrong", shown)
        # Without a terminal (and no password file) no password is read, never from a pipe, and
        # nothing is sent.
        s = self.serve(lambda b: (200, "<DATA><ROW><A>1</A></ROW></DATA>"))
        rc, out, err = run_cli(["--server", s.address(), "login", "-u", "eve"], stdin=subprocess.PIPE)
        self.assertEqual((rc, out, s.bodies), (1, "", []))
        self.assertIn("no terminal to read the password from", err)

    def test_query_with_user_prompts_for_the_password(self):
        s = self.serve(lambda b: (200, DISK_ANSWER))
        rc, shown = run_on_terminal(["--server", s.address(), "query", "-t", "KXX.DISK", "-u", "ann"],
                                    [("Password:", "hidden1")])
        self.assertEqual(rc, 0, shown)
        self.assertNotIn("hidden1", shown)
        self.assertIn("web01:KXX", shown)
        self.assertIn("<userid>ann</userid><password>hidden1</password>", s.bodies[0][1])


class Arguments(unittest.TestCase):
    def test_validation_messages_and_exit_codes(self):
        cases = [
            (["query"], 1, "An option is missing."),
            (["query", "-t", "KXX.DISK", "-t", "X.Y"], 1, "Option -t is given more than once."),
            (["query", "-t"], 1, "Option -t needs a value."),
            (["query", "-t", "KXX;DISK"], 1, "The value given for option -t is not valid"),
            (["query", "-t", "KXX.DISK", "-m", "0"], 1, "from 1 to 100000"),
            (["query", "-t", "KXX.DISK", "-f", "xml"], 1, "is not one of: table, list, csv, json"),
            (["query", "-t", "KXX.DISK", "--bogus"], 1, "--bogus is not an option of this command."),
            (["frobnicate"], 1, "frobnicate is not a command of kshcli."),
            (["--server", "nohost", "query", "-t", "KXX.DISK"], 1, "is not of the form HOST:PORT"),
            (["--server", "a/b:80", "query", "-t", "KXX.DISK"], 1, "is not of the form HOST:PORT"),
            (["producttype", "-c", "QQ"], 5, "QQ is not a known product code."),
            (["producttype", "-a", "Z" * 43], 5, "is not a known affinity."),
            # A pattern holding "@" reaches the message whole.
            (["login", "-u", "bad user"], 1, "match the pattern [\\p{L}\\p{Nd}_.@-]."),
            (["producttype", "-n", "Retired Agent"], 5, "Retired Agent is not a known type name."),
            ([], 1, "Usage: kshcli"),
        ]
        for args, code, text in cases:
            rc, out, err = run_cli(args)
            self.assertEqual(rc, code, (args, out, err))
            self.assertIn(text, err, args)
            self.assertEqual(out, "", args)
        # Help that was asked for is the command's output.
        for args, text in [(["--help"], "Exit status:"), (["query", "--help"], "-t, --table TABLE")]:
            rc, out, err = run_cli(args)
            self.assertEqual((rc, err), (0, ""), args)
            self.assertIn(text, out, args)

    def test_product_lookups(self):
        rc, out, _ = run_cli(["producttype", "-c", "xx"])
        self.assertEqual(rc, 0)
        self.assertEqual(lines(out)[:2], ["Product Code: KXX", "Type Name   : Demo Systems"])
        rc, out, _ = run_cli(["producttype"])
        self.assertEqual(rc, 0)
        self.assertRegex(out, r"KXX +Demo Systems +[0-9A-Z#]{43}")

    def test_french_and_missing_catalogs(self):
        rc, out, err = run_cli(["frobnicate"], env=cli_env(LANG="fr_FR.UTF-8"))
        self.assertEqual(rc, 1)
        self.assertIn("n'est pas une commande de kshcli", err)
        empty = tempfile.mkdtemp()
        self.addCleanup(os.rmdir, empty)
        rc, out, err = run_cli(["producttype"], env=cli_env(KUIFILEPATH=empty))
        self.assertEqual(rc, 9)
        self.assertIn("message catalogs are missing", err)
        # Catalogs present but the command's validation file missing: 9 as well.
        d = tempfile.mkdtemp()
        os.makedirs(os.path.join(d, "en_US"))
        for f in ("kuicliErr.xml", "kuicliUsg.xml"):
            with open(os.path.join(CATALOGS, "en_US", f)) as src, open(os.path.join(d, "en_US", f), "w") as dst:
                dst.write(src.read())
        rc, out, err = run_cli(["producttype"], env=cli_env(KUIFILEPATH=d))
        subprocess.run(["rm", "-rf", d])
        self.assertEqual(rc, 9)
        self.assertIn("validation file of command producttype is missing", err)


@unittest.skipUnless(os.path.exists(KSHHOST), "kshhost is not built")
class DemoHub(KshTestCase):
    """kshcli against the real server on the demo hub: its one-character QV_Export wrapper is
    answered with the collected rows."""

    def address(self):
        return "127.0.0.1:%d" % self.host.port

    def test_query_disk_table(self):
        rc, out, err = run_cli(["--server", self.address(), "query", "--table", "KXX.DISK"])
        self.assertEqual(rc, 0, out + err)
        rows = lines(out)
        self.assertIn("System_Name", rows[0])
        body = [r for r in rows[1:]]
        self.assertTrue(any(r.startswith("web01:KXX") for r in body), out)
        # Aligned: every column starts at the same offset on every line.
        second = rows[0].index("Mount_Point")
        for r in body:
            self.assertEqual(r[second - 1], " ", out)
            self.assertNotEqual(r[second], " ", out)

    def test_listsystems(self):
        rc, out, err = run_cli(["--server", self.address(), "listsystems"])
        self.assertEqual(rc, 0, out + err)
        self.assertRegex(out, r"web01:KXX +REMOTE_EAST +Online")
        self.assertRegex(out, r"db02:KXX +REMOTE_WEST +Offline")

    def test_login(self):
        rc, shown = run_on_terminal(["--server", self.address(), "login"], [("User name:", "sysadmin"),
                                                                           ("Password:", "notshown")])
        self.assertEqual(rc, 0, shown)
        self.assertNotIn("notshown", shown)
        self.assertIn("is logged in", shown)


@unittest.skipUnless(os.path.exists(KSHHOST) and os.path.exists(KSHSQL), "kshhost or kshsql is not built")
class ValidatingHub(KshTestCase):
    """kshcli against a demo hub that checks logons: one user, alice, with the password pw1."""

    HOST_ARGS = ["--validate", "YES"]
    EXPECTED_ERRORS = [r"Logon of user 'alice' .* refused",
                       r"Create Path Error", r"NEX logon validation failed", r"Must specify a Userid or Password"]

    @classmethod
    def setUpClass(cls):
        home = tempfile.mkdtemp(prefix="kshe2e-cli-")
        subprocess.run([KSHSQL, "sqlite:" + os.path.join(home, "hub.db"), "--add-user", "alice"], input=b"pw1\n",
                       check=True, stdout=subprocess.DEVNULL)
        cls.home = home
        cls.host = KshHost(home=home, args=cls.HOST_ARGS, trace=cls.HOST_TRACE)
        cls.host.start()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            shutil.rmtree(cls.home, ignore_errors=True)

    def address(self):
        return "127.0.0.1:%d" % self.host.port

    def test_login_checks_the_password(self):
        rc, shown = run_on_terminal(["--server", self.address(), "login"], [("User name:", "alice"),
                                                                           ("Password:", "pw1")])
        self.assertEqual(rc, 0, shown)
        self.assertIn("User alice is logged in", shown)
        self.assertNotIn("pw1", shown)
        rc, shown = run_on_terminal(["--server", self.address(), "login", "-u", "alice"], [("Password:", "wrongpw")])
        self.assertEqual(rc, 3, shown)
        self.assertIn("refused the login of user alice", shown)
        self.assertNotIn("wrongpw", shown)

    def test_queries_need_the_user(self):
        rc, out, err = run_cli(["--server", self.address(), "query", "-t", "KXX.DISK"])
        self.assertEqual(rc, 3, out)
        self.assertIn("The server refused the request", err)
        rc, shown = run_on_terminal(["--server", self.address(), "query", "-t", "KXX.DISK", "-u", "alice", "-m", "2"],
                                    [("Password:", "pw1")])
        self.assertEqual(rc, 0, shown)
        self.assertIn("System_Name", shown)
        self.assertIn("Only the first 2 of", shown)


if __name__ == "__main__":
    unittest.main()
