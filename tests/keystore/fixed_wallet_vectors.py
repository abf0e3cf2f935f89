#!/usr/bin/python3
"""Computes the expected values of the fixed-seed wallet tests (keystore_test.cpp)
from first principles, without the code under test: hashlib/hmac for SHA-256,
RIPEMD-160 and HKDF, the `cryptography` package for AES-CBC, Ed25519 and X25519,
and `mnemonic` for BIP-39. Run with Debian's python3 (python3-cryptography,
python3-mnemonic); it prints C++ constants to paste into the test."""
import base64, hashlib, hmac, json

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives import serialization
import mnemonic

SALT = b"Tq3RmZ8vKe1Hs7N+"
PREFIX = b"IM"
PASSWORD = b"fixed-seed password"
LABEL = b"KeystoreWalletMasterKeyChainCode"


def hkdf(secret, salt, info, length):
    prk = hmac.new(salt, secret, hashlib.sha256).digest()
    out, t, i = b"", b"", 1
    while len(out) < length:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:length]


def chain_step(key, cc):
    o = hkdf(key, cc, b"", 64)
    return o[:32], o[32:]


def stepped(key, cc, index):  # index + 1 steps
    for _ in range(index + 1):
        key, cc = chain_step(key, cc)
    return key, cc


def block(mk, cc, n):
    o = hkdf(mk, cc, b"", 64 * n)[64 * (n - 1):]
    return o[:32], o[32:]


def aes_cbc(data, key, iv):
    n = 16 - len(data) % 16
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return e.update(data + bytes([n]) * n) + e.finalize()


def ed_pub(seed):
    k = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
    return k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def x_pub(priv):
    k = x25519.X25519PrivateKey.from_private_bytes(priv)
    return k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58(b):
    n = int.from_bytes(b, "big")
    s = ""
    while n:
        n, r = divmod(n, 58)
        s = B58[r] + s
    return "1" * (len(b) - len(b.lstrip(b"\0"))) + s


def address(pub):
    h = hashlib.new("ripemd160", hashlib.sha256(pub).digest()).digest()
    c = hashlib.sha256(hashlib.sha256(PREFIX + h).digest()).digest()[:4]
    a = PREFIX + h + c + bytes([len(PREFIX)])
    return a, PREFIX.decode() + b58(h + c) + b58(a[-1:])


def b64(b):
    return base64.b64encode(b).decode() if b else None


def keyjson(wallets):
    return json.dumps(wallets, separators=(",", ":"))


def hexs(b):
    return b.hex()


pwd = hashlib.sha256(PASSWORD).digest()

# ---- seed wallet from seed 00 01 .. 1f ----
seed = bytes(range(32))
mk, cc = hkdf(seed, SALT, b"", 64)[:32], hkdf(seed, SALT, b"", 64)[32:]
k1, _ = block(mk, cc, 1)
pub1 = ed_pub(k1)
addr1, addr1_text = address(pub1)
x2, _ = block(mk, cc, 2)
xpub2 = x_pub(x2)
k3, _ = block(mk, cc, 3)
pub3 = ed_pub(k3)
addr3, addr3_text = address(pub3)
seed_wallet = {
    "seed": b64(aes_cbc(seed, pwd, SALT)), "key": None, "chaincode": None, "iv": None,
    "checkhash": b64(hashlib.sha256(seed).digest()), "coinbase": 0,
    "addrs": [{"index": 1, "key": None, "chaincode": None, "addr": b64(addr1), "puk": b64(pub1)}],
    "dhkey": [{"index": 2, "keypair": {"PublicKey": list(xpub2), "PrivateKey": list(x2)}}],
}
print("// seed wallet")
print("kSeedAddrKey =", hexs(k1))
print("kSeedEdPub =", hexs(pub1))
print("kSeedAddrText =", addr1_text)
print("kSeedXPriv =", hexs(x2))
print("kSeedXPub =", hexs(xpub2))
print("kSeedAddr3Text =", addr3_text)
print("kSeedMnemonic =", mnemonic.Mnemonic("english").to_mnemonic(seed))
print("kSeedMnemonicCn =", mnemonic.Mnemonic("chinese_simplified").to_mnemonic(seed))
print("kSeedKeyJson =", keyjson([seed_wallet]))

# ---- key/chain-code wallet from rand1 = 20..3f, rand2 = 40..4f ----
rand1 = bytes(range(0x20, 0x40))
rand2 = bytes(range(0x40, 0x50))
o = hkdf(rand1, rand2, LABEL, 96)
mk, cc, iv = o[:32], o[32:64], o[64:80]
ka, ca = stepped(mk, cc, 1)            # address 1: n = 1, a = 0 -> 2 steps from the master
enc_ka, enc_ca = aes_cbc(ka, pwd, iv), aes_cbc(ca, pwd, iv)
pub_a = ed_pub(ka)
addr_a, addr_a_text = address(pub_a)
xd, _ = stepped(mk, cc, 2)             # X25519 key 2: 3 steps from the master
xpub_d = x_pub(xd)
k3, c3 = stepped(enc_ka, enc_ca, 2)    # address 3: from the stored (encrypted) values, 3 steps
pub_3 = ed_pub(k3)
_, addr3kc_text = address(pub_3)
kc_wallet = {
    "seed": None, "key": b64(aes_cbc(mk, pwd, iv)), "chaincode": b64(aes_cbc(cc, pwd, iv)), "iv": b64(iv),
    "checkhash": b64(bytes(32) + hashlib.sha256(mk + cc).digest()), "coinbase": 0,
    "addrs": [{"index": 1, "key": b64(enc_ka), "chaincode": b64(enc_ca), "addr": b64(addr_a), "puk": b64(pub_a)}],
    "dhkey": [{"index": 2, "keypair": {"PublicKey": list(xpub_d), "PrivateKey": list(xd)}}],
}
print("// key/chain-code wallet")
print("kKcAddrKey =", hexs(ka))
print("kKcAddrText =", addr_a_text)
print("kKcXPriv =", hexs(xd))
print("kKcXPub =", hexs(xpub_d))
print("kKcAddr3Text =", addr3kc_text)
print("kKcKeyJson =", keyjson([kc_wallet]))
