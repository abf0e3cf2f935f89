// The key store: the fixed-seed wallets against independently computed
// values and key.json bytes, loading and its errors, look-ups across wallets,
// password change, mnemonics.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/hex.h"
#include "keystore/crypto/bip39.h"
#include "keystore/keystore.h"
#include "keystore/keystore_json.h"
#include "temp_dir.h"

namespace {

using namespace keystore;
using keystore_test::ReadAll;
using keystore_test::TempDir;
using keystore_test::WriteAll;
using test_common::Hex;
using test_common::Unhex;

// All expected values below come from tests/keystore/fixed_wallet_vectors.py,
// which computes them with Python's hashlib/hmac and the cryptography and
// mnemonic packages, not with this code.
constexpr const char* kPassword = "fixed-seed password";

// Seed wallet of the seed 00 01 .. 1f.
constexpr const char* kSeedAddrKey = "77cbe6e6b2a67729c440807fc089b0b1113364ba18599e6ba9613d49b37a54b5";
// The Ed25519 public key of address 1. It also forms the second half of the 64-byte private key
// that GetNetAddr hands out.
constexpr const char* kSeedEdPub = "e4d2a06f4429749cf199524f041a66126173f260cbdb929e44eeee5cc96052cd";
constexpr const char* kSeedAddrText = "IMGtV8mpDpFSrFGJZXqT1Es9arM387dNYTz3";
// The X25519 pair of the same seed. It takes index 2, between address 1 and address 3, because
// both kinds of key draw on one shared index.
constexpr const char* kSeedXPriv = "4d4b76a3b489582fae61d4eb6c5a2e74fe27591af0d90a838d73e972986c0dfe";
constexpr const char* kSeedXPub = "520731d2b3afe4011170237c52a51301f220822ff7a0113838363d1f4c7a174e";
// The second address of the wallet carries index 3, not 2, since the X25519 pair already holds
// index 2.
constexpr const char* kSeedAddr3Text = "IMEXgm6png7XzWspDw8ka3gmDUi7MBuYYPq3";
constexpr const char* kSeedMnemonic =
    "abandon amount liar amount expire adjust cage candy arch gather drum bullet absurd math era live bid rhythm "
    "alien crouch range attend journey unaware";
// The same seed in the Chinese list. Both texts have 24 words, so switching the language changes
// the words and not the wallet.
constexpr const char* kSeedMnemonicCn = "的 三 欧 三 考 于 据 保 量 损 破 九 人 雄 修 麦 最 仓 面 约 袋 天 绍 汁";
// The exact bytes that Save must write: no white space, unused fields as null, byte strings as
// Base64, but the X25519 keys as arrays of decimal numbers.
constexpr const char* kSeedKeyJson =
    R"([{"seed":"P4H0QEVhJt5FxtQm+zMlnbld52MgP7Qv3vJaR2owzKxKq2AyuADc09hlUpa5l33l","key":null,"chaincode":null,)"
    R"("iv":null,"checkhash":"Yw3NKWbEM2aRElRIu7JbT/QSpJxzLbLIq8G4WBvXEN0=","coinbase":0,"addrs":[{"index":1,)"
    R"("key":null,"chaincode":null,"addr":"SU2uRpX9Z1xTwyBPd+ca1k6JnYlps7ekrYEC",)"
    R"("puk":"5NKgb0QpdJzxmVJPBBpmEmFz8mDL25KeRO7uXMlgUs0="}],"dhkey":[{"index":2,"keypair":{"PublicKey":[82,7,)"
    R"(49,210,179,175,228,1,17,112,35,124,82,165,19,1,242,32,130,47,247,160,17,56,56,54,61,31,76,122,23,78],)"
    R"("PrivateKey":[77,75,118,163,180,137,88,47,174,97,212,235,108,90,46,116,254,39,89,26,240,217,10,131,141,)"
    R"(115,233,114,152,108,13,254]}}]}])";

// Key/chain-code wallet of rand1 = 20 .. 3f, rand2 = 40 .. 4f.
constexpr const char* kKcAddrKey = "cdef908c94642b2a3132e9f4f0abf8fe8bb52eeb7f79d68f9f24ff022488fa66";
// Address 1 of this wallet. Its record in the JSON below holds a key and a chain code of its own,
// which the seed wallet leaves null.
constexpr const char* kKcAddrText = "IMBPfbuVKxzfgAtiV78CyezjcwCE2sQstwR3";
constexpr const char* kKcXPriv = "d97259d1818da5bd5fdae842c3eaeace9ec30c545e9f08a60230699fcfee8490";
constexpr const char* kKcXPub = "7e35ff46fb36e2d9f9730ed2f718293a7968fab0255f64af0e6f82d883492d6e";
constexpr const char* kKcAddr3Text = "IMF9h4KBQnaigcSBscFvKh7cMwBNX2iJiw33";
// Here the seed is null, and key, chaincode and iv are filled instead. The check hash is 64 bytes
// long, against 32 for the seed wallet.
constexpr const char* kKcKeyJson =
    R"([{"seed":null,"key":"+OhIawawFX9mGpqtIQ+9w5CFPO+brohPU5aOCgxP2YqzU+dDpVm5Ys7dqqiln9P/",)"
    R"("chaincode":"4b1eZf+xGmi2FLslwbyicptnmM8O7Gs2pHNI4SihPPjlEuvQeEdqSKey8Hk1gGYO","iv":"oxJTI06I0cLm2j2NM4/rOg==",)"
    R"("checkhash":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAmnrgBTBqqglDW42ZeEaRlVb/erODTsU39CNJXNNaVCQ==",)"
    R"("coinbase":0,"addrs":[{"index":1,"key":"JH5Ck7430kfTMH1QJPvBweGKcDztDHJYVKXukcrAoR7JJFniI+ueeIw7URlHWD89",)"
    R"("chaincode":"phFbpfoYFdXiJKl+R1glBgKiHC9zW2OhMSPlPDORnLGkiwpB5/8PLSGmOshicqCS",)"
    R"("addr":"SU1x+qHVlUsqbB8egngCztrmqvi5St5ULcAC","puk":"Gj3gbKiHEWu2IFGuu12aB44T8xhmw2KbEJoAXynB/yA="}],)"
    R"("dhkey":[{"index":2,"keypair":{"PublicKey":[126,53,255,70,251,54,226,217,249,115,14,210,247,24,41,58,121,)"
    R"(104,250,176,37,95,100,175,14,111,130,216,131,73,45,110],"PrivateKey":[217,114,89,209,129,141,165,189,95,)"
    R"(218,232,66,195,234,234,206,158,195,12,84,94,159,8,166,2,48,105,159,207,238,132,144]}}]}])";

