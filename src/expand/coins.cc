/*
 * Turns a derived key into the address, private key and public key texts of a coin. A caller picks
 * a constructor from NewCoins by coin type and passes it a Key; the constructor may set the key's
 * chain parameters or curve, then returns a record behind the ReturnFunc interface. Calls on the
 * record read that shared Key, except that atom derives its texts from the mnemonic in the
 * request. wrapper forwards to an inner record, and bch replaces just the address on top of it.
 * The key must not be null, since records read through it.
 */
#include "expand/coins.h"

#include "expand/cosmos.h"
#include "expand/crypto.h"
#include "expand/encoding.h"

namespace expand {

namespace {

// The fields and operations every wallet record shares.
class record : public ReturnFunc {
 public:
  // The key is shared, not copied, so a change made by another holder shows in the next call on
  // this record.
  record(std::string name, std::string symbol, std::shared_ptr<Key> key)
      : name_(std::move(name)), symbol_(std::move(symbol)), key_(std::move(key)) {}
  std::shared_ptr<Key> GetKey() override { return key_; }
  std::string GetName() override { return name_; }
  std::array<uint32_t, 5> GetPath(const GetKeys& req) override { return key_->GetPath(req); }
  std::string GetSymbol() override { return symbol_; }
  // The type comes from the key's options, not from the constructor: a record made by newUSDT
  // reports whatever CoinType its key carries.
  uint32_t GetType() override { return key_->Opt.CoinType; }

  std::string contract;  // set only for the Ethereum tokens; read by nothing

