"""Hub administration and the hubs file from end to end: duplicate aliases and service names are
refused, the running hubs are bounded (KSH_MAX_HUBS), a hub that does not validate users takes
hub administration from loopback clients only, the hubs file's backup and temporary copy are
never served, and a validating hub serves the hubs file without its access lists."""
import os
import shutil
import socket
import subprocess
import tempfile
import unittest
import urllib.parse

from kshtest import BUILD_DIR, KshHost, KshTestCase

SOAP = "///nex/soap"
UNABLE = "Unable to start request."


def admin(action, **items):
    pairs = [("action", action)] + list(items.items())
    if "userid" not in items:
        pairs += [("userid", "admin"), ("password", "pw")]
    return SOAP + "/default.htm?" + urllib.parse.urlencode(pairs)


def add(nex, service, alias, **extra):
    return admin("addhub", nexname=nex, servicename=service, aliasname=alias, **extra)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def thread_count(pid):
    """The process's threads, less the connection threads (they come and go with the clients'
    connections)."""
    n = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                if f.read().strip() == "MHD-connection":
                    continue
        except OSError:
            continue  # ended meanwhile
        n += 1
    return n


def local_address():
    """An address of this machine that is not loopback, or None."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.connect(("192.0.2.1", 9))  # no packet is sent: this only picks the outgoing address
        address = s.getsockname()[0]
    except OSError:
        return None
    finally:
        s.close()
    return None if address.startswith("127.") or address == "0.0.0.0" else address


class AdminFixture(KshTestCase):
    def hubs_path(self, name="kshxhubs.xml"):
        return os.path.join(self.host.home, "HTML", name)

    def assertRefused(self, path):
        """The request gets the error page and neither the hubs file nor its backup changes."""
        before = read(self.hubs_path())
        backup = self.hubs_path("_kshxhubs.xml~")
        backup_before = read(backup) if os.path.exists(backup) else None
        r = self.get(path)
        self.assertEqual(r.status_code, 403, r.text)
        self.assertIn(UNABLE, r.text)
        self.assertEqual(read(self.hubs_path()), before)
        self.assertEqual(read(backup) if os.path.exists(backup) else None, backup_before)


class DuplicateHubs(AdminFixture):
    EXPECTED_ERRORS = [r"Hub .* not added", r"Hub not added"]

    def test_published_alias_or_service_name_is_refused(self):
        r = self.get(add("HUB_DEMO", "svca", "ha", portno="1"))
        self.assertEqual(r.status_code, 200, r.text)
        cases = [
            ("same alias", add("HUB_B", "svcb", "ha")),
            ("alias in another case", add("HUB_B", "svcb", "HA")),
            ("local hub's alias", add("HUB_B", "svcb", "hub_demo")),
            ("same service name", add("HUB_B", "svca", "hb")),
            ("service name in another case", add("HUB_B", "SvcA", "hb")),
            ("local hub's service", add("HUB_B", "SOAP", "hb")),
            ("alias soap is the service soap", add("HUB_B", "svcb", "Soap")),
            ("empty alias", add("HUB_B", "svcb", "")),
            ("blank NEX name", add("  ", "svcb", "hb")),
        ]
        for what, path in cases:
            with self.subTest(what):
                self.assertRefused(path)
        # The first hub still answers under its service; a fresh name is still accepted.
        r = self.get("///nex/SVCA?action=start&table=KXX.DISK&filter=MOUNTPT;EQ;/")
        self.assertEqual(r.status_code, 200)
        r = self.get(add("HUB_B", "svcb", "hb"))
        self.assertEqual(r.status_code, 200, r.text)

    def test_removed_hub_is_still_published_until_restart(self):
        r = self.get(add("HUB_R", "svcr", "hr"))
        self.assertEqual(r.status_code, 200, r.text)
        with open(self.hubs_path()) as f:
            ordinal = f.read().count("<HUB>")
        r = self.get(admin("delhub", DelHubList="#%d" % ordinal))
        self.assertEqual(r.status_code, 200, r.text)
        self.assertNotIn(b"svcr", read(self.hubs_path()))
        self.assertRefused(add("HUB_R", "svcr", "hr2"))
        self.assertRefused(add("HUB_R", "svcr2", "hr"))


class HubLimit(AdminFixture):
    # The local hub and two added ones make three.
    HOST_ENV = {"KSH_MAX_HUBS": "3"}
    EXPECTED_ERRORS = [r"Hub .* not added: 3 hubs are running already"]

    def test_additions_stop_at_the_limit_without_a_thread(self):
        for i in range(2):
            r = self.get(add("HUB_DEMO", "svcl%d" % i, "l%d" % i))
            self.assertEqual(r.status_code, 200, r.text)
        pid = self.host.proc.pid
        threads = thread_count(pid)
        for i in range(2, 6):
            self.assertRefused(add("HUB_L%d" % i, "svcl%d" % i, "l%d" % i))
        self.assertEqual(thread_count(pid), threads)
        # A hub removed from the file keeps serving until the restart, so it still counts.
        r = self.get(admin("delhub", DelHubList="#1"))
        self.assertEqual(r.status_code, 200, r.text)
        self.assertRefused(add("HUB_L9", "svcl9", "l9"))
        r = self.get("///nex/svcl0?action=start&table=KXX.DISK&filter=MOUNTPT;EQ;/")
        self.assertEqual(r.status_code, 200)


class HubLimitUnderLoad(AdminFixture):
    HOST_ENV = {"KSH_MAX_HUBS": "10"}
    EXPECTED_ERRORS = [r"Hub .* not added"]

    def test_parallel_additions_and_removals_keep_the_bound_and_the_file(self):
        import concurrent.futures
        import xml.etree.ElementTree as ET

        def work(i):
            if i % 5 == 4:
                return ("del", self.get(admin("delhub", DelHubList="#1")).status_code)
            return ("add", self.get(add("HUB_U%d" % i, "svcu%d" % i, "u%d" % i)).status_code)

        with concurrent.futures.ThreadPoolExecutor(max_workers=20) as pool:
            results = list(pool.map(work, range(40)))
        added = [c for kind, c in results if kind == "add" and c == 200]
        # The local hub and nine added ones: hubs removed meanwhile still count.
        self.assertEqual(len(added), 9)
        self.assertTrue(all(c in (200, 403) for _, c in results))
        aliases = [h.findtext("Alias") for h in ET.fromstring(read(self.hubs_path())).iter("HUB")]
        self.assertEqual(len(aliases), len(set(aliases)))
        self.assertLessEqual(len(aliases), 9)
        self.assertFalse(os.path.exists(self.hubs_path("_kshxhubs.xml")))


class LoopbackAdministration(AdminFixture):
    """A hub that does not validate users, listening on every address."""
    HOST_ARGS = ["--bind", "0.0.0.0"]
    EXPECTED_ERRORS = [r"Hub administration refused: hub .* does not validate users and client .* is not local"]

    def test_only_loopback_clients_change_the_hubs(self):
        address = local_address()
        if address is None:
            self.skipTest("no local address besides loopback")
        import requests
        remote = "http://%s:%d" % (address, self.host.port)
        before = read(self.hubs_path())
        for path in (add("HUB_N", "svcn", "hn"), admin("delhub", DelHubList="#1")):
            r = requests.get(remote + path, timeout=30)
            self.assertEqual(r.status_code, 403, r.text)
            self.assertIn(UNABLE, r.text)
            self.assertEqual(read(self.hubs_path()), before)
        # The same requests from loopback are accepted.
        r = self.get(add("HUB_N", "svcn", "hn"))
        self.assertEqual(r.status_code, 200, r.text)
        self.assertIn(b"svcn", read(self.hubs_path()))
        # Other requests from that address are served as before.
        r = requests.get(remote + SOAP + "?action=start&table=KXX.DISK&filter=MOUNTPT;EQ;/", timeout=30)
        self.assertEqual(r.status_code, 200)


class RemoteAdministrationOnValidatingHub(unittest.TestCase):
    """Where logons are checked, a client elsewhere may administer hubs with the right password."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="kshe2e-")
        subprocess.run([os.path.join(BUILD_DIR, "kshsql"), "sqlite:" + os.path.join(cls.home, "hub.db"),
                        "--add-user", "admin"], input="s3cret\n", text=True, check=True, cwd=cls.home,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.host = KshHost(home=cls.home, args=["--validate", "YES", "--bind", "0.0.0.0"]).start()

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        problems = cls.host.problems([r"Hub administration refused", r"Logon .* refused", r"Create Path Error",
                                      r"NEX logon"])
        shutil.rmtree(cls.home, ignore_errors=True)
        if problems:
            raise AssertionError("kshhost reported problems:\n" + "\n".join(problems[:50]))

    def test_remote_client_with_the_password(self):
        address = local_address()
        if address is None:
            self.skipTest("no local address besides loopback")
        import requests
        remote = "http://%s:%d" % (address, self.host.port)
        hubs = os.path.join(self.home, "HTML", "kshxhubs.xml")
        before = read(hubs)
        r = requests.get(remote + add("HUB_W", "svcw", "hw", userid="admin", password="wrong"), timeout=30)
        self.assertEqual(r.status_code, 403)
        self.assertEqual(read(hubs), before)
        r = requests.get(remote + add("HUB_W", "svcw", "hw", userid="admin", password="s3cret"), timeout=30)
        self.assertEqual(r.status_code, 200, r.text)
        self.assertIn(b"svcw", read(hubs))


HUBS_WITH_ACCESS = """<?xml version="1.0" encoding="UTF-8"?>
<ENTERPRISE>
<HUB>
<NEX_Name>HUB_OTHER</NEX_Name>
<Service_Name>other</Service_Name>
<Alias>other</Alias>
<Access>
<Query><User>quentin-query</User></Query>
<Update><User>admin</User><User>ursula-update</User></Update>
</Access>
</HUB>
</ENTERPRISE>
"""

SECRET = "backup-secret-marker"

# Path forms and spellings that would reach the backup or the temporary copy.
WORKING_COPY_PATHS = [
    SOAP + "/_kshxhubs.xml~",
    SOAP + "/_KSHXHUBS.XML~",
    SOAP + "/_KshXHubs.Xml~",
    SOAP + "/%5Fkshxhubs.xml%7E",
    SOAP + "/%5f%4b%53%48xhubs.xml%7e",
    SOAP + "//_kshxhubs.xml~",
    SOAP + "/examples/../_kshxhubs.xml~",
    SOAP + "/./_kshxhubs.xml~",
    SOAP + "/plain/../_kshxhubs.xml~",
    SOAP + "/%2E/_kshxhubs.xml~",
    SOAP + "/%2e%2e/HTML/_kshxhubs.xml~",
    SOAP + "/_kshxhubs.xml~?xsl=x.xsl",
    SOAP + "/_kshxhubs.xml~?action=login&userid=admin&password=s3cret",
    SOAP + "/_kshxhubs.xml",
    SOAP + "/_KSHXHUBS.XML",
    SOAP + "//_kshxhubs.xml",
    SOAP + "/backup-link.xml",
    SOAP + "/temp-link.xml",
    SOAP + "/backup-hardlink.xml",
    "///nex/OTHER/_kshxhubs.xml~",
    "/_kshxhubs.xml~",
]


def raw_get(port, path):
    """GET path exactly as written (no client-side clean-up of "." and ".." segments): (status, body)."""
    import http.client
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.read().decode("utf-8", "replace")
    finally:
        c.close()


def assert_not_served(test, status, body):
    test.assertNotIn(SECRET, body)
    # With an xsl item the not-found answer is the XML not-found document.
    test.assertTrue(status != 200 or "<error>Not found</error>" in body, body)


def plant_working_copies(html):
    for name in ("_kshxhubs.xml~", "_kshxhubs.xml", "backup-link.xml", "temp-link.xml", "backup-hardlink.xml"):
        if os.path.lexists(os.path.join(html, name)):
            os.remove(os.path.join(html, name))
    with open(os.path.join(html, "plain.txt"), "w") as f:
        f.write("plain\n")
    for name in ("_kshxhubs.xml~", "_kshxhubs.xml"):
        with open(os.path.join(html, name), "w") as f:
            f.write("<ENTERPRISE><!-- %s --><HUB><NEX_Name>OLD</NEX_Name><Alias>old</Alias><Access><Update>"
                    "<User>%s</User></Update></Access></HUB></ENTERPRISE>\n" % (SECRET, SECRET))
    os.symlink("_kshxhubs.xml~", os.path.join(html, "backup-link.xml"))
    os.symlink("_kshxhubs.xml", os.path.join(html, "temp-link.xml"))
    os.link(os.path.join(html, "_kshxhubs.xml~"), os.path.join(html, "backup-hardlink.xml"))


class HubsFileOnValidatingHub(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="kshe2e-")
        subprocess.run([os.path.join(BUILD_DIR, "kshsql"), "sqlite:" + os.path.join(cls.home, "hub.db"),
                        "--add-user", "admin"], input="s3cret\n", text=True, check=True, cwd=cls.home,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.host = KshHost(home=cls.home, args=["--validate", "YES"],
                           files={"HTML/kshxhubs.xml": HUBS_WITH_ACCESS})
        cls.host.start()

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        problems = cls.host.problems([r"Hub administration refused", r"Logon .* refused"])
        shutil.rmtree(cls.home, ignore_errors=True)
        if problems:
            raise AssertionError("kshhost reported problems:\n" + "\n".join(problems[:50]))

    def get(self, path):
        import requests
        return requests.get(self.host.url + path, timeout=30)

    def test_hubs_file_is_served_without_access_lists(self):
        import xml.etree.ElementTree as ET
        on_disk = read(os.path.join(self.home, "HTML", "kshxhubs.xml"))
        for path in (SOAP + "/kshxhubs.xml", SOAP + "/KSHXHUBS.XML", SOAP + "/%6Bshxhubs.xml",
                     "///nex/other/kshxhubs.xml"):
            with self.subTest(path):
                r = self.get(path)
                self.assertEqual(r.status_code, 200, r.text)
                self.assertTrue(r.headers["Content-Type"].startswith("text/xml"))
                for hidden in ("Access", "quentin-query", "ursula-update", "<User>"):
                    self.assertNotIn(hidden, r.text)
                hubs = ET.fromstring(r.content).findall("HUB")
                self.assertEqual((hubs[0].findtext("NEX_Name"), hubs[0].findtext("Service_Name"),
                                  hubs[0].findtext("Alias")), ("HUB_OTHER", "other", "other"))
        # Only the answer changes: the file keeps its lists.
        self.assertEqual(read(os.path.join(self.home, "HTML", "kshxhubs.xml")), on_disk)
        self.assertIn(b"ursula-update", on_disk)

    def test_after_an_addition_the_lists_stay_hidden_and_the_backup_unserved(self):
        r = self.get(SOAP + "/kshxhubs.xml?" + urllib.parse.urlencode(
            [("action", "addhub"), ("nexname", "HUB_V"), ("servicename", "svcv"), ("aliasname", "hv"),
             ("userid", "admin"), ("password", "s3cret")]))
        self.assertEqual(r.status_code, 200, r.text)
        self.assertIn("svcv", r.text)
        self.assertNotIn("ursula-update", r.text)
        r = self.get(SOAP + "/_kshxhubs.xml~")
        self.assertEqual(r.status_code, 404)
        self.assertNotIn("ursula-update", r.text)

    def test_working_copies_are_never_served(self):
        plant_working_copies(os.path.join(self.home, "HTML"))
        for path in WORKING_COPY_PATHS:
            with self.subTest(path):
                status, body = raw_get(self.host.port, path)
                assert_not_served(self, status, body)
        # An ordinary file beside them is served.
        self.assertEqual(self.get(SOAP + "/plain.txt").text, "plain\n")


class HubsFileWithoutValidation(KshTestCase):
    HOST_FILES = {"HTML/kshxhubs.xml": HUBS_WITH_ACCESS}

    def test_hubs_file_is_served_whole_and_working_copies_never(self):
        plant_working_copies(os.path.join(self.host.home, "HTML"))
        r = self.get(SOAP + "/kshxhubs.xml")
        self.assertEqual(r.status_code, 200)
        self.assertEqual(r.content, HUBS_WITH_ACCESS.encode())
        for path in WORKING_COPY_PATHS:
            with self.subTest(path):
                status, body = raw_get(self.host.port, path)
                assert_not_served(self, status, body)


if __name__ == "__main__":
    unittest.main()
