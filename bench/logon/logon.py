"""Driver of bench/logon/run.sh: logon timings against a validating kshhost, and the latency of
requests that need no hash, alone and during a flood of wrong logons. Prints figures only."""

import argparse
import http.client
import multiprocessing
import statistics
import threading
import time
import urllib.parse

BODY = ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body>'
        '<QV_Get><object>Disk</object><attribute>System_Name</attribute><targets>web01:KXX</targets>'
        '<userid>%s</userid><password>%s</password></QV_Get></SOAP-ENV:Body></SOAP-ENV:Envelope>')


class Client:
    """One keep-alive connection to the service."""

    def __init__(self, url):
        u = urllib.parse.urlsplit(url)
        self.host, self.port, self.path = u.hostname, u.port, u.path
        self.conn = http.client.HTTPConnection(self.host, self.port, timeout=60)

    def request(self, method, path, body=None):
        for attempt in (0, 1):
            try:
                headers = {"Content-Type": "text/xml; charset=utf-8"} if body else {}
                self.conn.request(method, path, body=body, headers=headers)
                r = self.conn.getresponse()
                return r.status, r.read()
            except (http.client.HTTPException, OSError):
                self.conn.close()
                self.conn = http.client.HTTPConnection(self.host, self.port, timeout=60)
                if attempt:
                    raise

    def logon(self, user, password):
        return self.request("POST", self.path, (BODY % (user, password)).encode())

    def timed(self, fn, *args):
        t0 = time.perf_counter()
        status, body = fn(*args)
        return (time.perf_counter() - t0) * 1000.0, status, body


def figures(ms):
    ms = sorted(ms)
    p = lambda q: ms[min(len(ms) - 1, int(q * len(ms)))]
    return "%9.2f %9.2f %9.2f" % (statistics.median(ms), p(0.90), p(0.99))


def flood_worker(url, threads, seconds, out):
    """One process of the flood: threads clients sending wrong logons until the time is up."""
    counts = {"refused": 0, "busy": 0, "other": 0}
    lock = threading.Lock()
    deadline = time.monotonic() + seconds

    def run(i):
        c = Client(url)
        n = 0
        while time.monotonic() < deadline:
            _, body = c.logon("admin" if n % 2 else "nobody", "wrong%d" % n)
            n += 1
            kind = ("refused" if b"NEX logon validation failed." in body
                    else "busy" if b"Unable to connect to NEX." in body else "other")
            with lock:
                counts[kind] += 1

    ts = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    out.put(counts)


def probe_round(url, samples):
    c = Client(url)
    static, soap = [], []
    for _ in range(samples):
        static.append(c.timed(c.request, "GET", c.path + "/kshhsoap.htm")[0])
        ms, status, body = c.timed(c.logon, "admin", "s3cret")
        if b"Fault" in body:
            raise SystemExit("the verified logon failed: %r" % body[:300])
        soap.append(ms)
    return static, soap


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("url")
    ap.add_argument("--samples", type=int, default=40)
    ap.add_argument("--clients", type=int, default=64)
    ap.add_argument("--seconds", type=float, default=5)
    a = ap.parse_args()
    c = Client(a.url)
    c.logon("admin", "s3cret")  # verified once: later right logons need no hash
    for i in range(3):
        c.logon("nobody", "warm%d" % i)
        c.logon("admin", "warm%d" % i)

    unknown, wrong, verified = [], [], []
    for i in range(a.samples):
        unknown.append(c.timed(c.logon, "nobody%d" % i, "wrong%d" % i)[0])
        wrong.append(c.timed(c.logon, "admin", "wrong%d" % i)[0])
        verified.append(c.timed(c.logon, "admin", "s3cret")[0])
    print("logon, %d sequential each                 median ms    p90 ms    p99 ms" % a.samples)
    print("unknown user                              %s" % figures(unknown))
    print("known user, wrong password                %s" % figures(wrong))
    print("known user, right password (verified)     %s" % figures(verified))
    print()

    probes = a.samples * 5
    static0, soap0 = probe_round(a.url, probes)
    out = multiprocessing.Queue()
    procs = []
    per = max(1, a.clients // 4)
    left = a.clients
    while left > 0:
        n = min(per, left)
        procs.append(multiprocessing.Process(target=flood_worker, args=(a.url, n, a.seconds, out)))
        left -= n
    for p in procs:
        p.start()
    time.sleep(min(1.0, a.seconds / 4))  # the flood is under way
    t0 = time.monotonic()
    static1, soap1 = [], []
    while time.monotonic() - t0 < a.seconds * 0.6 and len(static1) < probes:
        s, q = probe_round(a.url, 1)
        static1 += s
        soap1 += q
    totals = {"refused": 0, "busy": 0, "other": 0}
    for _ in procs:
        for k, v in out.get().items():
            totals[k] += v
    for p in procs:
        p.join()
    print("requests that need no hash               median ms    p90 ms    p99 ms")
    print("static file, alone                        %s" % figures(static0))
    print("static file, during the flood             %s" % figures(static1))
    print("SOAP, verified logon, alone               %s" % figures(soap0))
    print("SOAP, verified logon, during the flood    %s" % figures(soap1))
    total = sum(totals.values())
    print()
    print("flood: %d clients for %.0f s: %d wrong logons answered (%.0f/s): %d refused after the hash, "
          "%d turned away (hash pool busy), %d other"
          % (a.clients, a.seconds, total, total / a.seconds, totals["refused"], totals["busy"], totals["other"]))


if __name__ == "__main__":
    main()