// Half-open range: Range(0x20, 0x40) gives the 32 bytes 20 .. 3f, without 40.
std::string Range(int from, int to) {
  std::string s;
  for (int i = from; i < to; i++) s.push_back(static_cast<char>(i));
  return s;
}

// A random source that hands out the bytes 00 01 02 ...
keystore::crypto::RandSource Counting() {
  // The lambda keeps no state, so each call starts again at 00. A request for 32 bytes therefore
  // yields the seed 00 .. 1f, however many requests came before.
  return [](unsigned char* b, size_t n) {
    for (size_t i = 0; i < n; i++) b[i] = static_cast<unsigned char>(i);
    return utils::Error();
  };
}

// Googletest builds a new fixture object for each test, so each test gets its own folder and no
// key.json carries over from another.
class KeystoreTest : public ::testing::Test {
 protected:
  // Builds a store but does not load it. Calling this twice with one name gives two independent
  // stores on the same file, which is how the tests check what really reached the disk.
  std::shared_ptr<Keystore> Fresh(const std::string& file = "conf/key.json") {
    return NewKeystore(dir_.Path(file), "IM");
  }
  // The random source must be replaced before the wallet is created, or the seed would be random.
  // The wallet exists in memory only until Save is called. EXPECT is used because ASSERT cannot
  // return from a function with a result.
  std::shared_ptr<Keystore> FixedSeedStore() {
    auto ks = Fresh();
    ks->SetRandSource(Counting());
    EXPECT_FALSE(ks->CreateNewWallet(kPassword));
    return ks;
  }
  TempDir dir_;
};

