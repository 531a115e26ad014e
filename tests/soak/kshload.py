"""Load for the long runs: many client threads against one running kshhost, mixing the request kinds
users send, each answer checked for its expected shape (not only its status), with latencies per kind.

A client keeps one HTTP/1.1 connection and opens a new one after any failure. Every request ends as
one of four outcomes:
  ok     the answer is what the request must get;
  fault  a clean fault: a complete SOAP fault (HTTP 500) or the server's error page (4xx/5xx) -
         allowed only while a fault is being caused on purpose;
  down   the server could not be reached (connection refused or reset before any answer) - allowed
         only while the server is down on purpose;
  error  anything else: a wrong or partial answer, a request past its time-out, a fault where none
         may be.
The caller decides which outcomes are allowed when; the load records them all."""

import http.client
import os
import random
import re
import socket
import threading
import time
import urllib.parse

SOAP_PATH = "///nex/soap"
ENV_NS = "http://schemas.xmlsoap.org/soap/envelope/"

# The rows the soak adds to the demo hub: PIDs SOAK_PID .. SOAK_PID + SOAK_ROWS - 1 of hubagent:KXX.
SOAK_PID = 100000
SOAK_ROWS = 10000
SOAK_NAME = "soak"

# The demo hub's root disk of hubagent:KXX as a query-string start answers it, to the byte.
QSTART_QUERY = SOAP_PATH + "?action=start&table=KXX.DISK&filter=MOUNTPT;EQ;/"
QSTART_ANSWER = (
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<REQUEST xmlns:dt=\"urn:schemas-xml-data:datatypes\" >\n"
    "<PARMS>\n<action>start</action><table>KXX.DISK</table><filter>MOUNTPT;EQ;/</filter></PARMS>"
    "<TABLE name=\"KXX.DISK\">\n<OBJECT>Disk</OBJECT>\n<DATA>\n"
    "<ROW>\n<System_Name>hubagent:KXX</System_Name>\n<Mount_Point>/</Mount_Point>\n"
    "<Total_MB dt=\"number\">51200</Total_MB>\n<Free_MB dt=\"number\">12446</Free_MB>\n"
    "<Free_Percent dt=\"number\">24.3</Free_Percent>\n<Status dt=\"number\">Normal</Status>\n"
    "<Timestamp>1261222235500000</Timestamp>\n</ROW>\n"
    "</DATA>\n</TABLE>\n</REQUEST>\n").encode()

STATIC_FILES = ["kshhsoap.htm", "kshsoap.wsdl", "kshstyle.css", "kshtable.xsl", "login.htm"]

SUCCESS_OPEN = b"<SOAP-CHK:Success"
SUCCESS_CLOSE = b"</SOAP-CHK:Success></SOAP-ENV:Body></SOAP-ENV:Envelope>"
RC0_ROW = b"<DATA>\n<ROW>\n<RC>0</RC></ROW>\n</DATA>"
PID_RE = re.compile(rb"<Process_ID dt=\"number\">(\d+)</Process_ID>")
HANDLE_RE = re.compile(rb"<TABLE name=\"KXX.DISK\" handle=\"(\d+)\">")
FAULTSTRING_RE = re.compile(rb"<faultstring>([^<]*)</faultstring>")


def envelope(inner):
    return ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s"><SOAP-ENV:Body>%s</SOAP-ENV:Body></SOAP-ENV:Envelope>'
            % (ENV_NS, inner)).encode()


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body


class Failure(Exception):
    """A request that ended without an answer: outcome 'down' or 'error' with a reason."""

    def __init__(self, outcome, reason):
        Exception.__init__(self, reason)
        self.outcome = outcome
        self.reason = reason


