"""Every setting is read through the settings table (platform/ksh_settings.cpp): no source reads
the environment itself, and every name a source reads is a record of the table."""
import os
import re
import unittest

SOURCE = os.environ.get("KSH_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
FOLDERS = ("platform", "common", "server", "cli", "host", "tools")
# The table and the thin wrappers over getenv below it.
READERS = ("platform/ksh_settings.cpp", "platform/ksh_env.cpp", "platform/ksh_env.h")
RAW_READ = re.compile(r"\b(getenv|secure_getenv|KSH_GetEnv\w*)\s*\(")
NAMED_READ = re.compile(r'\bKSH_(?:Setting\w*|FindSetting)\s*\(\s*"([A-Za-z0-9_]+)"')
RECORD = re.compile(r'^\s*(?:TEXT|NUMBER|SYSTEM)\("([A-Za-z0-9_]+)"', re.M)


def sources():
    for top in FOLDERS:
        for dirpath, _, files in os.walk(os.path.join(SOURCE, top)):
            for name in sorted(files):
                if name.endswith((".h", ".cpp", ".c")):
                    path = os.path.join(dirpath, name)
                    yield os.path.relpath(path, SOURCE), open(path, encoding="utf-8", errors="replace").read()


class SettingsReadsTest(unittest.TestCase):
    def test_no_source_reads_the_environment_itself(self):
        found = []
        for rel, text in sources():
            if rel in READERS:
                continue
            for number, line in enumerate(text.splitlines(), 1):
                code = line.split("//", 1)[0]
                if RAW_READ.search(code):
                    found.append("%s:%d: %s" % (rel, number, line.strip()))
        self.assertEqual(found, [], "read these through platform/ksh_settings.h")

    def test_every_name_read_is_in_the_table(self):
        table = open(os.path.join(SOURCE, "platform", "ksh_settings.cpp"), encoding="utf-8").read()
        records = set(RECORD.findall(table))
        self.assertGreater(len(records), 10)
        missing = []
        for rel, text in sources():
            for name in NAMED_READ.findall(text):
                if name not in records:
                    missing.append("%s: %s" % (rel, name))
        self.assertEqual(missing, [], "add these to the settings table")


if __name__ == "__main__":
    unittest.main()