 protected:
  std::string name_, symbol_;
  std::shared_ptr<Key> key_;
};

class btc : public record {
 public:
  using record::record;
  utils::Result<std::string> GetAddress(const GetKeys&) override { return key_->AddressBTC(); }
  utils::Result<std::string> GetPrivateKey(const GetKeys&) override { return key_->PrivateWIF(true); }
  std::string GetPubKey(const GetKeys&) override { return key_->PublicHex(true); }
};

class eth : public record {
 public:
  using record::record;
  utils::Result<std::string> GetAddress(const GetKeys&) override { return {key_->AddressETH(), {}}; }
  utils::Result<std::string> GetPrivateKey(const GetKeys&) override { return {key_->PrivateHex(), {}}; }
  std::string GetPubKey(const GetKeys&) override { return key_->PublicHex(true); }
};

class eos : public record {
 public:
  using record::record;
  utils::Result<std::string> GetAddress(const GetKeys&) override { return key_->AddressBTC(); }
  utils::Result<std::string> GetPrivateKey(const GetKeys&) override { return key_->PrivateWIF(false); }
  std::string GetPubKey(const GetKeys&) override { return key_->PublicHex(true); }
};

class trx : public record {
 public:
  using record::record;
  utils::Result<std::string> GetAddress(const GetKeys&) override { return {key_->AddressTRX(), {}}; }
  utils::Result<std::string> GetPrivateKey(const GetKeys&) override { return {key_->PrivateHex(), {}}; }
  std::string GetPubKey(const GetKeys&) override { return key_->PublicHex(true); }
};

class xtz : public trx {
 public:
  using trx::trx;
  std::string GetPubKey(const GetKeys&) override { return ""; }
};

class bnb : public record {
 public:
  using record::record;
  utils::Result<std::string> GetAddress(const GetKeys&) override { return key_->AddressBNB("mainnet"); }
  utils::Result<std::string> GetPrivateKey(const GetKeys&) override { return {key_->PrivateHex(), {}}; }
  std::string GetPubKey(const GetKeys&) override { return key_->PublicHex(true); }
};

class fil : public record {
 public:
  using record::record;
  utils::Result<std::string> GetAddress(const GetKeys&) override { return key_->AddressFIL("mainnet"); }
  utils::Result<std::string> GetPrivateKey(const GetKeys&) override { return {key_->PrivateHex(), {}}; }
  std::string GetPubKey(const GetKeys&) override { return key_->PublicHex(true); }
};

// NEO N3 single-signature verification script: PUSHDATA1 33 <key> SYSCALL
// System.Crypto.CheckSig.
utils::Bytes NeoVerificationScript(const utils::Bytes& pub33) {
  // 0x0c is PUSHDATA1 and 0x21 its length byte, 33, so pub33 must be exactly 33 bytes. The
  // finished script has 2 + 33 + 1 + 4 = 40 bytes.
  utils::Bytes s = "\x0c\x21";
  s += pub33;
  s.push_back('\x41');
  // The operand of SYSCALL is the first four bytes of the SHA-256 of the call's name.
  s += Sha256("System.Crypto.CheckSig").substr(0, 4);
  return s;
}

// Gives the 33-byte compressed key behind the NEO and ONT texts. X and Y are checked for length
// but their values are not used, since the point is computed from D; P256Public refuses a D that
// is out of range.
utils::Result<utils::Bytes> P256KeyOf(const Key& k) {
  if (k.Private.curve != Curve::P256 || k.Private.X.size() != 32 || k.Private.Y.size() != 32)
    return {{}, utils::Error(ERROR_invalid_private_key)};
  // The key pair is made again from the 32-byte scalar.
  auto point = P256Public(k.Private.D);
  if (point.err) return {{}, point.err};
  return {P256Compressed(point.value), {}};
}

class neo : public record {
 public:
  using record::record;
  utils::Result<std::string> GetAddress(const GetKeys&) override {
    auto pub = P256KeyOf(*key_);
    if (pub.err) return {{}, pub.err};
    // The hash covers the whole script, not the bare key, so a change to the script changes the
    // address.
    return {Base58CheckEncode(0x35, Hash160(NeoVerificationScript(pub.value))), {}};
  }
  utils::Result<std::string> GetPrivateKey(const GetKeys&) override { return key_->PrivateWIF(true); }
  std::string GetPubKey(const GetKeys&) override {
    // GetPubKey has no place for an error, so a key that P256KeyOf refuses shows as an empty text.
    auto pub = P256KeyOf(*key_);
    return pub.err ? "" : Hex(pub.value);
  }
};

class ont : public record {
 public:
  using record::record;
  utils::Result<std::string> GetAddress(const GetKeys&) override {
    auto pub = P256KeyOf(*key_);
    if (pub.err) return {{}, pub.err};
    // The hashed script is a push of 33 bytes (0x21), the key and CHECKSIG (0xac), 35 bytes in
    // all. One key therefore hashes differently for ONT and NEO.
    return {Base58CheckEncode(0x17, Hash160("\x21" + pub.value + "\xac")), {}};
  }
  utils::Result<std::string> GetPrivateKey(const GetKeys&) override { return key_->PrivateWIF(true); }
  std::string GetPubKey(const GetKeys&) override {
    auto pub = P256KeyOf(*key_);
    return pub.err ? "" : Hex(pub.value);
  }
};

// Works from key_->KeyPair instead of the Private scalar. prefix_ selects the network in the SS58
// text: newDOT passes 0 and newKSM passes 2.
class dot : public record {
 public:
  dot(std::string name, std::string symbol, std::shared_ptr<Key> key, uint16_t prefix)
      : record(std::move(name), std::move(symbol), std::move(key)), prefix_(prefix) {}
  utils::Result<std::string> GetAddress(const GetKeys&) override {
    // Without a key pair both the address and the error are empty, so a caller has to test the
    // text itself.
    if (!key_->KeyPair) return {"", {}};
    return {SS58Encode(key_->KeyPair->Public, prefix_), {}};
  }
  utils::Result<std::string> GetPrivateKey(const GetKeys&) override { return {"", {}}; }
  std::string GetPubKey(const GetKeys&) override { return key_->KeyPair ? Hex(key_->KeyPair->Public) : ""; }