class Connection:
    """One keep-alive connection, reopened after any failure."""

    def __init__(self, host, port, timeout):
        self.host, self.port, self.timeout = host, port, timeout
        self.conn = None

    def request(self, method, path, body=None, headers=None):
        if self.conn is None:
            self.conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
        sent = False
        try:
            self.conn.request(method, path, body=body, headers=headers or {})
            sent = True
            r = self.conn.getresponse()
            data = r.read()
            if r.getheader("Connection", "").lower() == "close":
                self.close()
            return Answer(r.status, r.headers, data)
        except socket.timeout:
            self.close()
            raise Failure("error", "no answer within %gs" % self.timeout)
        except (ConnectionRefusedError, ConnectionResetError, BrokenPipeError, http.client.RemoteDisconnected,
                http.client.IncompleteRead, http.client.BadStatusLine, OSError) as e:
            self.close()
            # Refused: the server is not there. A connection dropped before any byte of the answer
            # is the same to a client (a server killed under it); a partial answer is not.
            if isinstance(e, http.client.IncompleteRead):
                raise Failure("error", "partial answer: %s" % e)
            raise Failure("down", "%s%s" % (type(e).__name__, "" if sent else " (not sent)"))

    def close(self):
        if self.conn is not None:
            try:
                self.conn.close()
            except OSError:
                pass
            self.conn = None


def soap_outcome(a, check):
    """ok/fault/error of a SOAP answer; check(body) gives None or why a success is wrong."""
    body = a.body
    if a.status == 500 and FAULTSTRING_RE.search(body) and body.rstrip().endswith(b"</SOAP-ENV:Envelope>"):
        return "fault", FAULTSTRING_RE.search(body).group(1).decode(errors="replace")
    if a.status != 200:
        return "error", "HTTP %d: %r" % (a.status, body[:200])
    if a.headers.get("Content-Type") != "text/xml; charset=utf-8":
        return "error", "content type %r" % a.headers.get("Content-Type")
    if SUCCESS_OPEN not in body or not body.rstrip().endswith(SUCCESS_CLOSE):
        return "error", "not a whole success document: %r ... %r" % (body[:120], body[-120:])
    why = check(body)
    return ("error", why) if why else ("ok", None)


def page_outcome(a, expected):
    """ok/fault/error of a GET whose answer must be expected to the byte."""
    if a.status == 200:
        if a.body == expected:
            return "ok", None
        return "error", "answer differs (%d bytes, expected %d): %r" % (len(a.body), len(expected), a.body[:600])
    if 400 <= a.status < 600 and a.body:
        return "fault", "HTTP %d" % a.status
    return "error", "HTTP %d: %r" % (a.status, a.body[:200])


def process_rows(body, first, count):
    pids = [int(p) for p in PID_RE.findall(body)]
    if body.count(b"<ROW>") != count or len(pids) != count:
        return "%d rows (%d PIDs), expected %d" % (body.count(b"<ROW>"), len(pids), count)
    if sorted(pids) != list(range(first, first + count)):
        return "PIDs %s.. not %d..%d" % (pids[:3], first, first + count - 1)
    if body.count(b"<Process_Name>soak</Process_Name>") != count:
        return "a row that is not a soak row"
    return None


def get_process(first, count, filters):
    inner = ("<QV_Get><table>KXX.PROCESS</table><targets>hubagent:KXX</targets>%s</QV_Get>"
             % "".join("<filter>%s</filter>" % f for f in filters))
    return envelope(inner), lambda body: process_rows(body, first, count)


