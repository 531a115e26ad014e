"""Meta requests end to end on the demo hub: bundles of sub-requests with their frames, prefix and
suffix files and style sheets; execute requests; export requests to files and to the warehouse
(SQLite, and PostgreSQL when the test cluster runs); and the files every request names kept
inside the file directory."""

import datetime
import os
import sqlite3
import subprocess
import threading
import unittest

from kshtest import KshTestCase
from metahelp import COUNT_SHEET, DISKS, SOAP_PATH, Answer, envelope, request

SELF_EXEC = "<QV_Execute><filename>self.xml</filename></QV_Execute>"

FILES = {
    "HTML/pre.txt": "<BUNDLE>",
    "HTML/suf.txt": "</BUNDLE>",
    "HTML/count.xsl": COUNT_SHEET,
    "HTML/broken.xsl": "<xsl:stylesheet",
    "HTML/disks.xml": envelope(DISKS),
    "HTML/part.txt": "<PART>attached</PART>",
    "HTML/self.xml": SELF_EXEC,
    "HTML/sub/keep.txt": "",
    "outside.txt": "<SECRET>outside</SECRET>",
    "outside.xsl": COUNT_SHEET,
}

# Error-class lines the refusals below trace on purpose.
EXPECTED = [r"not a file of the file directory", r"Style sheet .* not applied", r"Style sheet read",
            r"Invalid Hub Alias", r"chain of meta requests", r"QV_Export stores nothing", r"not a readable file",
            r"Style sheet access", r"no such file in the file directory", r"Error attempting to export", r"PostgreSQL warehouse", r"Unable to open"]


class MetaCase(KshTestCase):
    HOST_FILES = FILES
    EXPECTED_ERRORS = EXPECTED

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # A link that leaves the file directory, for the link cases.
        home = cls.host.home
        for name, target in (("HTML/link.txt", "outside.txt"), ("HTML/link.xsl", "outside.xsl"),
                             ("HTML/linkdir", ".")):
            os.symlink(os.path.join(home, target), os.path.join(home, name))

    def meta(self, body):
        return Answer(self.post(SOAP_PATH, body))

    def html(self, *parts):
        return os.path.join(self.host.home, "HTML", *parts)


