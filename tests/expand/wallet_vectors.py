#!/usr/bin/env python3
"""Computes the wallet texts that wallet_test.cpp expects, from the published
standards, with the Python standard library only (own curve arithmetic, own
Keccak, bech32, CashAddr and Base58). Run: python3 tests/expand/wallet_vectors.py"""
import hashlib, hmac

MNEMONIC = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about"

# --- curves -----------------------------------------------------------------
class Curve:
    def __init__(s, p, a, b, gx, gy, n):
        s.p, s.a, s.b, s.G, s.n = p, a, b, (gx, gy), n
    def add(s, P, Q):
        if P is None: return Q
        if Q is None: return P
        if P[0] == Q[0] and (P[1] + Q[1]) % s.p == 0: return None
        if P == Q: l = (3 * P[0] * P[0] + s.a) * pow(2 * P[1], -1, s.p) % s.p
        else: l = (Q[1] - P[1]) * pow(Q[0] - P[0], -1, s.p) % s.p
        x = (l * l - P[0] - Q[0]) % s.p
        return (x, (l * (P[0] - x) - P[1]) % s.p)
    def mul(s, k, P=None):
        P = P or s.G; R = None
        while k:
            if k & 1: R = s.add(R, P)
            P = s.add(P, P); k >>= 1
        return R

K1 = Curve(2**256 - 2**32 - 977, 0, 7,
           0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
           0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8,
           0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141)
P256 = Curve(0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF,
             -3 % 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF,
             0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B,
             0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296,
             0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5,
             0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551)

def comp(P): return bytes([2 + (P[1] & 1)]) + P[0].to_bytes(32, "big")
def uncomp(P): return b"\x04" + P[0].to_bytes(32, "big") + P[1].to_bytes(32, "big")

# --- hashes and encodings ---------------------------------------------------
def sha256(b): return hashlib.sha256(b).digest()
def hash160(b): return hashlib.new("ripemd160", sha256(b)).digest()

