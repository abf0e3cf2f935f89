/*
 * Follows a mnemonic through the whole wallet stack: seed, extended master key, root Key, child
 * Key chosen by options, and finally the coin wallet that writes addresses and keys. Bip32Test
 * covers the extended keys alone, and the WalletTest cases start from RootOf and mostly go through
 * GetWallet or GetChildKey. A coin type plays two parts, selecting the wallet and selecting a step
 * of the path, and some types borrow the path of another coin. DOT and KSM take their keys from
 * the password option, and ATOM takes its key from the mnemonic in the request, so neither depends
 * on the derived node for its texts.
 */
#include <gtest/gtest.h>

#include <thread>

#include "expand/bip32.h"
#include "expand/coins.h"
#include "expand/encoding.h"
#include "expand/key.h"
#include "keystore/crypto/bip39.h"
#include "test_hex.h"

namespace expand {
namespace {

using testing::Unhex;

const char* kMnemonic =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
const char* kDevPhrase = "bottom drive obey lake curtain smoke basket hold race lonely fit walk";

// Accepts any text, not just valid BIP-39 phrases; a later test passes "x y z". EXPECT is used
// because ASSERT can't be used in a function that returns a value, so a failure is reported but
// execution goes on.
Key RootOf(const std::string& mnemonic) {
  auto m = ExtendedKey::NewMaster(keystore::crypto::NewSeed(mnemonic, ""));
  EXPECT_FALSE(m.err);
  return Key::Root(m.value);
}

// Returns a null pointer if GetWallet failed, after reporting the error. Callers that dereference
// the result at once rely on the options being good.
std::shared_ptr<ReturnFunc> WalletOf(const Key& root, std::vector<Option> opts) {
  auto w = root.GetWallet(opts);
  EXPECT_FALSE(w.err) << w.err.Text();
  return w.value;
}

TEST(Bip32Test, PublishedVectors) {
  // An empty path checks the master key itself. Numbers from 0x80000000 up are hardened steps, so
  // 0x80000002 is 2' in path notation.
  struct Case { const char* seed; std::vector<uint32_t> path; const char* xprv; const char* xpub; };
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", {},
       "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi",
       "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8"},
      {"000102030405060708090a0b0c0d0e0f", {0x80000000, 1, 0x80000002, 2, 1000000000},
       "xprvA41z7zogVVwxVSgdKUHDy1SKmdb533PjDz7J6N6mV6uS3ze1ai8FHa8kmHScGpWmj4WggLyQjgPie1rFSruoUihUZREPSL39UNdE3BBDu76",
       "xpub6H1LXWLaKsWFhvm6RVpEL9P4KfRZSW7abD2ttkWP3SSQvnyA8FSVqNTEcYFgJS2UaFcxupHiYkro49S8yGasTvXEYBVPamhGW6cFJodrTHy"},
      {"fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a8784817e7b7875726f6c696663605d5a5754514e4b484542",
       {},
       "xprv9s21ZrQH143K31xYSDQpPDxsXRTUcvj2iNHm5NUtrGiGG5e2DtALGdso3pGz6ssrdK4PFmM8NSpSBHNqPqm55Qn3LqFtT2emdEXVYsCzC2U",
       "xpub661MyMwAqRbcFW31YEwpkMuc5THy2PSt5bDMsktWQcFF8syAmRUapSCGu8ED9W6oDMSgv6Zz8idoc4a6mr8BDzTJY47LJhkJ8UB7WEGuduB"},
      {"fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a8784817e7b7875726f6c696663605d5a5754514e4b484542",
       {0, 0xFFFFFFFF, 1, 0xFFFFFFFE, 2},
       "xprvA2nrNbFZABcdryreWet9Ea4LvTJcGsqrMzxHx98MMrotbir7yrKCEXw7nadnHM8Dq38EGfSh6dqA9QWTyefMLEcBYJUuekgW4BYPJcr9E7j",
       "xpub6FnCn6nSzZAw5Tw7cgR9bi15UV96gLZhjDstkXXxvCLsUXBGXPdSnLFbdpq8p9HmGsApME5hQTZ3emM2rnY5agb9rXpVGyy3bdW6EEgAtqt"},
  };
  for (const Case& c : cases) {
    auto k = ExtendedKey::NewMaster(Unhex(c.seed));
    ASSERT_FALSE(k.err);
    // The node is replaced at each step, so the checks after the loop see the last one, whose text
    // also encodes its depth, parent fingerprint and child number.
    ExtendedKey node = k.value;
    for (uint32_t i : c.path) {
      auto next = node.Derive(i);
      ASSERT_FALSE(next.err) << next.err.Text();
      node = next.value;
    }
    EXPECT_EQ(node.String(), c.xprv);
    // Neuter drops the private half and keeps the chain code, which is why the xpub text can be
    // checked from the same node.
    EXPECT_EQ(node.Neuter().value.String(), c.xpub);
    auto parsed = ExtendedKey::Parse(c.xpub);
    ASSERT_FALSE(parsed.err);
    EXPECT_FALSE(parsed.value.IsPrivate());
    EXPECT_EQ(parsed.value.String(), c.xpub);
    // Parsing and writing back must reproduce the text exactly, for private keys as for public
    // ones.
    EXPECT_EQ(ExtendedKey::Parse(c.xprv).value.String(), c.xprv);
  }
  // Public derivation agrees with private derivation on soft steps.
  auto m = ExtendedKey::NewMaster(Unhex("000102030405060708090a0b0c0d0e0f")).value;
  // Both lines go through 0'/1. The first removes the private key after the soft step, the second
  // before it, and the results must be identical.
  auto viaPriv = m.Derive(0x80000000).value.Derive(1).value.Neuter().value;
  auto viaPub = m.Derive(0x80000000).value.Neuter().value.Derive(1).value;
  EXPECT_EQ(viaPriv.String(), viaPub.String());
  // A hardened child hashes the parent's private key, which a neutered node no longer has, so this
  // must be an error and not a wrong key.
  EXPECT_EQ(m.Neuter().value.Derive(0x80000000).err.Text(), ERROR_derive_hard_from_public);
  EXPECT_EQ(m.Neuter().value.ECPrivKey().err.Text(), ERROR_not_private);
  // BIP-32 asks for seeds of at least 16 bytes; this one is a byte short.
  EXPECT_TRUE(ExtendedKey::NewMaster(std::string(15, 'x')).err);
  // A valid xpub with its last character changed from B to C, so the checksum no longer fits.
  EXPECT_TRUE(ExtendedKey::Parse("xpub661MyMwAqRbcFW31YEwpkMuc5THy2PSt5bDMsktWQcFF8syAmRUapSCGu8ED9W6oDMSgv6Zz8idoc4a6mr8BDzTJY47LJhkJ8UB7WEGuduC").err);
}

