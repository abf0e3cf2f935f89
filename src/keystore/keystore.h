// The key store: the node's wallets and their file (key.json).
//
// Start-up: construct, Load; only when Load failed and GetLoadState() is
// kMissing, create a wallet (CreateNewWallet); then Save. A file that exists
// but could not be read or checked is never overwritten: Save refuses until a
// later Load succeeds. The password is given as text and hashed once with
// SHA-256 for the wallets.
//
// Thread safety: every operation may be called from several tasks. A
// reader/writer lock guards the wallet list (writer only to append or to
// replace it on Load); each wallet guards its own fields; saves are
// serialised and do their file I/O without the list lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/crypto/bip39.h"
#include "keystore/crypto/rand.h"
#include "keystore/file.h"
#include "keystore/keystore_interface.h"
#include "keystore/wallet.h"

namespace keystore {

inline constexpr const char* ERROR_wallets_zero = "Damaged wallet file: the number of wallets is 0";
// An incomplete wallet: prefix, its 1-based number, suffix ("...No2Wallet incomplete").
inline constexpr const char* ERROR_wallet_incomplete_prefix = "Damaged wallet file: No";
inline constexpr const char* ERROR_wallet_incomplete_suffix = "Wallet incomplete";
inline constexpr const char* ERROR_file_not_loaded =
    "key-store file exists but could not be loaded; it is not overwritten";

class Keystore : public KeystoreInterface {
 public:
  enum class LoadState {
    kNotLoaded,  // Load not called yet
    kLoaded,     // the file was read and every wallet is complete
    kMissing,    // there is no file: a new wallet may be created
    kDamaged,    // the file exists but cannot be read or is damaged
  };

  // A store for the file path and address prefix ("IM"), English mnemonics,
  // no wallet.
  Keystore(std::string filepath, std::string addrPre);

  // Reads and checks the file. On any error the wallet list is unchanged.
  utils::Error Load();
  // Writes every wallet to the file atomically (see SaveFile).
  utils::Error Save();
  LoadState GetLoadState() const;

  // Appends a seed wallet made from 32 random bytes; does not save.
  utils::Error CreateNewWallet(std::string_view password);
  // Appends a seed wallet made from seedSource when that is not empty, else a
  // key/chain-code wallet whose master key, chain code and IV come from
  // HKDF-SHA256(rand1, rand2, a fixed label). Takes the password hash; does
  // not save.
  utils::Error CreateNewWalletRand(std::string_view seedSource, std::string_view rand1, std::string_view rand2,
                                   std::string_view pwdHash);

  // "cn": simplified-Chinese mnemonics, "en": English; anything else: no change.
  void SetLang(std::string_view lang);
  const crypto::WordList& MnemonicLang() const;
  // The coinbase wallet's seed as a mnemonic (24 words for 32 bytes).
  utils::Result<std::string> ExportMnemonic(std::string_view password);
  // Appends a seed wallet whose seed is the mnemonic's entropy; does not save.
  utils::Error ImportMnemonic(std::string_view words, std::string_view password);

  // The wallets in file order (shared; each is safe from several tasks).
  std::vector<std::shared_ptr<Wallet>> GetWallets() const;
  const std::string& FilePath() const { return filepath_; }
  const std::string& AddrPre() const { return addrPre_; }

  // The random source of new seeds and IVs (tests give fixed bytes).
  void SetRandSource(crypto::RandSource src);
  // Lets a test stop a save at a chosen step.
  void SetSaveHook(SaveHook hook);

  // KeystoreInterface.
  std::optional<AddressInfo> FindAddress(const crypto::AddressCoin& addr) const override;
  std::optional<AddressInfo> FindPuk(std::string_view puk) const override;
  std::vector<AddressInfo> GetAddr() const override;
  std::vector<AddressInfo> GetAddrAll() const override;
  utils::Result<AddressInfo> GetCoinbase() const override;
  utils::Result<DHKeyPair> GetDHKeyPair() const override;
  utils::Result<AddrKey> GetKeyByAddr(const crypto::AddressCoin& addr, std::string_view password) const override;
  utils::Result<AddrKey> GetKeyByPuk(std::string_view puk, std::string_view password) const override;
  utils::Result<NetKey> GetNetAddr(std::string_view password) const override;
  utils::Result<crypto::AddressCoin> GetNewAddr(std::string_view password) override;
  std::optional<utils::Bytes> GetPukByAddr(const crypto::AddressCoin& addr) const override;
  utils::Result<bool> UpdatePwd(std::string_view oldPassword, std::string_view newPassword) override;

 private:
  std::shared_ptr<Wallet> WalletAt(uint64_t pos) const;
  utils::Error Append(utils::Result<std::shared_ptr<Wallet>> made);

  const std::string filepath_;
  const std::string addrPre_;
  mutable std::shared_mutex mu_;  // guards wallets_, rand_, saveHook_
  std::vector<std::shared_ptr<Wallet>> wallets_;
  // Positions in wallets_ of the signing-key wallet and of the X25519 wallet;
  // never stored in the file and never changed.
  const uint64_t coinbase_ = 0;
  const uint64_t dhIndex_ = 0;
  std::atomic<const crypto::WordList*> lang_;
  std::atomic<LoadState> loadState_{LoadState::kNotLoaded};
  crypto::RandSource rand_;
  SaveHook saveHook_;
  std::mutex saveMu_;  // one save at a time, snapshot and write together
};

std::shared_ptr<Keystore> NewKeystore(std::string filepath, std::string addrPre);

}  // namespace keystore
