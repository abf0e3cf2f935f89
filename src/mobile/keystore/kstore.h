// The SDK's key-store wrapper: opens or creates the key-store file, keeps the
// current wallet and the node's X25519 key pair at hand, signs with the
// node's network key and computes shared keys.
//
// Start-up (NewKstore): a missing file gives a key store with one new wallet,
// saved in its place; a file that exists but cannot be read or is damaged is
// refused and left untouched (the node's keys are never replaced by new ones).
//
// The password is taken by each operation; the wrapper does not keep it.
// Thread safety: every operation may be called from several tasks; the
// current wallet and word list are guarded by a lock of the wrapper, and the
// key store guards its own wallets.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "keystore/crypto/bip39.h"
#include "keystore/crypto/dh/dh.h"
#include "keystore/keystore.h"
#include "utils/result.h"

namespace mobile::keystore {

class Kstore {
 public:
  struct Signed {
    utils::Bytes PublicKey;  // 32-byte Ed25519 public key of the network key
    utils::Bytes Sign;       // 64-byte Ed25519 signature
  };

  Kstore(std::string conf, std::string addPre, std::shared_ptr<::keystore::Keystore> ks,
         ::keystore::crypto::dh::KeyPair keypair);

  // The node's network key (GetNetAddr) opened with pwd, and its signature of
  // text. A wrong password fails.
  utils::Result<Signed> Sign(std::string_view text, std::string_view pwd) const;
  // The X25519 shared key of Keypair's private key and topuk (cut or
  // zero-filled to 32 bytes). Never fails.
  utils::Bytes KeyExchange(std::string_view topuk) const;
  // Chooses the mnemonic word list; nothing in the SDK reads it.
  void SetLang(const ::keystore::crypto::WordList& lang);
  const ::keystore::crypto::WordList& MnemonicLang() const;
  // Makes the key store's wallet at index the current one when there is one;
  // otherwise nothing changes. Keypair is not changed.
  void GetWallet(size_t index);
  // The current wallet: the first, or the one GetWallet chose.
  std::shared_ptr<::keystore::Wallet> Wallet() const;

  const std::string Conf;    // key-store file path
  const std::string AddPre;  // address prefix
  const std::shared_ptr<::keystore::Keystore> KstoreTmp;
  // The first wallet's last X25519 key pair when the wrapper was made.
  const ::keystore::crypto::dh::KeyPair Keypair;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<::keystore::Wallet> wallet_;
  const ::keystore::crypto::WordList* lang_;
};

// Opens the key store at conf with the address prefix; creates and saves a
// first wallet protected by pwd when the file is missing; saves the store.
utils::Result<std::shared_ptr<Kstore>> NewKstore(const std::string& conf, const std::string& addrpre,
                                                   std::string_view pwd);

}  // namespace mobile::keystore
