/*
 * Keeps a list of wallets in memory and moves it to and from the key-store file. mu_ guards the
 * list, the random source and the save hook and is not held during file work, while saveMu_ puts
 * whole saves in a row. Load sets loadState_, which Save checks before it writes. Passwords are
 * turned into hashes for the wallets, and those hashes are wiped after use. Methods that add a
 * wallet leave the saving to the caller, while GetNewAddr and UpdatePwd call Save themselves.
 */
#include "keystore/keystore.h"

#include <openssl/crypto.h>

#include "keystore/crypto/hkdf.h"
#include "keystore/keystore_json.h"

namespace keystore {

namespace {
// HKDF info of key/chain-code wallets made from caller randomness.
constexpr std::string_view kRandWalletLabel = "KeystoreWalletMasterKeyChainCode";
// The label is HKDF input: changing it would give other keys for the same randomness.
static_assert(kRandWalletLabel.size() == 32);

void Wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

utils::Error Incomplete(size_t number) {
  return utils::Error(std::string(ERROR_wallet_incomplete_prefix) + std::to_string(number) +
                      ERROR_wallet_incomplete_suffix);
}
}  // namespace

Keystore::Keystore(std::string filepath, std::string addrPre)
    : filepath_(std::move(filepath)), addrPre_(std::move(addrPre)), lang_(&crypto::EnglishWordList()) {}

std::shared_ptr<Keystore> NewKeystore(std::string filepath, std::string addrPre) {
  return std::make_shared<Keystore>(std::move(filepath), std::move(addrPre));
}

// Builds the new list aside and swaps it in only after every wallet has passed, so a failure
// leaves the present wallets as they were. Damage is remembered in loadState_, and Save refuses to
// write until a later Load changes the state.
utils::Error Keystore::Load() {
  auto [text, rerr] = ReadFile(filepath_);
  if (rerr) {
    auto [exists, serr] = PathExists(filepath_);
    // kMissing needs proof that no file is there, because Save is allowed in that state; if even
    // stat fails, the file may exist and must not be overwritten.
    loadState_ = (!exists && !serr) ? LoadState::kMissing : LoadState::kDamaged;
    return rerr;
  }
  auto [decoded, derr] = DecodeWallets(text);
  Wipe(text);
  if (derr) {
    loadState_ = LoadState::kDamaged;
    return derr;
  }
  if (decoded.empty()) {
    loadState_ = LoadState::kDamaged;
    return utils::Error(ERROR_wallets_zero);
  }
  crypto::RandSource rand;
  {
    std::shared_lock lk(mu_);
    rand = rand_;
  }
  std::vector<std::shared_ptr<Wallet>> loaded;
  loaded.reserve(decoded.size());
  for (size_t i = 0; i < decoded.size(); i++) {
    DecodedWallet& d = decoded[i];
    if (!d.present || d.addrNull) {
      loadState_ = LoadState::kDamaged;
      return Incomplete(i + 1);
    }
    auto w = std::make_shared<Wallet>(std::move(d.data), addrPre_);
    if (!w->CheckIntact()) {
      loadState_ = LoadState::kDamaged;
      return Incomplete(i + 1);
    }
    w->SetRandSource(rand);
    loaded.push_back(std::move(w));
  }
  {
    std::unique_lock lk(mu_);
    wallets_ = std::move(loaded);
  }
  loadState_ = LoadState::kLoaded;
  return {};
}

Keystore::LoadState Keystore::GetLoadState() const { return loadState_; }

utils::Error Keystore::Save() {
  if (loadState_ == LoadState::kDamaged) return utils::Error(ERROR_file_not_loaded);
  // Taken before the snapshot, so saves of this object reach the file in the order of their
  // snapshots and an older list can't replace a newer one.
  std::lock_guard save(saveMu_);
  std::vector<WalletData> copies;
  SaveHook hook;
  {
    std::shared_lock lk(mu_);
    copies.reserve(wallets_.size());
    for (const auto& w : wallets_) copies.push_back(w->Data());
    hook = saveHook_;
  }
  for (WalletData& d : copies) {
    // A wallet with a seed is written without Key and ChainCode; one without a seed keeps both.
    // Only the copies change.
    if (!d.Seed.empty()) {
      d.Key.clear();
      d.ChainCode.clear();
    } else {
      d.Seed.clear();
    }
  }
  std::string text = EncodeWallets(copies);
  // The key arrays would otherwise stay readable in freed memory once copies goes away.
  for (WalletData& d : copies)
    for (DHKeyPair& k : d.DHKey) OPENSSL_cleanse(k.KeyPair.PrivateKey.data(), k.KeyPair.PrivateKey.size());
  utils::Error err = SaveFile(filepath_, text, hook);
  Wipe(text);
  return err;
}

// Takes NewWallet's result as it comes; an error passes through and the list stays unchanged. The
// random source is set under the same lock that adds the wallet, so a SetRandSource from another
// thread can't fall in between and miss it.
utils::Error Keystore::Append(utils::Result<std::shared_ptr<Wallet>> made) {
  if (made.err) return made.err;
  std::unique_lock lk(mu_);
  made.value->SetRandSource(rand_);
  wallets_.push_back(std::move(made.value));
  return {};
}

utils::Error Keystore::CreateNewWallet(std::string_view password) {
  crypto::RandSource rand;
  {
    std::shared_lock lk(mu_);
    rand = rand_;
  }
  auto [seed, err] = crypto::Rand32Byte(rand);
  if (err) return err;
  utils::Bytes hash = HashPassword(password);
  utils::Error e = Append(NewWallet(addrPre_, seed, hash));
  Wipe(seed);
  Wipe(hash);
  return e;
}

utils::Error Keystore::CreateNewWalletRand(std::string_view seedSource, std::string_view rand1,
                                           std::string_view rand2, std::string_view pwdHash) {
  // A given seed wins, and rand1 and rand2 are then not read.
  if (!seedSource.empty()) return Append(NewWallet(addrPre_, seedSource, pwdHash));
  auto [out, err] = crypto::HkdfSha256(rand1, rand2, kRandWalletLabel, 96);
  if (err) return err;
  std::string_view v(out);
  // Of the derived bytes, 0 to 31, 32 to 63 and 64 to 79 become three separate arguments.
  utils::Error e = Append(NewWallet(addrPre_, v.substr(0, 32), v.substr(32, 32), v.substr(64, 16), pwdHash));
  Wipe(out);
  return e;
}

// Any other name leaves the present list in force.
void Keystore::SetLang(std::string_view lang) {
  if (lang == "cn") lang_ = &crypto::ChineseSimplifiedWordList();
  else if (lang == "en") lang_ = &crypto::EnglishWordList();
}

const crypto::WordList& Keystore::MnemonicLang() const { return *lang_.load(); }

utils::Result<std::string> Keystore::ExportMnemonic(std::string_view password) {
  auto w = WalletAt(coinbase_);
  if (!w) return {{}, utils::Error(ERROR_wallet_not_found)};
  utils::Bytes hash = HashPassword(password);
  auto [seed, err] = w->GetSeed(hash);
  Wipe(hash);
  if (err) return {{}, err};
  // Read once, so a SetLang from another thread can't make the two calls below use different
  // lists.
  const crypto::WordList& list = MnemonicLang();
  crypto::SetWordList(list);
  auto r = crypto::NewMnemonic(seed, list);
  Wipe(seed);
  return r;
}

utils::Error Keystore::ImportMnemonic(std::string_view words, std::string_view password) {
  const crypto::WordList& list = MnemonicLang();
  crypto::SetWordList(list);
  auto [entropy, err] = crypto::EntropyFromMnemonic(words, list);
  if (err) return err;
  utils::Bytes hash = HashPassword(password);
  utils::Error e = CreateNewWalletRand(entropy, {}, {}, hash);
  Wipe(entropy);
  Wipe(hash);
  return e;
}

std::vector<std::shared_ptr<Wallet>> Keystore::GetWallets() const {
  std::shared_lock lk(mu_);
  return wallets_;
}

void Keystore::SetRandSource(crypto::RandSource src) {
  std::unique_lock lk(mu_);
  rand_ = std::move(src);
  for (auto& w : wallets_) w->SetRandSource(rand_);
}

void Keystore::SetSaveHook(SaveHook hook) {
  std::unique_lock lk(mu_);
  saveHook_ = std::move(hook);
}

// Null when pos is past the end, for example 2 with two wallets. The shared pointer keeps the
// wallet alive after the lock is released, even if Load replaces the list.
std::shared_ptr<Wallet> Keystore::WalletAt(uint64_t pos) const {
  std::shared_lock lk(mu_);
  if (pos >= wallets_.size()) return nullptr;
  return wallets_[pos];
}

// Searches a copy of the list in order, so the first match wins and mu_ is not held meanwhile.
// FindPuk and GetPukByAddr go the same way.
std::optional<AddressInfo> Keystore::FindAddress(const crypto::AddressCoin& addr) const {
  for (const auto& w : GetWallets())
    if (auto a = w->FindAddress(addr)) return a;
  return std::nullopt;
}

std::optional<AddressInfo> Keystore::FindPuk(std::string_view puk) const {
  for (const auto& w : GetWallets())
    if (auto a = w->FindPuk(puk)) return a;
  return std::nullopt;
}

std::optional<utils::Bytes> Keystore::GetPukByAddr(const crypto::AddressCoin& addr) const {
  for (const auto& w : GetWallets())
    if (auto p = w->GetPukByAddr(addr)) return p;
  return std::nullopt;
}

std::vector<AddressInfo> Keystore::GetAddr() const {
  auto w = WalletAt(coinbase_);
  if (!w) return {};
  return w->GetAddr();
}

std::vector<AddressInfo> Keystore::GetAddrAll() const {
  std::vector<AddressInfo> all;
  for (const auto& w : GetWallets()) {
    auto list = w->GetAddr();
    all.insert(all.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  return all;
}

utils::Result<AddressInfo> Keystore::GetCoinbase() const {
  auto w = WalletAt(coinbase_);
  if (!w) return {{}, utils::Error(ERROR_wallet_not_found)};
  auto a = w->GetCoinbase();
  if (!a) return {{}, utils::Error(ERROR_coinbase_not_found)};
  return {std::move(*a), {}};
}

// Picks the wallet by dhIndex_, which is separate from the coinbase_ used by GetCoinbase.
utils::Result<DHKeyPair> Keystore::GetDHKeyPair() const {
  auto w = WalletAt(dhIndex_);
  if (!w) return {{}, utils::Error(ERROR_wallet_not_found)};
  auto d = w->GetDHbase();
  if (!d) return {{}, utils::Error(ERROR_dhkey_not_found)};
  return {*d, {}};
}

namespace {

// The first wallet's answer that is a key or an error; an empty key when none
// has it. get asks one wallet with the password hash.
template <class Get>
utils::Result<AddrKey> FirstKey(const std::vector<std::shared_ptr<Wallet>>& wallets, std::string_view password,
                                Get get) {
  utils::Bytes hash = HashPassword(password);
  utils::Result<AddrKey> out;
  for (const auto& w : wallets) {
    auto r = get(*w, hash);
    if (r.err || !r.value.empty()) {
      out = std::move(r);
      // Leaves the loop rather than the function, so the hash is wiped on this path too. With
      // three wallets and a key in the second, the third is not asked.
      break;
    }
  }
  Wipe(hash);
  return out;
}

}  // namespace

utils::Result<AddrKey> Keystore::GetKeyByAddr(const crypto::AddressCoin& addr, std::string_view password) const {
  return FirstKey(GetWallets(), password, [&](const Wallet& w, const utils::Bytes& hash) {
    return w.GetKeyByAddr(addr, hash);
  });
}

utils::Result<AddrKey> Keystore::GetKeyByPuk(std::string_view puk, std::string_view password) const {
  return FirstKey(GetWallets(), password, [&](const Wallet& w, const utils::Bytes& hash) {
    return w.GetKeyByPuk(puk, hash);
  });
}

utils::Result<NetKey> Keystore::GetNetAddr(std::string_view password) const {
  auto w = WalletAt(coinbase_);
  if (!w) return {{}, utils::Error(ERROR_wallet_not_found)};
  auto a = w->GetCoinbase();
  if (!a) return {{}, utils::Error(ERROR_coinbase_not_found)};
  utils::Bytes hash = HashPassword(password);
  auto [keys, err] = w->GetKeyByAddr(a->Addr, hash);
  Wipe(hash);
  if (err) return {{}, err};
  if (keys.empty()) return {{}, utils::Error(ERROR_coinbase_not_found)};
  // This part is not handed out, so it is wiped here.
  Wipe(keys.Key);
  return {NetKey{std::move(keys.PrivateKey), std::move(keys.PublicKey)}, {}};
}

utils::Result<crypto::AddressCoin> Keystore::GetNewAddr(std::string_view password) {
  auto w = WalletAt(coinbase_);
  if (!w) return {{}, utils::Error(ERROR_wallet_not_found)};
  utils::Bytes hash = HashPassword(password);
  auto [addr, err] = w->GetNewAddr(hash);
  Wipe(hash);
  if (err) return {{}, err};
  // A failed Save doesn't hide the address: the result then carries both the address and the
  // error.
  return {std::move(addr), Save()};
}

utils::Result<bool> Keystore::UpdatePwd(std::string_view oldPassword, std::string_view newPassword) {
  utils::Bytes oldHash = HashPassword(oldPassword);
  utils::Bytes newHash = HashPassword(newPassword);
  bool ok = false;
  {
    // Shared is enough, as the list itself stays the same; holding it keeps wallets from being
    // added or replaced midway. The lock must end before Save, which locks mu_ again, and one
    // thread may not hold a shared mutex twice.
    std::shared_lock lk(mu_);
    for (const auto& w : wallets_) {
      auto r = w->UpdatePwd(oldHash, newHash);
      ok = r.value;
      if (r.err || !r.value) break;
    }
  }
  Wipe(oldHash);
  Wipe(newHash);
  return {ok, Save()};
}

}  // namespace keystore
