#!/usr/bin/python3
"""Prepares the benchmark hub for kshhost from the benchmark database (table KXX_DISK):
a hub data folder (the demo hub's schema with KXX.DISK in the benchmark's columns, a seed with
the benchmark's twenty managed systems online behind the hub and every row of KXX_DISK) and an
attribute folder whose Disk object describes the same columns.

The hub database itself is created by the hub engine (through kshsql, with the prepared schema
and seed); the rows of KXX_DISK are then copied straight into its backend table, since a seed of
10,000 statements would pass the engine's limit on one script.

Usage: prepare.py BENCH_DB SOURCE_DIR OUT_DIR KSHSQL"""
import os
import re
import sqlite3
import subprocess
import sys

COLUMNS = [  # (column, attribute, schema type, attribute type, length)
    ("ORIGINNODE", "System_Name", "CHAR(32)", 2, 32),
    ("TIMESTAMP", "Timestamp", "CHAR(16)", 2, 16),
    ("MOUNTPT", "Mount_Point", "CHAR(64)", 2, 64),
    ("DEVICE", "Device", "CHAR(16)", 2, 16),
    ("FSTYPE", "FS_Type", "CHAR(16)", 2, 16),
    ("TOTALSPC", "Total_Space", "INTEGER", 1, 4),
    ("FREESPC", "Free_Space", "INTEGER", 1, 4),
    ("USEDPCT", "Used_Percent", "INTEGER", 1, 4),
    ("INODEFREE", "Inodes_Free", "INTEGER", 1, 4),
    ("STATUS", "Status", "INTEGER", 1, 4),
]
STAMP = "1261222235500000"


def quote(v):
    return '"' + str(v).replace('"', '""') + '"'


def main():
    db, src, out, kshsql = sys.argv[1:5]
    hubdata = os.path.join(out, "hubdata")
    attrlib = os.path.join(out, "attrlib")
    os.makedirs(hubdata, exist_ok=True)
    os.makedirs(attrlib, exist_ok=True)

    schema = open(os.path.join(src, "data", "hub", "schema.sql")).read()
    disk = "CREATE TABLE KXX.DISK (%s);" % ", ".join("%s %s" % (c, t) for c, _, t, _, _ in COLUMNS)
    schema, n = re.subn(r"CREATE TABLE KXX\.DISK \([^;]*\);", disk, schema)
    assert n == 1, "the demo schema has no KXX.DISK table"
    open(os.path.join(hubdata, "schema.sql"), "w").write(schema)

    con = sqlite3.connect(db)
    nodes = [r[0] for r in con.execute("SELECT DISTINCT ORIGINNODE FROM KXX_DISK ORDER BY 1")]
    seed = [
        'INSERT INTO O4SRV.INODESTS (NODE, THRUNODE, ORIGINNODE, O4ONLINE, PRODUCT, VERSION, HOSTADDR, LSTDATE) '
        'VALUES ("HUB_DEMO", "HUB_DEMO", "HUB_DEMO", "Y", "EM", "06.30.00", "127.0.0.1", "%s");' % STAMP,
        'INSERT INTO O4SRV.TNODELST (NODE, NODETYPE, NODELIST, LSTDATE) VALUES ("HUB_DEMO", "M", "*ALL_NEX", "%s");'
        % STAMP,
        'INSERT INTO O4SRV.TNODELST (NODE, NODETYPE, NODELIST, LSTDATE) VALUES ("HUB_DEMO", "M", "*HUB", "%s");'
        % STAMP,
        'INSERT INTO SYSTEM.SYSAPPLS AT ("HUB_DEMO") (APPL_NAME, VERSION, LEVEL, TIMESTAMP) '
        'VALUES ("KXX", "01.00.00", "0", "%s");' % STAMP,
    ]
    for node in nodes:
        seed.append('INSERT INTO O4SRV.INODESTS (NODE, THRUNODE, ORIGINNODE, O4ONLINE, PRODUCT, VERSION, HOSTADDR, '
                    'LSTDATE) VALUES (%s, "HUB_DEMO", %s, "Y", "KXX", "01.00.00", "127.0.0.1", "%s");'
                    % (quote(node), quote(node), STAMP))
        seed.append('INSERT INTO O4SRV.TNODELST (NODE, NODETYPE, NODELIST, LSTDATE) VALUES (%s, "M", '
                    '"*KXX_SYSTEMS", "%s");' % (quote(node), STAMP))
        seed.append('INSERT INTO O4SRV.TNODELST (NODE, NODETYPE, NODELIST, LSTDATE) VALUES ("HUB_DEMO", "V", %s, '
                    '"%s");' % (quote(node), STAMP))
    open(os.path.join(hubdata, "seed.sql"), "w").write("\n".join(seed) + "\n")

    hubdb = os.path.join(out, "home", "hub.db")
    os.makedirs(os.path.dirname(hubdb), exist_ok=True)
    env = dict(os.environ, KSH_HUB_DATA=hubdata, KSH_TRACE="0x80")
    subprocess.run([kshsql, "sqlite:" + hubdb, "SELECT NODE FROM O4SRV.INODESTS"], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    names = ", ".join(c for c, _, _, _, _ in COLUMNS)
    hub = sqlite3.connect(hubdb)
    hub.execute("DELETE FROM KXX_DISK")
    hub.executemany("INSERT INTO KXX_DISK (%s) VALUES (%s)" % (names, ", ".join("?" * len(COLUMNS))),
                    con.execute("SELECT %s FROM KXX_DISK ORDER BY rowid" % names))
    # The kit's database has an index on ORIGINNODE, which its peers use for the node filter; the
    # hub engine makes none of its own, so the benchmark hub gets the same one (with statistics,
    # so that the planner prefers it over a scan in row order for the filtered sizes).
    hub.execute('CREATE INDEX IF NOT EXISTS "KXX_DISK_BENCH_O" ON "KXX_DISK" ("ORIGINNODE")')
    hub.commit()
    hub.execute("ANALYZE")
    hub.commit()
    hub.close()

    atr = ["appl KXX"]
    for col, attr, _, typ, length in COLUMNS:
        atr += ["entr ATTR", "tabl DISK", "name Disk.%s" % attr, "colu %s" % col, "type %d" % typ,
                "slng %d" % length, "opgr 1"]
    open(os.path.join(attrlib, "kxx.atr"), "w").write("\n".join(atr) + "\n")
    o4 = open(os.path.join(src, "data", "attrlib", "o4srv.atr")).read()
    open(os.path.join(attrlib, "o4srv.atr"), "w").write(o4)
    print("prepared %d systems, %d rows" % (len(nodes), con.execute("SELECT COUNT(*) FROM KXX_DISK").fetchone()[0]))


if __name__ == "__main__":
    main()
