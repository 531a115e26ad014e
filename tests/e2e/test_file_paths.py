"""Files asked for beside the service: the relative links of the page at ///nex/soap (no trailing
slash) lead to ///nex/NAME, and those of /soap to /NAME. Such a path names that file, never the
default page."""
import os

from kshtest import SOURCE_DIR, KshTestCase

HTML = os.path.join(SOURCE_DIR, "data", "html")


def shipped(name):
    with open(os.path.join(HTML, name), "rb") as f:
        return f.read()


class FilesBesideTheService(KshTestCase):

    def test_relative_links_of_every_entry_url_reach_the_file(self):
        # (page URL, where the browser resolves a relative link "kshstyle.css" from it)
        for page, link in (("///nex/soap", "///nex/kshstyle.css"), ("///nex/soap/", "///nex/soap/kshstyle.css"),
                           ("/soap", "/kshstyle.css"), ("/nex/soap", "/nex/kshstyle.css")):
            r = self.get(link)
            self.assertEqual(r.status_code, 200, page)
            self.assertEqual(r.headers["Content-Type"], "text/css", page)
            self.assertEqual(r.content, shipped("kshstyle.css"), page)
        for target, name in (("///nex/login.htm", "login.htm"), ("/LOGIN.HTM", "login.htm"),
                             ("///nex/kshtable.xsl", "kshtable.xsl"), ("///nex/kshsoap.wsdl", "kshsoap.wsdl")):
            r = self.get(target)
            self.assertEqual(r.status_code, 200, target)
            self.assertEqual(r.content, shipped(name), target)

    def test_a_missing_file_beside_the_service_is_not_found(self):
        for target, name in (("///nex/missing.css", "missing.css"), ("/nothing/here", "nothing/here")):
            r = self.get(target)
            self.assertEqual(r.status_code, 404, target)
            self.assertIn("File <EM>%s</EM> not found" % name, r.text, target)
            self.assertNotIn(b"<textarea", r.content, target)

    def test_the_service_and_the_service_id_alone_give_the_default_page(self):
        for target in ("///nex/soap", "///nex", "///nex/", "/"):
            r = self.get(target)
            self.assertEqual(r.status_code, 200, target)
            self.assertEqual(r.content, shipped("kshhsoap.htm"), target)

    def test_names_beside_the_service_are_checked_like_others(self):
        for target in ("///nex/%2e%2e/hub.db", "///nex/.hidden", "/%2E%2E%2Fhub.db"):
            r = self.get(target)
            self.assertEqual(r.status_code, 400, target)
            self.assertIn("Illegal filename specified", r.text, target)

    def test_the_style_sheet_of_a_result_document_resolves(self):
        # The result of ///nex/soap?...&xsl=kshtable.xsl names "kshtable.xsl": ///nex/kshtable.xsl.
        r = self.get("///nex/soap?action=start&table=KXX.DISK&xsl=kshtable.xsl")
        self.assertIn('<?xml-stylesheet type="text/xsl" href="kshtable.xsl" ?>', r.text)
        r = self.get("///nex/kshtable.xsl")
        self.assertEqual(r.headers["Content-Type"], "text/xml; charset=utf-8")
        self.assertIn(b"<xsl:stylesheet", r.content)