def keccak256(data):
    RC = [0x0000000000000001, 0x0000000000008082, 0x800000000000808A, 0x8000000080008000,
          0x000000000000808B, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
          0x000000000000008A, 0x0000000000000088, 0x0000000080008009, 0x000000008000000A,
          0x000000008000808B, 0x800000000000008B, 0x8000000000008089, 0x8000000000008003,
          0x8000000000008002, 0x8000000000000080, 0x000000000000800A, 0x800000008000000A,
          0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008]
    M = (1 << 64) - 1
    rot = lambda x, n: ((x << n) | (x >> (64 - n))) & M if n else x
    # rotation offsets r[x][y]
    R = [[0, 36, 3, 41, 18], [1, 44, 10, 45, 2], [62, 6, 43, 15, 61], [28, 55, 25, 21, 56], [27, 20, 39, 8, 14]]
    def f(A):
        for rc in RC:
            C = [A[x][0] ^ A[x][1] ^ A[x][2] ^ A[x][3] ^ A[x][4] for x in range(5)]
            D = [C[(x - 1) % 5] ^ rot(C[(x + 1) % 5], 1) for x in range(5)]
            A = [[A[x][y] ^ D[x] for y in range(5)] for x in range(5)]
            B = [[0] * 5 for _ in range(5)]
            for x in range(5):
                for y in range(5):
                    B[y][(2 * x + 3 * y) % 5] = rot(A[x][y], R[x][y])
            A = [[B[x][y] ^ ((~B[(x + 1) % 5][y]) & B[(x + 2) % 5][y]) for y in range(5)] for x in range(5)]
            A[0][0] ^= rc
        return A
    rate = 136
    msg = bytearray(data) + b"\x01"
    while len(msg) % rate: msg += b"\x00"
    msg[-1] |= 0x80
    A = [[0] * 5 for _ in range(5)]
    for off in range(0, len(msg), rate):
        blk = msg[off:off + rate]
        for i in range(rate // 8):
            x, y = i % 5, i // 5
            A[x][y] ^= int.from_bytes(blk[8 * i:8 * i + 8], "little")
        A = f(A)
    out = b""
    for i in range(4):
        out += A[i % 5][i // 5].to_bytes(8, "little")
    return out

B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
def b58(b):
    n = int.from_bytes(b, "big"); s = ""
    while n: n, r = divmod(n, 58); s = B58[r] + s
    return "1" * (len(b) - len(b.lstrip(b"\x00"))) + s
def b58check(b): return b58(b + sha256(sha256(b))[:4])

CS = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
def bits(data, f, t):
    acc = n = 0; out = []
    for c in data:
        acc = (acc << f) | c; n += f
        while n >= t: n -= t; out.append((acc >> n) & ((1 << t) - 1))
    if n: out.append((acc << (t - n)) & ((1 << t) - 1))
    return out
def polymod(v):
    G = [0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3]; c = 1
    for d in v:
        t = c >> 25; c = ((c & 0x1ffffff) << 5) ^ d
        for i in range(5):
            if (t >> i) & 1: c ^= G[i]
    return c
def bech32(hrp, d5):
    v = [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp] + d5
    m = polymod(v + [0] * 6) ^ 1
    return hrp + "1" + "".join(CS[x] for x in d5 + [(m >> 5 * (5 - i)) & 31 for i in range(6)])
def cashaddr(prefix, h):
    d5 = bits(b"\x00" + h, 8, 5)
    def pm(v):
        c = 1
        for d in v:
            c0 = c >> 35; c = ((c & 0x07ffffffff) << 5) ^ d
            for i, g in enumerate([0x98f2bc8e61, 0x79b76d99e2, 0xf33e5fb3c4, 0xae2eabe2a8, 0x1e4f43e470]):
                if (c0 >> i) & 1: c ^= g
        return c ^ 1
    m = pm([ord(c) & 31 for c in prefix] + [0] + d5 + [0] * 8)
    return prefix + ":" + "".join(CS[x] for x in d5 + [(m >> 5 * (7 - i)) & 31 for i in range(8)])
def b32(b):
    a = "abcdefghijklmnopqrstuvwxyz234567"
    return "".join(a[x] for x in bits(b, 8, 5))
def eip55(a20):
    h = a20.hex(); k = keccak256(h.encode()).hex()
    return "0x" + "".join(c.upper() if c.isalpha() and int(k[i], 16) >= 8 else c for i, c in enumerate(h))

# --- BIP-32 -----------------------------------------------------------------
def master(seed):
    I = hmac.new(b"Bitcoin seed", seed, hashlib.sha512).digest()
    return int.from_bytes(I[:32], "big"), I[32:]
def ckd(k, c, i):
    data = (b"\x00" + k.to_bytes(32, "big")) if i >= 2**31 else comp(K1.mul(k))
    I = hmac.new(c, data + i.to_bytes(4, "big"), hashlib.sha512).digest()
    return (int.from_bytes(I[:32], "big") + k) % K1.n, I[32:]
def derive(seed, path):
    k, c = master(seed)
    for i in path: k, c = ckd(k, c, i)
    return k
H = 0x80000000

def main():
    seed = hashlib.pbkdf2_hmac("sha512", MNEMONIC.encode(), b"mnemonic", 2048, 64)
    path = lambda coin: [H + 44, coin, H, 0, 0]
    def btc_like(coin, p2pkh, wif):
        k = derive(seed, path(coin)); P = K1.mul(k)
        return (b58check(bytes([p2pkh]) + hash160(comp(P))),
                b58check(bytes([wif]) + k.to_bytes(32, "big") + b"\x01"), comp(P).hex())
    rows = {}
    rows["BTC"] = btc_like(H + 0, 0x00, 0x80)
    rows["LTC"] = btc_like(H + 2, 0x30, 0xB0)
    rows["DOGE"] = btc_like(H + 3, 0x1E, 0x9E)
    rows["DASH"] = btc_like(H + 5, 0x4C, 0xCC)
    rows["QTUM"] = btc_like(H + 0x8FD, 0x3A, 0x80)
    k = derive(seed, path(H + 0x91)); P = K1.mul(k)
    rows["BCH"] = (cashaddr("bitcoincash", hash160(comp(P))),
                   b58check(b"\x80" + k.to_bytes(32, "big") + b"\x01"), comp(P).hex())
    k = derive(seed, path(H + 194)); P = K1.mul(k)
    rows["EOS"] = (b58check(b"\x00" + hash160(comp(P))), b58check(b"\x80" + k.to_bytes(32, "big")), comp(P).hex())
    def eth(coin):
        k = derive(seed, path(coin)); P = K1.mul(k)
        a = keccak256(uncomp(P)[1:])[-20:]
        return k, P, a
    for name, coin in (("ETH", H + 60), ("ETC", H + 61)):
        k, P, a = eth(coin)
        rows[name] = (eip55(a), k.to_bytes(32, "big").hex(), comp(P).hex())
    for name, coin in (("TRX", H + 195), ("XTZ", H + 1729)):
        k, P, a = eth(coin)
        rows[name] = (b58check(b"\x41" + a), k.to_bytes(32, "big").hex(), comp(P).hex() if name == "TRX" else "")
    k = derive(seed, path(H + 714)); P = K1.mul(k)
    rows["BNB"] = (bech32("bnb", bits(hash160(comp(P)), 8, 5)), k.to_bytes(32, "big").hex(), comp(P).hex())
    k = derive(seed, path(H + 461)); P = K1.mul(k)
    pl = hashlib.blake2b(uncomp(P), digest_size=20).digest()
    ck = hashlib.blake2b(b"\x01" + pl, digest_size=4).digest()
    rows["FIL"] = ("f1" + b32(pl + ck), k.to_bytes(32, "big").hex(), comp(P).hex())
    # NEO N3: verification script PUSHDATA1 33 <key> SYSCALL System.Crypto.CheckSig
    k = derive(seed, path(H + 888)); Q = P256.mul(k)
    script = b"\x0c\x21" + comp(Q) + b"\x41" + sha256(b"System.Crypto.CheckSig")[:4]
    rows["NEO"] = (b58check(b"\x35" + hash160(script)),
                   b58check(b"\x80" + k.to_bytes(32, "big") + b"\x01"), comp(Q).hex())
    k = derive(seed, path(H + 1024)); Q = P256.mul(k)
    rows["ONT"] = (b58check(b"\x17" + hash160(b"\x21" + comp(Q) + b"\xac")),
                   b58check(b"\x80" + k.to_bytes(32, "big") + b"\x01"), comp(Q).hex())
    # ATOM: PBKDF2 of the raw text, path m/44'/118'/0'/0/0
    k = derive(seed, [H + 44, H + 118, H, 0, 0]); P = K1.mul(k)
    rows["ATOM"] = (bech32("cosmos", bits(hash160(comp(P)), 8, 5)), k.to_bytes(32, "big").hex(), comp(P).hex())
    for name, (a, pk, pub) in rows.items():
        print('{"%s", "%s", "%s", "%s"},' % (name, a, pk, pub))
    # Extra forms of single nodes.
    k = derive(seed, path(H + 0)); P = K1.mul(k)
    print("BTC P2WPKH", bech32("bc", [0] + bits(hash160(comp(P)), 8, 5)))
    print("BTC uncompressed", uncomp(P).hex())
    k = derive(seed, path(H + 714)); P = K1.mul(k)
    print("BNB testnet", bech32("tbnb", bits(hash160(comp(P)), 8, 5)))
    k = derive(seed, path(H + 461)); P = K1.mul(k)
    pl = hashlib.blake2b(uncomp(P), digest_size=20).digest()
    print("FIL testnet", "t1" + b32(pl + hashlib.blake2b(b"\x01" + pl, digest_size=4).digest()))
    print("keccak256('') =", keccak256(b"").hex())
    print("keccak256('abc') =", keccak256(b"abc").hex())

if __name__ == "__main__":
    main()