TEST_F(KeystoreTest, FixedSeedWalletMatchesIndependentValues) {
  auto ks = FixedSeedStore();
  // The file has to be compared before GetNewAddr below, which rewrites it with a second address.
  ASSERT_FALSE(ks->Save());
  EXPECT_EQ(ReadAll(ks->FilePath()), kSeedKeyJson);

  auto [net, err] = ks->GetNetAddr(kPassword);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Hex(net.PublicKey), kSeedEdPub);
  // The Ed25519 private key is 64 bytes: the 32-byte secret followed by the 32-byte public key.
  EXPECT_EQ(Hex(net.PrivateKey), std::string(kSeedAddrKey) + kSeedEdPub);

  auto cb = ks->GetCoinbase();
  ASSERT_FALSE(cb.err);
  EXPECT_EQ(cb.value.GetAddrStr(), kSeedAddrText);
  EXPECT_EQ(cb.value.GetPukStr(), kSeedEdPub);
  EXPECT_EQ(cb.value.Index, 1u);

  auto dh = ks->GetDHKeyPair();
  ASSERT_FALSE(dh.err);
  // Index 1 went to the first address, so the X25519 pair made next got 2.
  EXPECT_EQ(dh.value.Index, 2u);
  EXPECT_EQ(dh.value.KeyPair.PrivateKey.String(), kSeedXPriv);
  EXPECT_EQ(dh.value.KeyPair.PublicKey.String(), kSeedXPub);

  // The address key is not kept in plain form, so the look-up needs the password, whereas
  // GetCoinbase and GetDHKeyPair above do not.
  auto keys = ks->GetKeyByAddr(cb.value.Addr, kPassword);
  ASSERT_FALSE(keys.err);
  EXPECT_EQ(Hex(keys.value.Key), kSeedAddrKey);

  auto m = ks->ExportMnemonic(kPassword);
  ASSERT_FALSE(m.err);
  EXPECT_EQ(m.value, kSeedMnemonic);
  // The language is applied at export. The stored seed stays as it is, so one wallet can be shown
  // in either language.
  ks->SetLang("cn");
  EXPECT_EQ(ks->ExportMnemonic(kPassword).value, kSeedMnemonicCn);
  // GetWordList takes no store, so SetLang on this store also changes the list that the crypto
  // code uses for others. The addresses are compared to show it is the same list object.
  EXPECT_EQ(&keystore::crypto::GetWordList(), &keystore::crypto::ChineseSimplifiedWordList());
  // Set back because the list is shared beyond this store, and later code would otherwise work
  // with the Chinese words.
  ks->SetLang("en");

  // A new address is saved at once.
  auto a3 = ks->GetNewAddr(kPassword);
  ASSERT_FALSE(a3.err);
  EXPECT_EQ(a3.value.B58String(), kSeedAddr3Text);
  // A second store on the same file, with no Save in between, sees the new address only if
  // GetNewAddr wrote it.
  auto reread = Fresh();
  ASSERT_FALSE(reread->Load());
  EXPECT_EQ(reread->GetAddr().size(), 2u);
  EXPECT_EQ(reread->GetAddr()[1].GetAddrStr(), kSeedAddr3Text);
}

TEST_F(KeystoreTest, FixedKeyChainWalletMatchesIndependentValues) {
  auto ks = Fresh();
  // The empty first argument selects the key and chain-code form. This call takes the password
  // already hashed, while CreateNewWallet takes it plain.
  ASSERT_FALSE(ks->CreateNewWalletRand("", Range(0x20, 0x40), Range(0x40, 0x50), HashPassword(kPassword)));
  ASSERT_FALSE(ks->Save());
  EXPECT_EQ(ReadAll(ks->FilePath()), kKcKeyJson);
  auto cb = ks->GetCoinbase().value;
  EXPECT_EQ(cb.GetAddrStr(), kKcAddrText);
  EXPECT_EQ(Hex(ks->GetKeyByAddr(cb.Addr, kPassword).value.Key), kKcAddrKey);
  EXPECT_EQ(ks->GetDHKeyPair().value.KeyPair.PrivateKey.String(), kKcXPriv);
  EXPECT_EQ(ks->GetDHKeyPair().value.KeyPair.PublicKey.String(), kKcXPub);
  // As in the seed wallet, index 2 is taken by the X25519 pair, so this is address 3.
  EXPECT_EQ(ks->GetNewAddr(kPassword).value.B58String(), kKcAddr3Text);
  // No seed to show as a mnemonic.
  EXPECT_EQ(ks->ExportMnemonic(kPassword).err.Text(), ERROR_wallet_no_seed);
}