class Client:
    """State of one client thread: its connection, its situation, its persisted request."""

    def __init__(self, load, index):
        self.load = load
        self.index = index
        self.conn = Connection(load.host, load.port, load.timeout)
        self.rng = random.Random(load.seed * 1000 + index)
        self.seq = 0
        self.handle = None
        self.handle_rows = None
        self.handle_made = 0.0
        self.situation = "Soak_%02d" % index

    def soap(self, body, check):
        a = self.conn.request("POST", SOAP_PATH, body, {"Content-Type": "text/xml; charset=utf-8"})
        return soap_outcome(a, check)

    # ---- the request kinds ---------------------------------------------------------------------

    def get1(self):
        pid = SOAK_PID + self.rng.randrange(SOAK_ROWS)
        return self.soap(*get_process(pid, 1, ["PID;EQ;%d" % pid]))

    def get100(self):
        first = SOAK_PID + self.rng.randrange(SOAK_ROWS - 100)
        return self.soap(*get_process(first, 100, ["PNAME;EQ;soak", "PID;GE;%d" % first, "PID;LT;%d" % (first + 100)]))

    def get10k(self):
        return self.soap(*get_process(SOAK_PID, SOAK_ROWS, ["PNAME;EQ;soak"]))

    def qstart(self):
        return page_outcome(self.conn.request("GET", QSTART_QUERY), QSTART_ANSWER)

    def static(self):
        name = self.rng.choice(STATIC_FILES)
        return page_outcome(self.conn.request("GET", SOAP_PATH + "/" + name), self.load.static_files[name])

    def status_method(self, method, data):
        inner = ("<%s><name>%s</name><source>web01:KXX</source><item>atom%02d</item>%s<userid>soak</userid></%s>"
                 % (method, self.situation, self.index, data, method))
        return self.soap(envelope(inner), lambda body: None if RC0_ROW in body else "no RC 0 row")

    def alert(self):
        self.seq += 1
        mark = "c%02dn%d" % (self.index, self.seq)
        outcome, why = self.status_method("QV_Alert", "<data>%s</data>" % mark)
        self.load.note_alert(mark, outcome)
        return outcome, why

    def ack(self):
        return self.status_method("QV_Acknowledge", "")

    def reset(self):
        return self.status_method("QV_Reset", "")

    def persist(self):
        target = self.rng.choice(["db01:KXX", "web01:KXX", "web02:KXX"])
        body = envelope('<QV_Get persist="yes"><object>Disk</object><targets>%s</targets>'
                        '<attribute>System_Name</attribute><attribute>Mount_Point</attribute></QV_Get>' % target)
        found = {}

        def check(b):
            m = HANDLE_RE.search(b)
            rows = b.count(b"<ROW>")
            if not m or rows < 2 or b.count(b"<System_Name>%s</System_Name>" % target.encode()) != rows:
                return "persisted answer without handle or with wrong rows: %r" % b[:300]
            found["handle"] = m.group(1).decode()
            found["rows"] = b[b.index(b"<DATA>"):b.index(b"</DATA>")]
            return None

        outcome, why = self.soap(body, check)
        if outcome == "ok":
            self.handle, self.handle_rows, self.handle_made = found["handle"], found["rows"], time.time()
        return outcome, why

    def resume(self):
        if self.handle is None or time.time() - self.handle_made > self.load.persist_renew:
            return self.persist()
        body = envelope("<QV_Get><handle>%s</handle><object>Disk</object><attribute>System_Name</attribute>"
                        "<attribute>Mount_Point</attribute></QV_Get>" % self.handle)
        handle, rows = self.handle.encode(), self.handle_rows

        def check(b):
            if b'handle="%s"' % handle not in b:
                return "resumed answer lacks handle %s" % handle.decode()
            if b[b.index(b"<DATA>"):b.index(b"</DATA>")] != rows:
                return "resumed rows differ from the first answer"
            return None

        outcome, why = self.soap(body, check)
        if outcome == "fault":
            # A persisted request that failed is gone: its handle names nothing from now on.
            self.handle = None
        return outcome, why

    def redirect(self):
        """QV_Redirect of a QV_Get to the load's HTTP peer, whose answer comes back whole."""
        inner = ('<QV_Redirect><request endpoint="http://127.0.0.1:%d/">%s</request></QV_Redirect>'
                 % (self.load.peers.http_port, envelope("<QV_Get><table>KXX.DISK</table></QV_Get>").decode()))
        return self.soap(envelope(inner), lambda b: None if PEER_ANSWER in b else "the peer's answer is missing")

    def mail(self):
        """QV_EMail of a QV_Get's rows through the load's mail sink."""
        inner = ("<QV_EMail><server>127.0.0.1:%d</server><sender>soak@example.org</sender>"
                 "<receiver>ops@example.org</receiver><subject>c%02d</subject><request>"
                 "<QV_Get><table>KXX.DISK</table><targets>hubagent:KXX</targets></QV_Get></request></QV_EMail>"
                 % (self.load.peers.smtp_port, self.index))
        return self.soap(envelope(inner), lambda b: None)

    def close(self):
        self.conn.close()


PEER_ANSWER = b"<PEER>soak peer answer</PEER>"


