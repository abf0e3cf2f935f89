#!/usr/bin/env python3
"""Load of the group-message service: five groupmsg processes on loopback.

Node 0 creates a group with members 1, 2 and 3 (node 0 follows it too);
node 4 is a bystander. Each message is sent with /send on node 1 and timed
until every member's puller has printed it. Prints p50 and p99 of that delay
over the messages, and the resident memory and threads of each process at
rest and under the load. Beside it, the best peer: Redis publish/subscribe
with four subscribers, the same number of messages, one at a time.

  bench/groupmsg.py [--bin build/groupmsg] [--messages 300] [--kill]
      [--stop first|leader|silent|two [--stop-secs 60] [--rate 5]
       [--peer build/bench/bench_hostile_peers]]

With --kill the members are nodes 0 to 3 and the node nearest the group's
first responsible address is killed (SIGKILL) a third of the way through and
restarted at two thirds (seeded with a live node); messages keep going one at
a time, each waited for at the live members only. It prints, per member,
messages delivered, lost and shown twice (over both runs of the restarted
node), and the p50/p99 delay before, during and after the outage.

With --stop all five nodes are members and /send is called --rate times a
second (each from a client of its own) on a node that is not stopped, 20 s before, --stop-secs during and
20 s after the fault: "first" stops (SIGSTOP, then SIGCONT) the node
nearest the group's first responsible address, "leader" the node the
group's followers name as the election's leader, and "silent" starts a
stranger node (bench_hostile_peers with --nearest-first) whose id is the
nearest to the group's first address: it holds sessions and answers no group
request; "two" kills (SIGKILL) two nodes, as many of them serving the
group's responsible addresses as leaves one serving node up, and restarts
them after --stop-secs. It prints sent, "SUCCESS" and refused per phase, per member shown,
lost and shown twice, and the p50/p99 delay before, during and after (over
the members that were not stopped).

Ports: 29600-29659. Every process is ended by its id.
"""
import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

BASE = 29600
NODES = 5
MEMBERS = [0, 1, 2, 3]


