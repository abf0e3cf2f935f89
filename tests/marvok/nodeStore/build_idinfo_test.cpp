/*
 * Checks how a node's signed identity record, and the node manager that owns it, are built from a
 * key store. Most cases run on an in-memory double with a signing key derived from a fixed seed,
 * so expected fields can be read straight from its members; the last case repeats the main checks
 * on a real store kept in a temporary directory. The password reaches the signing key lookup, and
 * a failure there has to come back through both builders with its text intact.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "keystore/keystore.h"
#include <sodium.h>

#include "marvok/nodeStore/keystore_interface.h"
#include "marvok/nodeStore/node_manager.h"

namespace marvok::nodeStore {
namespace {

inline constexpr const char* kPasswordFail = "password fail";

// A key store double: one signing key opened by one password, one X25519 pair.
class FakeKeystore : public KeystoreInterface {
 public:
  std::optional<keystore::AddressInfo> FindAddress(const keystore::crypto::AddressCoin&) const override { return {}; }
  std::optional<keystore::AddressInfo> FindPuk(std::string_view) const override { return {}; }
  std::vector<keystore::AddressInfo> GetAddr() const override { return {}; }
  std::vector<keystore::AddressInfo> GetAddrAll() const override { return {}; }
  utils::Result<keystore::AddressInfo> GetCoinbase() const override { return {}; }
  utils::Result<keystore::AddrKey> GetKeyByAddr(const keystore::crypto::AddressCoin&, std::string_view) const override {
    return {};
  }
  utils::Result<keystore::AddrKey> GetKeyByPuk(std::string_view, std::string_view) const override { return {}; }
  utils::Result<keystore::crypto::AddressCoin> GetNewAddr(std::string_view) override { return {}; }
  std::optional<utils::Bytes> GetPukByAddr(const keystore::crypto::AddressCoin&) const override { return {}; }
  utils::Result<bool> UpdatePwd(std::string_view, std::string_view) override { return {}; }

  // sodium_init comes first because libsodium must be set up before use; it returns 1 when already
  // initialised, so a second double in the same process still passes the >= 0 check. The seed
  // bytes 0 to 31 give the same signing pair on each run. The exchange key is just a recognisable
  // pattern, 0xc0 to 0xdf.
  explicit FakeKeystore(uint64_t index) : index_(index) {
    EXPECT_GE(sodium_init(), 0);
    unsigned char seed[32], pk[32], sk[64];
    for (int i = 0; i < 32; i++) seed[i] = static_cast<unsigned char>(i);
    crypto_sign_seed_keypair(pk, sk, seed);
    net_.PublicKey.assign(reinterpret_cast<char*>(pk), 32);
    net_.PrivateKey.assign(reinterpret_cast<char*>(sk), 64);
    for (int i = 0; i < 32; i++) dh_.PublicKey[i] = static_cast<uint8_t>(0xc0 + i);
  }

  utils::Result<DHKeyPair> GetDHKeyPair() const override {
    return {DHKeyPair{index_, dh_}, {}};
  }
  // Only the signing key is guarded by the password; GetDHKeyPair takes none, so a wrong password
  // fails here.
  utils::Result<NetKey> GetNetAddr(std::string_view password) const override {
    if (password != "right") return {{}, utils::Error(kPasswordFail)};
    return {net_, {}};
  }

  // Public so that a test can compare against the keys or damage them before building.
  NetKey net_;
  KeyPair dh_;
  uint64_t index_;
};

TEST(BuildIdinfo, BuildsAValidSignedRecord) {
  FakeKeystore ks((1ull << 32) + 7);  // V takes the low 32 bits of the index
  auto [info, err] = BuildIdinfo(ks, "right");
  ASSERT_FALSE(err);
  EXPECT_EQ(info.Id, BuildAddr(ks.net_.PublicKey));
  EXPECT_EQ(info.EPuk, ks.net_.PublicKey);
  EXPECT_EQ(info.CPuk, ks.dh_.PublicKey);
  EXPECT_EQ(info.V, 7u);
  EXPECT_TRUE(CheckIdInfo(info));
}

TEST(BuildIdinfo, KeystoreErrorIsReturnedUnchanged) {
  FakeKeystore ks(2);
  auto r = BuildIdinfo(ks, "wrong");
  EXPECT_EQ(r.err.Text(), kPasswordFail);
  EXPECT_TRUE(r.value.Id.empty());
  auto m = NewNodeManager(ks, "wrong");
  EXPECT_EQ(m.err.Text(), kPasswordFail);
  EXPECT_EQ(m.value, nullptr);
}

TEST(BuildIdinfo, ShortSigningKeyIsAnError) {
  FakeKeystore ks(2);
  // An Ed25519 secret key in libsodium is 64 bytes. The password is right, so the length alone
  // causes the error.
  ks.net_.PrivateKey.resize(63);
  EXPECT_EQ(BuildIdinfo(ks, "right").err.Text(), ERROR_signing_key_length);
}

TEST(NewNodeManager, OwnRecordFromTheKeystore) {
  FakeKeystore ks(2);
  auto [nm, err] = NewNodeManager(ks, "right");
  ASSERT_FALSE(err);
  ASSERT_NE(nm, nullptr);
  const Node& self = *nm->NodeSelf;
  EXPECT_TRUE(CheckIdInfo(self.IdInfo));
  EXPECT_EQ(self.IdInfo.Id, BuildAddr(ks.net_.PublicKey));
  EXPECT_GE(self.MachineID, 0);
  EXPECT_EQ(self.Version, Version_0);
  EXPECT_FALSE(self.GetIsSuper());
  EXPECT_TRUE(self.Addr.empty());
  EXPECT_EQ(self.TcpPort, 0);
  EXPECT_EQ(self.Type.load(), Node_type_all);
  EXPECT_TRUE(nm->GetLogicNodes().empty());
  EXPECT_FALSE(nm->GetSuperPeerId());
  EXPECT_EQ(nm->NetType.load(), NetType_release);
}

}  // namespace
}  // namespace marvok::nodeStore

namespace marvok::nodeStore {
namespace {

TEST(BuildIdinfo, FromARealKeyStore) {
  char tmpl[] = "/tmp/idinfo-XXXXXX";
  // mkdtemp writes the chosen name into its argument, hence the writable array.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto ks = keystore::NewKeystore(dir + "/key.json", "IM");
  ASSERT_TRUE(ks->Load());  // no file yet
  ASSERT_FALSE(ks->CreateNewWallet("pw"));
  auto [info, err] = BuildIdinfo(*ks, "pw");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(CheckIdInfo(info));
  auto dh = ks->GetDHKeyPair();
  ASSERT_FALSE(dh.err);
  EXPECT_EQ(info.CPuk, dh.value.KeyPair.PublicKey);
  // The same text as kPasswordFail, which keeps the double in step with the real store.
  EXPECT_EQ(BuildIdinfo(*ks, "other").err.Text(), "password fail");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace marvok::nodeStore