// Expected texts from tests/expand/wallet_vectors.py (independent Python
// computation from the published standards).
struct CoinCase {
  uint32_t type;
  const char* name;
  const char* symbol;
  const char* address;
  const char* priv;
  const char* pub;
};

// USDT repeats the BTC texts, and IOST and USDC repeat the ETH texts, because those types derive
// along the other coin's path. DOT and KSM share one public key and differ only in the address
// prefix.
const CoinCase kCoins[] = {
    {BTC, "Bitcoin", "BTC", "1LqBGSKuX5yYUonjxT5qGfpUsXKYYWeabA", "L4p2b9VAf8k5aUahF1JCJUzZkgNEAqLfq8DDdQiyAprQAKSbu8hf", "03aaeb52dd7494c361049de67cc680e83ebcbbbdbeb13637d92cd845f70308af5e"},
    {LTC, "Litecoin", "LTC", "LUWPbpM43E2p7ZSh8cyTBEkvpHmr3cB8Ez", "T5b4RiWRs7XG8xZ2bCHBoJcn4JrpMTbGRFYXgoZHd7nD8izwqhMK", "030fe9d8d0e15d432d1ae9b3c52f4cb6e37e3c7a41af0139783da09eab85a182dc"},
    {DOGE, "Dogecoin", "DOGE", "DBus3bamQjgJULBJtYXpEzDWQRwF5iwxgC", "QPkeC1ZfHx3c9g7WTj9cQ8gnvk2iSAfAcbq1aVAWjNTwDAKfZUzx", "02cc6b0dc33aabcf3a23643e5e2919a80c50fb3dd2129ce409bbc5f0d4643d05e0"},
    {DASH, "Dash", "DASH", "XoJA8qE3N2Y3jMLEtZ3vcN42qseZ8LvFf5", "XGihgbi7c1nVqrjkPSvzJydLVWYW7hTrcXdfSdpFMwi3Xhbabw93", "026fa9a6f213b6ba86447965f6b4821264aaadd7521f049f00db9c43a770ea7405"},
    {QTUM, "Qtum", "QTUM", "QXykR884CoPkbYHCFZ68bNVTMRvicWAFq2", "L3uzYuXxtakwnByBii8yrzd1v1a95btjsdcZj39hWxJmokXGWhhs", "0285b272015c2903ef72fb9f3ebdfb57fa85d9ef09ccab0096a2c073d254c037e7"},
    {USDT, "Tether", "USDT", "1LqBGSKuX5yYUonjxT5qGfpUsXKYYWeabA", "L4p2b9VAf8k5aUahF1JCJUzZkgNEAqLfq8DDdQiyAprQAKSbu8hf", "03aaeb52dd7494c361049de67cc680e83ebcbbbdbeb13637d92cd845f70308af5e"},
    {BCH, "Bitcoin Cash", "BCH", "bitcoincash:qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6", "KxbEv3FeYig2afQp7QEA9R3gwqdTBFwAJJ6Ma7j1SkmZoxC9bAXZ", "02bbe7dbcdf8b2261530a867df7180b17a90b482f74f2736b8a30d3f756e42e217"},
    {EOS, "Eos", "EOS", "1ENXVMy96khJiFTQoYkg6u4NkgrRRtrahV", "5K2VtCafACZx6iiN5xyBb67UszFQa6yVLR8UquZU2x6aPmbQnU6", "0315c358024ce46767102578947584c4342a6982b922d454f63588effa34597197"},
    {ETH, "Ethereum", "ETH", "0x9858EfFD232B4033E47d90003D41EC34EcaEda94", "1ab42cc412b618bdea3a599e3c9bae199ebf030895b039e9db1e30dafb12b727", "0237b0bb7a8288d38ed49a524b5dc98cff3eb5ca824c9f9dc0dfdb3d9cd600f299"},
    {IOST, "Internet of Services", "IOST", "0x9858EfFD232B4033E47d90003D41EC34EcaEda94", "1ab42cc412b618bdea3a599e3c9bae199ebf030895b039e9db1e30dafb12b727", "0237b0bb7a8288d38ed49a524b5dc98cff3eb5ca824c9f9dc0dfdb3d9cd600f299"},
    {USDC, "USD Coin", "USDC", "0x9858EfFD232B4033E47d90003D41EC34EcaEda94", "1ab42cc412b618bdea3a599e3c9bae199ebf030895b039e9db1e30dafb12b727", "0237b0bb7a8288d38ed49a524b5dc98cff3eb5ca824c9f9dc0dfdb3d9cd600f299"},
    {ETC, "Ethereum Classic", "ETC", "0xFA22515E43658ce56A7682B801e9B5456f511420", "c2caf149bb564708bf334ab7d3631ffdcdec0dae41c840a8606e49b4e103c393", "03036efbde2c8d3f6c9bedd9a5e0fdcc3dbda3f1e991ad3aa9f353e5c7de8e4be9"},
    {TRX, "Tron", "TRX", "TUEZSdKsoDHQMeZwihtdoBiN46zxhGWYdH", "b5a4cea271ff424d7c31dc12a3e43e401df7a40d7412a15750f3f0b6b5449a28", "03ff21f8e64d3a3c0198edfbb7afdc79be959432e92e2f8a1984bb436a414b8edc"},
    {XTZ, "Tezos", "XTZ", "TE8HgipoAmEzdgb42HHqtbwLV5GpGFcy4W", "5d7592b06e790f0fafcb457fb9e0c675dbf9cf955d6722707b569620ad2f3ae1", ""},
    {BNB, "Binance Chain", "BNB", "bnb1rxhz5vdv4fvdjye8gxqvfv0yvg20jtlwf4f38d", "3955f430d8372b601f3a70c10a707f94c509fb3c51c1e94ddbb7ab9906cb659d", "02a5c1a09e80070d4f42e4c577b1cd840e12f775b83afd07dc01dde138adf64ea9"},
    {FIL, "Filecoin", "FIL", "f1qode47ievxlxzk6z2viuovedabmn3tq6t57uqhq", "e1808079c6734eff9a187c917455dc1b2c70385e13f1cd6cecc94978e57f7f76", "0376603a651392fb8ba01bbb90f6ffdd155ea7151c748bee36dc29ccbe627a5ca8"},
    {NEO, "NEO", "neo", "NcRD1wWaG1dfKJqTsR6Zw4K1yU9ggu5E7K", "Kxkt9NzCAz528FNvJaKrs3dTWo3yFEKjtmfCi8BWcXZxD6GPjwUV", "02c87e7075a940128f922fc288cc5cafd341a641ab1515938b3f8cba1e3f5ba9ad"},
    {ONT, "Ontology", "ont", "ATrZAzHPV5mwLPviRe99XyNcGK5awupry7", "L1UB9DBrH9A1X3HVLVHWvQJQ2bF858fHZjWF1Yx63p6fRk9244JP", "03f81267951e4529d9aafd95c14d9a10debb0c30c386cbea03cdd374116f96b611"},
    {ATOM, "Atom", "ATOM", "cosmos19rl4cm2hmr8afy4kldpxz3fka4jguq0auqdal4", "c4a48e2fce1481cd3294b4490f6678090ea98d3d0e5cd984558ab0968741b104", "024f4e2ad99c34d60b9ba6283c9431a8418af8673212961f97a77b6377fcd05b62"},
    // sr25519 from the password //Alice below (the well-known development key).
    {DOT, "plokadot", "DOT", "15oF4uVJwmo4TdGW7VfQxNLavjCXviqxT9S1MgbjMNHr6Sp5", "", "d43593c715fdd31c61141abd04a99fd6822c8558854ccde39a5684e7a56da27d"},
    {KSM, "kusama", "KSM", "HNZata7iMYWmk5RvZRTiAsSDhV8366zq2YGb3tLH5Upf74F", "", "d43593c715fdd31c61141abd04a99fd6822c8558854ccde39a5684e7a56da27d"},
};