TEST_F(KeystoreTest, SaveLoadRoundTripIsByteExact) {
  // Both forms of wallet go through the same steps, so a field that one form leaves null is still
  // covered by the other.
  for (const char* json : {kSeedKeyJson, kKcKeyJson}) {
    WriteAll(dir_.Path("key.json"), json);
    auto ks = Fresh("key.json");
    ASSERT_FALSE(ks->Load());
    EXPECT_EQ(ks->GetLoadState(), Keystore::LoadState::kLoaded);
    // Opening the wallet between Load and Save shows that the loaded data can be decrypted, and
    // that doing so leaves nothing behind that would alter the saved bytes.
    ASSERT_FALSE(ks->GetNetAddr(kPassword).err);
    ASSERT_FALSE(ks->Save());
    EXPECT_EQ(ReadAll(ks->FilePath()), json);
  }
  // Two wallets, written in order.
  auto two = Fresh("two.json");
  two->SetRandSource(Counting());
  ASSERT_FALSE(two->CreateNewWallet(kPassword));
  ASSERT_FALSE(two->CreateNewWalletRand("", Range(0x20, 0x40), Range(0x40, 0x50), HashPassword(kPassword)));
  ASSERT_FALSE(two->Save());
  std::string s = kSeedKeyJson, k = kKcKeyJson;
  // Joins the two expected arrays into one: the first loses its closing bracket, the second its
  // opening one, and a comma goes between them.
  EXPECT_EQ(ReadAll(two->FilePath()), s.substr(0, s.size() - 1) + "," + k.substr(1));
  auto back = Fresh("two.json");
  ASSERT_FALSE(back->Load());
  EXPECT_EQ(back->GetWallets().size(), 2u);
  // One address from each wallet. GetAddrAll goes over the wallets, so a total of 2 shows that
  // both were read back with their records.
  EXPECT_EQ(back->GetAddrAll().size(), 2u);
}

TEST_F(KeystoreTest, ReadsByTheUsualJsonRules) {
  // Key names in any case, unknown keys, reordered keys, white space, a short
  // key array (zero-filled) and escaped line breaks inside Base64.
  std::string json = R"([ {"Coinbase":0, "extra":{"x":[1,2]}, "SEED":"P4H0QEVhJt5FxtQm+zMlnbld52MgP7Qv3vJa\r\nR2owzKxKq2AyuADc09hlUpa5l33l",
 "checkHash":"Yw3NKWbEM2aRElRIu7JbT/QSpJxzLbLIq8G4WBvXEN0=",
 "addrs":[{"Index":1,"Addr":"SU2uRpX9Z1xTwyBPd+ca1k6JnYlps7ekrYEC","puk":"5NKgb0QpdJzxmVJPBBpmEmFz8mDL25KeRO7uXMlgUs0="}],
 "dhkey":[{"index":2,"keypair":{"publickey":[82,7],"PrivateKey":null}}]} ])";
  WriteAll(dir_.Path("key.json"), json);
  auto ks = Fresh("key.json");
  // The fields key, chaincode and iv are absent from this text, and Load still accepts the wallet,
  // so an absent field counts like a null one for the form not in use.
  ASSERT_FALSE(ks->Load());
  EXPECT_EQ(ks->GetCoinbase().value.GetAddrStr(), kSeedAddrText);
  // Decrypting succeeds only if the escaped line break inside the Base64 of the seed was skipped
  // and not taken as data.
  EXPECT_EQ(Hex(ks->GetNetAddr(kPassword).value.PublicKey), kSeedEdPub);
  auto dh = ks->GetDHKeyPair().value;
  // The array has just two numbers, 82 and 7. They fill positions 0 and 1, and position 2 shows
  // that the rest is zero.
  EXPECT_EQ(dh.KeyPair.PublicKey[0], 82);
  EXPECT_EQ(dh.KeyPair.PublicKey[1], 7);
  EXPECT_EQ(dh.KeyPair.PublicKey[2], 0);
  // A null key array reads as a default key and is not an error.
  EXPECT_EQ(dh.KeyPair.PrivateKey, keystore::crypto::dh::Key{});
}

