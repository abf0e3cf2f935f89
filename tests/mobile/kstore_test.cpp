/*
 * Runs a file-backed key store through its life: created when the file is new, reopened with the
 * same identity, refused when the content is damaged, and used for signing and key exchange. The
 * tests work in temporary folders of their own, so they share no key file. Most go through Open,
 * which only records an error and returns whatever pointer it got; a caller therefore asserts the
 * pointer before using it. The refusal test calls NewKstore directly, because there an error is
 * the wanted result.
 */
#include "mobile/keystore/kstore.h"

#include <gtest/gtest.h>

#include "keystore/temp_dir.h"
#include "marvok/nodeStore/keystore_interface.h"
#include "mobile/crypt/crypt.h"
#include "mobile/utils/utils.h"

namespace mobile::keystore {
namespace {

using keystore_test::ReadAll;
using keystore_test::TempDir;
using keystore_test::WriteAll;

constexpr const char* kPwd = "test password";

std::shared_ptr<Kstore> Open(const std::string& path, std::string_view pwd = kPwd) {
  auto [k, err] = NewKstore(path, "IM", pwd);
  EXPECT_FALSE(err) << err.Text();
  return k;
}

TEST(Kstore, FirstStartCreatesTheFileAndLaterStartsKeepTheSameId) {
  TempDir dir;
  const std::string path = dir.Path("conf/key.json");
  auto first = Open(path);
  ASSERT_TRUE(first);
  const std::string saved = ReadAll(path);
  ASSERT_FALSE(saved.empty());
  auto id1 = marvok::nodeStore::BuildIdinfo(*first->KstoreTmp, kPwd);
  ASSERT_FALSE(id1.err);

  auto again = Open(path);
  ASSERT_TRUE(again);
  auto id2 = marvok::nodeStore::BuildIdinfo(*again->KstoreTmp, kPwd);
  ASSERT_FALSE(id2.err);
  // Two separate opens share nothing but the file, so equal ids and equal key pairs show that the
  // second start loaded the saved seed instead of making a new one.
  EXPECT_EQ(id1.value.Id, id2.value.Id);
  EXPECT_EQ(first->Keypair, again->Keypair);
  EXPECT_EQ(again->KstoreTmp->GetWallets().size(), 1u);
  EXPECT_EQ(ReadAll(path), saved);  // saved again unchanged
  EXPECT_EQ(again->Conf, path);
  EXPECT_EQ(again->AddPre, "IM");
  // Keypair is the first wallet's current X25519 key; the node record carries it.
  EXPECT_EQ(id2.value.CPuk, again->Keypair.PublicKey);
  EXPECT_EQ(again->Wallet(), again->KstoreTmp->GetWallets().front());
}

TEST(Kstore, DamagedFileIsRefusedAndLeftUntouched) {
  // The second text is the exact error wanted; an empty one means that any error will do.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json at all", ""},
      {"[]", ::keystore::ERROR_wallets_zero},
      {R"([{"seed":null}])", ""},
  };
  for (const auto& [text, want] : cases) {
    TempDir dir;
    const std::string path = dir.Path("key.json");
    WriteAll(path, text);
    auto [k, err] = NewKstore(path, "IM", kPwd);
    EXPECT_FALSE(k) << text;
    EXPECT_TRUE(err) << text;
    if (!want.empty()) {
      EXPECT_EQ(err.Text(), want);
    }
    // A refused open must not write: a fresh store saved over a damaged file would destroy keys
    // that might still be recovered.
    EXPECT_EQ(ReadAll(path), text);
  }
}

TEST(Kstore, SignVerifiesWithTheReturnedKeyWrongPasswordFails) {
  TempDir dir;
  auto k = Open(dir.Path("key.json"));
  ASSERT_TRUE(k);
  auto [s, err] = k->Sign("text to sign", kPwd);
  ASSERT_FALSE(err);
  EXPECT_EQ(s.PublicKey.size(), 32u);
  EXPECT_EQ(s.Sign.size(), 64u);
  EXPECT_TRUE(crypt::Verify(s.PublicKey, "text to sign", s.Sign));
  EXPECT_FALSE(crypt::Verify(s.PublicKey, "text to sigN", s.Sign));
  EXPECT_EQ(s.PublicKey, k->KstoreTmp->GetCoinbase().value.Puk);

  auto bad = k->Sign("text to sign", "wrong");
  EXPECT_EQ(bad.err, utils::Error(::keystore::ERROR_password_fail));
  // On failure the value stays empty, so no partial signature reaches a caller that overlooks err.
  EXPECT_TRUE(bad.value.Sign.empty());

  // Opening an existing store needs no password; signing with the wrong one fails.
  auto other = Open(dir.Path("key.json"), "another password");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Sign("x", "another password").err);
  EXPECT_FALSE(other->Sign("x", kPwd).err);
}