TEST(WalletTest, EveryCoinFromAFixedMnemonic) {
  Key root = RootOf(kMnemonic);
  // Handed to every wallet in the loop for simplicity; the DOT and KSM rows are the ones whose
  // expected texts come from it.
  const std::string alice = std::string(kDevPhrase) + "//Alice";
  GetKeys req;
  // Needed by ATOM, which derives from the request. Without it the ATOM row would be computed from
  // another text.
  req.Mnemonic = kMnemonic;
  // Ties the table to the registry: a coin added to NewCoins without a row here fails at once,
  // instead of going untested.
  ASSERT_EQ(std::size(kCoins), NewCoins().size());
  for (const CoinCase& c : kCoins) {
    // Adds the symbol to failure messages, since the checks below are the same for each row.
    SCOPED_TRACE(c.symbol);
    auto w = WalletOf(root, {WithCoinType(c.type), WithPassword(alice)});
    // Stops the test on a null wallet before the calls below dereference it.
    ASSERT_TRUE(w);
    EXPECT_EQ(w->GetName(), c.name);
    EXPECT_EQ(w->GetSymbol(), c.symbol);
    EXPECT_EQ(w->GetType(), c.type);
    auto a = w->GetAddress(req);
    EXPECT_FALSE(a.err);
    EXPECT_EQ(a.value, c.address);
    auto p = w->GetPrivateKey(req);
    EXPECT_FALSE(p.err);
    EXPECT_EQ(p.value, c.priv);
    EXPECT_EQ(w->GetPubKey(req), c.pub);
  }
}