TEST_F(KeystoreTest, LoadErrors) {
  std::string secondShort = std::string(kSeedKeyJson);
  std::string kc = kKcKeyJson;
  // Second wallet with a 47-byte key: Base64 of 47 bytes has one '='.
  std::string key47 = "\"key\":\"" + std::string(60, 'A') + "AAA=\"";
  // The search text is 7 characters long, so pos + 7 is the first character of the value and the
  // next quote ends it. The replacement covers that quote too, as key47 brings its own.
  size_t pos = kc.find("\"key\":\"");
  size_t end = kc.find('"', pos + 7);
  kc.replace(pos, end + 1 - pos, key47);
  // The good seed wallet comes first and the short one second, so the error must name wallet 2,
  // and the good one must not be kept either.
  secondShort = secondShort.substr(0, secondShort.size() - 1) + "," + kc.substr(1);

  // Each case holds the file content and the full error text expected, so a change of wording in
  // the loader shows up here.
  struct Case {
    const char* name;
    std::string content;
    std::string err;
  } cases[] = {
      {"empty array", "[]", "Damaged wallet file: the number of wallets is 0"},
      {"null", "null", "Damaged wallet file: the number of wallets is 0"},
      {"second wallet key 47 bytes", secondShort, "Damaged wallet file: No2Wallet incomplete"},
      {"null wallet", "[null]", "Damaged wallet file: No1Wallet incomplete"},
      {"no address", R"([{"seed":"AAAA","checkhash":"Yw3NKWbEM2aRElRIu7JbT/QSpJxzLbLIq8G4WBvXEN0="}])",
       "Damaged wallet file: No1Wallet incomplete"},
      {"null address", R"([{"seed":"AAAA","checkhash":"Yw3NKWbEM2aRElRIu7JbT/QSpJxzLbLIq8G4WBvXEN0=","addrs":[null]}])",
       "Damaged wallet file: No1Wallet incomplete"},
      {"not JSON", "[{\"seed\": secret-marker", ERROR_json_syntax},
      {"empty file", "", ERROR_json_syntax},
      {"trailing data", "[] x", ERROR_json_syntax},
      {"object", "{}", std::string(ERROR_json_type_prefix) + "\"wallets\""},
      {"number seed", R"([{"seed":5}])", std::string(ERROR_json_type_prefix) + "\"seed\""},
      {"negative index", R"([{"addrs":[{"index":-1}]}])", std::string(ERROR_json_type_prefix) + "\"index\""},
      {"fraction coinbase", R"([{"coinbase":1.5}])", std::string(ERROR_json_type_prefix) + "\"coinbase\""},
      {"key byte 256", R"([{"dhkey":[{"keypair":{"PublicKey":[256]}}]}])",
       std::string(ERROR_json_type_prefix) + "\"PublicKey\""},
      {"key as text", R"([{"dhkey":[{"keypair":{"PublicKey":"AAAA"}}]}])",
       std::string(ERROR_json_type_prefix) + "\"PublicKey\""},
      {"bad Base64", R"([{"seed":"secret-marker"}])", "key-store file: bad Base64 in \"seed\""},
      {"unpadded Base64", R"([{"seed":"AAA"}])", "key-store file: bad Base64 in \"seed\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(dir_.Path("key.json"), c.content);
    auto ks = Fresh("key.json");
    // A wallet made before the failed load stays; nothing half-loaded is added.
    ks->SetRandSource(Counting());
    ASSERT_FALSE(ks->CreateNewWallet(kPassword));
    // Load runs on a store that already holds one wallet, which makes it visible whether a failed
    // load adds to or clears the list.
    utils::Error err = ks->Load();
    EXPECT_EQ(err.Text(), c.err);
    // Some inputs contain this marker in place of a seed. Error texts may name the field but must
    // not repeat its content, since that could be key material.
    EXPECT_EQ(err.Text().find("secret-marker"), std::string::npos);
    // This state is what makes Save refuse below. It differs from kMissing, after which saving is
    // allowed.
    EXPECT_EQ(ks->GetLoadState(), Keystore::LoadState::kDamaged);
    // The count stays 1 even in the case whose first wallet is good, so wallets are taken over
    // only when the whole file has passed.
    EXPECT_EQ(ks->GetWallets().size(), 1u);
    // The damaged file is not replaced by the next save.
    EXPECT_EQ(ks->Save().Text(), ERROR_file_not_loaded);
    EXPECT_EQ(ReadAll(dir_.Path("key.json")), c.content);
  }
}

// A missing file is reported as an error, yet it has its own state, so a caller can tell a first
// start from a damaged file and go on to create one.
TEST_F(KeystoreTest, MissingFileMayBeCreated) {
  auto ks = Fresh();
  utils::Error err = ks->Load();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("key.json"), std::string::npos);
  EXPECT_EQ(ks->GetLoadState(), Keystore::LoadState::kMissing);
  EXPECT_TRUE(ks->GetWallets().empty());
  // Nothing to hand out yet.
  EXPECT_EQ(ks->GetNetAddr(kPassword).err.Text(), ERROR_wallet_not_found);
  EXPECT_EQ(ks->GetDHKeyPair().err.Text(), ERROR_wallet_not_found);
  EXPECT_EQ(ks->GetCoinbase().err.Text(), ERROR_wallet_not_found);
  EXPECT_TRUE(ks->GetAddr().empty());
  EXPECT_EQ(ks->GetNewAddr(kPassword).err.Text(), ERROR_wallet_not_found);
  EXPECT_EQ(ks->ExportMnemonic(kPassword).err.Text(), ERROR_wallet_not_found);

  ASSERT_FALSE(ks->CreateNewWallet(kPassword));
  // The folder conf does not exist in a new temporary folder, so the store has to make it before
  // the file can be written.
  ASSERT_FALSE(ks->Save());
  auto again = Fresh();
  ASSERT_FALSE(again->Load());
  // What the second store reads must equal what the first still holds in memory.
  EXPECT_EQ(again->GetCoinbase().value.Addr, ks->GetCoinbase().value.Addr);
  EXPECT_EQ(again->GetDHKeyPair().value.KeyPair, ks->GetDHKeyPair().value.KeyPair);
}

