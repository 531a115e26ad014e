#!/usr/bin/python3
"""Server CPU per request beside requests/s, from a bench kit run's results.tsv, and our
throughput as a ratio of each peer's measured in the same run (both figures shown).

Usage: cpu_table.py results.tsv [ours-name]"""
import csv
import sys


def main(path, ours):
    with open(path) as f:
        rows = list(csv.DictReader(f, delimiter="\t"))
    rate, cpu_us = {}, {}
    print("| peer | rows | conc | req/s | server CPU us/request |")
    print("|---|---:|---:|---:|---:|")
    for r in rows:
        dur = int(r["duration_us"]) / 1e6 or 1
        n = int(r["requests"])
        key = (r["peer"], r["rows_expected"] or r["size"], r["conc"])
        rate[key] = n / dur
        us = float(r["cpu_s"]) * 1e6 / n if r["cpu_s"] not in ("", "-") and n > 0 else None
        cpu_us[key] = us
        print("| %s | %s | %s | %.0f | %s |" % (key[0], key[1], key[2], rate[key], "%.1f" % us if us else "-"))
    peers = [p for p in dict.fromkeys(k[0] for k in rate) if p != ours and p not in ("nginx-get", "ours-static")]
    if not any(k[0] == ours for k in rate):
        return
    print()
    print("| rows | conc | peer | %s req/s | peer req/s | ratio | %s / peer CPU us/request |" % (ours, ours))
    print("|---:|---:|---|---:|---:|---:|---:|")
    for (p, size, conc), r in rate.items():
        if p != ours:
            continue
        for peer in peers:
            other = rate.get((peer, size, conc))
            if not other:
                continue
            a, b = cpu_us.get((p, size, conc)), cpu_us.get((peer, size, conc))
            cpu = "%.1f / %.1f" % (a, b) if a and b else "-"
            print("| %s | %s | %s | %.0f | %.0f | %.2f | %s |" % (size, conc, peer, r, other, r / other, cpu))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "ours")