TEST(WalletTest, DerivationPathsAndTypes) {
  Key root = RootOf(kMnemonic);
  // Default options: m/44'/0'/0'/0/0 and the Bitcoin wallet.
  auto child = root.GetChildKey({});
  ASSERT_FALSE(child.err);
  ExtendedKey expect = *root.Extended;
  // 0x8000002C is 44 plus the hardening bit, so the five steps read 44', 0', 0', 0, 0.
  for (uint32_t i : {0x8000002Cu, 0x80000000u, 0x80000000u, 0u, 0u}) expect = expect.Derive(i).value;
  // PublicHash1 returns the same text as ExtendedKey::String, which for this private node is the
  // xprv form. That text covers the key, chain code and position, so equal texts prove that the
  // same path was walked.
  EXPECT_EQ(child.value->PublicHash1(), expect.String());
  auto btc = WalletOf(root, {});
  EXPECT_EQ(btc->GetType(), BTC);
  EXPECT_EQ(btc->GetName(), "Bitcoin");

  // Mapped types derive along the mapped number but answer the requested one.
  auto usdt = WalletOf(root, {WithCoinType(USDT)});
  EXPECT_EQ(usdt->GetKey()->PublicHash1(), expect.String());
  EXPECT_EQ(usdt->GetType(), USDT);
  // The options keep the type that was asked for. The mapping applies to the derivation step only,
  // and overwriting this field would make GetType answer BTC.
  EXPECT_EQ(usdt->GetKey()->Opt.CoinType, USDT);
  // Two coin-type options: the later wins, and a mapped one still maps.
  auto later = WalletOf(root, {WithCoinType(ETH), WithCoinType(USDT)});
  EXPECT_EQ(later->GetType(), USDT);
  EXPECT_EQ(later->GetKey()->PublicHash1(), expect.String());
  // The reverse order of types: an earlier BTC must leave no trace once ETH follows.
  auto eth = WalletOf(root, {WithCoinType(BTC), WithCoinType(ETH)});
  EXPECT_EQ(eth->GetName(), "Ethereum");

  // Other options reach the path.
  auto idx = WalletOf(root, {WithAddressIndex(1)});
  // Index 1 replaces the final 0 of the default path, so the address has to move. The change
  // option below is tested the same way.
  EXPECT_NE(idx->GetAddress({}).value, btc->GetAddress({}).value);
  auto chg = WalletOf(root, {WithChange(1)});
  EXPECT_NE(chg->GetAddress({}).value, btc->GetAddress({}).value);

  // GetPath reports the request, unmapped and unhardened.
  GetKeys req;
  req.CoinType = USDC;
  req.Account = 0;
  req.AddressIndex = 7;
  // Order is purpose, coin type, account, change, address index. USDC stays USDC although it
  // derives as ETH, and account 0 stays plain 0 although the default option is hardened. Such a
  // path therefore describes the request and can't be used to repeat the derivation.
  std::array<uint32_t, 5> want = {0x8000002C, USDC, 0, 0, 7};
  EXPECT_EQ(root.GetPath(req), want);
  // The wallet gives the same answer as the root, and its own type, ETH, doesn't replace the
  // requested one.
  EXPECT_EQ(eth->GetPath(req), want);
}

