"""The listening line comes once every hub service of the start is published: a request sent right
after it reaches the hub it names, never another hub standing in for one not published yet."""

import unittest

import requests

from kshtest import KshHost

HUBS = 40


def hubs_file():
    hubs = "".join("<HUB><NEX_Name>HUB_S%02d</NEX_Name><Service_Name>s%02d</Service_Name><Alias>s%02d</Alias></HUB>\n"
                   % (i, i, i) for i in range(HUBS))
    return '<?xml version="1.0" encoding="UTF-8"?>\n<ENTERPRISE>\n' + hubs + "</ENTERPRISE>\n"


class StartupRouting(unittest.TestCase):
    def test_every_service_of_the_start_answers_by_its_own_name_after_the_line(self):
        for _ in range(3):
            host = KshHost(files={"HTML/kshxhubs.xml": hubs_file()})
            host.start()
            try:
                # A file that does not exist is reported under the name that follows the service:
                # a request routed to another hub would name "soap/nosuch.txt".
                for service in ["soap"] + ["s%02d" % i for i in (HUBS - 1, 0)]:
                    r = requests.get("%s///nex/%s/nosuch.txt" % (host.url, service), timeout=30)
                    self.assertEqual(r.status_code, 404)
                    self.assertIn("<EM>nosuch.txt</EM>", r.text, service)
            finally:
                host.stop()
                problems = host.problems([r"lookup of hub HUB_S\d+ failed"])
                host.cleanup()
            self.assertEqual(problems, [])


if __name__ == "__main__":
    unittest.main()
