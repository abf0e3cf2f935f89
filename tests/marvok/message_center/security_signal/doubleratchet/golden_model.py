# A separate model of the ratchet's construction, in Python with the
# "cryptography" package, that reproduces the wire bytes of the GoldenVectors
# test (same secrets, same random streams). Run it by hand when the
# construction changes on purpose: python3 golden_model.py
import hmac, hashlib
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes, serialization
RK_INFO=b"MarvokRatchetHeaderEncryptionRootChainKdfV01"; ENC_INFO=b"MarvokRatchetHeaderEncryptionMessageKeysV001"
assert len(RK_INFO)==44 and len(ENC_INFO)==44
def hkdf(ikm,salt,info,n): return HKDF(hashes.SHA256(),n,salt,info).derive(ikm)
def H(k,d): return hmac.new(k,d,hashlib.sha256).digest()
def ctr(k,iv,d): e=Cipher(algorithms.AES(k),modes.CTR(iv)).encryptor(); return e.update(d)+e.finalize()
def x(priv,pub): return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pub)) 
def pub(priv): return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(serialization.Encoding.Raw,serialization.PublicFormat.Raw)
def kdfrk(rk,dh): o=hkdf(dh,rk,RK_INFO,96); return o[:32],o[32:64],o[64:]
def kdfck(ck): return H(ck,b'\x0f'),H(ck,b'\x10')
def seal(mk,pt,ad,header=False):
    o=hkdf(mk,bytes(32),ENC_INFO,112); ek,ak,iv,ivk=o[:32],o[32:64],o[64:80],o[80:]
    if header: iv=H(ivk,pt)[:16]
    body=iv+ctr(ek,iv,pt); return body+H(ak,ad+body)
def rng(seed):
    p=0
    def f(n):
        nonlocal p; out=bytes(((seed+7*q+(q>>8))&0xff) for q in range(p,p+n)); p+=n; return out
    return f
def gen(r):
    k=bytearray(r(32)); k[0]&=0xf8; k[31]&=0x7f; k[31]|=0x40; k=bytes(k); return k,pub(k)
def hdr(dh,n,pn): return n.to_bytes(4,'little')+pn.to_bytes(4,'little')+dh
fill=lambda s: bytes((s+i)&0xff for i in range(32))
sk,hka,nhkb=fill(0x10),fill(0x40),fill(0x70)
idpriv=bytes.fromhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"); idpub=pub(idpriv)
ra,rb=rng(1),rng(2)
# A0
ck,mk=kdfck(sk); h=seal(hka,hdr(idpub,0,0),b'',True); print("A0H",h.hex()); print("A0C",seal(mk,b"hello",b"ad"+h).hex())
# B set-up and B0
bpriv,bpub=gen(rb); root1,bsend,bnhks=kdfrk(sk,x(bpriv,idpub))
_,mk=kdfck(bsend); h=seal(hka,hdr(bpub,0,0),b'',True); print("B0H",h.hex()); print("B0C",seal(mk,b"world",h).hex())
# A ratchets on B0, then A1 under HKs = nhkb
root1a,arecv,anhkr=kdfrk(sk,x(idpriv,bpub)); assert root1a==root1
apriv,apub=gen(ra); root2,asend,anhks=kdfrk(root1,x(apriv,bpub))
_,mk=kdfck(asend); h=seal(nhkb,hdr(apub,0,1),b'',True); print("A1H",h.hex()); print("A1C",seal(mk,b"again",h).hex())