TEST(WalletTest, UnknownTypesAndFailedDerivations) {
  Key root = RootOf(kMnemonic);
  // Being listed in a table doesn't make a type usable: GL appears in coinTypes and BinType, but
  // has no entry in NewCoins and so gets no wallet.
  for (uint32_t t : {GL, XMR, CKB, BTCTestnet, 0x12345678u}) {
    auto w = root.GetWallet({WithCoinType(t)});
    EXPECT_EQ(w.err.Text(), ERROR_unknow_coin_type) << t;
    EXPECT_FALSE(w.value);
  }
  // A public root fails at the first (hardened) step.
  Key pub = Key::Root(root.Extended->Neuter().value);
  auto c = pub.GetChildKey({});
  EXPECT_EQ(c.err.Text(), ERROR_derive_hard_from_public);
  EXPECT_FALSE(c.value);
  // A public root along soft steps only has no private key.
  auto soft = pub.GetChildKey({WithPurpose(1), WithCoinType(2), WithAccount(3)});
  EXPECT_EQ(soft.err.Text(), ERROR_not_private);
  // A root without an extended key.
  EXPECT_TRUE(Key().GetChildKey({}).err);
  // A password the secret-URI reader refuses.
  auto bad = root.GetWallet({WithCoinType(DOT), WithPassword("0x12")});
  EXPECT_EQ(bad.err.Text(), ERROR_suri_seed);
}