class BundleTest(MetaCase):
    def test_no_requests_gives_prefix_and_suffix_only(self):
        a = self.meta("<QV_Export><filename>a</filename><prefix>pre.txt</prefix><suffix>suf.txt</suffix></QV_Export>")
        self.assertEqual(a.content, "<BUNDLE></BUNDLE>")

    def test_frames_in_document_order_and_each_kind(self):
        body = ("<QV_Export><filename>a</filename>"
                + request(DISKS, "a")
                + request("<attach>part.txt</attach>", "b")
                + request("<insert><X k=\"1&amp;2\">v &lt; w</X></insert>", 'c&quot;&lt;')
                + request("<unknown/>", "d")
                + request("<attach>no-such-file</attach>")
                + request("<execute><filename>disks.xml</filename></execute>", "e")
                + "</QV_Export>")
        a = self.meta(body)
        self.assertIsNone(a.fault, a.text[:400])
        c = a.content
        self.assertTrue(c.startswith('<XML ID="a"><TABLE name="KXX.DISK">'), c[:200])
        self.assertIn('</TABLE>\n</XML><XML ID="b"><PART>attached</PART></XML>', c)
        self.assertIn('<XML ID="c&quot;&lt;"><X k="1&amp;2">v &lt; w</X></XML>', c)
        self.assertIn('<XML ID="d"></XML>\n<error>Unable to attach file</error>\n<XML ID="e"><TABLE', c)
        self.assertEqual(a.rows(), 6)

    def test_unknown_hub_alias_of_a_query(self):
        a = self.meta("<QV_Export><filename>a</filename>"
                      + request("<QV_Get><hub>NO_SUCH_HUB</hub><table>KXX.DISK</table></QV_Get>")
                      + request("<attach>part.txt</attach>") + "</QV_Export>")
        self.assertEqual(a.faultstring, "Invalid Hub Alias.")
        self.assertEqual(a.detail, "NO_SUCH_HUB")

    def test_persisted_query_is_resumed_by_its_handle(self):
        first = self.meta("<QV_Export><filename>a</filename>"
                          + request(DISKS.replace("<QV_Get>", '<QV_Get persist="yes">')) + "</QV_Export>")
        handle = __import__("re").search(r'handle="(\d+)"', first.content).group(1)
        again = self.meta("<QV_Export><filename>a</filename>"
                          + request('<QV_Get handle="%s"><table>KXX.DISK</table></QV_Get>' % handle) + "</QV_Export>")
        self.assertIsNone(again.fault, again.text[:300])
        self.assertIn('handle="%s"' % handle, again.content)

    def test_style_sheet_transforms_the_bundle(self):
        a = self.meta("<QV_Export><filename>a</filename><stylesheet>count.xsl</stylesheet><prefix>pre.txt</prefix>"
                      "<suffix>suf.txt</suffix>" + request(DISKS, "a") + request(DISKS, "b") + "</QV_Export>")
        self.assertEqual(a.content, "rows=6")
        # Without prefix and suffix the frames are many top elements: transformed all the same.
        a = self.meta("<QV_Export><filename>a</filename><stylesheet>count.xsl</stylesheet>"
                      + request(DISKS, "a") + request(DISKS) + "</QV_Export>")
        self.assertEqual(a.content, "rows=6")

    def test_style_sheet_that_fails_keeps_the_output_and_marks_it(self):
        for sheet in ("broken.xsl", "missing.xsl", "../outside.xsl", "link.xsl", "/etc/passwd"):
            a = self.meta("<QV_Export><filename>a</filename><stylesheet>%s</stylesheet>" % sheet
                          + request("<attach>part.txt</attach>", "a") + "</QV_Export>")
            self.assertEqual(a.content, '<XML ID="a"><PART>attached</PART></XML><transform>FAILED</transform>', sheet)


class SafeFilesTest(MetaCase):
    """Every file a request names stays inside the file directory, each refusal in its element's
    own way."""

    OUTSIDE = ["../outside.txt", "/etc/passwd", "link.txt", "linkdir/outside.txt", "sub/../../outside.txt"]

    def test_prefix_and_suffix_outside_are_skipped(self):
        for name in self.OUTSIDE:
            a = self.meta("<QV_Export><filename>a</filename><prefix>%s</prefix><suffix>%s</suffix>" % (name, name)
                          + request("<attach>part.txt</attach>") + "</QV_Export>")
            self.assertEqual(a.content, "<PART>attached</PART>", name)

    def test_attach_outside_gives_the_error_element(self):
        for name in self.OUTSIDE:
            a = self.meta("<QV_Export><filename>a</filename>" + request("<attach>%s</attach>" % name) + "</QV_Export>")
            self.assertEqual(a.content, "\n<error>Unable to attach file</error>\n", name)

    def test_execute_outside_is_refused_with_the_name(self):
        for name in self.OUTSIDE + ["missing.xml"]:
            a = self.meta("<QV_Execute><filename>%s</filename></QV_Execute>" % name)
            self.assertEqual(a.faultstring, "Unable to open or read execute file.", name)
            self.assertEqual(a.detail, name)

    def test_export_outside_is_refused_and_writes_nothing(self):
        before = sorted(os.listdir(self.host.home))
        for name in ["../escaped.xml", "/tmp/ksh-escaped.xml", "link.txt", "linkdir/escaped.xml", "nodir/x.xml"]:
            a = self.meta("<QV_Export><filename>%s</filename>" % name + request(DISKS) + "</QV_Export>")
            self.assertEqual(a.faultstring, "Unable to open file.", name)
            self.assertEqual(a.detail, name)
        self.assertEqual(sorted(os.listdir(self.host.home)), before)
        self.assertFalse(os.path.exists("/tmp/ksh-escaped.xml"))
        with open(os.path.join(self.host.home, "outside.txt")) as f:
            self.assertEqual(f.read(), "<SECRET>outside</SECRET>")