TEST(Kstore, KeyExchangeAgreesBetweenTwoNodes) {
  TempDir a, b;
  auto ka = Open(a.Path("key.json"));
  auto kb = Open(b.Path("key.json"));
  ASSERT_TRUE(ka && kb);
  auto ab = ka->KeyExchange(kb->Keypair.PublicKey.ToBytes());
  auto ba = kb->KeyExchange(ka->Keypair.PublicKey.ToBytes());
  EXPECT_EQ(ab.size(), 32u);
  EXPECT_EQ(ab, ba);
  // Two equal all-zero results would also pass the comparison above, so that outcome is ruled out
  // separately.
  EXPECT_NE(ab, std::string(32, '\0'));
  // A message encrypted for b decrypts there.
  auto c = crypt::Encrypt(ab, "hello \xE4\xB8\x96");
  EXPECT_EQ(crypt::Decrypt(ba, c).value, "hello \xE4\xB8\x96");
  // Short and long public keys are filled or cut, never refused.
  auto pub = kb->Keypair.PublicKey.ToBytes();
  // A 31-byte key gives the same secret as that key with one zero byte added, so filling happens
  // at the end.
  EXPECT_EQ(ka->KeyExchange(pub.substr(0, 31)), ka->KeyExchange(pub.substr(0, 31) + '\0'));
  EXPECT_EQ(ka->KeyExchange(pub + "extra"), ab);
  EXPECT_EQ(ka->KeyExchange("").size(), 32u);
}

TEST(Kstore, GetWalletAndSetLang) {
  TempDir dir;
  auto k = Open(dir.Path("key.json"));
  ASSERT_TRUE(k);
  auto first = k->Wallet();
  const auto keypair = k->Keypair;
  ASSERT_FALSE(k->KstoreTmp->CreateNewWallet(kPwd));
  // Two wallets exist now, so index 5 is out of range and the selection stays on the first one.
  k->GetWallet(5);
  EXPECT_EQ(k->Wallet(), first);
  k->GetWallet(1);
  EXPECT_EQ(k->Wallet(), k->KstoreTmp->GetWallets()[1]);
  EXPECT_NE(k->Wallet(), first);
  // Choosing another wallet moves only Wallet(); the key pair stays the first wallet's.
  EXPECT_EQ(k->Keypair, keypair);
  k->GetWallet(0);
  EXPECT_EQ(k->Wallet(), first);

  // Addresses are compared, so this checks for the very same list object, not one with equal
  // words.
  EXPECT_EQ(&k->MnemonicLang(), &::keystore::crypto::ChineseSimplifiedWordList());
  k->SetLang(::keystore::crypto::EnglishWordList());
  EXPECT_EQ(&k->MnemonicLang(), &::keystore::crypto::EnglishWordList());
}

TEST(Kstore, CoinbaseAddressTexts) {
  TempDir dir;
  auto k = Open(dir.Path("key.json"));
  ASSERT_TRUE(k);
  auto addr = k->Wallet()->GetCoinbase();
  ASSERT_TRUE(addr.has_value());
  // 64 hex characters stand for the 32 bytes of the public key.
  EXPECT_EQ(addr->GetPukStr().size(), 64u);
  EXPECT_EQ(addr->GetPukStr(), mobile::sdkutil::HextoString(addr->Puk));
  EXPECT_FALSE(addr->GetAddrStr().empty());
}

}  // namespace
}  // namespace mobile::keystore