 private:
  uint16_t prefix_;
};

// Takes its three key texts from req.Mnemonic and leaves key_ to supply the path and type. Each of
// those calls repeats the whole derivation, 2048 PBKDF2 rounds included, so keep a result that is
// needed again.
class atom : public record {
 public:
  using record::record;
  utils::Result<std::string> GetAddress(const GetKeys& req) override {
    return {GetAdd(GetPrivateKeyAtom(req.Mnemonic)), {}};
  }
  utils::Result<std::string> GetPrivateKey(const GetKeys& req) override {
    return {Hex(GetPrivateKeyAtom(req.Mnemonic)), {}};
  }
  std::string GetPubKey(const GetKeys& req) override {
    return Hex(PrivKey{GetPrivateKeyAtom(req.Mnemonic)}.PubKey().Key);
  }
};

// A record that answers as the record it wraps.
class wrapper : public ReturnFunc {
 public:
  explicit wrapper(std::shared_ptr<ReturnFunc> inner) : inner_(std::move(inner)) {}
  utils::Result<std::string> GetAddress(const GetKeys& r) override { return inner_->GetAddress(r); }
  std::shared_ptr<Key> GetKey() override { return inner_->GetKey(); }
  std::string GetName() override { return inner_->GetName(); }
  std::array<uint32_t, 5> GetPath(const GetKeys& r) override { return inner_->GetPath(r); }
  utils::Result<std::string> GetPrivateKey(const GetKeys& r) override { return inner_->GetPrivateKey(r); }
  std::string GetPubKey(const GetKeys& r) override { return inner_->GetPubKey(r); }
  std::string GetSymbol() override { return inner_->GetSymbol(); }
  uint32_t GetType() override { return inner_->GetType(); }

