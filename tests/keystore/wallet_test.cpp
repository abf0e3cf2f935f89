// Wallets: derivation along the shared index, password checks, lookups,
// password changes, completeness and concurrent derivations.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/hex.h"
#include "keystore/crypto/aes_cbc.h"
#include "keystore/crypto/ed25519.h"
#include "keystore/crypto/hash.h"
#include "keystore/crypto/hkdf.h"
#include "keystore/wallet.h"

namespace {

using namespace keystore;
using test_common::Hex;
using test_common::Unhex;

// Wallets take the hashed password; hashing the plain text is left to the caller.
const std::string kPwd = HashPassword("right");
const std::string kWrong = HashPassword("wrong");

// The bytes 00 .. 1f, the seed behind the independently computed values used further down.
std::string Seed() {
  std::string s;
  for (int i = 0; i < 32; i++) s.push_back(static_cast<char>(i));
  return s;
}

std::shared_ptr<Wallet> SeedWallet() {
  auto [w, err] = NewWallet("IM", Seed(), kPwd);
  EXPECT_FALSE(err) << err.Text();
  return w;
}

// Key, chain code and IV of 32, 32 and 16 bytes. Distinct letters make a mix-up of the arguments
// visible.
std::shared_ptr<Wallet> KeyWallet() {
  auto [w, err] = NewWallet("IM", std::string(32, 'K'), std::string(32, 'C'), std::string(16, 'V'), kPwd);
  EXPECT_FALSE(err) << err.Text();
  return w;
}

// Addresses and X25519 keys draw their numbers from one shared sequence. This test walks it:
// address 1, X25519 2, address 3, then X25519 4 and 5.
TEST(Wallet, NewSeedWalletIndicesAndStoredForm) {
  auto w = SeedWallet();
  auto addrs = w->GetAddr();
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(addrs[0].Index, 1u);
  ASSERT_EQ(w->GetDHKey().size(), 1u);
  EXPECT_EQ(w->GetDHbase()->Index, 2u);
  EXPECT_EQ(w->GetCoinbasePos(), 0u);
  EXPECT_TRUE(w->CheckIntact());

  // No plain key in what the file gets.
  WalletData d = w->Data();
  EXPECT_EQ(d.Seed.size(), 48u);
  EXPECT_TRUE(d.Key.empty() && d.ChainCode.empty() && d.IV.empty());
  // The check hash is the plain SHA-256 of the seed, so a decrypted seed can be compared with it
  // to tell whether the password was right.
  EXPECT_EQ(d.CheckHash, keystore::crypto::Sha256(Seed()));
  EXPECT_TRUE(addrs[0].Key.empty() && addrs[0].ChainCode.empty());

  auto a3 = w->GetNewAddr(kPwd);
  ASSERT_FALSE(a3.err);
  EXPECT_EQ(w->GetAddr().back().Index, 3u);
  ASSERT_FALSE(w->GetNewDHKey(kPwd).err);
  // GetDHbase returns the newest pair, so its index rises with each call of GetNewDHKey.
  EXPECT_EQ(w->GetDHbase()->Index, 4u);
  ASSERT_FALSE(w->GetNewDHKey(kPwd).err);
  EXPECT_EQ(w->GetDHbase()->Index, 5u);
  EXPECT_EQ(w->FindAddress(a3.value)->Index, 3u);
}

TEST(Wallet, SeedWalletKeysComeFromHkdfBlocks) {
  auto w = SeedWallet();
  ASSERT_FALSE(w->GetNewAddr(kPwd).err);  // index 3
  auto master = keystore::crypto::BuildKeyBySeed(Seed(), Salt).value;
  // Each index owns 64 bytes of the stream, so three indices need 192.
  auto stream = keystore::crypto::HkdfSha256(master.Key, master.ChainCode, "", 64 * 3).value;
  for (const AddressInfo& a : w->GetAddr()) {
    auto [k, err] = w->GetKeyByAddr(a.Addr, kPwd);
    ASSERT_FALSE(err);
    // The key is the first half of the block. For index 3 it starts at 64 * 2 = 128, and the block
    // of index 2 is skipped because it belongs to the X25519 key.
    EXPECT_EQ(k.Key, stream.substr(64 * (a.Index - 1), 32));
    EXPECT_EQ(k.PrivateKey, k.Key + a.Puk);
    EXPECT_EQ(k.PublicKey, a.Puk);
    auto byPuk = w->GetKeyByPuk(a.Puk, kPwd).value;
    EXPECT_EQ(byPuk.Key, k.Key);
  }
  // Index 2 starts at offset 64, right after the block of address 1.
  EXPECT_EQ(w->GetDHbase()->KeyPair.PrivateKey.ToBytes(), stream.substr(64, 32));
  // Independently computed (tests/keystore/fixed_wallet_vectors.py).
  EXPECT_EQ(Hex(w->GetAddr()[0].Puk), "e4d2a06f4429749cf199524f041a66126173f260cbdb929e44eeee5cc96052cd");
  EXPECT_EQ(w->GetAddr()[0].GetAddrStr(), "IMGtV8mpDpFSrFGJZXqT1Es9arM387dNYTz3");
  EXPECT_EQ(w->GetAddr()[0].GetPukStr(), "e4d2a06f4429749cf199524f041a66126173f260cbdb929e44eeee5cc96052cd");
}

TEST(Wallet, KeyChainWalletStoresEncryptedChain) {
  auto w = KeyWallet();
  WalletData d = w->Data();
  EXPECT_TRUE(d.Seed.empty());
  EXPECT_EQ(d.Key.size(), 48u);
  // The chain code is encrypted like the key: 32 bytes become 48. The IV is stored plain, as
  // decryption needs it.
  EXPECT_EQ(d.ChainCode.size(), 48u);
  EXPECT_EQ(d.IV, std::string(16, 'V'));
  ASSERT_EQ(d.CheckHash.size(), 64u);
  EXPECT_EQ(d.CheckHash.substr(0, 32), std::string(32, '\0'));
  EXPECT_TRUE(w->CheckIntact());
  ASSERT_EQ(d.Addrs.size(), 1u);
  // Address 1: two chain steps from the master; the record holds them encrypted.
  auto k = keystore::crypto::GetHkdfChainCode(std::string(32, 'K'), std::string(32, 'C'), 1).value;
  EXPECT_EQ(keystore::crypto::DecryptCBC(d.Addrs[0].Key, kPwd, d.IV).value, k.Key);
  EXPECT_EQ(keystore::crypto::DecryptCBC(d.Addrs[0].ChainCode, kPwd, d.IV).value, k.ChainCode);
  EXPECT_EQ(w->GetKeyByAddr(d.Addrs[0].Addr, kPwd).value.Key, k.Key);
  // X25519 key 2: three steps from the master.
  auto x = keystore::crypto::GetHkdfChainCode(std::string(32, 'K'), std::string(32, 'C'), 2).value;
  EXPECT_EQ(w->GetDHbase()->KeyPair.PrivateKey.ToBytes(), x.Key);
  // Address 3 goes on from the stored, encrypted values of address 1.
  ASSERT_FALSE(w->GetNewAddr(kPwd).err);
  // The snapshot d was taken before the new address and still holds address 1. Its encrypted bytes
  // go into the derivation as they are; decrypting them first would lead to different addresses.
  // The argument 2 again means three steps.
  auto k3 = keystore::crypto::GetHkdfChainCode(d.Addrs[0].Key, d.Addrs[0].ChainCode, 2).value;
  auto rec3 = w->GetAddr().back();
  EXPECT_EQ(rec3.Index, 3u);
  EXPECT_EQ(w->GetKeyByAddr(rec3.Addr, kPwd).value.Key, k3.Key);
}

TEST(Wallet, WrongPasswordFailsAndChangesNothing) {
  for (auto w : {SeedWallet(), KeyWallet()}) {
    // A snapshot to compare with at the end. It covers both forms: the seed matters for one
    // wallet, the key for the other.
    WalletData before = w->Data();
    auto a = before.Addrs[0];
    EXPECT_EQ(w->GetNewAddr(kWrong).err.Text(), "password fail");
    EXPECT_EQ(w->GetNewDHKey(kWrong).err.Text(), "password fail");
    EXPECT_EQ(w->GetKeyByAddr(a.Addr, kWrong).err.Text(), "password fail");
    EXPECT_EQ(w->GetKeyByPuk(a.Puk, kWrong).err.Text(), "password fail");
    // On an error the value stays empty, so no key leaks out beside the error.
    EXPECT_TRUE(w->GetKeyByAddr(a.Addr, kWrong).value.empty());
    auto up = w->UpdatePwd(kWrong, HashPassword("new"));
    EXPECT_FALSE(up.value);
    EXPECT_EQ(up.err.Text(), "password fail");
    // Decrypt reports a refused password through the ok flag, so callers must read it before using
    // the result.
    EXPECT_FALSE(w->Decrypt(kWrong).value.ok);
    WalletData after = w->Data();
    EXPECT_EQ(after.Seed, before.Seed);
    EXPECT_EQ(after.Key, before.Key);
    EXPECT_EQ(after.CheckHash, before.CheckHash);
    EXPECT_EQ(after.Addrs.size(), before.Addrs.size());
    EXPECT_EQ(after.DHKey.size(), before.DHKey.size());
  }
}

TEST(Wallet, LookupsOfUnknownKeys) {
  auto w = SeedWallet();
  auto other = KeyWallet()->GetAddr()[0];
  auto r = w->GetKeyByAddr(other.Addr, kPwd);
  // The password is right and the address is merely unknown: empty keys, no error. The calls that
  // need no password return an empty optional instead.
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.value.empty() && r.value.PrivateKey.empty() && r.value.PublicKey.empty());
  EXPECT_FALSE(w->GetKeyByPuk(other.Puk, kPwd).err);
  EXPECT_FALSE(w->FindAddress(other.Addr));
  EXPECT_FALSE(w->FindPuk(other.Puk));
  EXPECT_FALSE(w->GetPukByAddr(other.Addr));
  auto mine = w->GetAddr()[0];
  EXPECT_EQ(*w->GetPukByAddr(mine.Addr), mine.Puk);
  EXPECT_EQ(w->FindPuk(mine.Puk)->Addr, mine.Addr);
}

