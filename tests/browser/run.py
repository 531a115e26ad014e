#!/usr/bin/env python3
"""Runs browser test files (tests/browser/*.test.js) with node's test runner, driving Debian's
chromium through playwright-core, which npm installs into a cache folder (KSH_NPM_CACHE, default
~/.cache/kshsoap-npm) the first time. When node, npm, the package or chromium cannot be had, the
run prints one line saying why and exits 77, which CTest reports as skipped, never as passed.

  run.py FILE.test.js ...   run these files (all of them when none is named)
  run.py --install          only install the package (scripts/test.sh does this before the suite)
"""
import fcntl
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE, VERSION = "playwright-core", "1.66.1"
CACHE = os.environ.get("KSH_NPM_CACHE", os.path.join(os.path.expanduser("~"), ".cache", "kshsoap-npm"))
MODULE = os.path.join(CACHE, "node_modules", PACKAGE)
SKIPPED = 77


def skip(why):
    print("browser tests: SKIPPED (not run, not passed): " + why, flush=True)
    sys.exit(SKIPPED)


def installed():
    try:
        with open(os.path.join(MODULE, "package.json")) as f:
            return json.load(f).get("version") == VERSION
    except (OSError, ValueError):
        return False


def install():
    """Installs the package into the cache unless it is there; returns None or why it failed."""
    os.makedirs(CACHE, exist_ok=True)
    with open(os.path.join(CACHE, ".install.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # test files started at once install once
        if installed():
            return None
        npm = shutil.which("npm")
        if npm is None:
            return "npm is not installed"
        try:
            r = subprocess.run([npm, "install", "--no-audit", "--no-fund", "--no-save", "--fetch-retries=1",
                                "--fetch-timeout=30000", "--prefix", CACHE, PACKAGE + "@" + VERSION],
                               capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            return "npm did not install %s@%s within 300 s (is the npm registry reachable?)" % (PACKAGE, VERSION)
        if r.returncode != 0 or not installed():
            lines = [l for l in (r.stderr or r.stdout).splitlines() if l.strip()]
            return "npm could not install %s@%s: %s" % (PACKAGE, VERSION, " / ".join(lines[:2])[:300])
        return None


def chromium():
    named = os.environ.get("KSH_CHROMIUM")
    if named:
        return named if os.access(named, os.X_OK) else None
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return None


def main(args):
    if args == ["--install"]:
        why = install()
        print("browser tests: %s@%s %s" % (PACKAGE, VERSION, "is in " + CACHE if why is None else
                                             "is missing, the browser tests will be skipped: " + why), flush=True)
        return 0
    node = shutil.which("node")
    if node is None:
        skip("node is not installed")
    why = install()
    if why is not None:
        skip(why)
    browser = chromium()
    if browser is None:
        skip("chromium is not installed (scripts/deps.sh installs the Debian package chromium)")
    build = os.path.abspath(os.environ.get("KSH_BUILD_DIR", os.path.join(HERE, "..", "..", "build")))
    if not os.access(os.path.join(build, "kshhost"), os.X_OK):
        print("browser tests: no kshhost in " + build, flush=True)
        return 1
    env = dict(os.environ, KSH_BUILD_DIR=build, KSH_PLAYWRIGHT=MODULE, KSH_CHROMIUM=browser,
               KSH_BROWSER_SHOTS=os.environ.get("KSH_BROWSER_SHOTS", os.path.join(build, "browser-screenshots")))
    files = args or sorted(f for f in os.listdir(HERE) if f.endswith(".test.js"))
    status = 0
    for name in files:
        r = subprocess.run([node, "--test", "--test-reporter=spec", os.path.join(HERE, name)], env=env, cwd=HERE,
                           stdin=subprocess.DEVNULL)
        status = status or r.returncode
    print("browser tests: screenshots in " + env["KSH_BROWSER_SHOTS"], flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
