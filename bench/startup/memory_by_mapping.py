"""Where the UI process's resident memory goes: starts the program's start-up probe and
the bare WebKitGTK peer (each with --idle), reads /proc/<pid>/smaps once the page has
loaded and idled, and lists the mappings by how much more the program holds.
Usage (under a display and a session bus, as run.sh sets them up):
    python3 bench/startup/memory_by_mapping.py build/bench/startup/startup_probe build/bench/startup/startup_peer
"""
import subprocess, sys, time, collections, os, re
def measure(prog):
    p = subprocess.Popen([prog, "--idle"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    for line in p.stdout:
        if line.startswith("IDLE"): break
    agg = collections.Counter(); anon_heap = 0
    name = None
    with open(f"/proc/{p.pid}/smaps") as f:
        for line in f:
            m = re.match(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$", line)
            if m:
                name = m.group(1) or "[anon]"
                name = re.sub(r"\(deleted\)", "", name).strip()
                continue
            if line.startswith("Rss:"):
                agg[name] += int(line.split()[1])
    total = sum(agg.values())
    p.stdin.close()
    p.wait()
    return total, agg
t1, a1 = measure(sys.argv[1]); t2, a2 = measure(sys.argv[2])
print("probe", t1, "peer", t2, "ratio %.3f" % (t1/t2))
keys = set(a1) | set(a2)
diff = sorted(keys, key=lambda k: -(a1[k]-a2[k]))
for k in diff[:40]:
    print("%7d %7d %7d  %s" % (a1[k]-a2[k], a1[k], a2[k], k))