class ExecuteTest(MetaCase):
    def test_stored_query_runs_as_if_posted(self):
        a = self.meta("<QV_Execute><filename>disks.xml</filename></QV_Execute>")
        self.assertIsNone(a.fault, a.text[:300])
        self.assertEqual(a.rows(), 3)

    def test_missing_filename(self):
        self.assertEqual(self.meta("<QV_Execute/>").faultstring, "Execute filename tag missing.")
        self.assertEqual(self.meta("<QV_Execute><filename/></QV_Execute>").faultstring, "Execute filename missing.")

    def test_a_file_that_executes_itself_ends_with_a_client_error(self):
        a = self.meta(SELF_EXEC)
        self.assertEqual(a.faultstring, "Request chain exceeds 8 levels.")
        self.assertEqual(a.faultcode, "SOAP-ENV:Client")
        # The server still answers.
        self.assertEqual(self.meta("<QV_Execute><filename>disks.xml</filename></QV_Execute>").rows(), 3)


class ExportFileTest(MetaCase):
    def test_file_with_date_variable_is_written_in_the_file_directory(self):
        a = self.meta("<QV_Export><filename>exp_$yymodd$.xml</filename>" + request(DISKS, "a") + "</QV_Export>")
        self.assertIsNone(a.fault, a.text[:300])
        today = datetime.datetime.now().strftime("%y%m%d")
        with open(self.html("exp_%s.xml" % today)) as f:
            written = f.read()
        self.assertEqual(written, a.content)
        self.assertFalse([n for n in os.listdir(self.html()) if n.startswith("exp_") and not n.endswith(".xml")])

    def test_name_with_a_folder_is_taken_below_the_file_directory(self):
        a = self.meta("<QV_Export><filename>sub/out.xml</filename>" + request("<attach>part.txt</attach>")
                      + "</QV_Export>")
        self.assertIsNone(a.fault)
        with open(self.html("sub", "out.xml")) as f:
            self.assertEqual(f.read(), "<PART>attached</PART>")

    def test_one_character_name_answers_the_output_and_writes_no_file(self):
        before = sorted(os.listdir(self.html())), sorted(os.listdir(self.host.home))
        a = self.meta("<QV_Export><filename>a</filename>" + request(DISKS) + "</QV_Export>")
        self.assertEqual(a.rows(), 3)
        self.assertEqual((sorted(os.listdir(self.html())), sorted(os.listdir(self.host.home))), before)

    def test_bad_requests(self):
        self.assertEqual(self.meta("<QV_Export>" + request(DISKS) + "</QV_Export>").faultstring,
                         "Export filename or warehouse missing.")
        a = self.meta("<QV_Export><filename>x$mmdd$.xml</filename>" + request(DISKS) + "</QV_Export>")
        self.assertEqual(a.faultstring, "Invalid export filename date/time stamp variable.")
        self.assertEqual(a.detail, "x$mmdd$.xml")

    def test_long_document_is_written_whole(self):
        with open(self.html("big.txt"), "w") as f:
            f.write("<BIG>" + "x" * 40000 + "</BIG>")
        a = self.meta("<QV_Export><filename>big.xml</filename>" + request("<attach>big.txt</attach>") + "</QV_Export>")
        self.assertIsNone(a.fault)
        self.assertEqual(os.path.getsize(self.html("big.xml")), 40011)


class WarehouseCase(MetaCase):
    def export(self, inner, user="meta"):
        return self.meta("<QV_Export><warehouse/>" + request("<QV_Get><userid>%s</userid>%s" % (user, inner[8:]))
                         + "</QV_Export>")

    def check_row(self, row, user, content):
        userid, writetime, xmldata = row
        self.assertEqual(userid, user)
        self.assertRegex(writetime, r"^1\d{12}000$")
        self.assertEqual(writetime[:7], "%03d%02d%02d" % (datetime.datetime.now().year - 1900,
                                                         datetime.datetime.now().month, datetime.datetime.now().day))
        self.assertEqual(xmldata, content)


