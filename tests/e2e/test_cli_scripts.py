"""kshcli in scripts: CSV and JSON on standard output and everything else on standard error,
passwords from a password file (refused when others can read it) and never sent empty, the
server from KSHCLI_SERVER or after the command, --option=value, --version, bash completion."""

import csv
import io
import json
import os
import subprocess
import tempfile
import unittest

from kshtest import BUILD_DIR, SOURCE_DIR, KSHHOST, KshTestCase
from test_cli import CannedServer, DISK_ANSWER, FAULT, cli_env, run_cli

# Values that break naive CSV: the separator, quotes, a line break, a semicolon.
TRICKY_ANSWER = """<DATA>
<ROW><Name>a,b</Name><Note>say "hi"</Note><Text>line1
line2</Text><Other>x;y</Other></ROW>
<ROW><Name>plain</Name><Note></Note><Text>\u00e9t\u00e9 \\ back</Text><Other>tab\there</Other></ROW>
</DATA>"""
TRICKY_ROWS = [
    {"Name": "a,b", "Note": 'say "hi"', "Text": "line1\nline2", "Other": "x;y"},
    {"Name": "plain", "Note": "", "Text": "\u00e9t\u00e9 \\ back", "Other": "tab\there"},
]


class Scripts(unittest.TestCase):
    def serve(self, answer):
        s = CannedServer(answer)
        self.addCleanup(s.close)
        return s

    def password_file(self, text, mode):
        fd, path = tempfile.mkstemp(prefix="kshcli-pw-")
        os.write(fd, text.encode())
        os.close(fd)
        os.chmod(path, mode)
        self.addCleanup(os.remove, path)
        return path

    def test_csv_and_json_read_back(self):
        s = self.serve(lambda b: (200, TRICKY_ANSWER))
        rc, out, err = run_cli(["--server", s.address(), "query", "-t", "KXX.DISK", "-o", "csv"])
        self.assertEqual((rc, err), (0, ""), err)
        self.assertTrue(out.endswith("\r\n"), repr(out))
        self.assertEqual(list(csv.DictReader(io.StringIO(out, newline=""))), TRICKY_ROWS)
        rc, out, err = run_cli(["--server", s.address(), "query", "-t", "KXX.DISK", "-o", "csv", "-s", ";"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(list(csv.DictReader(io.StringIO(out, newline=""), delimiter=";")), TRICKY_ROWS)
        rc, out, err = run_cli(["--server", s.address(), "query", "-t", "KXX.DISK", "--output=json"])
        self.assertEqual((rc, err), (0, ""), err)
        self.assertEqual(json.loads(out, parse_constant=lambda c: self.fail(c)), TRICKY_ROWS)
        # The row limit cuts the data; its notice goes to standard error.
        rc, out, err = run_cli(["--server", s.address(), "query", "-t", "KXX.DISK", "-o", "json", "-m", "1"])
        self.assertEqual(json.loads(out), TRICKY_ROWS[:1])
        self.assertIn("Only the first 1 of 2 rows are shown.", err)
        # No rows: the notice, and for JSON an empty array.
        s = self.serve(lambda b: (200, "<DATA>\n</DATA>"))
        rc, out, err = run_cli(["--server", s.address(), "query", "-t", "KXX.DISK", "-o", "json"])
        self.assertEqual((rc, json.loads(out)), (0, []))
        self.assertIn("The query returned no rows.", err)

    def test_errors_go_to_standard_error_only(self):
        s = self.serve(lambda b: (500, FAULT))
        for fmt in ("csv", "json", "table"):
            rc, out, err = run_cli(["--server", s.address(), "query", "-t", "KXX.NOPE", "-o", fmt])
            self.assertEqual((rc, out), (3, ""), fmt)
            self.assertIn("The server refused the request", err)
        rc, out, err = run_cli(["query", "-t", "KXX.DISK", "-o", "xml"])
        self.assertEqual((rc, out), (1, ""))
        self.assertIn("xml of option -o is not one of: table, list, csv, json", err)
        rc, out, err = run_cli(["query", "-t", "KXX.DISK", "-o", "csv", "-f", "list"])
        self.assertEqual((rc, out), (1, ""))
        self.assertIn("more than once", err)

    def test_password_file(self):
        s = self.serve(lambda b: (200, DISK_ANSWER))
        good = self.password_file("pw<1&\nsecond line\n", 0o600)
        rc, out, err = run_cli(["--server", s.address(), "query", "-t", "KXX.DISK", "-u", "ann", "-o", "csv",
                                "--password-file", good])
        self.assertEqual(rc, 0, err)
        self.assertIn("<userid>ann</userid><password>pw&lt;1&amp;</password>", s.bodies[-1][1])
        self.assertEqual(err, "")
        # The environment names it too; a line ended by CR LF loses both.
        crlf = self.password_file("pw2\r\n", 0o400)
        rc, out, err = run_cli(["--server", s.address(), "login", "-u", "ann"],
                               env=cli_env(KSHCLI_PASSWORD_FILE=crlf))
        self.assertEqual(rc, 0, err)
        self.assertIn("<password>pw2</password>", s.bodies[-1][1])
        self.assertIn("User ann is logged in", err)
        self.assertEqual(out, "")
        sent = len(s.bodies)
        for mode in (0o644, 0o604, 0o640, 0o620):
            path = self.password_file("pw\n", mode)
            rc, out, err = run_cli(["--server", s.address(), "login", "-u", "ann", "--password-file=" + path])
            self.assertEqual((rc, out), (1, ""), oct(mode))
            self.assertIn("other users can read or change it", err)
        missing = os.path.join(tempfile.gettempdir(), "kshcli-no-such-file")
        rc, out, err = run_cli(["--server", s.address(), "login", "-u", "ann", "--password-file", missing])
        self.assertEqual(rc, 1)
        self.assertIn("cannot be used: No such file or directory", err)
        rc, out, err = run_cli(["--server", s.address(), "login", "-u", "ann", "--password-file", "/tmp"])
        self.assertEqual(rc, 1)
        self.assertIn("it is not a regular file", err)
        self.assertEqual(len(s.bodies), sent, "nothing is sent when the password cannot be had")

    def test_no_terminal_sends_nothing(self):
        s = self.serve(lambda b: (200, DISK_ANSWER))
        for args in (["login"], ["login", "-u", "eve"], ["query", "-t", "KXX.DISK", "-u", "eve"],
                     ["listsystems", "-u", "eve"]):
            rc, out, err = run_cli(["--server", s.address()] + args, stdin=subprocess.PIPE)
            self.assertEqual((rc, out), (1, ""), args)
            self.assertIn("There is no terminal to read the password from", err)
        self.assertEqual(s.bodies, [])

    def test_server_from_the_environment_or_after_the_command(self):
        s = self.serve(lambda b: (200, DISK_ANSWER))
        other = self.serve(lambda b: (200, DISK_ANSWER))
        rc, out, err = run_cli(["query", "-t", "KXX.DISK", "-o", "csv"], env=cli_env(KSHCLI_SERVER=s.address()))
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(s.bodies), 1)
        # The option wins over the environment, also after the command and written with "=".
        for args in (["query", "-t", "KXX.DISK", "--server", other.address()],
                     ["query", "--server=" + other.address(), "--table=KXX.DISK", "--max-rows=1"]):
            rc, out, err = run_cli(args, env=cli_env(KSHCLI_SERVER=s.address()))
            self.assertEqual(rc, 0, err)
        self.assertEqual((len(s.bodies), len(other.bodies)), (1, 2))
        self.assertIn("Only the first 1 of 2", err)
        cases = [
            (["--server", "a", "--server", "b", "listsystems"], "--server is given more than once"),
            (["listsystems", "--server"], "Option --server needs a value"),
            (["producttype", "--list=yes"], "Option --list takes no value"),
            (["--version=2"], "Option --version takes no value"),
        ]
        for args, text in cases:
            rc, out, err = run_cli(args)
            self.assertEqual((rc, out), (1, ""), args)
            self.assertIn(text, err, args)
        rc, out, err = run_cli(["listsystems"], env=cli_env(KSHCLI_SERVER="nohost"))
        self.assertEqual(rc, 1)
        self.assertIn("nohost is not of the form HOST:PORT", err)

    def test_versions(self):
        for prog in ("kshcli", "kshsql", "kshhost"):
            path = os.path.join(BUILD_DIR, prog)
            if not os.path.exists(path):
                continue
            p = subprocess.run([path, "--version"], env=cli_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               timeout=30)
            self.assertEqual(p.returncode, 0, prog)
            self.assertRegex(p.stdout.decode(), r"^%s \d+\.\d+\.\d+\n$" % prog)

    def test_bash_completion(self):
        script = os.path.join(SOURCE_DIR, "data", "cli", "kshcli.bash")
        cases = [
            ("kshcli ", "login query listsystems producttype --server --password-file --version --help"),
            ("kshcli --server h:1 qu", "query"),
            ("kshcli query --o", "--output"),
            ("kshcli query -o ", "table list csv json"),
            ("kshcli listsystems --output=", ""),
        ]
        for line, want in cases:
            words = line.split(" ")
            prog = ("source %s; COMP_WORDS=(%s); COMP_CWORD=%d; _kshcli; echo \"${COMPREPLY[*]}\""
                    % (script, " ".join("'%s'" % w for w in words), len(words) - 1))
            p = subprocess.run(["bash", "-c", prog], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
            self.assertEqual(p.stderr, b"", line)
            self.assertEqual(p.stdout.decode().strip(), want, line)


@unittest.skipUnless(os.path.exists(KSHHOST), "kshhost is not built")
class DemoHubScripts(KshTestCase):
    """query -o csv and -o json against the real server agree with each other."""

    EXPECTED_ERRORS = [r"meta method is not available"]

    def test_csv_and_json_of_the_disk_table(self):
        address = "127.0.0.1:%d" % self.host.port
        rc, out, err = run_cli(["--server", address, "query", "-t", "KXX.DISK", "-o", "csv"])
        self.assertEqual((rc, err), (0, ""), err)
        rows = list(csv.DictReader(io.StringIO(out, newline="")))
        self.assertTrue(any(r["System_Name"] == "web01:KXX" for r in rows), out)
        rc, out, err = run_cli(["query", "-t", "KXX.DISK", "-o", "json"], env=cli_env(KSHCLI_SERVER=address))
        self.assertEqual((rc, err), (0, ""), err)
        self.assertEqual(json.loads(out), rows)


if __name__ == "__main__":
    unittest.main()
