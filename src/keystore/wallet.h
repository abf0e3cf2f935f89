// A wallet: one password-protected root of keys with its addresses (Ed25519)
// and X25519 key pairs, all derived from the root along one index counter.
//
// Two kinds: a seed wallet keeps its seed encrypted with the password hash and
// `Salt`; a key/chain-code wallet keeps a master key and chain code encrypted
// with its own IV. Every operation takes the password as its 32-byte SHA-256
// hash (see HashPassword), which is also the AES-256 key.
//
// Thread safety: every operation may be called from several tasks at once.
// One reader/writer lock guards all fields; derivations and password changes
// hold it as writer for their whole run (so indices are handed out once), the
// others as reader. Results are copies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/crypto/address.h"
#include "keystore/crypto/dh/dh.h"
#include "keystore/crypto/hkdf.h"
#include "keystore/crypto/rand.h"
#include "keystore/records.h"
#include "utils/result.h"

namespace keystore {

inline constexpr const char* ERROR_wallet_no_seed = "wallet has no seed";

// The fields of a wallet that the key-store file holds, in file order.
struct WalletData {
  utils::Bytes Seed;       // seed wallet: EncryptCBC(seed, password hash, Salt)
  utils::Bytes Key;        // key/chain-code wallet: EncryptCBC(master key, password hash, IV)
  utils::Bytes ChainCode;  // key/chain-code wallet: EncryptCBC(master chain code, ...)
  utils::Bytes IV;         // key/chain-code wallet: 16 bytes
  utils::Bytes CheckHash;  // seed: SHA-256(seed); else 32 zero bytes + SHA-256(key || chain code)
  uint64_t Coinbase = 0;   // position in Addrs of the coinbase address
  std::vector<AddressInfo> Addrs;
  std::vector<DHKeyPair> DHKey;  // the last one is current
};

class Wallet {
 public:
  // A wallet from data read from the key-store file, with the key store's
  // address prefix; its lookup maps are filled from Addrs.
  Wallet(WalletData data, std::string addrPre);
  Wallet(const Wallet&) = delete;
  Wallet& operator=(const Wallet&) = delete;

  // A copy of the persistent fields.
  WalletData Data() const;
  // The source of the new IV that UpdatePwd draws (the system's by default).
  void SetRandSource(crypto::RandSource src);

  // True when the wallet is complete: it has an address, and a seed wallet a
  // 32-byte check hash, any other a 64-byte check hash, a 16-byte IV and a
  // 48-byte key and chain code.
  bool CheckIntact() const;

  // Password check: ok with the master key and chain code, or not ok. A seed
  // wallet returns a decryption error as it is; a key/chain-code wallet turns
  // one into ERROR_password_fail.
  struct Opened {
    bool ok = false;
    crypto::ChainKey Master;
  };
  utils::Result<Opened> Decrypt(std::string_view pwdHash) const;

  // Derive and append the next address / X25519 key pair. A wrong password
  // gives ERROR_password_fail; a seed wallet stops at index 127.
  utils::Result<crypto::AddressCoin> GetNewAddr(std::string_view pwdHash);
  utils::Result<crypto::dh::KeyPair> GetNewDHKey(std::string_view pwdHash);

  std::vector<AddressInfo> GetAddr() const;
  std::vector<DHKeyPair> GetDHKey() const;
  uint64_t GetCoinbasePos() const;
  bool HasSeed() const;

  // False (and no change) when p is not below the number of addresses.
  bool SetCoinbase(uint64_t p);
  // The address at position Coinbase; none when the position is out of range.
  std::optional<AddressInfo> GetCoinbase() const;
  // The current (last) X25519 key pair; none when the wallet has none.
  std::optional<DHKeyPair> GetDHbase() const;

  std::optional<AddressInfo> FindAddress(const crypto::AddressCoin& addr) const;
  std::optional<AddressInfo> FindPuk(std::string_view puk) const;
  std::optional<utils::Bytes> GetPukByAddr(const crypto::AddressCoin& addr) const;

  // The keys of an address (or public key) of this wallet, after the password
  // check; all empty and no error when the wallet does not hold it.
  utils::Result<AddrKey> GetKeyByAddr(const crypto::AddressCoin& addr, std::string_view pwdHash) const;
  utils::Result<AddrKey> GetKeyByPuk(std::string_view puk, std::string_view pwdHash) const;

  // Re-encrypts the wallet under a new password hash. False with
  // ERROR_password_fail for a wrong old one; false with the error when a step
  // fails, and then nothing has changed.
  utils::Result<bool> UpdatePwd(std::string_view oldPwdHash, std::string_view newPwdHash);

  // The plain seed of a seed wallet, checked against CheckHash (a mismatch is
  // ERROR_password_fail); ERROR_wallet_no_seed for a key/chain-code wallet.
  utils::Result<utils::Bytes> GetSeed(std::string_view pwdHash) const;

 private:
  utils::Result<Opened> DecryptLocked(std::string_view pwdHash) const;
  utils::Result<Opened> OpenLocked(std::string_view pwdHash) const;  // not ok -> ERROR_password_fail
  utils::Result<uint64_t> NextIndexLocked() const;
  utils::Result<AddrKey> KeyOfLocked(size_t pos, std::string_view pwdHash, const crypto::ChainKey& master) const;
  void IndexLocked(size_t pos);

  mutable std::shared_mutex mu_;
  WalletData d_;
  std::map<utils::Bytes, size_t> addrMap_;  // address bytes -> position in Addrs
  std::map<utils::Bytes, size_t> pukMap_;   // public-key bytes -> position in Addrs
  std::string addrPre_;
  crypto::RandSource rand_;
};

// A seed wallet (any seed length), with its first address (index 1) and first
// X25519 key pair (index 2).
utils::Result<std::shared_ptr<Wallet>> NewWallet(std::string_view addrPre, std::string_view seed,
                                                 std::string_view pwdHash);
// A key/chain-code wallet from a 32-byte master key and chain code and a
// 16-byte IV, with its first address and X25519 key pair.
utils::Result<std::shared_ptr<Wallet>> NewWallet(std::string_view addrPre, std::string_view masterKey,
                                                 std::string_view chainCode, std::string_view iv,
                                                 std::string_view pwdHash);

}  // namespace keystore