TEST(Wallet, UpdatePwdReencrypts) {
  for (bool seed : {true, false}) {
    SCOPED_TRACE(seed);
    auto w = seed ? SeedWallet() : KeyWallet();
    // A constant source makes the new IV predictable, so it can be checked below.
    w->SetRandSource([](unsigned char* b, size_t n) {
      for (size_t i = 0; i < n; i++) b[i] = 0x5a;
      return utils::Error();
    });
    auto before = w->GetAddr();
    auto keyBefore = w->GetKeyByAddr(before[0].Addr, kPwd).value;
    const std::string np = HashPassword("new");
    auto up = w->UpdatePwd(kPwd, np);
    ASSERT_FALSE(up.err);
    EXPECT_TRUE(up.value);
    EXPECT_EQ(w->GetKeyByAddr(before[0].Addr, kPwd).err.Text(), "password fail");
    auto keyAfter = w->GetKeyByAddr(before[0].Addr, np);
    ASSERT_FALSE(keyAfter.err);
    // The key and address stay the same and only their encryption changes, so existing addresses
    // remain usable.
    EXPECT_EQ(keyAfter.value.Key, keyBefore.Key);
    EXPECT_EQ(w->GetAddr()[0].Addr, before[0].Addr);
    // A seed wallet stores no IV, so this check applies to the key wallet alone.
    if (!seed) {
      EXPECT_EQ(w->Data().IV, std::string(16, '\x5a'));
    }
    // Derivation goes on under the new password.
    ASSERT_FALSE(w->GetNewAddr(np).err);
  }
}

