"""The files that ship in data/html: every name is lower case (the file server looks names up in
lower case, so a mixed-case name could never be served), each is served with its exact bytes,
and every link of the shipped pages leads to a file that is served."""
import os
import re
import urllib.parse

from kshtest import SOURCE_DIR, KshTestCase

SOAP = "///nex/soap"
HTML = os.path.join(SOURCE_DIR, "data", "html")


def shipped():
    for folder, _, names in os.walk(HTML):
        for name in names:
            yield os.path.relpath(os.path.join(folder, name), HTML)


class ShippedFiles(KshTestCase):
    def test_every_shipped_file_is_lower_case_and_served(self):
        names = sorted(shipped())
        self.assertIn(os.path.join("examples", "qv_get.xml"), names)
        for rel in names:
            with self.subTest(rel):
                self.assertEqual(rel, rel.lower())
                with open(os.path.join(HTML, rel), "rb") as f:
                    want = f.read()
                r = self.get(SOAP + "/" + urllib.parse.quote(rel))
                self.assertEqual(r.status_code, 200)
                self.assertEqual(r.content, want)

    def test_links_of_the_shipped_pages_are_served(self):
        for page in (n for n in shipped() if n.endswith(".htm")):
            with open(os.path.join(HTML, page), encoding="utf-8") as f:
                text = f.read()
            base = os.path.dirname(page)
            for link in re.findall(r'(?:href|src)="([^"#?:]+)"', text):
                with self.subTest(page=page, link=link):
                    target = os.path.normpath(os.path.join(base, link))
                    self.assertTrue(os.path.isfile(os.path.join(HTML, target)), target)
                    self.assertEqual(self.get(SOAP + "/" + target).status_code, 200)


if __name__ == "__main__":
    import unittest
    unittest.main()
