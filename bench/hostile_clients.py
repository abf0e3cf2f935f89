#!/usr/bin/env python3
"""Client- and peer-side attacks on one groupmsg node, at 1,000 and 10,000.

Five groupmsg processes on loopback as in bench/groupmsg.py: node 0 creates a
group with members 1, 2 and 3. Node 1 is the target. For each attack and size
the script prints the target's peak threads and resident memory during the
attack, the growth of its IM store folder, the longest /nodeid answer it gave
meanwhile, and the delay from an honest /send on node 2 until every member
showed it, during the attack against the same at rest. It asserts nothing.

Attacks (n is the size):
  send-burst   n /send requests to the target from 32 clients at once
  slow         n connections that trickle their request head, 64 at a time
  big-body     n requests announcing a 400 MiB body, none of it sent
  get-wait     n /get of a group nobody serves, 64 at a time (each waits on
               the network)
  invite       n join-group invitations (direct message 9876) for made-up
               groups, sent by node 4 through its SDK web server
  slow-mix     n connections of each kind held at once for 20 s: heads
               trickled a byte at a time, bodies trickled a byte at a time
               after a whole head, and idle keep-alive connections after one
               request; each one the node drops is opened again. Prints the
               honest /nodeid p50/p99 and the node's threads, against rest.

  bench/hostile_clients.py [--bin build/groupmsg] [--sizes 1000,10000]
                           [--attacks send-burst,slow,...]
  bench/hostile_clients.py --slow-mix 256 [--bin build/groupmsg]
                           (the slow-mix table alone, on one node)

Ports: 29600-29659 (those of bench/groupmsg.py). Every process is ended by its
id.
"""
import argparse
import hashlib
import http.client
import json
import os
import socket
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import groupmsg  # noqa: E402  (Node, start_group, pct, ports, B58)