TEST(WalletTest, EmptyPasswordGivesEveryWalletButNoSr25519Keys) {
  Key root = RootOf(kMnemonic);
  for (const CoinCase& c : kCoins) {
    auto w = root.GetWallet({WithCoinType(c.type)});
    ASSERT_FALSE(w.err) << c.symbol;
    // A missing password leaves the key pair unset without failing the call, so the other coins
    // still work.
    EXPECT_FALSE(w.value->GetKey()->KeyPair.has_value());
  }
  // These two then answer empty texts with no error. A caller has to test for an empty address,
  // because err alone doesn't show that the password was missing.
  for (uint32_t t : {DOT, KSM}) {
    auto w = WalletOf(root, {WithCoinType(t)});
    EXPECT_EQ(w->GetAddress({}).value, "");
    EXPECT_FALSE(w->GetAddress({}).err);
    EXPECT_EQ(w->GetPubKey({}), "");
    EXPECT_EQ(w->GetPrivateKey({}).value, "");
  }
}

TEST(WalletTest, KeyTexts) {
  Key root = RootOf(kMnemonic);
  auto k = root.GetChildKey({}).value;
  EXPECT_EQ(k->PrivateHex(), k->PrivateHex2());
  // Uncompressed form: 04, then X and Y, 65 bytes in all. X equals the digits after 03 in the BTC
  // row, and that 03 marks an odd Y, which here ends in 4f.
  EXPECT_EQ(k->PublicHex(false),
            "04aaeb52dd7494c361049de67cc680e83ebcbbbdbeb13637d92cd845f70308af5e9370164133294e5fd1679672fe7866c307daf97281a28f66dca7cbb52919824f");
  EXPECT_EQ(k->AddressP2WPKH().value, "bc1qmxrw6qdh5g3ztfcwm0et5l8mvws4eva24kmp8m");
  EXPECT_EQ(k->PublicHash().value.size(), 20u);
  // BCH on the Bitcoin main-net set, and with no cash-address prefix.
  EXPECT_EQ(k->AddressBCH().value.rfind("bitcoincash:q", 0), 0u);
  // A copy, so that renaming it leaves the shared main-net set alone. Opt.Params is a plain
  // pointer, and the copy must outlive its use through k.
  ChainParams other = MainNetParams();
  other.Name = "signet";
  k->Opt.Params = &other;
  // The name of the set decides the cash-address prefix. Everything else here still holds main-net
  // values, yet "signet" is refused and "testnet3" below gives bchtest.
  EXPECT_EQ(k->AddressBCH().err.Text(), ERROR_unknown_network_parameters);
  ChainParams test3 = MainNetParams();
  test3.Name = "testnet3";
  k->Opt.Params = &test3;
  EXPECT_EQ(k->AddressBCH().value.rfind("bchtest:q", 0), 0u);
  // A null network must come back as an error, since the WIF version byte is read from the set.
  k->Opt.Params = nullptr;
  EXPECT_EQ(k->PrivateWIF(true).err.Text(), ERROR_no_network);

  auto bnb = root.GetChildKey({WithCoinType(BNB)}).value;
  EXPECT_EQ(bnb->AddressBNB("testnet").value, "tbnb1rxhz5vdv4fvdjye8gxqvfv0yvg20jtlw8qq48u");
  // The match on "testnet" is exact: "Testnet" with a capital gets a main-net address, just as an
  // empty name does, and no error warns the caller.
  for (const char* net : {"mainnet", "Testnet", ""})
    EXPECT_EQ(bnb->AddressBNB(net).value, "bnb1rxhz5vdv4fvdjye8gxqvfv0yvg20jtlwf4f38d") << net;

  // The network of AddressFIL is a property of the call, also across threads.
  auto fil = root.GetChildKey({WithCoinType(FIL)}).value;
  std::string t1, f1;
  // Both threads call the same Key, but each writes its own string, which is read only after the
  // joins. A network kept in shared state would sooner or later mix the two prefixes.
  std::thread a([&] { for (int i = 0; i < 50; i++) t1 = fil->AddressFIL("testnet").value; });
  std::thread b([&] { for (int i = 0; i < 50; i++) f1 = fil->AddressFIL("mainnet").value; });
  a.join();
  b.join();
  // Only the first letter differs from the main-net text, as the Filecoin checksum doesn't cover
  // the network.
  EXPECT_EQ(t1, "t1qode47ievxlxzk6z2viuovedabmn3tq6t57uqhq");
  EXPECT_EQ(f1, "f1qode47ievxlxzk6z2viuovedabmn3tq6t57uqhq");
}

