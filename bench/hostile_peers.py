#!/usr/bin/env python3
"""Peer-side attacks on one groupmsg node, at 1,000 and 10,000 messages.

Five groupmsg processes on loopback as in bench/hostile_clients.py: node 0
creates a group with members 1, 2 and 3; node 1 is the target. A stranger
joins the network as a sixth node (bench/hostile_peers.cpp: an Area with its
own keys, dialling node 0) and, for each attack and size, sends that many
messages at the target over its real sessions (see that file's head for the
attacks and where each message goes). Every 50 ms meanwhile the script
samples each node: threads, resident memory and the network sessions it
holds (its established TCP sockets to or from a network port). Per attack
and size it prints the target's threads at rest and at peak, its sessions,
the bound 64 + 2 x sessions and whether the peak kept within it, its memory
at rest and at peak and whether the rise kept within 64 MiB, the growth of
its IM store folder (and of the rest of its folder, logs aside), and the
delay from an honest /send on node 2 until every member showed it, during
the attack against the same at rest (and whether within 2x). A second line
gives the peak threads, memory and sessions of all five nodes. It asserts
nothing.

  cmake --build build --target groupmsg bench_hostile_peers
  /work/isolated python3 bench/hostile_peers.py [--bin build/groupmsg]
      [--peer build/bench/bench_hostile_peers] [--sizes 1000,10000]
      [--attacks 8013,801,802,804m,804u,700,112,9876,901,905,906,908,706,709,112c,8013e]
      [--text-cap 1000] [--settle 15]

--text-cap bounds the number of 1 MiB friend texts (112) sent at any size
(10,000 of them would be 10 GiB through one session); the "sent" column
shows the number sent, and a larger size that would send no more is skipped.
On the code of this writing 1,000 such texts took the target to about 5 GB
resident: mind the machine's memory before raising the cap.

Before each attack the script waits (at most --settle seconds) until the
target's threads are back within 16 of their first rest. The node's task pool
retires a worker 30 s after its last task, so after an attack that raised the
threads the next row's rest (thr0) still counts those idle workers unless
--settle is over 30 (the whole run then takes about 15 minutes instead of 7);
+thr is the peak less that rest. Sessions are the peak count during the
attack; the bound is 64 + 2 x sessions. The honest delay is the median of
the /sends made while the stranger was sending (at least 3).

Engine attacks (--engine bigframe,silent,madeup; raw sockets from this
script, no stranger process): bigframe: 4 sessions with made-up identities
each announce and send one 256 MiB frame; silent: 1,000 connections from 32
loopback addresses that never send a byte, held 15 s; madeup: 1,000 full
handshakes with made-up identities from 32 addresses, the sessions held open.
Per attack: the target's threads at rest and at peak, its RSS above rest,
and the time an honest newcomer (a fresh identity from 127.0.0.1) takes to
get through the handshake while the attack holds (the median and worst of
5 tries). --attacks none runs the engine attacks alone.

Ports: 29600-29659 (those of bench/groupmsg.py; the stranger listens on
29605). Every process is ended by its id; every file is written under
temporary folders that are removed at the end.
"""
import argparse
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no compiled copies of the imports beside them
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import groupmsg  # noqa: E402
import hostile_clients  # noqa: E402  (du, init_keys, post)

# Claims taken as proof: forged offline messages (706), unsigned receipts
# (709), friend texts in the clear (112c), deletes end to end from a key that
# is not the owner's (8013e; 8013 above is the one in the clear).
CLAIMS = "706,709,112c,8013e"
ATTACKS = "8013,801,802,804m,804u,700,112,9876,901,905,906,908," + CLAIMS
STRANGER_PORT = groupmsg.BASE + 5
MIB = 1024.0


def tcp_established():
    """inode -> (local port, remote port) of the established TCP sockets of
    this network namespace."""
    out = {}
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(path) as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            p = line.split()
            if len(p) < 10 or p[3] != "01":
                continue
            out[int(p[9])] = (int(p[1].rsplit(":", 1)[1], 16), int(p[2].rsplit(":", 1)[1], 16))
    return out


def socket_inodes(pid):
    out = set()
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return out
    for fd in fds:
        try:
            t = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if t.startswith("socket:["):
            out.add(int(t[8:-1]))
    return out


