"""Shared fixture of the end-to-end tests: starts the real kshhost on a free loopback port with a
temporary home, waits for its listening line, and stops it at the end. A test fails at teardown
when kshhost's output or trace shows a sanitizer report, or error-class trace lines that the test
did not declare as expected."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

BUILD_DIR = os.environ.get("KSH_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE_DIR = os.environ.get("KSH_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
KSHHOST = os.path.join(BUILD_DIR, "kshhost")

SANITIZER_PATTERNS = [
    re.compile(r"ERROR: AddressSanitizer"),
    re.compile(r"ERROR: LeakSanitizer"),
    re.compile(r"runtime error:"),
    re.compile(r"ThreadSanitizer"),
]


# Error-class lines that every clean stop writes (each hub thread ends when its service is
# deleted); they are the server's own shutdown messages, not problems.
SHUTDOWN_LINES = [
    r"^Thread for hub .* is exiting with status",
    r"^Thread for hub .* has terminated\.$",
]


class KshHost:
    """One running kshhost. args are extra command-line options; env extra settings."""

    def __init__(self, home=None, args=None, env=None, trace="0x80", files=None):
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="kshe2e-")
        self.args = list(args or [])
        self.extra_env = dict(env or {})
        self.trace = trace
        self.files = files or {}
        self.proc = None
        self.url = None
        self.port = None
        self.output = []
        self.trace_file = os.path.join(self.home, "trace.log")

    def start(self, timeout=60):
        # files the test wants in place before start: {relative path: text}
        for rel, text in self.files.items():
            path = os.path.join(self.home, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w" if isinstance(text, str) else "wb") as f:
                f.write(text)
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        # A ThreadSanitizer build reports every race it sees and goes on: the reports land in the
        # output read below.
        env.setdefault("TSAN_OPTIONS", "halt_on_error=0:second_deadlock_stack=1")
        env["KSH_TRACE"] = self.trace
        env["KSH_TRACE_FILE"] = self.trace_file
        env.update(self.extra_env)
        cmd = [KSHHOST, "--home", self.home, "--port", "0"] + self.args
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True,
                                     errors="replace")
        ready = threading.Event()

        def reader():
            for line in self.proc.stdout:
                self.output.append(line)
                m = re.match(r"kshhost: listening on (https?://[^:]+:(\d+))", line)
                if m and not ready.is_set():
                    self.url = m.group(1)
                    self.port = int(m.group(2))
                    ready.set()
            ready.set()

        self.reader = threading.Thread(target=reader, daemon=True)
        self.reader.start()
        if not ready.wait(timeout) or self.url is None:
            out = "".join(self.output)
            self.stop()
            raise RuntimeError("kshhost did not start listening:\n" + out)
        return self

    def service_url(self, service="soap"):
        return "%s///nex/%s" % (self.url, service)

    def stop(self, timeout=30):
        """Stops kshhost with SIGTERM; returns its exit status (None when it had to be killed)."""
        if self.proc is None:
            return None
        rc = None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                rc = self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        else:
            rc = self.proc.returncode
        self.reader.join(5)
        self.proc = None
        return rc

    def trace_text(self):
        try:
            with open(self.trace_file, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def problems(self, expected_errors=()):
        """Sanitizer reports and unexpected error-class trace lines."""
        found = []
        text = "".join(self.output) + self.trace_text()
        for line in text.splitlines():
            if any(p.search(line) for p in SANITIZER_PATTERNS):
                found.append(line)
        for line in self.trace_text().splitlines():
            m = re.match(r"\S+ \S+ \[\d+\] \S+\(([0-9A-F]{2})\) (.*)", line)
            if m and int(m.group(1), 16) & 0x80:
                if not any(re.search(e, m.group(2)) for e in list(expected_errors) + SHUTDOWN_LINES):
                    found.append(line)
        return found

    def cleanup(self):
        if self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)


class KshTestCase(unittest.TestCase):
    """Starts one kshhost per test class. Subclasses may set HOST_ARGS, HOST_ENV, HOST_FILES and
    EXPECTED_ERRORS (regular expressions of error-class trace lines the tests provoke)."""

    HOST_ARGS = []
    HOST_ENV = {}
    HOST_FILES = {}
    HOST_TRACE = "0x80"
    EXPECTED_ERRORS = []

    @classmethod
    def setUpClass(cls):
        cls.host = KshHost(args=cls.HOST_ARGS, env=cls.HOST_ENV, files=cls.HOST_FILES, trace=cls.HOST_TRACE)
        cls.host.start()

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        problems = cls.host.problems(cls.EXPECTED_ERRORS)
        cls.host.cleanup()
        if problems:
            raise AssertionError("kshhost reported problems:\n" + "\n".join(problems[:50]))

    def get(self, path_and_query, **kw):
        import requests
        return requests.get(self.host.url + path_and_query, timeout=kw.pop("timeout", 30), **kw)

    def post(self, path, data, **kw):
        import requests
        headers = kw.pop("headers", {"Content-Type": "text/xml; charset=utf-8"})
        return requests.post(self.host.url + path, data=data, headers=headers, timeout=kw.pop("timeout", 60), **kw)
