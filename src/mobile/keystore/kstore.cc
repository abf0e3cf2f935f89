/*
 * Opens or creates a key store and wraps it with a current wallet, a word list and a fixed X25519
 * pair. NewKstore loads the store, or makes a first wallet, before it builds the wrapper. Sign
 * then goes back to the store with the password on each call, while KeyExchange uses the pair read
 * at start-up.
 */
#include "mobile/keystore/kstore.h"

#include "mobile/crypt/crypt.h"
#include "utils/plainlog.h"

namespace mobile::keystore {

Kstore::Kstore(std::string conf, std::string addPre, std::shared_ptr<::keystore::Keystore> ks,
               ::keystore::crypto::dh::KeyPair keypair)
    : Conf(std::move(conf)),
      AddPre(std::move(addPre)),
      KstoreTmp(std::move(ks)),
      Keypair(keypair),
      lang_(&::keystore::crypto::ChineseSimplifiedWordList()) {
  // ks was moved from in the initialiser list, so the body must read KstoreTmp. Without wallets,
  // wallet_ stays null and Wallet() returns null.
  auto wallets = KstoreTmp->GetWallets();
  if (!wallets.empty()) wallet_ = wallets.front();
}

utils::Result<Kstore::Signed> Kstore::Sign(std::string_view text, std::string_view pwd) const {
  auto [key, err] = KstoreTmp->GetNetAddr(pwd);
  if (err) {
    PLOGLN(err.Text());
    return {{}, err};
  }
  auto [sig, serr] = crypt::Sign(key.PrivateKey, text);
  if (serr) {
    PLOGLN(serr.Text());
    return {{}, serr};
  }
  return {{key.PublicKey, std::move(sig)}, {}};
}

utils::Bytes Kstore::KeyExchange(std::string_view topuk) const {
  return crypt::KeyExchange(Keypair.PrivateKey.ToBytes(), topuk);
}

// Only the address is kept, so lang must outlive this object.
void Kstore::SetLang(const ::keystore::crypto::WordList& lang) {
  std::lock_guard<std::mutex> l(mu_);
  lang_ = &lang;
}

const ::keystore::crypto::WordList& Kstore::MnemonicLang() const {
  std::lock_guard<std::mutex> l(mu_);
  return *lang_;
}

void Kstore::GetWallet(size_t index) {
  auto wallets = KstoreTmp->GetWallets();
  // With two wallets, index 2 returns here and the current one stays.
  if (index >= wallets.size()) return;
  std::lock_guard<std::mutex> l(mu_);
  wallet_ = wallets[index];
}

std::shared_ptr<::keystore::Wallet> Kstore::Wallet() const {
  std::lock_guard<std::mutex> l(mu_);
  return wallet_;
}

utils::Result<std::shared_ptr<Kstore>> NewKstore(const std::string& conf, const std::string& addrpre,
                                                   std::string_view pwd) {
  auto ks = std::make_shared<::keystore::Keystore>(conf, addrpre);
  if (auto err = ks->Load()) {
    // Only a missing file gets a new wallet; an existing file that does not
    // load holds keys that must not be replaced.
    if (ks->GetLoadState() != ::keystore::Keystore::LoadState::kMissing) {
      PLOGLN(err.Text());
      return {nullptr, err};
    }
    if (auto cerr = ks->CreateNewWallet(pwd)) {
      PLOGLN(cerr.Text());
      return {nullptr, cerr};
    }
  }
  auto [dh, derr] = ks->GetDHKeyPair();
  if (derr) {
    PLOGLN(derr.Text());
    return {nullptr, derr};
  }
  auto k = std::make_shared<Kstore>(conf, addrpre, ks, dh.KeyPair);
  // Save runs after a plain load too; if it fails, the finished wrapper is dropped and the caller
  // gets only the error.
  if (auto err = ks->Save()) {
    PLOGLN(err.Text());
    return {nullptr, err};
  }
  return {std::move(k), {}};
}

}  // namespace mobile::keystore