// The seed is random here, so the fixed pieces of the file are checked and not the whole text.
TEST_F(KeystoreTest, FreshStoreFileLayout) {
  auto ks = Fresh();
  ASSERT_FALSE(ks->CreateNewWallet("pw"));
  ASSERT_FALSE(ks->Save());
  std::string s = ReadAll(ks->FilePath());
  // rfind with start position 0 can match only at the very beginning, so this tests the prefix
  // without searching the rest.
  EXPECT_EQ(s.rfind(R"([{"seed":")", 0), 0u);
  EXPECT_NE(s.find(R"(,"key":null,"chaincode":null,"iv":null,"checkhash":")"), std::string::npos);
  EXPECT_NE(s.find(R"(,"coinbase":0,"addrs":[{"index":1,"key":null,"chaincode":null,"addr":")"), std::string::npos);
  EXPECT_NE(s.find(R"("dhkey":[{"index":2,"keypair":{"PublicKey":[)"), std::string::npos);
  // Neither Base64 nor the key names contain a blank, so one found here would have come from the
  // layout.
  EXPECT_EQ(s.find(' '), std::string::npos);
}

TEST_F(KeystoreTest, KeyLookupsWalkWalletsInOrder) {
  auto ks = Fresh();
  ASSERT_FALSE(ks->CreateNewWallet("pw"));
  ASSERT_FALSE(ks->CreateNewWallet("pw"));
  auto w = ks->GetWallets();
  auto a1 = w[0]->GetAddr()[0], a2 = w[1]->GetAddr()[0];
  // The first wallet opens with the same password but does not know this address. It answers with
  // an empty result and no error, and the search moves on to the second.
  auto k2 = ks->GetKeyByAddr(a2.Addr, "pw");
  ASSERT_FALSE(k2.err);
  EXPECT_EQ(k2.value.PublicKey, a2.Puk);
  auto k1 = ks->GetKeyByAddr(a1.Addr, "pw");
  EXPECT_EQ(k1.value.PublicKey, a1.Puk);
  EXPECT_EQ(ks->GetKeyByPuk(a2.Puk, "pw").value.Key, k2.value.Key);
  EXPECT_EQ(ks->FindAddress(a2.Addr)->Puk, a2.Puk);
  EXPECT_EQ(ks->FindPuk(a2.Puk)->Addr, a2.Addr);
  EXPECT_EQ(*ks->GetPukByAddr(a2.Addr), a2.Puk);
  // GetAddr covers the first wallet alone, and GetAddrAll covers all of them in the order they
  // were created.
  EXPECT_EQ(ks->GetAddr().size(), 1u);
  EXPECT_EQ(ks->GetAddrAll().size(), 2u);
  EXPECT_EQ(ks->GetAddrAll()[1].Addr, a2.Addr);

  auto none = ks->GetKeyByAddr(keystore::crypto::BuildAddr("IM", std::string(32, 'z')), "pw");
  // An unknown address is not an error. Callers must test whether the result is empty before they
  // use the key.
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.value.empty());
  EXPECT_FALSE(ks->FindAddress(keystore::crypto::BuildAddr("IM", std::string(32, 'z'))));
  EXPECT_EQ(ks->GetKeyByAddr(a1.Addr, "bad").err.Text(), "password fail");

  // A wallet under another password stops the walk before the second is asked.
  ASSERT_FALSE(ks->CreateNewWallet("other"));
  auto a3 = ks->GetWallets()[2]->GetAddr()[0];
  // The password is right for the third wallet, but the first wallet refuses it and that error
  // ends the search. Look-ups across wallets thus rely on one common password.
  EXPECT_EQ(ks->GetKeyByAddr(a3.Addr, "other").err.Text(), "password fail");
  // GetNetAddr uses the first wallet, so the password of a later one does not help.
  EXPECT_EQ(ks->GetNetAddr("other").err.Text(), "password fail");
}

TEST_F(KeystoreTest, UpdatePwd) {
  auto ks = FixedSeedStore();
  ASSERT_FALSE(ks->Save());
  // With the file gone, its presence after UpdatePwd proves that the call itself wrote it.
  std::filesystem::remove(ks->FilePath());
  // A wrong old password shows only as value false with no error, so callers have to look at both
  // fields.
  auto bad = ks->UpdatePwd("wrong", "new");
  EXPECT_FALSE(bad.value);
  EXPECT_FALSE(bad.err);                               // the wallet's refusal is not passed on
  EXPECT_EQ(ReadAll(ks->FilePath()), kSeedKeyJson);  // but the file is saved
  // The refused change left the old password in force.
  EXPECT_FALSE(ks->GetNetAddr(kPassword).err);

  auto good = ks->UpdatePwd(kPassword, "new");
  EXPECT_TRUE(good.value);
  EXPECT_FALSE(good.err);
  EXPECT_EQ(ks->GetNetAddr(kPassword).err.Text(), "password fail");
  EXPECT_EQ(Hex(ks->GetNetAddr("new").value.PublicKey), kSeedEdPub);
  // No Save is called here: the new password already works on the file as UpdatePwd left it.
  auto reread = Fresh();
  ASSERT_FALSE(reread->Load());
  EXPECT_EQ(Hex(reread->GetNetAddr("new").value.PublicKey), kSeedEdPub);
}

TEST_F(KeystoreTest, MnemonicExportImport) {
  for (const char* lang : {"en", "cn"}) {
    SCOPED_TRACE(lang);
    // One file per language, so the two rounds share no data.
    auto ks = Fresh(std::string(lang) + ".json");
    ks->SetLang(lang);
    ASSERT_FALSE(ks->CreateNewWallet("pw"));
    auto [words, err] = ks->ExportMnemonic("pw");
    ASSERT_FALSE(err);
    size_t blanks = 0;
    for (char c : words) blanks += c == ' ';
    // A 32-byte seed has 256 bits. With 8 checksum bits that makes 264, or 24 words of 11 bits
    // each, and so 23 blanks between them.
    EXPECT_EQ(blanks, 23u);
    EXPECT_EQ(ks->ExportMnemonic("bad").err.Text(), "password fail");

    // The import adds a second wallet, even though one with the same seed is already there, and
    // puts it under a password of its own.
    ASSERT_FALSE(ks->ImportMnemonic(words, "another"));
    auto w = ks->GetWallets();
    ASSERT_EQ(w.size(), 2u);
    // Address and X25519 pair follow from the seed alone, so they match although the passwords
    // differ.
    EXPECT_EQ(w[1]->GetAddr()[0].Addr, w[0]->GetAddr()[0].Addr);
    EXPECT_EQ(w[1]->GetDHbase()->KeyPair, w[0]->GetDHbase()->KeyPair);
    // The wallet is asked directly, with the hashed password. Through the store, the first wallet
    // would refuse "another" and end the search.
    EXPECT_FALSE(w[1]->GetKeyByAddr(w[1]->GetAddr()[0].Addr, HashPassword("another")).err);

    // Refused in both rounds: in English the words exist but their checksum does not fit, and the
    // Chinese list does not contain them.
    utils::Error bad = ks->ImportMnemonic("zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo", "pw");
    EXPECT_TRUE(bad);
    EXPECT_EQ(ks->GetWallets().size(), 2u);
  }
}

TEST_F(KeystoreTest, SetLang) {
  auto ks = Fresh();
  // Comparing addresses checks that the very list object is selected, not a copy with equal words.
  EXPECT_EQ(&ks->MnemonicLang(), &keystore::crypto::EnglishWordList());
  ks->SetLang("cn");
  EXPECT_EQ(&ks->MnemonicLang(), &keystore::crypto::ChineseSimplifiedWordList());
  // An unknown language code is ignored and the previous choice stays. Going back to English here
  // would hide such a mistake, so the test runs it from Chinese.
  ks->SetLang("de");
  EXPECT_EQ(&ks->MnemonicLang(), &keystore::crypto::ChineseSimplifiedWordList());
  ks->SetLang("en");
  EXPECT_EQ(&ks->MnemonicLang(), &keystore::crypto::EnglishWordList());
}

TEST_F(KeystoreTest, CreateFailuresAppendNothing) {
  auto ks = Fresh();
  ks->SetRandSource([](unsigned char*, size_t) { return utils::Error("no entropy"); });
  // The text of the random source's error comes through unchanged.
  EXPECT_EQ(ks->CreateNewWallet("pw").Text(), "no entropy");
  EXPECT_TRUE(ks->GetWallets().empty());
  // A seed source wins over the random bytes.
  ASSERT_FALSE(ks->CreateNewWalletRand(Range(0, 32), "ignored", "ignored", HashPassword(kPassword)));
  EXPECT_EQ(ks->GetCoinbase().value.GetAddrStr(), kSeedAddrText);
}

TEST_F(KeystoreTest, ConcurrentUse) {
  auto ks = FixedSeedStore();
  ASSERT_FALSE(ks->Save());
  std::vector<std::thread> ts;
  // Six threads, two for each of the three kinds of work. The number t is captured by value,
  // because the loop variable goes on changing while the threads run.
  for (int t = 0; t < 6; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 3; i++) {
        switch (t % 3) {
          // Each of these calls also saves the file, so it competes with the plain Save calls of
          // the next case for the same path.
          case 0: EXPECT_FALSE(ks->GetNewAddr(kPassword).err); break;
          case 1: EXPECT_FALSE(ks->Save()); break;
          default:
            EXPECT_FALSE(ks->GetNetAddr(kPassword).err);
            EXPECT_FALSE(ks->GetDHKeyPair().err);
            EXPECT_FALSE(ks->GetAddrAll().empty());
        }
      }
    });
  for (auto& t : ts) t.join();
  ASSERT_FALSE(ks->Save());
  auto back = Fresh();
  ASSERT_FALSE(back->Load());
  // Two threads made three addresses each, which with the first one gives 7. A lost update in
  // memory or on disk would lower the count.
  EXPECT_EQ(back->GetAddr().size(), 7u);
}

}  // namespace