def sessions_of(node, table, p2p_ports):
    """Network sessions the node holds: accepted on its own network port, or
    dialled to another node's."""
    own = groupmsg.BASE + node.i
    n = 0
    for ino in socket_inodes(node.proc.pid):
        ports = table.get(ino)
        if ports and (ports[0] == own or ports[1] in p2p_ports):
            n += 1
    return n


class Sampler(threading.Thread):
    """Peak threads, RSS (KiB) and sessions of every node, every 50 ms."""

    def __init__(self, nodes, p2p_ports):
        super().__init__(daemon=True)
        self.nodes = nodes
        self.p2p_ports = p2p_ports
        self.stop = threading.Event()
        self.threads = [0] * len(nodes)
        self.rss = [0] * len(nodes)
        self.sessions = [0] * len(nodes)

    def run(self):
        while not self.stop.is_set():
            table = tcp_established()
            for k, n in enumerate(self.nodes):
                try:
                    rss, threads = n.usage()
                except OSError:
                    continue
                self.rss[k] = max(self.rss[k], rss)
                self.threads[k] = max(self.threads[k], threads)
                self.sessions[k] = max(self.sessions[k], sessions_of(n, table, self.p2p_ports))
            self.stop.wait(0.05)


# Engine attacks: raw handshakes and frames ---------------------------------

AREA_NAME = __import__("hashlib").sha256(b"velq").digest()


def _varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7f) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def _field(num, data):
    return _varint(num << 3 | 2) + _varint(len(data)) + data


def made_up_node_info(port=0):
    """A Node record (node.proto) of a fresh identity, as a dialler sends it."""
    import hashlib
    from cryptography.hazmat.primitives.asymmetric import ed25519
    from cryptography.hazmat.primitives import serialization
    key = ed25519.Ed25519PrivateKey.generate()
    epuk = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    node_id = hashlib.sha256(hashlib.sha256(epuk).digest()).digest()
    cpuk = os.urandom(32)
    v = 0
    sign = key.sign(v.to_bytes(4, "little") + cpuk)
    idinfo = _field(1, node_id) + _field(2, epuk) + _field(3, cpuk) + _field(5, sign)
    node = _field(1, idinfo) + _field(3, b"127.0.0.1") + bytes([0x20]) + _varint(port) + bytes([0x38, 1])
    return node


def raw_handshake(port, source="127.0.0.1", timeout=20):
    """The dialling side of the current handshake with a made-up identity;
    returns the open socket once the verdict came, or None."""
    import socket
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(AREA_NAME)
        if _recv_exact(s, 1) != b"\x01":
            raise OSError("area refused")
        info = made_up_node_info()
        s.sendall(len(info).to_bytes(2, "little") + info)
        if _recv_exact(s, 1) != b"\x01":
            raise OSError("node refused")
        n = int.from_bytes(_recv_exact(s, 2), "little")
        _recv_exact(s, n)
        _recv_exact(s, 2)  # the verdict
        s.settimeout(None)
        return s
    except OSError:
        s.close()
        return None


def _recv_exact(s, n):
    out = bytearray()
    while len(out) < n:
        b = s.recv(n - len(out))
        if not b:
            raise OSError("closed")
        out += b
    return bytes(out)


def honest_connect_ms(port, tries=5):
    """Times of an honest newcomer's handshake, in seconds (None: failed)."""
    times = []
    for _ in range(tries):
        t0 = time.time()
        s = raw_handshake(port, timeout=15)
        times.append(time.time() - t0 if s else None)
        if s:
            s.close()
        time.sleep(0.2)
    return times


def attack_bigframe(port, hold):
    """4 sessions each send one 256 MiB frame (packet 1, one Data field)."""
    socks = [raw_handshake(port) for _ in range(4)]
    socks = [s for s in socks if s]
    size = 256 << 20

    def send(s):
        data_len = size - 2 - 1 - len(_varint(size))
        body_head = bytes([0x08, 0x01, 0x12]) + _varint(data_len)
        n = len(body_head) + data_len
        try:
            s.sendall(n.to_bytes(8, "little") + body_head)
            chunk = bytes(1 << 20)
            left = data_len
            while left > 0:
                k = min(left, len(chunk))
                s.sendall(chunk[:k])
                left -= k
        except OSError:
            pass
    senders = [threading.Thread(target=send, args=(s,), daemon=True) for s in socks]
    for t in senders:
        t.start()
    hold.append(lambda: [t.join(120) for t in senders])
    return socks


