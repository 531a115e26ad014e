"""The include-direction check: the sources pass, and each kind of wrong include is reported."""
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("KSH_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(SOURCE, "scripts", "check-includes.py")


def run(root):
    p = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
    return p.returncode, p.stdout


class CheckIncludesTest(unittest.TestCase):
    def test_the_sources_pass(self):
        rc, out = run(SOURCE)
        self.assertEqual(rc, 0, out)

    def test_every_kind_of_wrong_include_is_reported(self):
        cases = [
            # (file, include line, reported)
            ("server/hub/up.cpp", '#include "server/core/kshstrt.h"', True),
            ("server/request/up.h", '#include "server/http/kshqs.h"', True),
            ("common/up.cpp", '#include "server/request/kshrec.h"', True),
            ("platform/up.cpp", '#include "common/kshxml.h"', True),
            ("server/hub/sibling.cpp", '#include "server/catalog/kshcat.h"', True),
            ("server/exec/lib.cpp", "#include <sqlite3.h>", True),
            ("cli/server.cpp", '#include "server/request/kshrec.h"', True),
            ("platform/hubeng/client.cpp", '#include "platform/ksh_hubsql.h"', True),
            ("server/front/down.cpp", '#include "server/exec/kshreq.h"', False),
            ("server/front/meta.cpp", '#include "server/extended/kshmtrq.h"', True),
            ("server/extended/sub.cpp", '#include "server/front/kshsoap.h"', False),
            ("server/core/top.cpp", '#include "server/http/kshdhtp.h"', False),
            ("platform/lib.cpp", "#include <sqlite3.h>", False),
            ("platform/engine.cpp", '#include "platform/hubeng/hubengine.h"', False),
            ("server/hub/std.cpp", "#include <sys/stat.h>\n#include <vector>", False),
        ]
        for name, line, reported in cases:
            with self.subTest(name=name), tempfile.TemporaryDirectory() as root:
                os.makedirs(os.path.join(root, os.path.dirname(name)))
                with open(os.path.join(root, name), "w") as f:
                    f.write("// a unit\n" + line + "\n")
                rc, out = run(root)
                self.assertEqual(rc, 1 if reported else 0, out)
                if reported:
                    self.assertIn(name + ":2:", out)


if __name__ == "__main__":
    unittest.main()