class Node:
    def __init__(self, i, binary):
        self.i = i
        self.binary = binary
        self.dir = tempfile.mkdtemp(prefix="groupmsg_bench.")
        self.proc = None
        self.runs = 0
        self.out_path = os.path.join(self.dir, "out.txt")
        self.offset = 0
        self.tail = ""

    def start(self, seed):
        self.runs += 1
        if self.runs > 1:
            self.out_path = os.path.join(self.dir, "out%d.txt" % self.runs)
            self.offset = 0
        env = {k: v for k, v in os.environ.items() if not k.startswith("GROUPMSG_")}
        env.update({
            "GROUPMSG_PASSWORD": "bench-%d" % self.i,
            "GROUPMSG_RELEASE": "test",
            "GROUPMSG_P2P_PORT": str(BASE + self.i),
            "GROUPMSG_WEB_PORT": str(BASE + 10 + self.i),
            "GROUPMSG_GROUP_PORT": str(BASE + 20 + self.i),
        })
        out = open(self.out_path, "wb")
        self.proc = subprocess.Popen([self.binary, seed], cwd=self.dir, env=env, stdout=out, stderr=out)

    def post(self, path, body, timeout=60):
        c = http.client.HTTPConnection("127.0.0.1", BASE + 20 + self.i, timeout=timeout)
        try:
            c.request("POST", path, body=body.encode(), headers={"Content-Type": "application/json"})
            r = c.getresponse()
            return r.status, r.read().decode()
        finally:
            c.close()

    def node_id(self, deadline):
        while time.time() < deadline:
            try:
                st, body = self.post("/nodeid", "{}", timeout=2)
                if st == 200:
                    return json.loads(json.loads(body))["data"]["nodeid"]
            except OSError:
                pass
            time.sleep(0.2)
        raise SystemExit("node %d did not start" % self.i)

    def new_output(self):
        """Whole lines printed since the last call: a line still being
        written is read again next time, not taken in two halves that
        neither match what is looked for."""
        with open(self.out_path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        data = data[: data.rfind(b"\n") + 1]
        self.offset += len(data)
        return data.decode("utf-8", "replace")

    def usage(self):
        rss = threads = 0
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        return rss, threads

    def kill(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.proc = None

    def stop(self):
        self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58decode(t):
    n = 0
    for ch in t:
        n = n * 58 + B58.index(ch)
    return n


def first_address(gid):
    """The group's first responsible address, as an integer."""
    return quarter_address(gid, 1)


def quarter_address(gid, q):
    """The group's responsible address q (1, 2 or 3), as an integer."""
    return b58decode(gid) ^ ((2 ** 256 - 1) // 4 * q)


def kill_run(nodes, ids, gid, messages):
    """Messages one at a time while the node nearest the first responsible
    address is killed and later restarted."""
    target = first_address(gid)
    victim = min(range(NODES), key=lambda i: b58decode(ids[i]) ^ target)
    sender = 1 if victim != 1 else 2
    members = MEMBERS
    shown = {}  # (member, msg) -> [first time, count]

    def poll():
        for i in members:
            if nodes[i].proc is None:
                continue
            for line in nodes[i].new_output().splitlines():
                at = line.find("num group message [bench-")
                if at < 0:
                    continue
                msg = line[at + len("num group message ["):].rstrip("]")
                e = shown.setdefault((i, msg), [time.perf_counter(), 0])
                e[1] += 1

    sent = {}  # msg -> (send time, phase)
    ok = []
    failed = 0
    kill_at, back_at = messages // 3, 2 * messages // 3
    for k in range(messages):
        if k == kill_at:
            poll()
            nodes[victim].kill()
        if k == back_at:
            live = next(i for i in range(NODES) if nodes[i].proc is not None)
            nodes[victim].start("127.0.0.1:%d" % (BASE + live))
        phase = "before" if k < kill_at else ("during" if k < back_at else "after")
        msg = "bench-%d" % k
        t0 = time.perf_counter()
        try:
            st, body = nodes[sender].post("/send", json.dumps({"gid": gid, "msg": msg}))
        except OSError:
            st, body = 0, ""
        if st != 200 or body != '"SUCCESS"':
            failed += 1
            continue
        sent[msg] = (t0, phase)
        ok.append(msg)
        end = time.time() + 20
        while time.time() < end:
            poll()
            live = [i for i in members if nodes[i].proc is not None]
            if all((i, msg) in shown for i in live):
                break
            time.sleep(0.002)
    end = time.time() + 90
    while time.time() < end:
        poll()
        if all((i, m) in shown for i in members for m in ok):
            break
        time.sleep(0.05)

    print("groupmsg with a kill: node %d (nearest the first responsible address) killed at message %d, "
          "restarted at %d; sender node %d" % (victim, kill_at, back_at, sender))
    print("  sent %d   \"SUCCESS\" %d   failed %d" % (messages, len(ok), failed))
    print("  member  delivered  lost  shown twice")
    for i in members:
        got = sum(1 for m in ok if (i, m) in shown)
        twice = sum(1 for m in ok if shown.get((i, m), [0, 0])[1] > 1)
        print("  %6d  %9d  %4d  %11d%s" % (i, got, len(ok) - got, twice, "   (killed, restarted)" if i == victim else ""))
    for phase in ("before", "during", "after"):
        lat = [shown[(i, m)][0] - sent[m][0] for m in ok if sent[m][1] == phase
               for i in members if i != victim and (i, m) in shown]
        if lat:
            print("  %-6s p50 %.1f ms   p99 %.1f ms   (%d deliveries)" % (
                phase, pct(lat, 50) * 1e3, pct(lat, 99) * 1e3, len(lat)))


def leader_of(nodes, ids):
    """The node whose heartbeats the group's followers received last, or None."""
    key, tail = "接收到来自领导节点", "的心跳检测"
    votes = {}
    for n in nodes:
        with open(n.out_path, "rb") as f:
            out = f.read().decode("utf-8", "replace")
        at = out.rfind(key)
        if at >= 0:
            end = out.find(tail, at)
            who = out[at + len(key):end] if end > 0 else ""
            votes[who] = votes.get(who, 0) + 1
    best = max(votes.items(), key=lambda kv: kv[1])[0] if votes else None
    return ids.index(best) if best in ids else None


class Shown(threading.Thread):
    """Notes when each member first shows each bench message, and how often."""

    def __init__(self, nodes, members):
        super().__init__(daemon=True)
        self.nodes, self.members = nodes, members
        self.lock = threading.Lock()
        self.first = {}  # (member, msg) -> time
        self.count = {}
        self.done = False

    def run(self):
        offsets = {}
        while not self.done:
            now = time.perf_counter()
            for i in self.members:
                n = self.nodes[i]
                key = n.out_path
                try:
                    with open(key, "rb") as f:
                        f.seek(offsets.get(key, 0))
                        data = f.read()
                except OSError:
                    continue
                end = data.rfind(b"\n")
                if end < 0:
                    continue
                offsets[key] = offsets.get(key, 0) + end + 1
                for line in data[:end].decode("utf-8", "replace").splitlines():
                    at = line.find("num group message [stop-")
                    if at < 0:
                        continue
                    msg = line[at + len("num group message ["):].rstrip("]")
                    with self.lock:
                        self.first.setdefault((i, msg), now)
                        self.count[(i, msg)] = self.count.get((i, msg), 0) + 1
            time.sleep(0.02)


def stop_run(nodes, ids, gid, args):
    """Sends at a steady rate while one node hangs or a silent stranger sits
    nearest the group's first address."""
    members = list(range(NODES))
    target = first_address(gid)
    first = min(range(NODES), key=lambda i: b58decode(ids[i]) ^ target)
    victim, stranger, victims = None, None, []
    if args.stop == "first":
        victim = first
    elif args.stop == "leader":
        victim = leader_of(nodes, ids)
        if victim is None:
            raise SystemExit("no leader named in the logs")
    elif args.stop == "two":
        # Two nodes, as many of them serving the group's addresses as leaves
        # one serving node up (with none up every send is refused, rightly).
        serving = []
        for q in (1, 2, 3):
            t = quarter_address(gid, q)
            n = min(range(NODES), key=lambda i: b58decode(ids[i]) ^ t)
            if n not in serving:
                serving.append(n)
        victims = (serving[:-1] + [i for i in range(NODES) if i not in serving and i != 1])[:2]
    if victim is not None:
        victims = [victim]
    sender = next(i for i in (1, 2, 3, 4, 0) if i not in victims)
    watch = Shown(nodes, members)
    watch.start()
    sent = []  # (msg, t0, phase, ok)
    phase = ["before"]
    lock = threading.Lock()
    stop_flag = threading.Event()

    def one(msg, ph):
        t0 = time.perf_counter()
        try:
            st, body = nodes[sender].post("/send", json.dumps({"gid": gid, "msg": msg}))
        except OSError:
            st, body = 0, ""
        with lock:
            sent.append((msg, t0, ph, st == 200 and body == '"SUCCESS"'))

    def flow():
        # Each /send from a client of its own, at a steady rate whatever the
        # earlier ones take (at most 100 under way).
        period = 1.0 / args.rate
        k, nxt, running = 0, time.perf_counter(), []
        while not stop_flag.is_set():
            running = [t for t in running if t.is_alive()]
            if len(running) < 100:
                t = threading.Thread(target=one, args=("stop-%d" % k, phase[0]), daemon=True)
                t.start()
                running.append(t)
                k += 1
            nxt = max(nxt + period, time.perf_counter())
            time.sleep(max(0.0, nxt - time.perf_counter()))
        for t in running:
            t.join()

    flows = [threading.Thread(target=flow, daemon=True)]
    for t in flows:
        t.start()
    time.sleep(20)
    phase[0] = "during"
    t_stop = time.perf_counter()
    if victim is not None:
        os.kill(nodes[victim].proc.pid, signal.SIGSTOP)
    elif victims:
        for v in victims:
            nodes[v].kill()
    else:
        stranger = start_stranger(args.peer, ids, gid)
    time.sleep(args.stop_secs)
    if victim is not None:
        os.kill(nodes[victim].proc.pid, signal.SIGCONT)
    elif victims:
        for v in victims:
            nodes[v].start("127.0.0.1:%d" % (BASE + sender))
    elif stranger is not None:
        stop_stranger(stranger)
    t_back = time.perf_counter()
    phase[0] = "after"
    time.sleep(20)
    stop_flag.set()
    for t in flows:
        t.join()
    ok = [m for m, _, _, good in sent if good]
    end = time.time() + 120
    while time.time() < end:
        with watch.lock:
            if all((i, m) in watch.first for i in members for m in ok):
                break
        time.sleep(0.2)
    watch.done = True
    watch.join()

    what = {"first": "node %s (nearest the first responsible address) stopped" % victim,
            "leader": "node %s (the leader) stopped" % victim,
            "silent": "a silent stranger nearest the first responsible address",
            "two": "nodes %s killed (SIGKILL) and restarted" % " and ".join(str(v) for v in victims)}[args.stop]
    print("groupmsg, %s for %d s; /send %g a second on node %d" % (what, args.stop_secs, args.rate, sender))
    for ph in ("before", "during", "after"):
        n = [x for x in sent if x[2] == ph]
        print("  %-6s sent %4d   \"SUCCESS\" %4d   refused %4d" % (ph, len(n), sum(1 for x in n if x[3]),
                                                                  sum(1 for x in n if not x[3])))
    print("  member  shown  lost  shown twice")
    for i in members:
        got = sum(1 for m in ok if (i, m) in watch.first)
        twice = sum(1 for m in ok if watch.count.get((i, m), 0) > 1)
        print("  %6d  %5d  %4d  %11d%s" % (i, got, len(ok) - got, twice, "   (stopped)" if i in victims else ""))
    t0s = {m: (t0, ph) for m, t0, ph, good in sent if good}
    for ph in ("before", "during", "after"):
        lat = [watch.first[(i, m)] - t0s[m][0] for m in ok if t0s[m][1] == ph
               for i in members if i not in victims and (i, m) in watch.first]
        if lat:
            print("  %-6s p50 %7.1f ms   p99 %7.1f ms   (%d deliveries)" % (
                ph, pct(lat, 50) * 1e3, pct(lat, 99) * 1e3, len(lat)))
    per = []
    for i in members:
        lat = [watch.first[(i, m)] - t0s[m][0] for m in ok if t0s[m][1] == "during" and (i, m) in watch.first]
        if lat and i not in victims:
            per.append("%d: %.1f ms" % (i, pct(lat, 99) * 1e3))
    print("  during, p99 by member   " + "   ".join(per))
    print("  the fault lasted %.1f s" % (t_back - t_stop))


def start_stranger(binary, ids, gid):
    d = tempfile.mkdtemp(prefix="groupmsg_bench_stranger.")
    p = subprocess.Popen([binary, "--seed=127.0.0.1:%d" % BASE, "--port=%d" % (BASE + 5),
                          "--dir=%s" % os.path.join(d, "area"), "--ids=%s" % ",".join(ids), "--target=1",
                          "--member=2", "--gid=%s" % gid, "--curpub=00", "--nearest-first"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    end = time.time() + 90
    while time.time() < end:
        line = p.stdout.readline().decode("utf-8", "replace")
        if not line:
            break
        if line.startswith("@@ ready"):
            # Its log goes on: drained, so that the stranger never waits on it.
            threading.Thread(target=lambda: [None for _ in iter(p.stdout.readline, b"")], daemon=True).start()
            return (p, d)
    os.kill(p.pid, signal.SIGKILL)
    p.wait()
    shutil.rmtree(d, ignore_errors=True)
    raise SystemExit("the stranger did not come up")


def stop_stranger(st):
    p, d = st
    try:
        p.stdin.write(b"quit\n")
        p.stdin.flush()
        p.wait(timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        os.kill(p.pid, signal.SIGKILL)
        p.wait()
    shutil.rmtree(d, ignore_errors=True)


def start_group(nodes, name, listed=4):
    """Starts the nodes, node 0 first and the seed of all; node 0 then creates
    a group called `name` and lists nodes 1 to `listed` - 1 (1 to 3 by
    default), and every one of them and node 0 is waited for (90 s at the
    most from the start) until its puller follows the group. Returns the
    node ids and the group id."""
    seed = "127.0.0.1:%d" % BASE
    nodes[0].start(seed)
    time.sleep(0.5)
    for n in nodes[1:]:
        n.start(seed)
    deadline = time.time() + 90
    ids = [n.node_id(deadline) for n in nodes]

    gid = None
    while gid is None and time.time() < deadline:
        st, body = nodes[0].post("/create", '{"name":%s}' % json.dumps(name))
        if st == 200:
            gid = json.loads(body)["groupId"]
        else:
            time.sleep(0.5)
    if gid is None:
        raise SystemExit("no group")
    st, body = nodes[0].post("/updateMember", json.dumps({"gid": gid, "mems": ids[1:listed]}))
    if st != 200:
        raise SystemExit("updateMember: %d %s" % (st, body))
    start_line = "=========== start pull group msg: " + gid
    waiting = set(range(listed))
    while waiting and time.time() < deadline:
        for i in list(waiting):
            nodes[i].tail += nodes[i].new_output()
            if start_line in nodes[i].tail:
                waiting.discard(i)
        time.sleep(0.1)
    return ids, gid


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def redis_baseline(n):
    """Publish n messages one at a time; time until four subscribers have each."""
    exe = shutil.which("redis-server")
    if not exe:
        return None
    port = BASE + 50
    d = tempfile.mkdtemp(prefix="groupmsg_bench_redis.")
    proc = subprocess.Popen([exe, "--port", str(port), "--save", "", "--appendonly", "no", "--dir", d],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 10
        while True:
            try:
                pub = socket.create_connection(("127.0.0.1", port))
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        subs = []
        for _ in MEMBERS:
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"*2\r\n$9\r\nSUBSCRIBE\r\n$5\r\ngroup\r\n")
            buf = b""
            while buf.count(b"\r\n") < 6:
                buf += s.recv(4096)
            subs.append(s)
        lat = []
        for i in range(n):
            msg = ("bench-%d" % i).encode()
            t0 = time.perf_counter()
            pub.sendall(b"*3\r\n$7\r\nPUBLISH\r\n$5\r\ngroup\r\n$%d\r\n%s\r\n" % (len(msg), msg))
            for s in subs:
                buf = b""
                while msg + b"\r\n" not in buf:
                    buf += s.recv(4096)
            lat.append(time.perf_counter() - t0)
            r = pub.recv(4096)  # the publish count
        for s in subs + [pub]:
            s.close()
        return lat
    finally:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "groupmsg"))
    ap.add_argument("--messages", type=int, default=300)
    ap.add_argument("--kill", action="store_true", help="kill and restart a serving node midway")
    ap.add_argument("--stop", choices=("first", "leader", "silent", "two"),
                    help="hang a node (or add a silent one, or kill two)")
    ap.add_argument("--stop-secs", type=float, default=60)
    ap.add_argument("--rate", type=float, default=5, help="/send a second with --stop")
    ap.add_argument("--peer", default=os.path.join(os.path.dirname(__file__), "..", "build", "bench",
                                                   "bench_hostile_peers"))
    args = ap.parse_args()

    nodes = [Node(i, os.path.abspath(args.bin)) for i in range(NODES)]
    try:
        ids, gid = start_group(nodes, "bench", NODES if args.stop else 4)
        if args.stop:
            time.sleep(5)
            stop_run(nodes, ids, gid, args)
            return 0
        time.sleep(5)
        for n in nodes:
            n.new_output()
        rest = [n.usage() for n in nodes]
        if args.kill:
            kill_run(nodes, ids, gid, args.messages)
            return 0

        lat = []
        peak = [(0, 0)] * NODES
        for k in range(args.messages):
            msg = "bench-%d" % k
            want = "num group message [%s]" % msg
            t0 = time.perf_counter()
            st, body = nodes[1].post("/send", json.dumps({"gid": gid, "msg": msg}))
            if st != 200:
                raise SystemExit("send: %d %s" % (st, body))
            pending = set(MEMBERS)
            end = time.time() + 60
            while pending:
                for i in list(pending):
                    if want in nodes[i].new_output():
                        pending.discard(i)
                if time.time() > end:
                    raise SystemExit("message %d not shown by %s" % (k, sorted(pending)))
                if pending:
                    time.sleep(0.002)
            lat.append(time.perf_counter() - t0)
            if k % 25 == 0:
                peak = [max(p, u) for p, u in zip(peak, (n.usage() for n in nodes))]

        print("groupmsg: /send to shown by all %d members, %d messages one at a time" % (len(MEMBERS), len(lat)))
        print("  p50 %.1f ms   p99 %.1f ms" % (pct(lat, 50) * 1e3, pct(lat, 99) * 1e3))
        print("  node  role      rest RSS KiB  threads   load RSS KiB  threads")
        for i, n in enumerate(nodes):
            role = "member" if i in MEMBERS else "bystander"
            print("  %4d  %-9s %12d  %7d   %12d  %7d" % (i, role, rest[i][0], rest[i][1], peak[i][0], peak[i][1]))
        base = redis_baseline(len(lat))
        if base:
            print("redis pub/sub, 4 subscribers: p50 %.3f ms   p99 %.3f ms" % (pct(base, 50) * 1e3, pct(base, 99) * 1e3))
            print("ratio groupmsg/redis: p50 %.0fx   p99 %.0fx" % (pct(lat, 50) / pct(base, 50), pct(lat, 99) / pct(base, 99)))
        else:
            print("redis-server not found: no baseline")
    finally:
        for n in nodes:
            n.stop()


if __name__ == "__main__":
    sys.exit(main())