def b58(raw):
    n = int.from_bytes(raw, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = groupmsg.B58[r] + out
    pad = len(raw) - len(raw.lstrip(b"\0"))
    return "1" * pad + out


def made_up_gid(i):
    return b58(hashlib.sha256(("made up %d" % i).encode()).digest())


def du(path):
    total = 0
    for root, _, files in os.walk(path):
        for f in files:
            try:
                total += os.path.getsize(os.path.join(root, f))
            except OSError:
                pass
    return total


class Sampler(threading.Thread):
    """Peak threads and RSS of one process while it runs."""

    def __init__(self, node):
        super().__init__(daemon=True)
        self.node = node
        self.stop = threading.Event()
        self.peak_rss = self.peak_threads = 0

    def run(self):
        while not self.stop.is_set():
            try:
                rss, threads = self.node.usage()
                self.peak_rss = max(self.peak_rss, rss)
                self.peak_threads = max(self.peak_threads, threads)
            except OSError:
                pass
            self.stop.wait(0.05)


def group_port(node):
    return groupmsg.BASE + 20 + node.i


def web_port(node):
    return groupmsg.BASE + 10 + node.i


def post(port, path, body, timeout=30):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request("POST", path, body=body.encode(), headers={"Content-Type": "application/json"})
        r = c.getresponse()
        return r.status, r.read().decode("utf-8", "replace")
    except OSError as e:
        return 0, str(e)
    finally:
        c.close()


def in_parallel(n, workers, fn):
    """fn(k) for k in range(n), from `workers` threads."""
    nxt = [0]
    lock = threading.Lock()

    def run():
        while True:
            with lock:
                k = nxt[0]
                nxt[0] += 1
            if k >= n:
                return
            fn(k)

    ts = [threading.Thread(target=run, daemon=True) for _ in range(workers)]
    for t in ts:
        t.start()
    return ts


def attack_send_burst(target, gid, n):
    body = json.dumps({"gid": gid, "msg": "burst"})
    return in_parallel(n, 32, lambda k: post(group_port(target), "/send", body))


def attack_slow(target, gid, n):
    def one(k):
        s = None
        try:
            s = socket.create_connection(("127.0.0.1", group_port(target)), timeout=30)
            s.sendall(b"POST /nodeid HTTP/1.1\r\nHost: x\r\nX-Slow: ")
            for _ in range(240):  # two minutes at most, if never dropped
                s.sendall(b"x")
                time.sleep(0.5)
        except OSError:
            pass  # dropped by the node
        finally:
            if s:
                s.close()
    return in_parallel(n, 256, one)


def attack_big_body(target, gid, n):
    head = ("POST /create HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n{\"name\":\"" % (400 << 20)).encode()

    def one(k):
        try:
            s = socket.create_connection(("127.0.0.1", group_port(target)), timeout=30)
            s.sendall(head)
            s.recv(4096)
            s.close()
        except OSError:
            pass
    return in_parallel(n, 16, one)


def attack_get_wait(target, gid, n):
    body = json.dumps({"gid": made_up_gid(-1)})
    return in_parallel(n, 64, lambda k: post(group_port(target), "/get", body))


def attack_invite(target, n, attacker, attacker_id, target_keys):
    to, topuk = target_keys

    def one(k):
        text = "%s:%s" % (attacker_id, made_up_gid(k))
        q = urllib.parse.urlencode({"id": "9876", "to": to, "topuk": topuk, "msg": text})
        c = http.client.HTTPConnection("127.0.0.1", web_port(attacker), timeout=30)
        try:
            c.request("POST", "/sendmessage", body=q, headers={"Content-Type": "application/x-www-form-urlencoded"})
            c.getresponse().read()
        except OSError:
            pass
        finally:
            c.close()
    return in_parallel(n, 16, one)


class SlowMix(threading.Thread):
    """n trickling heads, n trickling bodies and n idle keep-alive
    connections to one port, all from this one thread (non-blocking
    sockets); each one the server drops is opened again at once."""

    HEAD = b"GET /nodeid HTTP/1.1\r\nHost: x\r\nX-Slow: "
    BODY = (b"POST /create HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: 100000\r\n\r\n{\"name\":\"")
    IDLE = b"GET /nodeid HTTP/1.1\r\nHost: x\r\n\r\n"

    def __init__(self, port, n, pace=0.2):
        super().__init__(daemon=True)
        self.port, self.n, self.pace = port, n, pace
        self.stop = threading.Event()
        self.held = 0
        self.reopened = 0

    def open(self, kind):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect_ex(("127.0.0.1", self.port))
        except OSError:
            pass
        return {"s": s, "kind": kind, "sent": False, "next": time.time() + 0.05}

    def run(self):
        import select
        conns = [self.open(k) for k in ("head", "body", "idle") for _ in range(self.n)]
        while not self.stop.is_set():
            now = time.time()
            held = 0
            for i, c in enumerate(conns):
                s = c["s"]
                try:
                    r, _, _ = select.select([s], [], [], 0)
                    if r:
                        data = s.recv(65536)
                        if not data and c["sent"]:
                            raise OSError("closed")
                    if now >= c["next"]:
                        if not c["sent"]:
                            s.send({"head": self.HEAD, "body": self.BODY, "idle": self.IDLE}[c["kind"]])
                            c["sent"] = True
                        elif c["kind"] != "idle":
                            s.send(b"x")
                        c["next"] = now + self.pace
                    held += 1
                except (OSError, ValueError):
                    s.close()
                    conns[i] = self.open(c["kind"])
                    self.reopened += 1
            self.held = held
            self.stop.wait(0.02)
        for c in conns:
            c["s"].close()


def nodeid_samples(port, count, pause=0.05):
    out = []
    for _ in range(count):
        t0 = time.perf_counter()
        st, _ = post(port, "/nodeid", "{}", timeout=60)
        out.append((time.perf_counter() - t0) if st == 200 else float("inf"))
        time.sleep(pause)
    return out


def run_slow_mix(node, n, seconds=20):
    """The slow-mix table for one node: /nodeid and threads at rest, then
    under n slow clients of each kind."""
    port = group_port(node)
    rest = nodeid_samples(port, 100)
    rest_rss, rest_threads = node.usage()
    mix = SlowMix(port, n)
    sampler = Sampler(node)
    sampler.start()
    mix.start()
    time.sleep(2)
    during = []
    end = time.time() + seconds
    while time.time() < end:
        during += nodeid_samples(port, 10)
    mix.stop.set()
    mix.join()
    sampler.stop.set()
    sampler.join()
    print("slow-mix: %d trickling heads + %d trickling bodies + %d idle keep-alive, %d s "
          "(%d reopened after the node dropped them)" % (n, n, n, seconds, mix.reopened))
    print("%-8s %12s %12s %12s %9s" % ("", "nodeid p50", "nodeid p99", "nodeid max", "threads"))
    print("%-8s %9.2f ms %9.2f ms %9.2f ms %9d" % ("rest", groupmsg.pct(rest, 50) * 1e3,
                                                   groupmsg.pct(rest, 99) * 1e3, max(rest) * 1e3, rest_threads))
    print("%-8s %9.2f ms %9.2f ms %9.2f ms %9d" % ("attack", groupmsg.pct(during, 50) * 1e3,
                                                   groupmsg.pct(during, 99) * 1e3, max(during) * 1e3,
                                                   sampler.peak_threads))


def honest_delay(nodes, gid, tag, k):
    """Seconds from an honest /send on node 2 until every member has shown
    it; None when one has not within 60 s. Reads only what each member prints
    after the send (a node under attack may print megabytes)."""
    msg = "honest-%s-%d" % (tag, k)
    want = ("num group message [%s]" % msg).encode()
    at = {i: os.path.getsize(nodes[i].out_path) for i in groupmsg.MEMBERS}
    carry = {i: b"" for i in groupmsg.MEMBERS}
    t0 = time.perf_counter()
    st, _ = post(group_port(nodes[2]), "/send", json.dumps({"gid": gid, "msg": msg}), timeout=60)
    if st != 200:
        return None
    pending = set(groupmsg.MEMBERS)
    end = time.time() + 60
    while pending and time.time() < end:
        for i in list(pending):
            with open(nodes[i].out_path, "rb") as f:
                f.seek(at[i])
                data = f.read()
            at[i] += len(data)
            buf = carry[i] + data
            if want in buf:
                pending.discard(i)
            carry[i] = buf[-len(want):]
        if pending:
            time.sleep(0.005)
    return None if pending else time.perf_counter() - t0


def nodeid_time(node):
    t0 = time.perf_counter()
    st, _ = post(group_port(node), "/nodeid", "{}", timeout=60)
    return (time.perf_counter() - t0) if st == 200 else float("inf")


def init_keys(node):
    """The node id and X25519 key hex that Init logged at start."""
    with open(node.out_path, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    for line in text.splitlines():
        at = line.find('{"code":200,"data":{')
        if at >= 0:
            try:
                d = json.loads(line[at:])["data"]
            except ValueError:
                continue
            if "nodeid" in d and "curpub" in d:
                return d["nodeid"], d["curpub"]
    return None, None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "groupmsg"))
    ap.add_argument("--sizes", default="1000,10000")
    ap.add_argument("--attacks", default="send-burst,slow,big-body,get-wait,invite,slow-mix")
    ap.add_argument("--slow-mix", type=int, default=0, help="only the slow-mix table, n of each kind")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    if args.slow_mix:
        node = groupmsg.Node(1, os.path.abspath(args.bin))
        try:
            node.start("127.0.0.1:%d" % (groupmsg.BASE + 9))  # a seed nobody serves: the node runs alone
            node.node_id(time.time() + 120)
            time.sleep(2)
            run_slow_mix(node, args.slow_mix)
        finally:
            node.stop()
        return 0

    nodes = [groupmsg.Node(i, os.path.abspath(args.bin)) for i in range(groupmsg.NODES)]
    try:
        _, gid = groupmsg.start_group(nodes, "hostile")
        time.sleep(3)
        target = nodes[1]
        target_keys = init_keys(target)
        attacker_keys = init_keys(nodes[4])

        rest = [honest_delay(nodes, gid, "rest", k) for k in range(15)]
        rest = [d for d in rest if d is not None]
        rest_rss, rest_threads = target.usage()
        print("target node 1 at rest: RSS %d KiB, %d threads, /send -> shown by all p50 %.1f ms" %
              (rest_rss, rest_threads, groupmsg.pct(rest, 50) * 1e3 if rest else float("nan")))
        print("%-11s %6s  %9s %12s %11s %11s %12s %12s" % (
            "attack", "n", "threads", "RSS KiB", "imdb +KiB", "nodeid ms", "honest ms", "rest ms"))
        for name in args.attacks.split(","):
            if name == "slow-mix":
                run_slow_mix(target, 256)
                continue
            for n in sizes:
                imdb0 = du(os.path.join(target.dir, "imdb"))
                gd0 = os.path.getsize(os.path.join(target.dir, "group.data")) \
                    if os.path.exists(os.path.join(target.dir, "group.data")) else 0
                target.tail += target.new_output()
                joins0 = target.tail.count("################ join group")
                pulls0 = target.tail.count("=========== start pull group msg:")
                leaves0 = target.tail.count("leave group")
                sampler = Sampler(target)
                sampler.start()
                if name == "send-burst":
                    ts = attack_send_burst(target, gid, n)
                elif name == "slow":
                    ts = attack_slow(target, gid, n)
                elif name == "big-body":
                    ts = attack_big_body(target, gid, n)
                elif name == "get-wait":
                    ts = attack_get_wait(target, gid, n)
                elif name == "invite":
                    ts = attack_invite(target, n, nodes[4], attacker_keys[0], target_keys)
                else:
                    raise SystemExit("unknown attack " + name)
                during, worst_nodeid, k = [], 0.0, 0
                while any(t.is_alive() for t in ts) and k < 200:
                    worst_nodeid = max(worst_nodeid, nodeid_time(target))
                    d = honest_delay(nodes, gid, "%s%d" % (name, n), k)
                    if d is not None:
                        during.append(d)
                    k += 1
                for t in ts:
                    t.join(timeout=600)
                sampler.stop.set()
                sampler.join()
                imdb1 = du(os.path.join(target.dir, "imdb"))
                gd1 = os.path.getsize(os.path.join(target.dir, "group.data"))
                print("%-11s %6d  %9d %12d %11.0f %11.1f %12s %12.1f" % (
                    name, n, sampler.peak_threads, sampler.peak_rss, (imdb1 - imdb0) / 1024.0,
                    worst_nodeid * 1e3,
                    ("%.1f" % (groupmsg.pct(during, 50) * 1e3)) if during else "none",
                    groupmsg.pct(rest, 50) * 1e3 if rest else float("nan")))
                if name == "invite":
                    target.tail += target.new_output()
                    print("            group.data %d -> %d bytes; the target took %d invitations, %d pullers "
                          "started, %d left at their first pull" % (
                              gd0, gd1, target.tail.count("################ join group") - joins0,
                              target.tail.count("=========== start pull group msg:") - pulls0,
                              target.tail.count("leave group") - leaves0))
                time.sleep(2)
    finally:
        for n in nodes:
            n.stop()


if __name__ == "__main__":
    sys.exit(main())