TEST(WalletTest, TextFormsOfCoins) {
  Key root = RootOf(kMnemonic);
  GetKeys req;
  auto eos = WalletOf(root, {WithCoinType(EOS)});
  EXPECT_EQ(eos->GetAddress(req).value[0], '1');
  // "5" marks a WIF of an uncompressed key; the compressed ones in the table, such as BTC, start
  // with K or L.
  EXPECT_EQ(eos->GetPrivateKey(req).value[0], '5');
  // TRX and XTZ over the same node give the same address.
  auto trx = WalletOf(root, {WithCoinType(TRX), WithPurpose(0x80000001)});
  auto trxKey = trx->GetKey();
  // Built directly on the TRX key, bypassing GetWallet, which would have derived a separate node
  // for XTZ.
  auto xtzOverSame = newXTZ(trxKey);
  EXPECT_EQ(xtzOverSame->GetAddress(req).value, trx->GetAddress(req).value);
  EXPECT_EQ(xtzOverSame->GetPubKey(req), "");
  // ATOM reads the request's mnemonic, not the wallet's Key.
  auto atom = WalletOf(root, {WithCoinType(ATOM)});
  GetKeys other = req;
  other.Mnemonic = "another text";
  EXPECT_NE(atom->GetAddress(req).value, atom->GetAddress(other).value);
  // Two wallets from unrelated roots agree once the request carries the same mnemonic, so the root
  // has no influence on an ATOM address.
  EXPECT_EQ(atom->GetAddress(other).value, WalletOf(RootOf("x y z"), {WithCoinType(ATOM)})->GetAddress(other).value);
  // NEO and ONT keep the secp256k1 views and the same 32-byte scalar.
  auto neo = WalletOf(root, {WithCoinType(NEO)});
  auto plain = root.GetChildKey({WithCoinType(NEO)}).value;
  // Only Private moves to P-256, with the scalar D unchanged. Public and PublicECDSA stay on
  // secp256k1, so code that needs the NEO or ONT public point must take it from Private.
  EXPECT_EQ(neo->GetKey()->Private.curve, Curve::P256);
  EXPECT_EQ(neo->GetKey()->Private.D, plain->Private.D);
  EXPECT_EQ(neo->GetKey()->Public, plain->Public);
  EXPECT_EQ(neo->GetKey()->PublicECDSA.X, plain->PublicECDSA.X);
  // WIF holds the scalar but no curve, so the NEO text equals that of the plain child key.
  EXPECT_EQ(neo->GetPrivateKey(req).value, plain->PrivateWIF(true).value);
}

