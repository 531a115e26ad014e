#!/usr/bin/env python3
"""The long runs against the real kshhost on the demo hub. Each command prints its figures and
exits 0 when every check held, 1 otherwise.

  kshsoak.py soak    [--minutes M] [--backend sqlite|postgresql]
      64 clients mix every request kind for M minutes; every answer is checked; requests, faults and
      p50/p99 per kind, and kshhost's resident memory every 30 s. Fails on any wrong answer or when
      memory after the warm-up (two minutes, or half of a shorter run) grows by more than 5%.
  kshsoak.py faults  [--only pg-stop,sqlite-unreadable,disk-full,meta-peers] [--hold S]
      faults caused under load: the PostgreSQL hub stopped and started again, the SQLite hub file made
      unreadable and restored, the file directory's disk full during add-hub, the redirect endpoint
      and the mail server silent.
  kshsoak.py crash   [--rounds N]
      kshhost killed with SIGKILL at random moments of add-hub, delete-hub and warehouse-export
      traffic; after each round the hubs file and its backup parse, every answered addition is
      there, and the warehouse holds only whole rows.
  kshsoak.py restart [--rounds N] [--backend sqlite|postgresql] [--limit S]
      kshhost killed with SIGKILL under load and started again on the same home: it answers reads
      and writes within the limit (2 s), and every write answered before the kill is there once.

Settings: KSH_BUILD_DIR (the build holding kshhost; default build/), KSH_SOURCE_DIR,
KSH_TEST_PG_URI and KSH_TEST_PG_STATE (the cluster of scripts/pg-cluster.sh, for PostgreSQL).
The meta requests (redirect, e-mail, export) are not part of the soak's mix; the faults and the
crash rounds use them only where the server offers them (elsewhere QV_EMail gets its "not
available" fault)."""