 protected:
  std::shared_ptr<ReturnFunc> inner_;
};

// Replaces the address alone; name, symbol, path and key texts still come from the wrapped btc
// record. The key is fetched through GetKey because inner_ is known here only as a ReturnFunc.
class bch : public wrapper {
 public:
  using wrapper::wrapper;
  utils::Result<std::string> GetAddress(const GetKeys&) override { return inner_->GetKey()->AddressBCH(); }
};

std::shared_ptr<ReturnFunc> WrapBtc(std::shared_ptr<Key> k, const char* name, const char* symbol,
                                    const ChainParams& params) {
  // This has to precede the move of k in the next statement. A bare pointer is enough because the
  // parameter sets are static objects; a temporary ChainParams must not be passed in.
  k->Opt.Params = &params;
  return std::make_shared<wrapper>(std::make_shared<btc>(name, symbol, std::move(k)));
}

std::shared_ptr<ReturnFunc> WrapEth(std::shared_ptr<Key> k, const char* name, const char* symbol,
                                    const char* contract) {
  auto inner = std::make_shared<eth>(name, symbol, std::move(k));
  // contract is a member of record, so it is set while the concrete type is at hand; the wrapper
  // exposes only ReturnFunc.
  inner->contract = contract;
  return std::make_shared<wrapper>(inner);
}

}  // namespace

std::shared_ptr<ReturnFunc> newBTC(std::shared_ptr<Key> k) { return std::make_shared<btc>("Bitcoin", "BTC", k); }
std::shared_ptr<ReturnFunc> newLTC(std::shared_ptr<Key> k) { return WrapBtc(k, "Litecoin", "LTC", LitecoinParams()); }
std::shared_ptr<ReturnFunc> newDOGE(std::shared_ptr<Key> k) { return WrapBtc(k, "Dogecoin", "DOGE", DogecoinParams()); }
std::shared_ptr<ReturnFunc> newDASH(std::shared_ptr<Key> k) { return WrapBtc(k, "Dash", "DASH", DashParams()); }
std::shared_ptr<ReturnFunc> newETH(std::shared_ptr<Key> k) { return std::make_shared<eth>("Ethereum", "ETH", k); }
std::shared_ptr<ReturnFunc> newETC(std::shared_ptr<Key> k) {
  return std::make_shared<eth>("Ethereum Classic", "ETC", k);
}
std::shared_ptr<ReturnFunc> newATOM(std::shared_ptr<Key> k) { return std::make_shared<atom>("Atom", "ATOM", k); }
std::shared_ptr<ReturnFunc> newBCH(std::shared_ptr<Key> k) {
  k->Opt.Params = &BitcoinCashParams();
  return std::make_shared<bch>(std::make_shared<btc>("Bitcoin Cash", "BCH", k));
}
std::shared_ptr<ReturnFunc> newEos(std::shared_ptr<Key> k) { return std::make_shared<eos>("Eos", "EOS", k); }
std::shared_ptr<ReturnFunc> newTRX(std::shared_ptr<Key> k) { return std::make_shared<trx>("Tron", "TRX", k); }
std::shared_ptr<ReturnFunc> newDOT(std::shared_ptr<Key> k) { return std::make_shared<dot>("plokadot", "DOT", k, 0); }
std::shared_ptr<ReturnFunc> newKSM(std::shared_ptr<Key> k) { return std::make_shared<dot>("kusama", "KSM", k, 2); }
std::shared_ptr<ReturnFunc> newFIL(std::shared_ptr<Key> k) { return std::make_shared<fil>("Filecoin", "FIL", k); }
std::shared_ptr<ReturnFunc> newBNB(std::shared_ptr<Key> k) {
  return std::make_shared<bnb>("Binance Chain", "BNB", k);
}
std::shared_ptr<ReturnFunc> newNEO(std::shared_ptr<Key> k) {
  // The shared key is switched before the record is built, because P256KeyOf refuses a key whose
  // curve is not P256.
  k->UseP256();
  return std::make_shared<neo>("NEO", "neo", k);
}
std::shared_ptr<ReturnFunc> newONT(std::shared_ptr<Key> k) {
  k->UseP256();
  return std::make_shared<ont>("Ontology", "ont", k);
}
std::shared_ptr<ReturnFunc> newXTZ(std::shared_ptr<Key> k) { return std::make_shared<xtz>("Tezos", "XTZ", k); }
std::shared_ptr<ReturnFunc> newQTUM(std::shared_ptr<Key> k) { return WrapBtc(k, "Qtum", "QTUM", QtumParams()); }
std::shared_ptr<ReturnFunc> newUSDT(std::shared_ptr<Key> k) { return WrapBtc(k, "Tether", "USDT", USDTParams()); }
std::shared_ptr<ReturnFunc> newIOST(std::shared_ptr<Key> k) {
  return WrapEth(k, "Internet of Services", "IOST", "0xfa1a856cfa3409cfa145fa4e20eb270df3eb21ab");
}
std::shared_ptr<ReturnFunc> newUSDC(std::shared_ptr<Key> k) {
  return WrapEth(k, "USD Coin", "USDC", "0xa0b86991c6218b36c1d19d4a2e9eb0ce3606eb48");
}

// Maps a type to the type it is derived along: USDT goes to BTC, IOST and USDC go to ETH, and the
// other entries map to themselves. BTC and LTC, for example, have no entry as keys, so a lookup
// must handle a miss.
const std::map<uint32_t, uint32_t>& coinTypes() {
  static const std::map<uint32_t, uint32_t> t = {
      {USDT, BTC}, {IOST, ETH}, {USDC, ETH},   {TRX, TRX}, {BNB, BNB}, {FIL, FIL},
      {XTZ, XTZ},  {EOS, EOS},  {ATOM, ATOM}, {DOT, DOT}, {GL, GL},
  };
  return t;
}

// Holds a symbol for each type that coinTypes maps to, so the two lookups chain: IOST gives ETH,
// which gives "ETH". A new target in coinTypes needs an entry here as well.
const std::map<uint32_t, std::string>& BinType() {
  static const std::map<uint32_t, std::string> t = {
      {BTC, "BTC"}, {ETH, "ETH"}, {TRX, "TRX"},   {BNB, "BNB"}, {FIL, "FIL"},
      {XTZ, "XTZ"}, {EOS, "EOS"}, {ATOM, "ATOM"}, {DOT, "DOT"}, {GL, "GL"},
  };
  return t;
}

const std::map<uint32_t, WalletConstructor>& NewCoins() {
  static const std::map<uint32_t, WalletConstructor> t = [] {
    std::map<uint32_t, WalletConstructor> m;
    // Assigns by key, so registering the same number twice would silently keep the later
    // constructor.
    auto reg = [&m](uint32_t type, WalletConstructor c) { m[type] = std::move(c); };
    reg(BTC, newBTC);
    reg(LTC, newLTC);
    reg(DOGE, newDOGE);
    reg(DASH, newDASH);
    reg(ETH, newETH);
    reg(ETC, newETC);
    reg(ATOM, newATOM);
    reg(BCH, newBCH);
    reg(EOS, newEos);
    reg(TRX, newTRX);
    reg(DOT, newDOT);
    reg(KSM, newKSM);
    reg(FIL, newFIL);
    reg(BNB, newBNB);
    reg(NEO, newNEO);
    reg(ONT, newONT);
    reg(XTZ, newXTZ);
    reg(QTUM, newQTUM);
    reg(USDT, newUSDT);
    reg(IOST, newIOST);
    reg(USDC, newUSDC);
    return m;
  }();
  return t;
}

}  // namespace expand