class WarehouseSqliteTest(WarehouseCase):
    def rows(self):
        db = sqlite3.connect(os.path.join(self.host.home, "warehouse.db"))
        try:
            return db.execute("SELECT USERID, WRITETIME, XMLDATA FROM SNAPSHOT ORDER BY rowid").fetchall()
        finally:
            db.close()

    def test_export_adds_a_snapshot_row_and_the_files_are_laid_out_to_the_byte(self):
        a = self.export(DISKS)
        self.assertIsNone(a.fault, a.text[:300])
        rows = self.rows()
        self.check_row(rows[-1], "meta", a.content)
        with open(os.path.join(self.host.home, "kshsnap.hdr"), "rb") as f:
            self.assertEqual(f.read(), b"SNAPSHOT.USERID(char,0,16)\tWRITETIME(char,16,16)\tSNAPSHOT.XMLDATA(char,32,32000)")
        with open(os.path.join(self.host.home, "kshsnap"), "rb") as f:
            record = f.read()
        self.assertEqual(len(record), 32032)
        self.assertEqual(record[:16], b"meta            ")
        self.assertEqual(record[32:32 + len(a.content)], a.content.encode())
        self.assertEqual(record[32 + len(a.content):], b" " * (32000 - len(a.content)))

    def test_long_document_is_cut_to_32000_bytes(self):
        with open(self.html("big.txt"), "w") as f:
            f.write("<BIG>" + "y" * 40000 + "</BIG>")
        a = self.meta("<QV_Export><warehouse/>" + request("<attach>big.txt</attach>") + "</QV_Export>")
        self.assertIsNone(a.fault)
        self.assertEqual(self.rows()[-1][2], ("<BIG>" + "y" * 40000)[:32000])

    def test_two_exports_at_once_both_arrive_whole(self):
        before = len(self.rows())
        answers = {}

        def run(user, name):
            answers[user] = self.meta("<QV_Export><warehouse/><request><QV_Get><userid>%s</userid>"
                                      "<table>KXX.DISK</table><targets>%s</targets><column>ORIGINNODE</column>"
                                      "</QV_Get></request></QV_Export>" % (user, name))

        threads = [threading.Thread(target=run, args=("user%d" % i, n))
                   for i, n in enumerate(["web01:KXX", "db01:KXX", "web02:KXX", "hubagent:KXX"])]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        rows = self.rows()[before:]
        self.assertEqual(len(rows), 4)
        for row in rows:
            self.check_row(row, row[0], answers[row[0]].content)


@unittest.skipUnless(os.environ.get("KSH_TEST_PG_URI"), "the PostgreSQL test cluster is not running")
class WarehousePostgresTest(WarehouseCase):
    @classmethod
    def setUpClass(cls):
        cls.HOST_ENV = {"KSH_WAREHOUSE": os.environ["KSH_TEST_PG_URI"]}
        cls.psql("DROP TABLE IF EXISTS SNAPSHOT")
        super().setUpClass()

    @classmethod
    def psql(cls, sql):
        return subprocess.run(["psql", os.environ["KSH_TEST_PG_URI"], "-X", "-A", "-t", "-c", sql],
                              capture_output=True, text=True, check=True).stdout

    def test_export_adds_a_snapshot_row(self):
        a = self.export(DISKS, user="pguser")
        self.assertIsNone(a.fault, a.text[:300])
        out = self.psql("SELECT encode(convert_to(USERID || chr(31) || WRITETIME || chr(31) || XMLDATA, 'UTF8'), 'hex')"
                        " FROM SNAPSHOT WHERE USERID = 'pguser'").split()
        self.assertEqual(len(out), 1)
        self.check_row(tuple(bytes.fromhex(out[0]).decode().split("\x1f")), "pguser", a.content)


if __name__ == "__main__":
    unittest.main()
