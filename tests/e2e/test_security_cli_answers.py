"""kshcli against answers it must not take for good ones: an answer over its size cap and one
nested a million elements deep both end with exit status 4 ("answer cannot be read")."""

import unittest

from test_cli import CannedServer, cli_env, run_cli


class UnreadableAnswers(unittest.TestCase):
    def serve(self, answer):
        s = CannedServer(answer)
        self.addCleanup(s.close)
        return s

    def test_answers_that_cannot_be_read(self):
        row = "<ROW><System_Name>web01:KXX</System_Name></ROW>\n"
        cases = [
            # (what, answer, environment)
            ("over the size cap", "<DATA>\n" + row * 2000 + "</DATA>", {"KUI_SOAP_MAX_RESPONSE": "4096"}),
            ("a million deep", "<a>" * 1000000 + "</a>" * 1000000, {}),
            ("a million deep around rows", "<a>" * 1000000 + "<DATA>" + row + "</DATA>" + "</a>" * 1000000, {}),
            ("a million deep fault", "<a>" * 1000000 + "<faultstring>x</faultstring>" + "</a>" * 1000000, {}),
        ]
        for what, answer, env in cases:
            with self.subTest(what):
                s = self.serve(lambda b, a=answer: (200, a))
                rc, out, err = run_cli(["--server", s.address(), "query", "-t", "KXX.DISK"], env=cli_env(**env))
                self.assertEqual(rc, 4, out + err)
                self.assertIn("cannot be read", err)
                self.assertEqual(out, "")
                self.assertNotIn("AddressSanitizer", err)

    def test_answers_within_the_bounds_still_read(self):
        row = "<ROW><System_Name>web01:KXX</System_Name></ROW>\n"
        s = self.serve(lambda b: (200, "<DATA>\n" + row * 2000 + "</DATA>"))
        rc, out, err = run_cli(["--server", s.address(), "query", "-t", "KXX.DISK", "-s", ","],
                               env=cli_env(KUI_SOAP_MAX_RESPONSE=str(1 << 20)))
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(out.count("web01:KXX"), 2000)
        nested = "<a>" * 100 + "<DATA>" + row + "</DATA>" + "</a>" * 100
        s = self.serve(lambda b: (200, nested))
        rc, out, err = run_cli(["--server", s.address(), "query", "-t", "KXX.DISK"])
        self.assertEqual(rc, 0, out + err)
        self.assertIn("web01:KXX", out)


if __name__ == "__main__":
    unittest.main()