class Peers:
    """An HTTP peer for QV_Redirect and an SMTP sink for QV_EMail on loopback. While silent they
    accept connections and never answer (a peer that hangs), until they answer again."""

    def __init__(self):
        import multiprocessing
        import socketserver
        # The peers answer from a process of their own: the load's threads must not slow them.
        ctx = multiprocessing.get_context("fork")
        self.silent = ctx.Event()
        self.mail_count = ctx.Value("i", 0)
        peers = self

        class Handler(socketserver.BaseRequestHandler):
            def wait_if_silent(self):
                while peers.silent.is_set():
                    time.sleep(0.05)
                return False

            def handle(self):
                self.request.settimeout(30)
                if peers.silent.is_set():
                    self.wait_if_silent()
                    return  # the connection closes without a word
                try:
                    self.serve()
                except OSError:
                    pass

        class HttpHandler(Handler):
            def serve(self):
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = self.request.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                head, _, body = data.partition(b"\r\n\r\n")
                m = re.search(rb"(?i)content-length:\s*(\d+)", head)
                want = int(m.group(1)) if m else 0
                while len(body) < want:
                    chunk = self.request.recv(65536)
                    if not chunk:
                        return
                    body += chunk
                self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n"
                                     b"Connection: close\r\n\r\n%s" % (len(PEER_ANSWER), PEER_ANSWER))

        class SmtpHandler(Handler):
            def serve(self):
                f = self.request.makefile("rb")
                self.request.sendall(b"220 soak sink\r\n")
                for line in f:
                    word = line[:4].upper()
                    if word in (b"EHLO", b"HELO"):
                        self.request.sendall(b"250 soak sink\r\n")
                    elif word == b"DATA":
                        self.request.sendall(b"354 go on\r\n")
                        for body_line in f:
                            if body_line in (b".\r\n", b".\n"):
                                break
                        with peers.mail_count.get_lock():
                            peers.mail_count.value += 1
                        self.request.sendall(b"250 kept\r\n")
                    elif word == b"QUIT":
                        self.request.sendall(b"221 bye\r\n")
                        return
                    else:
                        self.request.sendall(b"250 ok\r\n")

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True
            request_queue_size = 256

        http = Server(("127.0.0.1", 0), HttpHandler)
        smtp = Server(("127.0.0.1", 0), SmtpHandler)
        self.http_port = http.server_address[1]
        self.smtp_port = smtp.server_address[1]

        def serve():
            threading.Thread(target=http.serve_forever, daemon=True).start()
            smtp.serve_forever()

        self.process = ctx.Process(target=serve, daemon=True)
        self.process.start()
        http.server_close()
        smtp.server_close()

    @property
    def mails(self):
        return self.mail_count.value

    def close(self):
        self.silent.clear()
        self.process.terminate()
        self.process.join(10)


# name, weight: the mix of a soak. get10k is heavy (about 2.5 MB an answer), so it is rare.
KINDS = [
    ("get1", 20), ("get100", 10), ("get10k", 1), ("qstart", 14), ("static", 14),
    ("alert", 8), ("ack", 4), ("reset", 4), ("resume", 14),
]
KIND_NAMES = [k for k, _ in KINDS] + ["persist", "redirect", "mail"]
META_KINDS = [("redirect", 4), ("mail", 4)]


def percentile(sorted_values, p):
    if not sorted_values:
        return 0.0
    i = min(len(sorted_values) - 1, max(0, int(round(p / 100.0 * len(sorted_values) + 0.5)) - 1))
    return sorted_values[i]


