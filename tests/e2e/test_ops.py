"""Operations endpoints end to end: /health (200 while every hub answers, 503 naming the hub
whose database is gone, 200 again once it is back), /metrics in the Prometheus text format read
with the Prometheus client's own parser (counters move by exactly the requests sent), both under
64 concurrent scrapers, and the access log (combined format, password masked, reopened on
SIGHUP, a log that cannot be opened reported once)."""

import json
import os
import re
import signal
import sys
import threading
import time
import unittest
import urllib.parse

from kshtest import KshTestCase

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # the Debian package, when the interpreter is not the system's own
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        from prometheus_client.parser import text_string_to_metric_families
    except ImportError:
        text_string_to_metric_families = None

SOAP = "///nex/soap"


def envelope(inner):
    return ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body>%s'
            '</SOAP-ENV:Body></SOAP-ENV:Envelope>' % inner)


GET_DISK = envelope("<QV_Get><table>KXX.DISK</table><column>ORIGINNODE</column></QV_Get>")
BAD_TABLE = envelope("<QV_Get><table>KXX.NOPE</table><column>ORIGINNODE</column></QV_Get>")


class Health(KshTestCase):
    # What the hub reports while its database file is away.
    EXPECTED_ERRORS = [r"Open on sqlite:hub.db failed: status 152", r"HEALTH.* open failed. 152"]

    def health(self):
        r = self.get("/health")
        self.assertEqual(r.headers["Content-Type"], "application/json")
        self.assertTrue(r.text.endswith("}\n") and r.text.count("\n") == 1, r.text)
        return r.status_code, json.loads(r.text)

    def wait_health(self, want, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            status, body = self.health()
            if status == want or time.monotonic() > deadline:
                return status, body
            time.sleep(0.2)

    def test_health_follows_the_hub_database(self):
        status, body = self.health()
        self.assertEqual((status, body), (200, {"status": "ok", "hubs": [
            {"alias": "HUB_DEMO", "published": True, "hub": "ok"}]}))
        db = os.path.join(self.host.home, "hub.db")
        os.rename(db, db + ".away")
        try:
            status, body = self.wait_health(503)
            self.assertEqual(status, 503, body)
            self.assertEqual(body["status"], "unavailable")
            self.assertEqual(len(body["hubs"]), 1)
            hub = body["hubs"][0]
            self.assertEqual((hub["alias"], hub["published"]), ("HUB_DEMO", True))
            self.assertNotEqual(hub["hub"], "ok")
        finally:
            os.rename(db + ".away", db)
        status, body = self.wait_health(200)
        self.assertEqual((status, body["status"]), (200, "ok"), body)

    def test_health_is_outside_every_service_path(self):
        r = self.get(SOAP + "/health")
        self.assertNotEqual(r.headers.get("Content-Type"), "application/json")
        r = self.post("/health", GET_DISK)  # a POST is a request for the services
        self.assertEqual(r.status_code, 200)
        self.assertIn("web01:KXX", r.text)


@unittest.skipIf(text_string_to_metric_families is None, "python3-prometheus-client is not installed")
class Metrics(KshTestCase):
    EXPECTED_ERRORS = [r"QV_Get .* Not Found", r"Invalid object", r"Unable to start", r"KXX.NOPE"]

    def scrape(self):
        r = self.get("/metrics")
        self.assertEqual(r.status_code, 200)
        self.assertTrue(r.headers["Content-Type"].startswith("text/plain; version=0.0.4"), r.headers)
        families = {f.name: f for f in text_string_to_metric_families(r.text)}
        return families

    @staticmethod
    def requests_by_labels(families):
        out = {}
        for s in families["ksh_http_requests"].samples:
            if s.name == "ksh_http_requests_total":
                out[(s.labels["kind"], s.labels["outcome"], s.labels["code"])] = s.value
        return out

    @staticmethod
    def value(families, family, sample, **labels):
        for s in families[family].samples:
            if s.name == sample and all(s.labels.get(k) == v for k, v in labels.items()):
                return s.value
        return 0.0

    def test_counters_move_by_exactly_the_requests_sent(self):
        before = self.scrape()
        file_bytes = 0
        for _ in range(3):
            self.assertEqual(self.post(SOAP, GET_DISK).status_code, 200)
        for _ in range(2):
            self.assertEqual(self.post(SOAP, BAD_TABLE).status_code, 500)
        for _ in range(2):
            r = self.get(SOAP + "/kshhsoap.htm")
            self.assertEqual(r.status_code, 200)
            file_bytes += len(r.content)
        self.assertEqual(self.get(SOAP + "/no-such-file.htm").status_code, 404)
        self.assertEqual(self.get(SOAP + "?action=start&table=KXX.DISK").status_code, 200)
        sent = {("soap", "ok", "200"): 3, ("soap", "client_fault", "500"): 2, ("file", "ok", "200"): 2,
                ("file", "client_fault", "404"): 1, ("action", "ok", "200"): 1,
                ("metrics", "ok", "200"): 1}  # the first scrape
        # A request is counted when its last byte has gone, which may be just after the client
        # read it: scrape until the counts settle.
        deadline = time.monotonic() + 10
        while True:
            after = self.scrape()
            old, new = self.requests_by_labels(before), self.requests_by_labels(after)
            moved = {k: new[k] - old.get(k, 0) for k in new if new[k] != old.get(k, 0)}
            if moved == sent or time.monotonic() > deadline:
                break
            sent[("metrics", "ok", "200")] += 1  # the scrape just made is counted by the next
        self.assertEqual(moved, sent)
        for kind, n in [("soap", 5), ("file", 3), ("action", 1)]:
            count = (self.value(after, "ksh_http_request_duration_seconds", "ksh_http_request_duration_seconds_count",
                                kind=kind) -
                     self.value(before, "ksh_http_request_duration_seconds", "ksh_http_request_duration_seconds_count",
                                kind=kind))
            self.assertEqual(count, n, kind)
            inf = (self.value(after, "ksh_http_request_duration_seconds", "ksh_http_request_duration_seconds_bucket",
                              kind=kind, le="+Inf") -
                   self.value(before, "ksh_http_request_duration_seconds", "ksh_http_request_duration_seconds_bucket",
                              kind=kind, le="+Inf"))
            self.assertEqual(inf, n, kind)
        # The two files and the 404 page's bytes.
        file_sent = (self.value(after, "ksh_http_sent_bytes", "ksh_http_sent_bytes_total", kind="file") -
                     self.value(before, "ksh_http_sent_bytes", "ksh_http_sent_bytes_total", kind="file"))
        self.assertGreaterEqual(file_sent, file_bytes)
        statements = (self.value(after, "ksh_hub_sql_statements", "ksh_hub_sql_statements_total") -
                      self.value(before, "ksh_hub_sql_statements", "ksh_hub_sql_statements_total"))
        self.assertGreaterEqual(statements, 4)  # three queries and the query string
        self.assertGreaterEqual(self.value(after, "ksh_http_open_connections", "ksh_http_open_connections"), 1)
        self.assertGreater(self.value(after, "ksh_uptime_seconds", "ksh_uptime_seconds"), 0)
        for name in ["ksh_registry_requests", "ksh_registry_persisted_requests", "ksh_hubs",
                     "ksh_node_cache_refreshes", "ksh_hub_sql_failures", "ksh_start_time_seconds"]:
            self.assertIn(name, after)
        self.assertEqual(self.value(after, "ksh_hubs", "ksh_hubs"), 1)

    def test_persisted_requests_are_counted(self):
        before = self.value(self.scrape(), "ksh_registry_persisted_requests", "ksh_registry_persisted_requests")
        r = self.post(SOAP, envelope('<QV_Get persist="yes"><table>KXX.DISK</table><column>ORIGINNODE</column>'
                                     '</QV_Get>'))
        self.assertEqual(r.status_code, 200, r.text)
        after = self.value(self.scrape(), "ksh_registry_persisted_requests", "ksh_registry_persisted_requests")
        self.assertEqual(after, before + 1)

    def test_64_concurrent_scrapers(self):
        import requests
        failures = []

        def scraper(i):
            try:
                with requests.Session() as s:
                    for _ in range(5):
                        path = "/metrics" if i % 2 == 0 else "/health"
                        r = s.get(self.host.url + path, timeout=60)
                        if r.status_code != 200:
                            failures.append((path, r.status_code, r.text[:200]))
                        elif path == "/metrics":
                            names = {f.name for f in text_string_to_metric_families(r.text)}
                            if "ksh_http_requests" not in names:
                                failures.append((path, "unparsed"))
                        elif json.loads(r.text)["status"] != "ok":
                            failures.append((path, r.text))
            except Exception as e:  # noqa: BLE001 - every failure is reported below
                failures.append((i, repr(e)))

        threads = [threading.Thread(target=scraper, args=(i,)) for i in range(64)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(failures, [])


ACCESS_LINE = re.compile(r'^(?P<client>\S+) - - \[(?P<time>\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4})\] '
                         r'"(?P<request>[^"]*)" (?P<status>\d{3}) (?P<bytes>\d+) "(?P<referer>[^"]*)" '
                         r'"(?P<agent>[^"]*)" (?P<duration>\d+\.\d{3})$')


class AccessLog(KshTestCase):
    HOST_ENV = {"KSH_ACCESS_LOG": "access.log"}

    def log_path(self):
        return os.path.join(self.host.home, "access.log")

    def lines(self, path=None, count=None, timeout=10):
        """The log's lines, waiting until there are at least count."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                with open(path or self.log_path()) as f:
                    text = f.read()
            except FileNotFoundError:
                text = ""
            lines = text.splitlines()
            if count is None or len(lines) >= count or time.monotonic() > deadline:
                return lines

    def test_lines_in_combined_format_with_the_password_masked(self):
        start = len(self.lines())
        query = urllib.parse.urlencode([("action", "start"), ("table", "KXX.DISK"), ("userid", "u1"),
                                        ("password", "TopSecret1"), ("PassWord", "TopSecret2")])
        r1 = self.get(SOAP + "?" + query, headers={"Referer": "http://example.test/page", "User-Agent": 'ua "quoted"'})
        r2 = self.post(SOAP, GET_DISK)
        r3 = self.get(SOAP + "/no-such-file.htm")
        lines = self.lines(count=start + 3)[start:]
        self.assertEqual(len(lines), 3, lines)
        parsed = [ACCESS_LINE.match(l) for l in lines]
        self.assertTrue(all(parsed), lines)
        by_request = {m.group("request"): m for m in parsed}
        masked = "GET %s?action=start&table=KXX.DISK&userid=u1&password=***&PassWord=*** HTTP/1.1" % SOAP
        self.assertIn(masked, by_request)
        m = by_request[masked]
        self.assertEqual((m.group("client"), m.group("status"), m.group("bytes")),
                         ("127.0.0.1", "200", str(len(r1.content))))
        self.assertEqual((m.group("referer"), m.group("agent")), ("http://example.test/page", r"ua \x22quoted\x22"))
        m = by_request["POST %s HTTP/1.1" % SOAP]
        self.assertEqual((m.group("status"), m.group("bytes"), m.group("referer")), ("200", str(len(r2.content)), "-"))
        m = by_request["GET %s/no-such-file.htm HTTP/1.1" % SOAP]
        self.assertEqual((m.group("status"), m.group("bytes")), ("404", str(len(r3.content))))
        with open(self.log_path()) as f:
            self.assertNotIn("TopSecret", f.read())

    def test_sighup_opens_the_log_again(self):
        rotated = self.log_path() + ".1"
        self.get(SOAP + "/kshhsoap.htm?before=1")
        self.lines(count=1)
        os.rename(self.log_path(), rotated)
        self.host.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.log_path()) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.get(SOAP + "/kshhsoap.htm?after=1")
        new = self.lines(count=1)
        self.assertEqual(len(new), 1, new)
        self.assertIn("after=1", new[0])
        self.assertIn("before=1", "\n".join(self.lines(rotated)))


class UnwritableAccessLog(KshTestCase):
    HOST_ENV = {"KSH_ACCESS_LOG": "no/such/folder/access.log"}
    EXPECTED_ERRORS = [r"The access log .*no/such/folder/access.log cannot be opened"]

    def test_requests_are_served_and_the_fault_reported_once(self):
        for _ in range(3):
            self.assertEqual(self.get(SOAP + "/kshhsoap.htm").status_code, 200)
        reports = [l for l in self.host.trace_text().splitlines() if "access.log cannot be" in l]
        self.assertEqual(len(reports), 1, reports)


class AccessLogOnStandardOutput(KshTestCase):
    HOST_ENV = {"KSH_ACCESS_LOG": "-"}

    def test_lines_go_to_standard_output(self):
        self.get(SOAP + "/kshhsoap.htm?stdout=1")
        deadline = time.monotonic() + 10
        found = []
        while not found and time.monotonic() < deadline:
            found = [l for l in self.host.output if "stdout=1" in l]
            time.sleep(0.05)
        self.assertEqual(len(found), 1)
        self.assertTrue(ACCESS_LINE.match(found[0].rstrip("\n")), found)


if __name__ == "__main__":
    unittest.main()
