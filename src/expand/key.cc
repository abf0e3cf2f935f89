/*
 * Derives wallet keys along a five-step path and writes them out as key and address texts.
 * GetChildKey turns options into a path, walks a copy of the extended key down it and has init
 * fill the key fields; GetWallet then picks the wallet by the requested coin type. Apart from
 * PublicHash1, the text methods read those fields, so they need a Key that init has completed, not
 * one fresh from Root. UseP256 replaces Private alone and leaves the other fields on secp256k1.
 */
#include "expand/key.h"

#include "expand/coins.h"
#include "expand/crypto.h"
#include "expand/encoding.h"
#include "marvok/engine/log.h"

namespace expand {

// A later option overrides an earlier one, which GetChildKey relies on. Empty functions are
// skipped, as calling one would throw.
Options NewOpt(const std::vector<Option>& opts) {
  Options o;
  for (const Option& f : opts)
    if (f) f(o);
  return o;
}

// Only the pointer is kept, so the parameters must outlive each Options and Key that carries them.
Option WithParams(const ChainParams* p) { return [p](Options& o) { o.Params = p; }; }
Option WithPassword(std::string password) {
  // The password is copied out, not moved, because one option may be applied repeatedly;
  // GetChildKey can run the same list twice.
  return [password = std::move(password)](Options& o) { o.Password = password; };
}
Option WithPurpose(uint32_t v) { return [v](Options& o) { o.Purpose = v; }; }
Option WithCoinType(uint32_t v) { return [v](Options& o) { o.CoinType = v; }; }
Option WithAccount(uint32_t v) { return [v](Options& o) { o.Account = v; }; }
Option WithChange(uint32_t v) { return [v](Options& o) { o.Change = v; }; }
Option WithAddressIndex(uint32_t v) { return [v](Options& o) { o.AddressIndex = v; }; }
Option WithMnemonic(std::string m) { return [m = std::move(m)](Options& o) { o.Mnemonic = m; }; }
Option WithLanguage(std::string l) { return [l = std::move(l)](Options& o) { o.Language = l; }; }
Option WithSeed(utils::Bytes s) { return [s = std::move(s)](Options& o) { o.Seed = s; }; }

Key Key::Root(ExtendedKey extended) {
  Key k;
  k.Extended = std::move(extended);
  return k;
}

utils::Result<std::shared_ptr<Key>> Key::GetChildKey(const std::vector<Option>& opts) const {
  // r keeps the coin type as requested and d the one used for derivation. The child stores r, so
  // GetWallet still finds the requested coin when coinTypes maps it to another branch.
  Options r = NewOpt(opts);
  Options d = r;
  auto mapped = coinTypes().find(r.CoinType);
  if (mapped != coinTypes().end()) {
    std::vector<Option> more = opts;
    // Appended last so that it wins over the caller's own coin type.
    more.push_back(WithCoinType(mapped->second));
    d = NewOpt(more);
  }
  if (!Extended) return {nullptr, utils::Error(ERROR_not_private)};
  const uint32_t path[5] = {d.Purpose, d.CoinType, d.Account, d.Change, d.AddressIndex};
  ExtendedKey node = *Extended;
  // Each index derives from the node before it, so the order is part of the key. With the defaults
  // the first three carry the hardened bit 0x80000000 and the last two do not.
  for (uint32_t index : path) {
    auto next = node.Derive(index);
    if (next.err) return {nullptr, next.err};
    node = std::move(next.value);
  }
  auto child = std::make_shared<Key>();
  child->Opt = r;
  child->Extended = std::move(node);
  if (utils::Error err = child->init()) {
    MLOG_I("GetChildKey error %s", err.Text().c_str());
    return {nullptr, err};
  }
  return {child, {}};
}

// Extended and Opt must be set beforehand. A failure can leave some fields already filled, so
// GetChildKey drops the child on any error.
utils::Error Key::init() {
  auto priv = Extended->ECPrivKey();
  if (priv.err) return priv.err;
  auto pub = Extended->ECPubKey();
  if (pub.err) return pub.err;
  auto full = Secp256k1Serialize(pub.value, false);
  if (full.err) return full.err;
  Private.curve = Curve::Secp256k1;
  Private.D = priv.value;
  // Byte 0 of the 65-byte form is the format tag; X is bytes 1 to 32 and Y bytes 33 to 64.
  Private.X = full.value.substr(1, 32);
  Private.Y = full.value.substr(33, 32);
  Public = pub.value;
  // This copy stays on secp256k1 when UseP256 later replaces Private.
  PrivateECDSA = Private;
  PublicECDSA = EcPublicKey{Curve::Secp256k1, Private.X, Private.Y};
  // The pair is made from Opt.Password, not from the derived scalar.
  auto kp = Sr25519FromSecretUri(Opt.Password);
  if (kp.err) {
    MLOG_I("get_key init error %s", kp.err.Text().c_str());
    return kp.err;
  }
  KeyPair = kp.value;
  return {};
}

utils::Result<std::shared_ptr<ReturnFunc>> Key::GetWallet(const std::vector<Option>& opts) const {
  // Derivation comes first, so its errors are reported ahead of an unknown coin type.
  auto child = GetChildKey(opts);
  if (child.err) return {nullptr, child.err};
  auto it = NewCoins().find(child.value->Opt.CoinType);
  if (it == NewCoins().end()) {
    MLOG_I("GetWallet error %s", "false");
    return {nullptr, utils::Error(ERROR_unknow_coin_type)};
  }
  return {it->second(child.value), {}};
}

// Nothing is derived here: Purpose and Change are the defaults, and the coin type is given as
// requested, without the coinTypes mapping.
std::array<uint32_t, 5> Key::GetPath(const GetKeys& req) const {
  Options o = NewOpt({WithMnemonic(req.Mnemonic), WithCoinType(req.CoinType), WithAccount(req.Account),
                      WithAddressIndex(req.AddressIndex)});
  return {o.Purpose, o.CoinType, o.Account, o.Change, o.AddressIndex};
}

void Key::UseP256() {
  EcPrivateKey p;
  p.curve = Curve::P256;
  p.D = Private.D;
  auto point = P256Public(p.D);
  // If no point can be computed, the scalar is still stored and X and Y stay empty.
  if (!point.err) {
    p.X = point.value.X;
    p.Y = point.value.Y;
  }
  Private = std::move(p);
}

// Texts ------------------------------------------------------------------------

std::string Key::PrivateHex() const { return Hex(Private.D); }
std::string Key::PrivateHex2() const { return PrivateHex(); }

utils::Result<std::string> Key::PrivateWIF(bool compress) const {
  if (!Opt.Params) return {{}, utils::Error(ERROR_no_network)};
  utils::Bytes payload = Private.D;
  // The trailing 0x01 tells importers to use the compressed public key; the payload is then 33
  // bytes instead of 32.
  if (compress) payload.push_back('\x01');
  return {Base58CheckEncode(Opt.Params->PrivateKeyID, payload), {}};
}

std::string Key::PublicHex(bool compress) const {
  if (compress) return Hex(Public);
  auto full = Secp256k1Serialize(Public, false);
  return full.err ? "" : Hex(full.value);
}

utils::Result<utils::Bytes> Key::PublicHash() const {
  // Also catches a Key on which init never ran, as its Public is still empty.
  if (Public.size() != 33) {
    utils::Error err(ERROR_no_public_key);
    MLOG_I("%uPublicHash  error %s", static_cast<unsigned>(Opt.CoinType), err.Text().c_str());
    return {{}, err};
  }
  return {Hash160(Public), {}};
}

std::string Key::PublicHash1() const { return Extended ? Extended->String() : ""; }

utils::Result<std::string> Key::AddressBTC() const {
  if (Public.size() != 33) {
    utils::Error err(ERROR_no_public_key);
    MLOG_I("AddressBTC  error %s", err.Text().c_str());
    return {{}, err};
  }
  if (!Opt.Params) return {{}, utils::Error(ERROR_no_network)};
  return {Base58CheckEncode(Opt.Params->PubKeyHashAddrID, Hash160(Public)), {}};
}

namespace {
const char* CashPrefix(const std::string& net) {
  if (net == "mainnet") return "bitcoincash";
  if (net == "testnet3") return "bchtest";
  if (net == "regtest") return "bchreg";
  return nullptr;
}
}  // namespace

utils::Result<std::string> Key::AddressBCH() const {
  if (Public.size() != 33) {
    utils::Error err(ERROR_no_public_key);
    MLOG_I("AddressBCH  error %s", err.Text().c_str());
    return {{}, err};
  }
  utils::Bytes h = Hash160(Public);
  // Missing parameters and an unlisted network name end in the same error.
  const char* prefix = Opt.Params ? CashPrefix(Opt.Params->Name) : nullptr;
  if (!prefix) {
    utils::Error err(ERROR_unknown_network_parameters);
    MLOG_I("AddressBCH NewCashAddressPubKeyHash error %s", err.Text().c_str());
    return {{}, err};
  }
  return {CashAddrEncode(prefix, 0, h), {}};
}

utils::Result<std::string> Key::AddressP2WPKH() const {
  auto h = PublicHash();
  if (h.err) {
    MLOG_I("AddressP2WPKH error %s", h.err.Text().c_str());
    return {{}, h.err};
  }
  std::string hrp = Opt.Params ? Opt.Params->Bech32HRPSegwit : "";
  auto a = SegwitEncode(hrp, 0, h.value);
  if (a.err) {
    MLOG_I("AddressP2WPKH NewAddressWitnessPubKeyHash error %s", a.err.Text().c_str());
    return {{}, a.err};
  }
  return a;
}

utils::Result<std::string> Key::AddressBNB(const std::string& network) const {
  std::string hrp = network == "testnet" ? "tbnb" : "bnb";
  auto priv = FromHex(PrivateHex());
  if (priv.err) return {{}, priv.err};
  if (priv.value.size() != 32) return {{}, utils::Error(ERROR_keybytes_len)};
  // The public key is recomputed from the scalar, which UseP256 leaves unchanged, so the address
  // is the same before and after that call. Any network but "testnet" gets the main prefix.
  auto pub = Secp256k1Public(priv.value, true);
  if (pub.err) return {{}, pub.err};
  auto a = ConvertAndEncode(hrp, Hash160(pub.value));
  if (a.err) {
    MLOG_I("AddressBNB ConvertAndEncode error %s", a.err.Text().c_str());
    return {{}, a.err};
  }
  return a;
}

utils::Result<std::string> Key::AddressFIL(const std::string& network) const {
  const char* net = network == "testnet" ? "t" : "f";
  auto pub = Secp256k1Public(Private.D, false);
  if (pub.err) {
    MLOG_I("AddressFIL WalletPrivateToAddress error %s", pub.err.Text().c_str());
    return {{}, pub.err};
  }
  // The hash is over the 65-byte uncompressed key; the compressed form would give a different
  // address.
  utils::Bytes payload = Blake2b(pub.value, 20);
  // The checksum also covers the protocol byte 0x01, which appears in the text as the digit "1"
  // and not in the base32 part. That part encodes 20 + 4 bytes as 39 characters.
  utils::Bytes checksum = Blake2b("\x01" + payload, 4);
  return {std::string(net) + "1" + Base32Lower(payload + checksum), {}};
}

std::string Key::AddressETH() const {
  // X and Y are hashed without the format tag, 64 bytes in all, and dropping 12 of the 32 hash
  // bytes leaves the 20-byte address.
  return Eip55(Keccak256(PublicECDSA.X + PublicECDSA.Y).substr(12));
}

std::string Key::AddressTRX() const {
  // The same 20 bytes as in AddressETH, here protected by Base58Check instead of letter case.
  return Base58CheckEncode(0x41, Keccak256(PublicECDSA.X + PublicECDSA.Y).substr(12));
}

}  // namespace expand