// Leading zero bytes keep their place: a private scalar starting with 00 and
// a P-256 X coordinate starting with 00, found by walking address indexes.
TEST(WalletTest, LeadingZeroBytes) {
  Key root = RootOf(kMnemonic);
  bool zeroScalar = false, zeroX = false;
  // About one index in 256 has a leading zero byte, so 4000 tries miss one of the cases with a
  // chance of about (255/256)^4000, or 2 in ten million. The mnemonic is fixed, so each run finds
  // the same indexes.
  for (uint32_t i = 0; i < 4000 && !(zeroScalar && zeroX); i++) {
    auto ont = WalletOf(root, {WithCoinType(ONT), WithAddressIndex(i)});
    const Key& k = *ont->GetKey();
    if (!zeroScalar && k.Private.D[0] == '\0') {
      zeroScalar = true;
      // 32 bytes must print as 64 digits. A conversion through a big integer without padding would
      // drop the 00 and give 62 or fewer.
      EXPECT_EQ(k.PrivateHex().size(), 64u);
      EXPECT_EQ(k.PrivateHex().substr(0, 2), "00");
      auto neo = WalletOf(root, {WithCoinType(NEO), WithAddressIndex(i)});
      EXPECT_EQ(neo->GetPubKey({}).size(), 66u);
      EXPECT_FALSE(neo->GetAddress({}).err);
    }
    if (!zeroX && k.Private.X[0] == '\0') {
      zeroX = true;
      std::string pub = ont->GetPubKey({});
      // 66 digits are the 02 or 03 prefix plus the 32 bytes of X. The size is asserted first
      // because substr throws when the start lies past the end.
      ASSERT_EQ(pub.size(), 66u);
      EXPECT_EQ(pub.substr(2, 2), "00");
      utils::Bytes pub33 = Unhex(pub);
      auto addr = Base58CheckDecode(ont->GetAddress({}).value);
      ASSERT_FALSE(addr.err);
      // Version 0x17 is what makes these addresses start with "A", as in the ONT row.
      EXPECT_EQ(addr.value.version, 0x17);
      EXPECT_EQ(addr.value.payload.size(), 20u);
    }
  }
  // Without these two checks the test would pass even if the loop never met a leading zero.
  EXPECT_TRUE(zeroScalar);
  EXPECT_TRUE(zeroX);
}

TEST(WalletTest, Tables) {
  EXPECT_EQ(NewCoins().size(), 21u);
  EXPECT_EQ(coinTypes().size(), 11u);
  EXPECT_EQ(BinType().size(), 10u);
  // Aliases share the derivation path of the coin they map to, while a type such as GL maps to
  // itself.
  EXPECT_EQ(coinTypes().at(USDT), BTC);
  EXPECT_EQ(coinTypes().at(IOST), ETH);
  EXPECT_EQ(coinTypes().at(USDC), ETH);
  EXPECT_EQ(coinTypes().at(GL), GL);
  EXPECT_EQ(BinType().at(GL), "GL");
  EXPECT_EQ(NewCoins().count(GL), 0u);
  // With no options given, these defaults produce the path 44'/0'/0'/0/0 that
  // DerivationPathsAndTypes walks. Changing one moves the default wallet to other addresses.
  Options o = NewOpt({});
  EXPECT_EQ(o.Purpose, PurposeBIP44);
  EXPECT_EQ(o.CoinType, ZeroQuote);
  EXPECT_EQ(o.Account, Apostrophe);
  EXPECT_EQ(o.Change, Zero);
  // Compares addresses, not contents: MainNetParams must return one lasting object, because the
  // options keep a pointer to it.
  EXPECT_EQ(o.Params, &MainNetParams());
  EXPECT_EQ(o.Password, "");
}

}  // namespace
}  // namespace expand