def _sources(k):
    return ["127.0.0.%d" % (2 + i % 32) for i in range(k)]


def attack_silent(port, hold):
    import socket
    socks = []
    for src in _sources(1000):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((src, 0))
            s.settimeout(5)
            s.connect(("127.0.0.1", port))
            socks.append(s)
        except OSError:
            s.close()
    return socks


def attack_madeup(port, hold):
    socks, mu = [], threading.Lock()
    srcs = _sources(1000)

    def worker(part):
        for src in part:
            s = raw_handshake(port, src)
            if s:
                with mu:
                    socks.append(s)
    parts = [srcs[i::32] for i in range(32)]
    ws = [threading.Thread(target=worker, args=(p,), daemon=True) for p in parts]
    for w in ws:
        w.start()
    for w in ws:
        w.join(300)
    return socks


ENGINE_ATTACKS = {"bigframe": attack_bigframe, "silent": attack_silent, "madeup": attack_madeup}


def run_engine_attacks(nodes, names, p2p_ports):
    target = nodes[1]
    port = groupmsg.BASE + target.i
    rest_ms = [t for t in honest_connect_ms(port) if t is not None]
    print("engine attacks on node 1 (port %d); honest handshake at rest p50 %s ms" % (
        port, ms(groupmsg.pct(rest_ms, 50) if rest_ms else None)))
    print("%-9s %6s | %5s %5s %5s | %6s %6s %6s | %8s %8s %5s" % (
        "attack", "socks", "thr0", "peak", "+thr", "rss0", "peak", "+MiB", "hon p50", "max ms", "fail"))
    for name in names:
        time.sleep(3)
        rss0, thr0 = target.usage()
        sampler = Sampler(nodes, p2p_ports)
        sampler.start()
        hold = []
        socks = ENGINE_ATTACKS[name](port, hold)
        times = honest_connect_ms(port)
        if name == "silent":
            time.sleep(max(0, 15 - 5))
        for h in hold:
            h()
        time.sleep(1)
        sampler.stop.set()
        sampler.join()
        for s in socks:
            try:
                s.close()
            except OSError:
                pass
        ok = [t for t in times if t is not None]
        print("%-9s %6d | %5d %5d %5d | %6.0f %6.0f %6.0f | %8s %8s %5d" % (
            name, len(socks), thr0, sampler.threads[1], sampler.threads[1] - thr0, rss0 / MIB,
            sampler.rss[1] / MIB, (sampler.rss[1] - rss0) / MIB, ms(groupmsg.pct(ok, 50) if ok else None),
            ms(max(ok) if ok else None), len(times) - len(ok)))
        sys.stdout.flush()


def du_beside(node):
    """Bytes of the node's folder outside its IM store and its logs (its
    output and conf/log.txt)."""
    total = 0
    for root, dirs, files in os.walk(node.dir):
        if root == node.dir and "imdb" in dirs:
            dirs.remove("imdb")
        for f in files:
            if (root == node.dir and f.startswith("out")) or f == "log.txt":
                continue
            try:
                total += os.path.getsize(os.path.join(root, f))
            except OSError:
                pass
    return total


class Peer:
    """The stranger process and its protocol lines."""

    def __init__(self, binary, folder, ids, gid, curpub, text_cap):
        self.folder = folder
        self.lines = queue.Queue()
        self.err_path = os.path.join(folder, "peer.err")
        self.err = open(self.err_path, "wb")
        os.makedirs(os.path.join(folder, "area"), exist_ok=True)
        self.proc = subprocess.Popen(
            [binary, "--seed=127.0.0.1:%d" % groupmsg.BASE, "--port=%d" % STRANGER_PORT,
             "--dir=%s" % os.path.join(folder, "area"), "--ids=%s" % ",".join(ids), "--target=1", "--member=2",
             "--gid=%s" % gid, "--curpub=%s" % curpub, "--text-cap=%d" % text_cap],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, cwd=folder)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if line.startswith("@@ "):
                self.lines.put(line[3:])
        self.lines.put(None)

    def wait_line(self, prefix, timeout):
        end = time.time() + timeout
        while time.time() < end:
            try:
                line = self.lines.get(timeout=max(0.01, end - time.time()))
            except queue.Empty:
                break
            if line is None:
                return None
            if line.startswith(prefix):
                return line
        return None

    def send(self, text):
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.stdin.close()
                self.proc.wait(timeout=20)
            except (OSError, subprocess.TimeoutExpired):
                pass
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.err.close()


