#!/usr/bin/env python3
"""A node's cost at rest, whatever its groups' age: real groupmsg processes.

  bench/groups_rest.py console [--bin build/groupmsg] [--seconds 30]
      Five nodes on loopback; node 0 creates a group with members 1 to 3.
      Once every member's puller runs and 15 s have passed, prints what each
      node writes to its console (and to conf/log.txt) per second at rest,
      and the lines it writes most often. Beside it, the floor: the bytes of
      the group's pulls themselves on the wire are not counted; what a node
      prints at rest can be zero.

  bench/groups_rest.py lone [--bin build/groupmsg] [--groups 1 1000]
      One node alone (its seed is nobody), following N groups listed in its
      group.data, each with a full shown-message file: CPU seconds used,
      resident memory and threads 30 s after start, and when its group HTTP
      service first answered.

Ports: 29700-29759. Every process is ended by its id.
"""
import argparse
import collections
import os
import re
import secrets
import sys
import time

sys.dont_write_bytecode = True  # no compiled copies of the imports beside them
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import groupmsg  # noqa: E402

# Ports of this benchmark's own, so that it can run beside bench/groupmsg.py.
BASE = groupmsg.BASE = 29700
B58 = groupmsg.B58


def b58encode(b):
    n = int.from_bytes(b, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58[r] + out
    pad = len(b) - len(b.lstrip(b"\0"))
    return "1" * pad + out


class Node(groupmsg.Node):
    """A node of bench/groupmsg.py, with what a node at rest costs."""

    def start(self, seed):
        self.started = time.time()
        super().start(seed)

    def sizes(self):
        log = os.path.join(self.dir, "conf", "log.txt")
        return os.path.getsize(self.out_path), (os.path.getsize(log) if os.path.exists(log) else 0)

    def usage(self):
        """CPU seconds, resident MiB and threads."""
        rss, threads = super().usage()
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        return cpu, rss / 1024.0, threads


STAMP = re.compile(r"^[0-9/:. -]+(\[[A-Z]\] )?|[0-9]+")


def console(binary, seconds):
    nodes = [Node(i, binary) for i in range(5)]
    try:
        groupmsg.start_group(nodes, "rest")
        time.sleep(15)
        before = [n.sizes() for n in nodes]
        time.sleep(seconds)
        after = [n.sizes() for n in nodes]
        total = 0
        for n, b, a in zip(nodes, before, after):
            out_rate = (a[0] - b[0]) / seconds
            total += out_rate
            print("node %d%s: console %.0f B/s at rest (%.1f MB a day), conf/log.txt %.0f B/s" %
                  (n.i, " (member)" if 1 <= n.i <= 3 else (" (owner, member)" if n.i == 0 else " (bystander)"),
                   out_rate, out_rate * 86400 / 1e6, (a[1] - b[1]) / seconds))
            with open(n.out_path, "rb") as f:
                f.seek(b[0])
                lines = f.read(a[0] - b[0]).decode("utf-8", "replace").splitlines()
            common = collections.Counter(STAMP.sub("", l)[:90] for l in lines).most_common(3)
            for text, k in common:
                print("    %5d x %s" % (k, text))
        print("all five nodes: %.0f B/s at rest; floor: 0 B/s (nothing happens)" % total)
    finally:
        for n in nodes:
            n.stop()


def lone(binary, groups):
    for count in groups:
        n = Node(50, binary)
        try:
            conf = os.path.join(n.dir, "conf")
            os.makedirs(conf)
            ids = []
            for _ in range(count):
                g = secrets.token_bytes(32)
                ids.append(b58encode(g))
                # A full shown file: one short of twice the 20,000 kept.
                with open(os.path.join(conf, "pulled-" + g.hex()), "wb") as f:
                    f.write(secrets.token_bytes(8 * 39999))
            with open(os.path.join(n.dir, "group.data"), "w") as f:
                f.write("".join(i + "," for i in ids))
            n.start("127.0.0.1:%d" % (BASE + 59))  # nobody there
            n.node_id(time.time() + 60)
            answered = time.time() - n.started
            time.sleep(max(0, 30 - (time.time() - n.started)))
            cpu, rss, threads = n.usage()
            print("lone node following %4d groups with full shown files: HTTP answered after %.2f s; at 30 s "
                  "%.1f CPU-s, %.0f MB resident, %d threads" % (count, answered, cpu, rss, threads))
        finally:
            n.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["console", "lone"])
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "groupmsg"))
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--groups", type=int, nargs="+", default=[1, 1000])
    a = ap.parse_args()
    a.bin = os.path.abspath(a.bin)
    if a.mode == "console":
        console(a.bin, a.seconds)
    else:
        lone(a.bin, a.groups)


if __name__ == "__main__":
    main()