TEST(Wallet, UpdatePwdRandomFailureChangesNothing) {
  auto w = KeyWallet();
  w->SetRandSource([](unsigned char*, size_t) { return utils::Error("no entropy"); });
  WalletData before = w->Data();
  // The random bytes must be obtained before any stored field is touched. Otherwise a failure
  // would leave the wallet half under the new password.
  auto up = w->UpdatePwd(kPwd, HashPassword("new"));
  EXPECT_FALSE(up.value);
  EXPECT_EQ(up.err.Text(), "no entropy");
  EXPECT_EQ(w->Data().Key, before.Key);
  EXPECT_EQ(w->Data().IV, before.IV);
  EXPECT_FALSE(w->GetKeyByAddr(before.Addrs[0].Addr, kPwd).err);
}

TEST(Wallet, Coinbase) {
  auto w = SeedWallet();
  // The argument is a position in the address list, counted from 0, and with one address position
  // 1 does not exist yet.
  EXPECT_FALSE(w->SetCoinbase(1));
  ASSERT_FALSE(w->GetNewAddr(kPwd).err);
  EXPECT_TRUE(w->SetCoinbase(1));
  // Position 1 holds the address of index 3, so position and index must not be confused.
  EXPECT_EQ(w->GetCoinbase()->Index, 3u);
  EXPECT_FALSE(w->SetCoinbase(2));
  // The refused call left the earlier choice in place.
  EXPECT_EQ(w->GetCoinbasePos(), 1u);
}