class Load:
    """clients threads against host:port. record_events keeps every request (start, end, kind,
    outcome, reason) for fault runs; a soak keeps only counts and latencies."""

    def __init__(self, host, port, home, clients=64, timeout=30.0, kinds=None, seed=1, record_events=False,
                 persist_renew=60.0, peers=None):
        self.host, self.port, self.home = host, port, home
        self.peers = peers  # Peers, for the kinds redirect and mail
        self.clients = clients
        self.timeout = timeout
        self.kinds = kinds or KINDS
        self.seed = seed
        self.record_events = record_events
        self.persist_renew = persist_renew
        self.static_files = {}
        for name in STATIC_FILES:
            with open(os.path.join(home, "HTML", name), "rb") as f:
                self.static_files[name] = f.read()
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = []
        self.counts = {}      # (kind, outcome) -> n          guarded by lock
        self.latency = {}     # kind -> [seconds of ok answers]  guarded by lock
        self.examples = {}    # (kind, outcome) -> first reasons   guarded by lock
        self.events = []      # (start, end, kind, outcome, reason) guarded by lock
        self.alerts = {}      # mark -> outcome of its QV_Alert   guarded by lock
        self.clients_state = []

    def note_alert(self, mark, outcome):
        with self.lock:
            self.alerts[mark] = outcome

    def _run(self, client):
        names = [k for k, _ in self.kinds]
        weights = [w for _, w in self.kinds]
        while not self.stopping.is_set():
            kind = client.rng.choices(names, weights)[0]
            if kind == "resume" and (client.handle is None or time.time() - client.handle_made > self.persist_renew):
                kind = "persist"
            t0 = time.time()
            try:
                outcome, why = getattr(client, kind)()
            except Failure as f:
                outcome, why = f.outcome, f.reason
            t1 = time.time()
            if t1 - t0 > self.timeout and outcome != "error":
                outcome, why = "error", "answered after %.1fs, past the %gs time-out" % (t1 - t0, self.timeout)
            with self.lock:
                key = (kind, outcome)
                self.counts[key] = self.counts.get(key, 0) + 1
                if outcome == "ok":
                    self.latency.setdefault(kind, []).append(t1 - t0)
                elif len(self.examples.setdefault(key, [])) < 5:
                    self.examples[key].append(why)
                if self.record_events:
                    self.events.append((t0, t1, kind, outcome, why))
            if outcome == "down":
                time.sleep(0.05)  # do not spin on a server that is away
        client.close()

    def start(self):
        for i in range(self.clients):
            c = Client(self, i)
            self.clients_state.append(c)
            t = threading.Thread(target=self._run, args=(c,), daemon=True)
            t.start()
            self.threads.append(t)

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(self.timeout + 10)
        hung = [t for t in self.threads if t.is_alive()]
        return not hung

    def retarget(self, port):
        """The clients go to port from their next connection on (a restarted server)."""
        self.port = port
        for c in self.clients_state:
            c.conn.port = port

    def total(self, outcome=None):
        with self.lock:
            return sum(n for (k, o), n in self.counts.items() if outcome is None or o == outcome)

    def report(self, out):
        with self.lock:
            counts = dict(self.counts)
            latency = {k: sorted(v) for k, v in self.latency.items()}
            examples = dict(self.examples)
        out("%-8s %9s %7s %6s %6s %10s %10s" % ("kind", "ok", "fault", "down", "error", "p50 ms", "p99 ms"))
        for kind in KIND_NAMES:
            row = [counts.get((kind, o), 0) for o in ("ok", "fault", "down", "error")]
            if not any(row):
                continue
            lat = latency.get(kind, [])
            out("%-8s %9d %7d %6d %6d %10.1f %10.1f" % (kind, row[0], row[1], row[2], row[3],
                                                       percentile(lat, 50) * 1000, percentile(lat, 99) * 1000))
        for (kind, outcome), reasons in sorted(examples.items()):
            out("  %s %s, e.g.: %s" % (kind, outcome, " | ".join(str(r) for r in reasons[:3])))


def seed_rows(host, port, threads=16):
    """Adds the soak's SOAK_ROWS process rows to hubagent:KXX through query-string inserts."""
    errors = []

    def work(k):
        conn = Connection(host, port, 60)
        for i in range(k, SOAK_ROWS, threads):
            q = urllib.parse.urlencode([("action", "insert"), ("table", "KXX.PROCESS"),
                                        ("filter", "ORIGINNODE;EQ;hubagent:KXX"), ("filter2", "PID;EQ;%d" % (SOAK_PID + i)),
                                        ("filter3", "PNAME;EQ;" + SOAK_NAME), ("filter4", "STATE;EQ;S")])
            try:
                a = conn.request("GET", SOAP_PATH + "?" + q)
                if a.status != 200 or b"<RC>0</RC>" not in a.body:
                    errors.append("insert %d: HTTP %d %r" % (i, a.status, a.body[:200]))
            except Failure as f:
                errors.append("insert %d: %s" % (i, f.reason))
            if errors:
                break
        conn.close()

    ts = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return errors


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None