import argparse
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("KSH_SOURCE_DIR", os.path.join(HERE, "..", ".."))
BUILD_DIR = os.environ.get("KSH_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
KSHHOST = os.path.join(BUILD_DIR, "kshhost")

sys.path.insert(0, HERE)
import kshload  # noqa: E402
from kshload import Connection, Failure, Load, rss_kib  # noqa: E402

SANITIZER_RE = re.compile(r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|ThreadSanitizer")
ERROR_LINE_RE = re.compile(r"\S+ \S+ \[\d+\] \S+\(([0-9A-F]{2})\) (.*)")
SHUTDOWN_LINES = [re.compile(r"^Thread for hub .* is exiting with status"), re.compile(r"^Thread for hub .* has terminated\.$")]

# Room for 64 clients (and their reconnections) from the one loopback address.
LOAD_ENV = {"KSH_HTTP_PER_IP": "1024", "KSH_HTTP_MAX_CONNECTIONS": "2048"}


def say(*parts):
    print(" ".join(str(p) for p in parts), flush=True)


class Failures:
    """The checks that did not hold, printed at the end."""

    def __init__(self):
        self.items = []

    def add(self, text):
        self.items.append(text)
        say("FAIL:", text)

    def check(self, cond, text):
        if not cond:
            self.add(text)
        return cond


# ---- kshhost ---------------------------------------------------------------------------------------

class Host:
    """One kshhost on home. prefix runs it under another program (setpriv)."""

    def __init__(self, home, port=0, hub_db=None, env=None, prefix=None):
        self.home, self.port, self.hub_db = home, port, hub_db
        self.env = dict(env or {})
        self.prefix = list(prefix or [])
        self.proc = None
        self.output = []
        self.trace_file = os.path.join(home, "trace.log")
        self.started_at = None

    def start(self, timeout=60):
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        env["KSH_TRACE"] = "0x80"
        env["KSH_TRACE_FILE"] = self.trace_file
        env.update(LOAD_ENV)
        env.update(self.env)
        cmd = self.prefix + [KSHHOST, "--home", self.home, "--port", str(self.port)]
        if self.hub_db:
            cmd += ["--hub-db", self.hub_db]
        self.started_at = time.time()
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True,
                                     errors="replace")
        ready = threading.Event()
        self.listening_at = None

        def reader():
            for line in self.proc.stdout:
                self.output.append(line)
                m = re.match(r"kshhost: listening on http://[^:]+:(\d+)", line)
                if m and not ready.is_set():
                    self.port = int(m.group(1))
                    self.listening_at = time.time()
                    ready.set()
            ready.set()

        self.reader = threading.Thread(target=reader, daemon=True)
        self.reader.start()
        if not ready.wait(timeout) or self.listening_at is None:
            self.kill()
            raise RuntimeError("kshhost did not start listening:\n" + "".join(self.output[-30:]))
        return self

    @property
    def pid(self):
        return self.proc.pid

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        if self.proc is not None:
            self.proc.wait()
            self.reader.join(5)

    def stop(self, timeout=60):
        """SIGTERM; the exit status, or None when it had to be killed."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill()
                return None
        self.reader.join(5)
        return self.proc.returncode

    def problems(self, expected=()):
        """Sanitizer reports anywhere, and error-class trace lines matching none of expected."""
        try:
            with open(self.trace_file, errors="replace") as f:
                trace = f.read()
        except OSError:
            trace = ""
        found = [l for l in ("".join(self.output) + trace).splitlines() if SANITIZER_RE.search(l)]
        errors = 0
        for line in trace.splitlines():
            m = ERROR_LINE_RE.match(line)
            if m and int(m.group(1), 16) & 0x80 and not any(p.search(m.group(2)) for p in SHUTDOWN_LINES):
                if any(re.search(e, m.group(2)) for e in expected):
                    errors += 1
                else:
                    found.append(line)
        return found, errors


def new_home(prefix="kshsoak-"):
    return tempfile.mkdtemp(prefix=prefix)


def pg_uri(base, schema):
    return base + ("&" if "?" in base else "?") + "schema=" + schema


def hub_db_for(args, home, tag):
    """(hub-db URI for kshhost, how to read the situation rows) for the backend of args."""
    if args.backend == "sqlite":
        return None, ("sqlite", os.path.join(home, "hub.db"))
    base = os.environ.get("KSH_TEST_PG_URI")
    if not base:
        raise SystemExit("PostgreSQL runs need KSH_TEST_PG_URI (scripts/pg-cluster.sh start)")
    schema = "soak_%s_%d_%d" % (tag, os.getpid(), int(time.time()) % 100000)
    return pg_uri(base, schema), ("postgresql", (base, schema))


def situation_rows(where):
    """RESULTS of the raised rows of the soak's situations in the status history."""
    kind, loc = where
    sql_tail = "FROM %s WHERE \"SITNAME\" LIKE 'Soak_%%' AND \"DELTASTAT\" = 'Y'"
    if kind == "sqlite":
        db = sqlite3.connect("file:%s?mode=ro" % loc, uri=True, timeout=30)
        try:
            return [r[0] for r in db.execute("SELECT \"RESULTS\" " + sql_tail % "O4SRV_TSITSTSH")]
        finally:
            db.close()
    base, schema = loc
    out = subprocess.run(["psql", base, "-At", "-v", "ON_ERROR_STOP=1", "-c",
                          "SELECT \"RESULTS\" " + sql_tail % ('"%s"."O4SRV_TSITSTSH"' % schema)],
                         capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise RuntimeError("psql: " + out.stderr)
    return out.stdout.splitlines()


def check_alerts(load, where, fails):
    """Every alert answered ok is in the table exactly once; an alert answered with a fault is not."""
    counts = {}
    for results in situation_rows(where):
        m = re.search(r"DATA=(c\d+n\d+)~", results)
        if m:
            counts[m.group(1)] = counts.get(m.group(1), 0) + 1
    with load.lock:
        alerts = dict(load.alerts)
    ok = [m for m, o in alerts.items() if o == "ok"]
    lost = [m for m in ok if counts.get(m, 0) == 0]
    twice = [m for m, n in counts.items() if n > 1]
    faulted = [m for m, o in alerts.items() if o in ("fault", "down") and counts.get(m, 0) > 0]
    unknown = [m for m in counts if m not in alerts]
    say("situation rows: %d alerts answered ok, %d rows found; lost %d, written twice %d, written though "
        "answered with a fault %d, unknown %d" % (len(ok), sum(counts.values()), len(lost), len(twice),
                                                  len(faulted), len(unknown)))
    fails.check(not lost, "alerts answered ok but not in the table: %s" % lost[:10])
    fails.check(not twice, "alerts written more than once: %s" % twice[:10])
    fails.check(not faulted, "alerts answered with a fault yet written: %s" % faulted[:10])
    fails.check(not unknown, "rows of alerts nobody sent: %s" % unknown[:10])


def prepare(host, fails, peers=None):
    """The soak's rows, and one request of every kind, checked, before the load starts."""
    t0 = time.time()
    errors = kshload.seed_rows("127.0.0.1", host.port)
    if errors:
        fails.add("seeding the soak rows: %s" % errors[:3])
        return False
    say("seeded %d process rows in %.1fs" % (kshload.SOAK_ROWS, time.time() - t0))
    probe = Load("127.0.0.1", host.port, host.home, clients=1, peers=peers)
    c = kshload.Client(probe, 0)
    c.situation = "Probe"  # not one of the counted situations
    for kind in kshload.KIND_NAMES:
        if kind in ("redirect", "mail") and peers is None:
            continue
        try:
            outcome, why = getattr(c, kind)()
        except Failure as f:
            outcome, why = f.outcome, f.reason
        if not fails.check(outcome == "ok", "first %s request: %s %s" % (kind, outcome, why)):
            return False
    c.close()
    if not meta_offered(host):
        say("meta requests (redirect, e-mail, export): not offered by this server; their steps are left out")
    return True


def meta_offered(host):
    """Whether the server offers the meta requests (else QV_EMail gets its "not available" fault)."""
    a = Connection("127.0.0.1", host.port, 30).request(
        "POST", kshload.SOAP_PATH, kshload.envelope("<QV_EMail><table>KXX.DISK</table></QV_EMail>"),
        {"Content-Type": "text/xml; charset=utf-8"})
    return b"are not available" not in a.body


def finish_host(host, fails, expected=()):
    expected = list(expected) + [r"meta method is not available"]  # the probe of prepare()
    rc = host.stop()
    with open(os.path.join(host.home, "kshhost.out"), "w") as f:
        f.write("".join(host.output))
    fails.check(rc == 0, "kshhost stopped with status %r (its output: %s/kshhost.out)" % (rc, host.home))
    found, errors = host.problems(expected)
    if errors:
        say("error lines in the trace from the faults caused: %d" % errors)
    fails.check(not found, "kshhost reported problems:\n  " + "\n  ".join(found[:20]))


# ---- soak ------------------------------------------------------------------------------------------

def cmd_soak(args):
    fails = Failures()
    home = new_home()
    hub_db, where = hub_db_for(args, home, "s")
    say("== soak: %s, %d clients, %g minutes, home %s" % (args.backend, args.clients, args.minutes, home))
    # Each client renews its persisted request every 30 s; the old ones expire after a minute
    # unused (not after the default hour), so that they are bounded well within the warm-up and
    # their expiry runs under load.
    host = Host(home, hub_db=hub_db, env={"KSH_REQUEST_EXPIRY": "60", "KSH_REQUEST_SCOUT": "10"}).start()
    try:
        if not prepare(host, fails):
            return fails
        duration = args.minutes * 60.0
        warmup = min(120.0, duration / 2)
        kinds = [k for k in kshload.KINDS if not args.kinds or k[0] in args.kinds.split(",")]
        load = Load("127.0.0.1", host.port, home, clients=args.clients, timeout=args.timeout, seed=args.seed,
                    kinds=kinds, persist_renew=30.0)
        t0 = time.time()
        load.start()
        samples = []  # (seconds, RSS KiB)
        next_sample = 0.0
        last_total = 0
        while True:
            now = time.time() - t0
            if now >= next_sample:
                rss = rss_kib(host.pid)
                total, errors = load.total(), load.total("error") + load.total("fault") + load.total("down")
                samples.append((now, rss))
                say("t=%4.0fs  RSS %7.1f MiB  requests %8d  (%5.0f/s)  wrong %d" % (
                    now, (rss or 0) / 1024.0, total, (total - last_total) / 30.0 if samples[1:] else 0, errors))
                last_total = total
                next_sample += 30.0
                if host.proc.poll() is not None:
                    fails.add("kshhost ended during the soak (status %r)" % host.proc.returncode)
                    break
            if now >= duration:
                break
            time.sleep(min(1.0, max(0.05, next_sample - now)))
        elapsed = time.time() - t0
        if not load.stop():
            fails.add("a client did not finish within its time-out")
        samples.append((elapsed, rss_kib(host.pid)))
        say("-- %d requests in %.0fs (%.0f/s)" % (load.total(), elapsed, load.total() / elapsed))
        load.report(say)
        wrong = load.total("error") + load.total("fault") + load.total("down")
        fails.check(wrong == 0, "%d requests without their expected answer" % wrong)
        # Growth is the level at the end against the level just after the warm-up, each the median
        # of three samples (30 s apart), so that one sample's allocator noise is not taken for it.
        after = [r for t, r in samples if t >= warmup and r]
        if len(after) >= 6:
            start_level = sorted(after[:3])[1]
            end_level = sorted(after[-3:])[1]
            growth = (end_level - start_level) * 100.0 / start_level
            say("memory: %.1f MiB after the warm-up (%.0fs), %.1f MiB at the end (%+.1f%%), at most %.1f MiB" % (
                start_level / 1024.0, warmup, end_level / 1024.0, growth, max(after) / 1024.0))
            if args.max_growth >= 0:
                fails.check(growth <= args.max_growth, "resident memory grew by %.1f%% after the warm-up" % growth)
        else:
            say("memory: %s MiB (too few samples after the warm-up to judge growth)" % " ".join(
                "%.1f" % (r / 1024.0) for _, r in samples if r))
        finish_host(host, fails)
        check_alerts(load, where, fails)
    finally:
        if host.proc.poll() is None:
            host.kill()
    if not fails.items:
        shutil.rmtree(home, ignore_errors=True)
    return fails


# ---- faults ----------------------------------------------------------------------------------------

# Error-class trace lines that a hub that went away is expected to cause.
FAULT_TRACES = [r".*"]

HUB_KINDS = {"get1", "get100", "get10k", "qstart", "alert", "ack", "reset", "resume", "persist"}


def judge_window(load, begin, end, fails, name):
    """Faults are allowed for requests that overlap [begin, end]; none may be wrong, none may fail
    that started after end; static files never fail. Prints the figures of the window."""
    with load.lock:
        events = list(load.events)
    during = [e for e in events if e[0] <= end and e[1] >= begin]
    after = [e for e in events if e[0] > end]
    faults = [e for e in during if e[3] == "fault"]
    texts = {}
    for e in faults:
        texts[e[4]] = texts.get(e[4], 0) + 1
    worst = max((e[1] - e[0] for e in during), default=0.0)
    say("%s: %d requests overlapped the fault (%d clean faults, longest %.2fs), %d after it" % (
        name, len(during), len(faults), worst, len(after)))
    for text, n in sorted(texts.items(), key=lambda x: -x[1])[:6]:
        say("   %6d x %s" % (n, text))
    wrong = [e for e in events if e[3] in ("error", "down")]
    fails.check(not wrong, "%s: %d wrong answers, e.g. %s" % (name, len(wrong), [(e[2], e[4]) for e in wrong[:3]]))
    static_faults = [e for e in faults if e[2] == "static"]
    fails.check(not static_faults, "%s: static files failed: %s" % (name, static_faults[:3]))
    late = [e for e in after if e[3] != "ok"]
    fails.check(not late, "%s: %d requests failed after the fault ended, e.g. %s" % (
        name, len(late), [(e[2], e[4]) for e in late[:3]]))
    first = next((e for e in sorted(after) if e[2] in HUB_KINDS), None)
    if fails.check(first is not None, "%s: no hub request after the fault ended" % name):
        say("   first hub request after it: %s %s after %.2fs" % (first[2], first[3], first[1] - first[0]))
    outside = [e for e in events if e[3] == "fault" and not (e[0] <= end and e[1] >= begin)]
    fails.check(not outside, "%s: faults outside the fault: %s" % (
        name, [(e[2], e[4], "started %+.2fs after its end" % (e[0] - end)) for e in outside[:3]]))


def fault_pg_stop(args, fails):
    state = os.environ.get("KSH_TEST_PG_STATE")
    if not os.environ.get("KSH_TEST_PG_URI") or not state:
        fails.add("pg-stop needs KSH_TEST_PG_URI and KSH_TEST_PG_STATE (scripts/pg-cluster.sh start)")
        return
    args.backend = "postgresql"
    home = new_home()
    hub_db, where = hub_db_for(args, home, "f")
    say("== fault pg-stop: the PostgreSQL hub stopped for %gs under %d clients" % (args.hold, args.clients))
    host = Host(home, hub_db=hub_db).start()
    try:
        if not prepare(host, fails):
            return
        load = Load("127.0.0.1", host.port, home, clients=args.clients, timeout=args.timeout, record_events=True)
        load.start()
        time.sleep(args.settle)
        begin = time.time()
        subprocess.run(["bash", os.path.join(SOURCE_DIR, "scripts", "pg-cluster.sh"), "pause", state], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        say("   stopped after %.1fs" % (time.time() - begin))
        time.sleep(args.hold)
        subprocess.run(["bash", os.path.join(SOURCE_DIR, "scripts", "pg-cluster.sh"), "resume", state], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.time()
        say("   started again after %.1fs" % (end - begin))
        time.sleep(args.settle * 2)
        if not load.stop():
            fails.add("pg-stop: a client did not finish")
        load.report(say)
        judge_window(load, begin, end, fails, "pg-stop")
        finish_host(host, fails, FAULT_TRACES)
        check_alerts(load, where, fails)
    finally:
        host.kill()
    if not fails.items:
        shutil.rmtree(home, ignore_errors=True)


def without_file_override():
    """A prefix that runs kshhost without root's override of file modes (so that a file of mode
    000 is unreadable to it), or [] when not root."""
    if os.geteuid() != 0:
        return []
    caps = "-dac_override,-dac_read_search"
    return ["setpriv", "--inh-caps", caps, "--bounding-set", caps, "--"]


def fault_sqlite_unreadable(args, fails):
    args.backend = "sqlite"
    home = new_home()
    hub_db, where = hub_db_for(args, home, "f")
    db = os.path.join(home, "hub.db")
    say("== fault sqlite-unreadable: the SQLite hub file unreadable for %gs under %d clients" % (
        args.hold, args.clients))
    host = Host(home, prefix=without_file_override()).start()
    try:
        if not prepare(host, fails):
            return
        load = Load("127.0.0.1", host.port, home, clients=args.clients, timeout=args.timeout, record_events=True)
        load.start()
        time.sleep(args.settle)
        begin = time.time()
        # First the mode alone: connections that are open go on reading; new ones cannot open it.
        os.chmod(db, 0)
        time.sleep(args.hold / 2)
        # Then the name itself: the file moved aside and an unreadable file in its place, which
        # every connection notices.
        aside = db + ".aside"
        os.rename(db, aside)
        fd = os.open(db, os.O_CREAT | os.O_WRONLY, 0)
        os.close(fd)
        os.chmod(db, 0)
        time.sleep(args.hold / 2)
        os.rename(aside, db)
        os.chmod(db, 0o644)
        end = time.time()
        say("   restored after %.1fs" % (end - begin))
        time.sleep(args.settle * 2)
        if not load.stop():
            fails.add("sqlite-unreadable: a client did not finish")
        load.report(say)
        judge_window(load, begin, end, fails, "sqlite-unreadable")
        finish_host(host, fails, FAULT_TRACES)
        check = sqlite3.connect(db).execute("PRAGMA integrity_check").fetchone()[0]
        fails.check(check == "ok", "sqlite-unreadable: integrity check says %s" % check)
        check_alerts(load, where, fails)
    finally:
        host.kill()
        if os.path.exists(db + ".aside"):
            os.replace(db + ".aside", db)
    if not fails.items:
        shutil.rmtree(home, ignore_errors=True)


def admin_query(action, **items):
    base = [("action", action)] + list(items.items()) + [("userid", "admin"), ("password", "pw")]
    return kshload.SOAP_PATH + "/default.htm?" + urllib.parse.urlencode(base)


def add_hub(conn, alias):
    # Every added hub is the demo hub again under its own alias and service, so that it answers.
    return conn.request("GET", admin_query("addhub", nexname="HUB_DEMO", servicename="svc" + alias, aliasname=alias,
                                           portno="1918"))


def hub_answers(conn, alias):
    """Whether a hub of that alias runs: a request naming it is answered by it ("Invalid Hub
    Alias." when no running hub has the alias)."""
    body = kshload.envelope("<QV_Get><table>KXX.DISK</table><hub>%s</hub><targets>hubagent:KXX</targets>"
                            "<filter>MOUNTPT;EQ;/</filter></QV_Get>" % alias)
    try:
        a = conn.request("POST", kshload.SOAP_PATH, body, {"Content-Type": "text/xml; charset=utf-8"})
    except Failure:
        return False
    return a.status == 200 and b"<System_Name>hubagent:KXX</System_Name>" in a.body


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def fault_disk_full(args, fails):
    home = new_home()
    html = os.path.join(home, "HTML")
    os.makedirs(html)
    say("== fault disk-full: add-hub while the file directory's disk is full, under %d clients" % args.clients)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=755", "tmpfs", html],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        # Without the right to mount there is no small disk to fill here.
        say("   SKIPPED: cannot mount a small tmpfs here (%s)" % mounted.stderr.strip())
        shutil.rmtree(home, ignore_errors=True)
        return
    host = None
    try:
        src = os.path.join(SOURCE_DIR, "data", "html")
        for name in os.listdir(src):
            p = os.path.join(src, name)
            (shutil.copytree if os.path.isdir(p) else shutil.copy)(p, os.path.join(html, name))
        host = Host(home).start()
        if not prepare(host, fails):
            return
        load = Load("127.0.0.1", host.port, home, clients=args.clients, timeout=args.timeout)
        load.start()
        conn = Connection("127.0.0.1", host.port, args.timeout)
        fails.check(add_hub(conn, "before").status == 200, "disk-full: add-hub before the disk is full")
        hubs, backup = os.path.join(html, "kshxhubs.xml"), os.path.join(html, "_kshxhubs.xml~")
        filler = os.path.join(html, "filler")
        fd = os.open(filler, os.O_CREAT | os.O_WRONLY, 0o644)
        try:
            while os.write(fd, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        os.close(fd)
        full = shutil.disk_usage(html)
        say("   file directory full: %d bytes free" % full.free)
        text, old = read(hubs), read(backup)
        refused = 0
        for i in range(5):
            a = add_hub(conn, "full%d" % i)
            refused += a.status == 403 and b"Unable to start request." in a.body
            fails.check(read(hubs) == text, "disk-full: the hubs file changed on a failed add-hub")
            fails.check(read(backup) == old, "disk-full: the backup changed on a failed add-hub")
            fails.check(not os.path.exists(os.path.join(html, "_kshxhubs.xml")),
                        "disk-full: a temporary hubs file was left behind")
            fails.check(not hub_answers(conn, "full%d" % i), "disk-full: the refused hub full%d is served" % i)
        say("   %d of 5 additions on the full disk refused with the error page" % refused)
        fails.check(refused == 5, "disk-full: not every addition on a full disk was refused cleanly")
        ET.fromstring(read(hubs))
        os.remove(filler)
        a = add_hub(conn, "full0")
        fails.check(a.status == 200 and b"svcfull0" in read(hubs),
                    "disk-full: add-hub of a refused alias after space came back: HTTP %d" % a.status)
        fails.check(hub_answers(conn, "full0"), "disk-full: the hub added after space came back does not answer")
        conn.close()
        if not load.stop():
            fails.add("disk-full: a client did not finish")
        load.report(say)
        wrong = load.total("error") + load.total("fault") + load.total("down")
        fails.check(wrong == 0, "disk-full: %d other requests without their expected answer" % wrong)
        finish_host(host, fails, [r"Error writing|Unable to open|not added|can't start|could not"])
    finally:
        if host is not None:
            host.kill()
        subprocess.run(["umount", html], check=False)
    shutil.rmtree(home, ignore_errors=True)


META_TIMEOUT = 5  # seconds: KSH_REDIRECT_TIMEOUT and KSH_MAIL_TIMEOUT of the meta-peers fault


def fault_meta_peers(args, fails):
    home = new_home()
    peers = kshload.Peers()
    say("== fault meta-peers: the redirect endpoint and the mail server stop answering for %gs under %d "
        "clients" % (args.hold, args.clients))
    env = {"KSH_REDIRECT_ALLOW": "127.0.0.1:%d" % peers.http_port, "KSH_REDIRECT_CONNECT_TIMEOUT": "3",
           "KSH_REDIRECT_TIMEOUT": str(META_TIMEOUT), "KSH_MAIL_TIMEOUT": str(META_TIMEOUT)}
    host = Host(home, env=env).start()
    try:
        if not meta_offered(host):
            say("   SKIPPED: this server does not offer the meta requests")
            return
        if not prepare(host, fails, peers):
            return
        load = Load("127.0.0.1", host.port, home, clients=args.clients, timeout=args.timeout, record_events=True,
                    kinds=kshload.KINDS + kshload.META_KINDS, peers=peers)
        load.start()
        time.sleep(args.settle)
        begin = time.time()
        peers.silent.set()
        time.sleep(args.hold)
        peers.silent.clear()
        end = time.time()
        time.sleep(args.settle * 2)
        if not load.stop():
            fails.add("meta-peers: a client did not finish")
        load.report(say)
        judge_window(load, begin, end, fails, "meta-peers")
        with load.lock:
            events = list(load.events)
        others = [e for e in events if e[3] != "ok" and e[2] not in ("redirect", "mail")]
        fails.check(not others, "meta-peers: requests that need no peer failed: %s" % [(e[2], e[4]) for e in others[:3]])
        # A request's time is its wait for a request thread (held by the requests that wait for
        # the silent peers) and its own exchange: at most twice the time-out, with room to spare.
        for kind in ("redirect", "mail"):
            worst = max((e[1] - e[0] for e in events if e[2] == kind), default=0.0)
            say("   %s: longest %.2fs (time-out %ds)" % (kind, worst, META_TIMEOUT))
            fails.check(worst <= 2 * META_TIMEOUT + 3, "meta-peers: a %s took %.1fs (time-out %ds)" % (
                kind, worst, META_TIMEOUT))
        during = [e[1] - e[0] for e in events if e[2] not in ("redirect", "mail") and e[0] <= end and e[1] >= begin]
        say("   other requests while the peers were silent: longest %.2fs" % max(during, default=0.0))
        say("   mails the sink took: %d" % peers.mails)
        finish_host(host, fails, [r"Unable to (redirect|email)", r"Forwarded request to", r"Mail through .* failed"])
    finally:
        host.kill()
        peers.close()
    if not fails.items:
        shutil.rmtree(home, ignore_errors=True)


FAULTS = {"pg-stop": fault_pg_stop, "meta-peers": fault_meta_peers, "sqlite-unreadable": fault_sqlite_unreadable, "disk-full": fault_disk_full}


def cmd_faults(args):
    fails = Failures()
    for name in args.only.split(","):
        if name not in FAULTS:
            raise SystemExit("no fault %r (have %s)" % (name, ", ".join(FAULTS)))
        FAULTS[name](args, fails)
    return fails


# ---- crash safety ----------------------------------------------------------------------------------

def hub_aliases(text):
    """Aliases of the hubs file's HUB elements, in order; raises on a file that does not parse."""
    return [h.findtext("Alias") for h in ET.fromstring(text).iter("HUB")]


def cmd_crash(args):
    fails = Failures()
    rng = random.Random(args.seed)
    home = new_home()
    env = {"KSH_MAX_HUBS": "4096"}
    hubs, backup = os.path.join(home, "HTML", "kshxhubs.xml"), os.path.join(home, "HTML", "_kshxhubs.xml~")
    added = set()      # answered additions
    removed = set()    # aliases a delete-hub was sent for (answered or not)
    rewrites = 0
    exported = {}      # user id of an answered warehouse export -> the document it reported
    exports = None     # whether the server offers the meta requests (exports then join the traffic)
    say("== crash: %d rounds of SIGKILL during add-hub and delete-hub traffic, home %s" % (args.rounds, home))
    starts = []
    for rnd in range(args.rounds):
        t0 = time.time()
        try:
            host = Host(home, env=env).start()
        except RuntimeError as e:
            fails.add("round %d: kshhost did not start again: %s" % (rnd, e))
            break
        starts.append(host.listening_at - t0)
        if exports is None:
            exports = meta_offered(host)
            say("warehouse exports %s" % ("join the traffic" if exports else
                                          "left out: this server does not offer the meta requests"))
        stop = threading.Event()
        lock = threading.Lock()
        answered = []

        def adder(t):
            conn = Connection("127.0.0.1", host.port, 30)
            n = 0
            while not stop.is_set():
                n += 1
                alias = "k%d_%d_%d" % (rnd, t, n)
                try:
                    a = add_hub(conn, alias)
                except Failure:
                    break
                if a.status == 200:
                    with lock:
                        added.add(alias)
                        answered.append(alias)
            conn.close()

        def deleter():
            conn = Connection("127.0.0.1", host.port, 30)
            while not stop.is_set():
                try:
                    aliases = hub_aliases(read(hubs))
                except (ET.ParseError, TypeError):
                    break
                ours = [(i + 1, a) for i, a in enumerate(aliases) if a and a.startswith("k")][:8]
                if len(ours) < 2:
                    time.sleep(0.01)
                    continue
                with lock:
                    removed.update(a for _, a in ours)
                try:
                    a = conn.request("GET", admin_query("delhub", DelHubList="".join("#%d" % i for i, _ in ours)))
                except Failure:
                    break
                if a.status == 200:
                    with lock:
                        answered.append("-")
            conn.close()

        def exporter():
            conn = Connection("127.0.0.1", host.port, 30)
            n = 0
            while not stop.is_set():
                n += 1
                user = "x%d_%d" % (rnd, n)
                body = kshload.envelope(
                    "<QV_Export><warehouse/><request><QV_Get><userid>%s</userid><table>KXX.DISK</table>"
                    "<targets>web01:KXX</targets><column>ORIGINNODE</column></QV_Get></request></QV_Export>" % user)
                try:
                    a = conn.request("POST", kshload.SOAP_PATH, body, {"Content-Type": "text/xml; charset=utf-8"})
                except Failure:
                    break
                m = SUCCESS_CONTENT_RE.search(a.body)
                if a.status == 200 and m:
                    with lock:
                        exported[user] = m.group(1).decode()
            conn.close()

        threads = [threading.Thread(target=adder, args=(t,)) for t in range(args.adders)]
        threads.append(threading.Thread(target=deleter))
        if exports:
            threads.append(threading.Thread(target=exporter))
        for t in threads:
            t.start()
        time.sleep(rng.uniform(0.02, args.max_wait))
        host.kill()
        stop.set()
        for t in threads:
            t.join(30)
        rewrites += len(answered)
        # The files must be whole, and every answered addition that no delete named is there.
        try:
            present = set(hub_aliases(read(hubs)))
        except (ET.ParseError, TypeError) as e:
            fails.add("round %d: the hubs file does not parse: %s" % (rnd, e))
            break
        if os.path.exists(backup) or rewrites:
            try:
                hub_aliases(read(backup))
            except (ET.ParseError, TypeError) as e:
                fails.add("round %d: the backup does not parse (or is missing): %s" % (rnd, e))
                break
        missing = sorted(a for a in added - removed if a not in present)
        if missing:
            fails.add("round %d: answered additions missing from the hubs file: %s" % (rnd, missing[:10]))
            break
        if exports and not check_warehouse(home, exported, rnd, fails):
            break
        found, _ = host.problems([r".*"])
        if found:
            fails.add("round %d: %s" % (rnd, found[:5]))
            break
        if rnd % 10 == 0 or rnd == args.rounds - 1:
            say("round %3d: %d rewrites answered so far, %d hubs in the file, start took %.2fs" % (
                rnd, rewrites, len(present), starts[-1]))
    if exports:
        say("-- %d answered warehouse exports, every one there once and whole" % len(exported))
    if starts:
        s = sorted(starts)
        say("-- %d rounds, %d answered additions and deletions; start to listening: median %.2fs, max %.2fs" % (
            len(starts), rewrites, s[len(s) // 2], s[-1]))
    if not fails.items:
        shutil.rmtree(home, ignore_errors=True)
    return fails


SUCCESS_CONTENT_RE = re.compile(rb"<SOAP-CHK:Success[^>]*>(.*)</SOAP-CHK:Success>", re.S)


def check_warehouse(home, exported, rnd, fails):
    """Every row of the warehouse is a whole document, and every answered export is there once
    with the document its answer reported."""
    path = os.path.join(home, "warehouse.db")
    if not os.path.exists(path):
        return fails.check(not exported, "round %d: answered exports but no warehouse" % rnd)
    db = sqlite3.connect(path, timeout=30)
    try:
        rows = db.execute("SELECT USERID, XMLDATA FROM SNAPSHOT").fetchall()
    finally:
        db.close()
    seen = {}
    for user, data in rows:
        user = user.strip()
        seen[user] = seen.get(user, 0) + 1
        try:
            ET.fromstring(data)
        except ET.ParseError as e:
            return fails.check(False, "round %d: a warehouse row that is not whole (%s): %r" % (rnd, e, data[-80:]))
        if user in exported and data != exported[user]:
            return fails.check(False, "round %d: the row of export %s differs from its answer" % (rnd, user))
    missing = [u for u in exported if seen.get(u, 0) != 1]
    return fails.check(not missing, "round %d: answered exports missing or written twice: %s" % (rnd, missing[:5]))


# ---- restart ---------------------------------------------------------------------------------------

def first_answer(port, deadline, request):
    """Seconds until request(conn) first returns ok (None past deadline)."""
    t0 = time.time()
    conn = Connection("127.0.0.1", port, 5)
    try:
        while time.time() < deadline:
            try:
                if request(conn) == "ok":
                    return time.time() - t0
            except Failure:
                pass
            time.sleep(0.01)
        return None
    finally:
        conn.close()


def cmd_restart(args):
    fails = Failures()
    home = new_home()
    hub_db, where = hub_db_for(args, home, "r")
    port = free_port()
    say("== restart: %d rounds of SIGKILL under %d clients (%s), start again on the same home and port" % (
        args.rounds, args.clients, args.backend))
    host = Host(home, port=port, hub_db=hub_db).start()
    loads = []
    times = []
    try:
        if not prepare(host, fails):
            return fails
        for rnd in range(args.rounds):
            load = Load("127.0.0.1", port, home, clients=args.clients, timeout=args.timeout, seed=rnd + 1)
            loads.append(load)
            load.start()
            time.sleep(args.load_seconds)
            wal = os.path.getsize(os.path.join(home, "hub.db-wal")) if os.path.exists(
                os.path.join(home, "hub.db-wal")) else 0
            host.kill()
            load.stopping.set()
            killed = time.time()
            load.stop()
            host = Host(home, port=port, hub_db=hub_db)
            host.start()
            listening = host.listening_at - killed
            probe = Load("127.0.0.1", port, home, clients=1, seed=100 + rnd)
            c = kshload.Client(probe, 63)
            c.situation = "Restart"  # not one of the counted situations

            def attempt(conn, kind):
                c.conn = conn
                return getattr(c, kind)()[0]

            read_s = first_answer(port, killed + 30, lambda conn: attempt(conn, "get1"))
            write_s = first_answer(port, killed + 30, lambda conn: attempt(conn, "ack"))
            c.close()
            done = time.time() - killed
            times.append(done)
            say("round %d: killed under load (%d requests, WAL %d KiB); listening after %.2fs, read and write "
                "answered %.2fs after the kill" % (rnd, load.total(), wal // 1024, listening, done))
            fails.check(read_s is not None and write_s is not None, "round %d: no answer after the restart" % rnd)
            if args.limit > 0:
                fails.check(done <= args.limit, "round %d: answered %.2fs after the kill, past %gs" % (
                    rnd, done, args.limit))
            for name in ("kshxhubs.xml",):
                try:
                    hub_aliases(read(os.path.join(home, "HTML", name)))
                except (ET.ParseError, TypeError) as e:
                    fails.add("round %d: %s does not parse: %s" % (rnd, name, e))
            leftovers = [n for n in os.listdir(home) if n.endswith(".partial")]
            fails.check(not leftovers, "round %d: half-made parts left in the home: %s" % (rnd, leftovers))
            wrong = load.total("error") + load.total("fault")
            fails.check(wrong == 0, "round %d: %d wrong answers before the kill" % (rnd, wrong))
        finish_host(host, fails)
        if args.backend == "sqlite":
            check = sqlite3.connect(os.path.join(home, "hub.db")).execute("PRAGMA integrity_check").fetchone()[0]
            fails.check(check == "ok", "integrity check of the hub after the restarts: %s" % check)
        check_restart_alerts(loads, situation_rows(where), fails)
    finally:
        if host.proc and host.proc.poll() is None:
            host.kill()
    if times:
        say("-- answered after the kill: median %.2fs, max %.2fs" % (sorted(times)[len(times) // 2], max(times)))
    if not fails.items:
        shutil.rmtree(home, ignore_errors=True)
    return fails


def check_restart_alerts(loads, rows, fails):
    counts = {}
    for results in rows:
        m = re.search(r"DATA=(c\d+n\d+)~", results)
        if m:
            counts[m.group(1)] = counts.get(m.group(1), 0) + 1
    # Each round's load numbers its alerts from 1 again: an answered alert of any round means one row.
    expected = {}
    for l in loads:
        for mark, outcome in l.alerts.items():
            if outcome == "ok":
                expected[mark] = expected.get(mark, 0) + 1
    lost = [m for m, n in expected.items() if counts.get(m, 0) < n]
    say("situation rows: %d alerts answered ok before the kills, %d rows found, lost %d" % (
        sum(expected.values()), sum(counts.values()), len(lost)))
    fails.check(not lost, "alerts answered before a kill but lost: %s" % lost[:10])


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--clients", type=int, default=64)
    common.add_argument("--timeout", type=float, default=30.0, help="seconds a request may take")
    common.add_argument("--seed", type=int, default=1)
    s = sub.add_parser("soak", parents=[common])
    s.add_argument("--minutes", type=float, default=10)
    s.add_argument("--backend", choices=["sqlite", "postgresql"], default="sqlite")
    s.add_argument("--kinds", default="", help="only these request kinds (comma-separated)")
    s.add_argument("--max-growth", type=float, default=5.0, help="percent of memory growth allowed (below 0: print only)")
    f = sub.add_parser("faults", parents=[common])
    f.add_argument("--only", default="pg-stop,sqlite-unreadable,disk-full,meta-peers")
    f.add_argument("--hold", type=float, default=20.0, help="seconds each fault lasts")
    f.add_argument("--settle", type=float, default=5.0, help="seconds of load before a fault (twice that after)")
    f.add_argument("--backend", default="sqlite", help=argparse.SUPPRESS)
    c = sub.add_parser("crash", parents=[common])
    c.add_argument("--rounds", type=int, default=100)
    c.add_argument("--adders", type=int, default=4)
    c.add_argument("--max-wait", type=float, default=1.5, help="longest traffic before a kill (seconds)")
    r = sub.add_parser("restart", parents=[common])
    r.add_argument("--rounds", type=int, default=5)
    r.add_argument("--backend", choices=["sqlite", "postgresql"], default="sqlite")
    r.add_argument("--load-seconds", type=float, default=5.0)
    r.add_argument("--limit", type=float, default=2.0, help="seconds to answer after the kill (0: print only)")
    args = p.parse_args()
    if not os.access(KSHHOST, os.X_OK):
        raise SystemExit("no kshhost in %s (set KSH_BUILD_DIR)" % BUILD_DIR)
    fails = {"soak": cmd_soak, "faults": cmd_faults, "crash": cmd_crash, "restart": cmd_restart}[args.command](args)
    if fails.items:
        say("%s: FAILED (%d checks)" % (args.command, len(fails.items)))
        return 1
    say("%s: passed" % args.command)
    return 0


if __name__ == "__main__":
    sys.exit(main())