TEST(Wallet, CheckIntact) {
  WalletData seed = SeedWallet()->Data();
  WalletData key = KeyWallet()->Data();
  struct Case {
    const char* name;
    WalletData d;
    bool intact;
  };
  std::vector<Case> cases;
  cases.push_back({"seed", seed, true});
  cases.push_back({"key", key, true});
  WalletData d = seed;
  // Lengthens the hash from 32 to 64 bytes, the size that belongs to the key form. Each form
  // accepts its own size only.
  d.CheckHash.append(32, '\0');
  cases.push_back({"seed with 64-byte check hash", d, false});
  d = key;
  d.Key.pop_back();
  cases.push_back({"47-byte key", d, false});
  d = key;
  d.IV.pop_back();
  cases.push_back({"15-byte IV", d, false});
  d = key;
  d.CheckHash.resize(32);
  cases.push_back({"key with 32-byte check hash", d, false});
  d = seed;
  d.Addrs.clear();
  cases.push_back({"no address", d, false});
  d = key;
  d.Addrs.clear();
  cases.push_back({"key, no address", d, false});
  d = seed;
  d.DHKey.clear();
  // Neither a missing X25519 key nor a coinbase position beyond the list makes a wallet
  // incomplete, so code using them must expect them to be absent.
  d.Coinbase = 9;
  cases.push_back({"no X25519 key, coinbase out of range", d, true});
  for (auto& c : cases) EXPECT_EQ(Wallet(c.d, "IM").CheckIntact(), c.intact) << c.name;

  // Loaded that way, the missing records are reported as absent.
  Wallet odd(d, "IM");
  EXPECT_FALSE(odd.GetCoinbase());
  EXPECT_FALSE(odd.GetDHbase());
}

TEST(Wallet, SeedAndKeyTogetherNeverOpen) {
  WalletData d = SeedWallet()->Data();
  WalletData k = KeyWallet()->Data();
  d.Key = k.Key;
  d.ChainCode = k.ChainCode;
  d.IV = k.IV;
  Wallet both(d, "IM");
  // Both parts were encrypted under this very password, so it is their presence together that is
  // refused. The refusal shows as ok false without an error.
  auto r = both.Decrypt(kPwd);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.value.ok);
  EXPECT_EQ(both.GetNewAddr(kPwd).err.Text(), "password fail");
}

TEST(Wallet, SeedIndexLimit) {
  WalletData d = SeedWallet()->Data();
  // Sets the shared index close to its end without deriving more than a hundred keys. The next
  // index is the highest one found in either list plus 1, here 127.
  d.DHKey.back().Index = 126;
  Wallet w(d, "IM");
  auto ok = w.GetNewAddr(kPwd);
  ASSERT_FALSE(ok.err);
  EXPECT_EQ(w.GetAddr().back().Index, 127u);
  size_t n = w.GetAddr().size();
  // HKDF with SHA-256 yields at most 255 * 32 = 8160 bytes. Index 127 needs 127 * 64 = 8128 and
  // fits, but index 128 would need 8192.
  EXPECT_EQ(w.GetNewAddr(kPwd).err.Text(), "hkdf chain read hash fail");
  EXPECT_EQ(w.GetNewDHKey(kPwd).err.Text(), "hkdf chain read hash fail");
  // A failed derivation adds no record to either list.
  EXPECT_EQ(w.GetAddr().size(), n);
  EXPECT_EQ(w.GetDHKey().size(), 1u);
  // The key of index 127 is still recoverable.
  EXPECT_FALSE(w.GetKeyByAddr(ok.value, kPwd).err);
}

TEST(Wallet, ConcurrentDerivationsGetDistinctIndices) {
  auto w = SeedWallet();
  constexpr int kThreads = 8, kEach = 4;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        // Each thread alternates between the two kinds, and neighbouring threads start with
        // different ones, so both compete for the shared index.
        if ((t + i) % 2) EXPECT_FALSE(w->GetNewAddr(kPwd).err);
        else EXPECT_FALSE(w->GetNewDHKey(kPwd).err);
        // Readers run alongside the derivations.
        EXPECT_FALSE(w->GetAddr().empty());
        EXPECT_TRUE(w->GetDHbase().has_value());
      }
    });
  for (auto& t : ts) t.join();
  std::set<uint64_t> seen;
  // insert reports false for a number already seen. One set serves both lists, so an index used by
  // an address and an X25519 key would also be caught.
  for (const auto& a : w->GetAddr()) EXPECT_TRUE(seen.insert(a.Index).second);
  for (const auto& d : w->GetDHKey()) EXPECT_TRUE(seen.insert(d.Index).second);
  EXPECT_EQ(seen.size(), 2u + kThreads * kEach);
  // 8 threads times 4 derivations plus the 2 initial keys give 34. With 34 distinct indices and a
  // highest of 34, none was skipped.
  EXPECT_EQ(*seen.rbegin(), 2u + kThreads * kEach);
  for (const auto& a : w->GetAddr()) EXPECT_EQ(w->FindAddress(a.Addr)->Index, a.Index);
}

}  // namespace