def group_data(node):
    try:
        return os.path.getsize(os.path.join(node.dir, "group.data"))
    except OSError:
        return 0


def log_since(node, offset):
    """Lines, warning lines, bytes and taken invitations the node has printed
    since offset."""
    with open(node.out_path, "rb") as f:
        f.seek(offset)
        data = f.read()
    lines = data.split(b"\n")
    return (len(lines) - 1, sum(1 for l in lines if b" [W] " in l), len(data),
            sum(1 for l in lines if b"################ join group" in l))


def fields(line):
    return dict(kv.split("=", 1) for kv in line.split() if "=" in kv)


def ms(v):
    return "%.0f" % (v * 1e3) if v is not None else "-"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(here, "..", "build", "groupmsg"))
    ap.add_argument("--peer", default=os.path.join(here, "..", "build", "bench", "bench_hostile_peers"))
    ap.add_argument("--sizes", default="1000,10000")
    ap.add_argument("--attacks", default=ATTACKS)
    ap.add_argument("--text-cap", type=int, default=1000)
    ap.add_argument("--settle", type=float, default=15)
    ap.add_argument("--engine", default="", help="engine attacks: bigframe,silent,madeup")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    attacks = [] if args.attacks == "none" else args.attacks.split(",")
    engine_attacks = [a for a in args.engine.split(",") if a]
    for a in engine_attacks:
        if a not in ENGINE_ATTACKS:
            raise SystemExit("unknown engine attack %s (known: %s)" % (a, ",".join(ENGINE_ATTACKS)))
    for a in attacks:
        if a not in ATTACKS.split(","):
            raise SystemExit("unknown attack %s (known: %s)" % (a, ATTACKS))

    began = time.time()
    nodes = [groupmsg.Node(i, os.path.abspath(args.bin)) for i in range(groupmsg.NODES)]
    folder = tempfile.mkdtemp(prefix="hostile_peers.")
    peer = None
    try:
        ids, gid = groupmsg.start_group(nodes, "hostile peers")
        time.sleep(3)
        if engine_attacks:
            run_engine_attacks(nodes, engine_attacks, set(groupmsg.BASE + i for i in range(groupmsg.NODES)))
            if not attacks:
                return 0
        target = nodes[1]
        _, curpub = hostile_clients.init_keys(target)
        peer = Peer(os.path.abspath(args.peer), folder, ids, gid, curpub, args.text_cap)
        ready = peer.wait_line("ready", 90)
        if not ready:
            with open(peer.err_path, "rb") as f:
                sys.stderr.write(f.read()[-4000:].decode("utf-8", "replace"))
            raise SystemExit("the stranger did not join the network")
        rf = fields(ready)
        p2p_ports = set(groupmsg.BASE + i for i in range(groupmsg.NODES)) | {int(rf["port"])}

        rest = [hostile_clients.honest_delay(nodes, gid, "rest", k) for k in range(15)]
        rest = [d for d in rest if d is not None]
        rest_delay = groupmsg.pct(rest, 50) if rest else None
        rest0 = [n.usage() for n in nodes]
        table = tcp_established()
        print("groupmsg under a stranger's peer messages: 5 nodes, node 1 the target, the stranger %s with %s "
              "sessions" % (rf["id"], rf["sessions"]))
        print("at rest: honest /send on node 2 -> shown by all members p50 %s ms (%d sends); per node threads, "
              "RSS MiB, sessions: %s" % (
                  ms(rest_delay), len(rest),
                  "  ".join("n%d %d/%.0f/%d" % (k, t, r / MIB, sessions_of(nodes[k], table, p2p_ports))
                            for k, (r, t) in enumerate(rest0))))
        print("%-5s %6s %6s | %5s %5s %5s %4s %5s %3s | %6s %6s %6s %3s | %8s %8s | %6s %7s %6s %3s | %6s" % (
            "atk", "n", "sent", "thr0", "peak", "+thr", "sess", "bound", "ok", "rss0", "peak", "+MiB", "ok",
            "imdb+KiB", "else+KiB", "rest", "during", "ratio", "ok", "send s"))
        sys.stdout.flush()
        for name in attacks:
            counts = set()
            for n in sizes:
                if name == "112":
                    # The same number of texts as a smaller size would send.
                    if min(n, args.text_cap) in counts:
                        print("%-5s %6d %6d   (capped by --text-cap: the row above)" % (name, n, args.text_cap))
                        continue
                    counts.add(min(n, args.text_cap))
                end = time.time() + args.settle
                while target.usage()[1] > rest0[1][1] + 16 and time.time() < end:
                    time.sleep(0.2)
                rss0, thr0 = target.usage()
                imdb0 = hostile_clients.du(os.path.join(target.dir, "imdb"))
                else0 = du_beside(target)
                log0 = os.path.getsize(target.out_path)
                gd0 = group_data(target)
                sampler = Sampler(nodes, p2p_ports)
                sampler.start()
                peer.send("attack %s %d" % (name, n))
                done = [None]

                def wait_done():
                    done[0] = peer.wait_line("done", 900)

                waiter = threading.Thread(target=wait_done, daemon=True)
                waiter.start()
                during, lost, k = [], 0, 0
                while (waiter.is_alive() or k < 3) and k < 200:
                    d = hostile_clients.honest_delay(nodes, gid, "%s-%d" % (name, n), k)
                    if d is None:
                        lost += 1
                    else:
                        during.append(d)
                    k += 1
                waiter.join()
                time.sleep(2)  # the handlers' backlog after the last send
                sampler.stop.set()
                sampler.join()
                imdb1 = hostile_clients.du(os.path.join(target.dir, "imdb"))
                else1 = du_beside(target)
                log_lines, log_warnings, log_bytes, joins = log_since(target, log0)
                gd1 = group_data(target)
                df = fields(done[0]) if done[0] else {}
                sess = sampler.sessions[1]
                bound = 64 + 2 * sess
                peak = sampler.threads[1]
                rise = (sampler.rss[1] - rss0) / MIB
                dur = groupmsg.pct(during, 50) if during else None
                ratio = dur / rest_delay if (dur is not None and rest_delay) else None
                print("%-5s %6d %6s | %5d %5d %5d %4d %5d %3s | %6.0f %6.0f %6.0f %3s | %8.0f %8.0f | %6s %7s %6s %3s "
                      "| %6s" % (
                          name, n, df.get("messages", "?"), thr0, peak, peak - thr0, sess, bound,
                          "yes" if peak <= bound else "NO",
                          rss0 / MIB, sampler.rss[1] / MIB, rise, "yes" if rise <= 64 else "NO",
                          (imdb1 - imdb0) / 1024.0, (else1 - else0) / 1024.0, ms(rest_delay), ms(dur),
                          "%.1f" % ratio if ratio is not None else "-",
                          "yes" if ratio is not None and ratio <= 2 and not lost else "NO",
                          df.get("secs", "?")))
                print("      all nodes peak threads %s; RSS MiB %s; sessions %s; sends %s failed %s; honest "
                      "during: %d shown, %d not shown in 60 s; target log +%d lines (%.1f MiB), %d warnings; "
                      "invitations taken %d, group.data %+d bytes" % (
                          "/".join(str(t) for t in sampler.threads),
                          "/".join("%.0f" % (r / MIB) for r in sampler.rss),
                          "/".join(str(s) for s in sampler.sessions), df.get("sends", "?"), df.get("failed", "?"),
                          len(during), lost, log_lines, log_bytes / MIB / MIB, log_warnings, joins, gd1 - gd0))
                sys.stdout.flush()
        print("total %.0f s" % (time.time() - began))
    finally:
        if peer:
            peer.stop()
        for n in nodes:
            n.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
