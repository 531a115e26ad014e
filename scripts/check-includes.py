#!/usr/bin/env python3
"""Include-direction check: every #include of our own code points down the layers

    host, tools -> server/core -> server/http -> server/extended -> server/front -> server/exec
      -> server/hub, server/catalog -> server/request -> common -> platform

(the extended request layer composes requests that it runs through the front ends again)

and a header of a third-party library (anything that is not the C or C++ standard library or
POSIX) is included only under platform/. cli/ uses only common/ and platform/. Inside platform/,
the hub engine (platform/hubeng/) sits below the hub SQL client and never includes its header.

Usage: check-includes.py [ROOT]   (default: the folder above this script). Prints each wrong
include as FILE:LINE: reason and exits 1 when there is one, 0 otherwise.
"""
import os
import re
import sys

# Folder -> rank. A file may include a folder of lower rank, or its own folder.
RANKS = [
    ("platform", 1),
    ("common", 2),
    ("server/request", 3),
    ("server/hub", 4),
    ("server/catalog", 4),
    ("server/exec", 5),
    ("server/front", 6),
    ("server/extended", 7),
    ("server/http", 8),
    ("server/core", 9),
    ("cli", 3),
    ("host", 10),
    ("tools", 10),
]
# Folders a folder may not reach although their rank is lower (cli is a separate leaf; the tools
# and the host use the library's faces, not server internals, except the host's start face).
FORBIDDEN = {
    "cli": ("server/",),
}
# Headers a subfolder may not use: the hub engine sits below the hub SQL client.
HEADER_FORBIDDEN = {
    "platform/hubeng/": ("platform/ksh_hubsql.h",),
}
SCANNED = ("platform", "common", "server", "cli", "host", "tools")

# System headers: the C++ standard library has no suffix; C and POSIX headers are listed.
SYSTEM_HEADERS = set("""
assert.h ctype.h dirent.h dlfcn.h errno.h fcntl.h float.h getopt.h inttypes.h limits.h locale.h
malloc.h math.h netdb.h poll.h pthread.h pwd.h sched.h signal.h stdarg.h stdbool.h stddef.h
stdint.h stdio.h stdlib.h string.h strings.h syslog.h termios.h time.h unistd.h wchar.h
arpa/inet.h netinet/in.h netinet/tcp.h sys/epoll.h sys/file.h sys/ioctl.h sys/mman.h
sys/resource.h sys/select.h sys/socket.h sys/stat.h sys/syscall.h sys/time.h sys/types.h
sys/uio.h sys/un.h sys/wait.h linux/openat2.h
""".split())

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def folder_of(path):
    """The ranked folder that path lies in (the longest match), or None."""
    best = None
    for name, _ in RANKS:
        if path == name or path.startswith(name + "/"):
            if best is None or len(name) > len(best):
                best = name
    return best


def rank_of(folder):
    return dict(RANKS)[folder]


def check_file(root, rel):
    faults = []
    here = folder_of(os.path.dirname(rel))
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, target = m.groups()
            where = "%s:%d: " % (rel, number)
            if kind == "<":
                third_party = "." in target and target not in SYSTEM_HEADERS
                if third_party and not rel.startswith("platform/"):
                    faults.append(where + "third-party header <%s> outside platform/" % target)
                continue
            below = [d for d, names in HEADER_FORBIDDEN.items() if rel.startswith(d) and target in names]
            if below:
                faults.append(where + '"%s": %s sits below it' % (target, below[0]))
                continue
            there = folder_of(os.path.dirname(target))
            if here is None or there is None or there == here:
                continue
            if any(target.startswith(p) for p in FORBIDDEN.get(here, ())):
                faults.append(where + '"%s": %s/ may not use %s/' % (target, here, there))
            elif rank_of(there) >= rank_of(here):
                faults.append(where + '"%s" points up: %s/ is not below %s/' % (target, there, here))
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    faults = []
    for top in SCANNED:
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if name.endswith((".h", ".hpp", ".c", ".cpp")):
                    faults += check_file(root, os.path.relpath(os.path.join(dirpath, name), root))
    for fault in sorted(faults):
        print(fault)
    if faults:
        print("%d include(s) against the layers" % len(faults))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
