/*
 * Keeps one wallet's encrypted secrets and derives addresses and X25519 pairs from them. A seed
 * wallet derives each key from its master key by index; a key/chain-code wallet stores every
 * address key encrypted and chains the next from the last. Calls that need secrets first decrypt
 * with the password hash and compare the outcome with CheckHash. The data and its two look-up maps
 * share mu_, which callers of the Locked helpers must already hold. NewWallet fills in the
 * encrypted data, then Finish adds the first address and the first X25519 pair.
 */
#include "keystore/wallet.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "keystore/crypto/aes_cbc.h"
#include "keystore/crypto/ed25519.h"
#include "keystore/crypto/hash.h"

namespace keystore {

namespace {
constexpr size_t kHashLen = 32;

// OPENSSL_cleanse is used because a compiler may drop a plain memset on a buffer that is not read
// again.
void Wipe(utils::Bytes& b) { OPENSSL_cleanse(b.data(), b.size()); }

// Clears a key on every way out of a scope. It holds a reference, so declare it after the key:
// destructors run in reverse order, and the wipe must come before the key is freed.
struct Wiper {
  crypto::ChainKey& k;
  ~Wiper() {
    Wipe(k.Key);
    Wipe(k.ChainCode);
  }
};

// Gives 32 zero bytes followed by SHA-256 of key and chain code joined, 64 bytes in all, the size
// CheckIntact asks for. The password takes no part, so changing it leaves this value the same.
utils::Bytes KeyChainCheckHash(std::string_view key, std::string_view chainCode) {
  utils::Bytes both(key);
  both += chainCode;
  utils::Bytes check(kHashLen, '\0');
  check += crypto::Sha256(both);
  Wipe(both);
  return check;
}

// A seed wallet is checked as one only while it holds no key.
bool CheckedAsSeed(const WalletData& d) { return !d.Seed.empty() && d.Key.empty(); }
}  // namespace

// The maps are not part of WalletData and are rebuilt here. No lock is needed while no other task
// can reach the object.
Wallet::Wallet(WalletData data, std::string addrPre) : d_(std::move(data)), addrPre_(std::move(addrPre)) {
  for (size_t i = 0; i < d_.Addrs.size(); i++) IndexLocked(i);
}

// Positions stay valid because addresses are only appended, never removed or reordered. If two
// records share an address or public key, the later one wins the look-up.
void Wallet::IndexLocked(size_t pos) {
  const AddressInfo& a = d_.Addrs[pos];
  addrMap_[a.Addr.Bytes()] = pos;
  pukMap_[a.Puk] = pos;
}

WalletData Wallet::Data() const {
  std::shared_lock lk(mu_);
  return d_;
}

void Wallet::SetRandSource(crypto::RandSource src) {
  std::unique_lock lk(mu_);
  rand_ = std::move(src);
}

// Looks at sizes only, so it needs no password and cannot tell whether one would fit. The 48 is a
// 32-byte value plus one 16-byte block of padding.
bool Wallet::CheckIntact() const {
  std::shared_lock lk(mu_);
  if (d_.Addrs.empty()) return false;
  if (!d_.Seed.empty()) return d_.CheckHash.size() == 32;
  return d_.CheckHash.size() == 64 && d_.IV.size() == 16 && d_.Key.size() == 48 && d_.ChainCode.size() == 48;
}

utils::Result<Wallet::Opened> Wallet::Decrypt(std::string_view pwdHash) const {
  std::shared_lock lk(mu_);
  return DecryptLocked(pwdHash);
}

// A failed check is reported differently by kind: a seed wallet returns ERROR_password_fail, while
// a key/chain-code wallet whose values decrypt but do not match returns ok false and no error.
// Callers must test both; OpenLocked does it for them.
utils::Result<Wallet::Opened> Wallet::DecryptLocked(std::string_view pwdHash) const {
  if (CheckedAsSeed(d_)) {
    auto [seed, err] = crypto::DecryptCBC(d_.Seed, pwdHash, Salt);
    if (err) return {{}, err};
    // CBC has no integrity check, so a wrong password can still produce bytes without an error;
    // the stored hash decides.
    bool match = d_.CheckHash.size() == kHashLen && crypto::Sha256(seed) == d_.CheckHash;
    if (!match) {
      Wipe(seed);
      return {{}, utils::Error(ERROR_password_fail)};
    }
    auto master = crypto::BuildKeyBySeed(seed, Salt);
    Wipe(seed);
    if (master.err) return {{}, master.err};
    return {Opened{true, std::move(master.value)}, {}};
  }
  auto key = crypto::DecryptCBC(d_.Key, pwdHash, d_.IV);
  if (key.err) return {{}, utils::Error(ERROR_password_fail)};
  auto cc = crypto::DecryptCBC(d_.ChainCode, pwdHash, d_.IV);
  if (cc.err) {
    Wipe(key.value);
    return {{}, utils::Error(ERROR_password_fail)};
  }
  utils::Bytes check = KeyChainCheckHash(key.value, cc.value);
  // The size is tested first because offset 32 may lie past the end of a shorter value. Only bytes
  // 32 to 63 are compared, not the zero half.
  if (d_.CheckHash.size() != 2 * kHashLen || check.compare(kHashLen, kHashLen, d_.CheckHash, kHashLen, kHashLen) != 0) {
    Wipe(key.value);
    Wipe(cc.value);
    return {Opened{}, {}};
  }
  return {Opened{true, crypto::ChainKey{std::move(key.value), std::move(cc.value)}}, {}};
}

utils::Result<Wallet::Opened> Wallet::OpenLocked(std::string_view pwdHash) const {
  auto r = DecryptLocked(pwdHash);
  if (r.err) return r;
  if (!r.value.ok) return {{}, utils::Error(ERROR_password_fail)};
  return r;
}

// Addresses and X25519 pairs draw from one counter: with a last address of 1 and a last pair of 2,
// the next index is 3; an empty wallet starts at 1. Only the last records are read, so both lists
// must stay in rising order. The maximum is refused because adding 1 would wrap to 0.
utils::Result<uint64_t> Wallet::NextIndexLocked() const {
  uint64_t a = d_.Addrs.empty() ? 0 : d_.Addrs.back().Index;
  uint64_t d = d_.DHKey.empty() ? 0 : d_.DHKey.back().Index;
  uint64_t m = std::max(a, d);
  if (m == std::numeric_limits<uint64_t>::max()) return {0, utils::Error(crypto::ERROR_hkdf_chain_read_hash_fail)};
  return {m + 1, {}};
}

// The wallet changes only after every step that returns an error has succeeded, so such a failure
// uses up no index. The caller does the saving.
utils::Result<crypto::AddressCoin> Wallet::GetNewAddr(std::string_view pwdHash) {
  std::unique_lock lk(mu_);
  auto opened = OpenLocked(pwdHash);
  if (opened.err) return {{}, opened.err};
  Wiper w{opened.value.Master};
  auto [n, nerr] = NextIndexLocked();
  if (nerr) return {{}, nerr};
  const crypto::ChainKey& m = opened.value.Master;

  AddressInfo rec;
  rec.Index = n;
  crypto::ChainKey k;
  Wiper wk{k};
  if (!d_.Seed.empty()) {
    auto r = crypto::HkdfChainCodeNew(m.Key, m.ChainCode, n);
    if (r.err) return {{}, r.err};
    k = std::move(r.value);
  } else {
    // The chain goes on from the last address's stored (encrypted) values,
    // or from the master key when there is none yet.
    uint64_t a = d_.Addrs.empty() ? 0 : d_.Addrs.back().Index;
    std::string_view sk = d_.Addrs.empty() ? std::string_view(m.Key) : std::string_view(d_.Addrs.back().Key);
    std::string_view sc =
        d_.Addrs.empty() ? std::string_view(m.ChainCode) : std::string_view(d_.Addrs.back().ChainCode);
    // The distance passed is n - a, not n: after address 1 and X25519 pair 2, the next address has
    // n = 3 and a = 1, so 2. As encrypted values feed the chain, the new key depends on the
    // current password and IV and cannot be rebuilt from the master key alone.
    auto r = crypto::GetHkdfChainCode(sk, sc, n - a);
    if (r.err) return {{}, r.err};
    k = std::move(r.value);
    auto ek = crypto::EncryptCBC(k.Key, pwdHash, d_.IV);
    if (ek.err) return {{}, ek.err};
    auto ec = crypto::EncryptCBC(k.ChainCode, pwdHash, d_.IV);
    if (ec.err) return {{}, ec.err};
    rec.Key = std::move(ek.value);
    rec.ChainCode = std::move(ec.value);
  }
  auto kp = crypto::Ed25519FromSeed(k.Key);
  if (kp.err) return {{}, kp.err};
  // Only the public key is kept; KeyOfLocked rebuilds the private key when asked.
  Wipe(kp.value.PrivateKey);
  rec.Puk = kp.value.PublicKey;
  rec.Addr = crypto::BuildAddr(addrPre_, rec.Puk);
  crypto::AddressCoin addr = rec.Addr;
  // Append before indexing, since IndexLocked reads the record from the list.
  d_.Addrs.push_back(std::move(rec));
  IndexLocked(d_.Addrs.size() - 1);
  return {std::move(addr), {}};
}

utils::Result<crypto::dh::KeyPair> Wallet::GetNewDHKey(std::string_view pwdHash) {
  std::unique_lock lk(mu_);
  auto opened = OpenLocked(pwdHash);
  if (opened.err) return {{}, opened.err};
  Wiper w{opened.value.Master};
  auto [n, nerr] = NextIndexLocked();
  if (nerr) return {{}, nerr};
  const crypto::ChainKey& m = opened.value.Master;
  // Both kinds start from the master key here, so unlike addresses, a pair never depends on the
  // one before it. The new pair goes last, which makes it the one GetDHbase returns.
  auto r = d_.Seed.empty() ? crypto::GetHkdfChainCode(m.Key, m.ChainCode, n)
                           : crypto::HkdfChainCodeNew(m.Key, m.ChainCode, n);
  if (r.err) return {{}, r.err};
  Wiper wk{r.value};
  auto kp = crypto::dh::GenerateKeyPair(r.value.Key);
  if (kp.err) return {{}, kp.err};
  d_.DHKey.push_back(DHKeyPair{n, kp.value});
  return {kp.value, {}};
}

std::vector<AddressInfo> Wallet::GetAddr() const {
  std::shared_lock lk(mu_);
  return d_.Addrs;
}

std::vector<DHKeyPair> Wallet::GetDHKey() const {
  std::shared_lock lk(mu_);
  return d_.DHKey;
}

uint64_t Wallet::GetCoinbasePos() const {
  std::shared_lock lk(mu_);
  return d_.Coinbase;
}

bool Wallet::HasSeed() const {
  std::shared_lock lk(mu_);
  return !d_.Seed.empty();
}

// Takes a position, not a derivation index: addresses with indexes 1 and 3 sit at positions 0 and
// 1, so 2 is refused.
bool Wallet::SetCoinbase(uint64_t p) {
  std::unique_lock lk(mu_);
  if (p >= d_.Addrs.size()) return false;
  d_.Coinbase = p;
  return true;
}

std::optional<AddressInfo> Wallet::GetCoinbase() const {
  std::shared_lock lk(mu_);
  // Checked again because Coinbase can come straight from the constructor's data, which
  // SetCoinbase never saw.
  if (d_.Coinbase >= d_.Addrs.size()) return std::nullopt;
  return d_.Addrs[d_.Coinbase];
}

std::optional<DHKeyPair> Wallet::GetDHbase() const {
  std::shared_lock lk(mu_);
  if (d_.DHKey.empty()) return std::nullopt;
  return d_.DHKey.back();
}

std::optional<AddressInfo> Wallet::FindAddress(const crypto::AddressCoin& addr) const {
  std::shared_lock lk(mu_);
  auto it = addrMap_.find(addr.Bytes());
  if (it == addrMap_.end()) return std::nullopt;
  // Returns a copy made under the lock, as a later append may move the list's storage.
  return d_.Addrs[it->second];
}

std::optional<AddressInfo> Wallet::FindPuk(std::string_view puk) const {
  std::shared_lock lk(mu_);
  auto it = pukMap_.find(utils::Bytes(puk));
  if (it == pukMap_.end()) return std::nullopt;
  return d_.Addrs[it->second];
}

std::optional<utils::Bytes> Wallet::GetPukByAddr(const crypto::AddressCoin& addr) const {
  std::shared_lock lk(mu_);
  auto it = addrMap_.find(addr.Bytes());
  if (it == addrMap_.end()) return std::nullopt;
  return d_.Addrs[it->second].Puk;
}

// The record, not the wallet kind, selects the path: a stored key is decrypted, otherwise the key
// is derived again at rec.Index. That derivation must stay identical to the seed branch of
// GetNewAddr, or the key no longer matches the address.
utils::Result<AddrKey> Wallet::KeyOfLocked(size_t pos, std::string_view pwdHash,
                                           const crypto::ChainKey& master) const {
  const AddressInfo& rec = d_.Addrs[pos];
  utils::Bytes k;
  if (!rec.Key.empty()) {
    auto r = crypto::DecryptCBC(rec.Key, pwdHash, d_.IV);
    if (r.err) return {{}, r.err};
    k = std::move(r.value);
  } else {
    auto r = crypto::HkdfChainCodeNew(master.Key, master.ChainCode, rec.Index);
    if (r.err) return {{}, r.err};
    Wipe(r.value.ChainCode);
    k = std::move(r.value.Key);
  }
  auto kp = crypto::Ed25519FromSeed(k);
  if (kp.err) {
    Wipe(k);
    return {{}, kp.err};
  }
  return {AddrKey{std::move(k), std::move(kp.value.PrivateKey), std::move(kp.value.PublicKey)}, {}};
}

utils::Result<AddrKey> Wallet::GetKeyByAddr(const crypto::AddressCoin& addr, std::string_view pwdHash) const {
  std::shared_lock lk(mu_);
  // The password is checked before the lookup, so a wrong one fails even for
  // an address this wallet does not hold.
  auto opened = OpenLocked(pwdHash);
  if (opened.err) return {{}, opened.err};
  Wiper w{opened.value.Master};
  auto it = addrMap_.find(addr.Bytes());
  if (it == addrMap_.end()) return {{}, {}};
  return KeyOfLocked(it->second, pwdHash, opened.value.Master);
}

utils::Result<AddrKey> Wallet::GetKeyByPuk(std::string_view puk, std::string_view pwdHash) const {
  std::shared_lock lk(mu_);
  // The password is checked before the look-up, as in GetKeyByAddr; a key not held then gives an
  // empty AddrKey and no error.
  auto opened = OpenLocked(pwdHash);
  if (opened.err) return {{}, opened.err};
  Wiper w{opened.value.Master};
  auto it = pukMap_.find(utils::Bytes(puk));
  if (it == pukMap_.end()) return {{}, {}};
  return KeyOfLocked(it->second, pwdHash, opened.value.Master);
}

utils::Result<bool> Wallet::UpdatePwd(std::string_view oldPwdHash, std::string_view newPwdHash) {
  std::unique_lock lk(mu_);
  auto opened = DecryptLocked(oldPwdHash);
  if (opened.err) return {false, opened.err};
  if (!opened.value.ok) return {false, utils::Error(ERROR_password_fail)};
  Wiper w{opened.value.Master};

  // Only the seed needs encrypting again, since the address keys are derived from it. The salt
  // stays the IV, and the addresses do not change.
  if (!d_.Seed.empty()) {
    auto seed = crypto::DecryptCBC(d_.Seed, oldPwdHash, Salt);
    if (seed.err) return {false, seed.err};
    auto enc = crypto::EncryptCBC(seed.value, newPwdHash, Salt);
    utils::Bytes check = crypto::Sha256(seed.value);
    Wipe(seed.value);
    if (enc.err) return {false, enc.err};
    d_.Seed = std::move(enc.value);
    d_.CheckHash = std::move(check);
    return {true, {}};
  }

  // Every new value is computed first and stored only when all succeeded.
  auto iv = crypto::Rand16Byte(rand_);
  if (iv.err) return {false, iv.err};
  const crypto::ChainKey& m = opened.value.Master;
  auto key = crypto::EncryptCBC(m.Key, newPwdHash, iv.value);
  if (key.err) return {false, key.err};
  auto cc = crypto::EncryptCBC(m.ChainCode, newPwdHash, iv.value);
  if (cc.err) return {false, cc.err};
  utils::Bytes check = KeyChainCheckHash(m.Key, m.ChainCode);
  std::vector<std::pair<utils::Bytes, utils::Bytes>> recs;
  recs.reserve(d_.Addrs.size());
  for (const AddressInfo& a : d_.Addrs) {
    auto k = crypto::DecryptCBC(a.Key, oldPwdHash, d_.IV);
    if (k.err) return {false, k.err};
    auto c = crypto::DecryptCBC(a.ChainCode, oldPwdHash, d_.IV);
    if (c.err) {
      Wipe(k.value);
      return {false, c.err};
    }
    auto ek = crypto::EncryptCBC(k.value, newPwdHash, iv.value);
    auto ec = crypto::EncryptCBC(c.value, newPwdHash, iv.value);
    // The plain values are wiped before the errors are tested, so a failed encryption leaves none
    // behind.
    Wipe(k.value);
    Wipe(c.value);
    if (ek.err) return {false, ek.err};
    if (ec.err) return {false, ec.err};
    recs.emplace_back(std::move(ek.value), std::move(ec.value));
  }
  // Records, master values and IV must change together, because every stored value is decrypted
  // with the single d_.IV. The maps stay valid, as Addr and Puk are untouched.
  for (size_t i = 0; i < recs.size(); i++) {
    d_.Addrs[i].Key = std::move(recs[i].first);
    d_.Addrs[i].ChainCode = std::move(recs[i].second);
  }
  d_.Key = std::move(key.value);
  d_.ChainCode = std::move(cc.value);
  d_.CheckHash = std::move(check);
  d_.IV = std::move(iv.value);
  return {true, {}};
}

// Checks the seed against CheckHash directly, without building a master key. A wallet without a
// seed is refused before the password is tried.
utils::Result<utils::Bytes> Wallet::GetSeed(std::string_view pwdHash) const {
  std::shared_lock lk(mu_);
  if (d_.Seed.empty()) return {{}, utils::Error(ERROR_wallet_no_seed)};
  auto seed = crypto::DecryptCBC(d_.Seed, pwdHash, Salt);
  if (seed.err) return {{}, seed.err};
  if (d_.CheckHash.size() != kHashLen || crypto::Sha256(seed.value) != d_.CheckHash) {
    Wipe(seed.value);
    return {{}, utils::Error(ERROR_password_fail)};
  }
  return seed;
}

namespace {
// The order fixes the indexes: the address takes 1 and the X25519 pair 2, and swapping them would
// derive different keys from the same seed. On an error the unfinished wallet is dropped.
utils::Result<std::shared_ptr<Wallet>> Finish(std::shared_ptr<Wallet> w, std::string_view pwdHash) {
  auto a = w->GetNewAddr(pwdHash);
  if (a.err) return {nullptr, a.err};
  auto d = w->GetNewDHKey(pwdHash);
  if (d.err) return {nullptr, d.err};
  return {std::move(w), {}};
}
}  // namespace

// Key stays empty, which is what makes DecryptLocked treat the wallet as a seed wallet; IV stays
// empty because Salt serves instead.
utils::Result<std::shared_ptr<Wallet>> NewWallet(std::string_view addrPre, std::string_view seed,
                                                 std::string_view pwdHash) {
  auto enc = crypto::EncryptCBC(seed, pwdHash, Salt);
  if (enc.err) return {nullptr, enc.err};
  WalletData d;
  d.Seed = std::move(enc.value);
  d.CheckHash = crypto::Sha256(seed);
  return Finish(std::make_shared<Wallet>(std::move(d), std::string(addrPre)), pwdHash);
}

// The empty Seed selects the chained derivation. Master key and chain code should be 32 bytes each
// and the IV 16, or CheckIntact rejects the wallet's sizes.
utils::Result<std::shared_ptr<Wallet>> NewWallet(std::string_view addrPre, std::string_view masterKey,
                                                 std::string_view chainCode, std::string_view iv,
                                                 std::string_view pwdHash) {
  auto key = crypto::EncryptCBC(masterKey, pwdHash, iv);
  if (key.err) return {nullptr, key.err};
  auto cc = crypto::EncryptCBC(chainCode, pwdHash, iv);
  if (cc.err) return {nullptr, cc.err};
  WalletData d;
  d.Key = std::move(key.value);
  d.ChainCode = std::move(cc.value);
  d.IV = utils::Bytes(iv);
  d.CheckHash = KeyChainCheckHash(masterKey, chainCode);
  return Finish(std::make_shared<Wallet>(std::move(d), std::string(addrPre)), pwdHash);
}

}  // namespace keystore
