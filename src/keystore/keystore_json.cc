/*
 * Turns the wallets' data into the key store's JSON text and back. EncodeWallets streams each
 * wallet through a Writer with the Put helpers; DecodeWallets parses the whole text into a tree of
 * nodes, and the Get helpers then look fields up by name and fill the records. Both directions
 * must agree on the key names and on null standing for an empty value. The first error ends a
 * read, and the partly filled wallets are dropped with it. Whether a wallet is complete is not
 * decided here.
 */
#include "keystore/keystore_json.h"

#include <cstdint>

#include "utils/json.h"

namespace keystore {

namespace {
using utils::json::FindMember;
using utils::json::KeyRule;
using utils::json::Node;
using utils::json::Writer;

// ---- writing ----

void PutBytes(Writer& w, std::string_view b) {
  if (b.empty())
    w.Null();
  else
    w.Base64(b);
}

// The numbers follow byte order, so bytes 0x01 0xff start the array with 1,255; GetKey reads them
// back by position.
void PutKey(Writer& w, const crypto::dh::Key& k) {
  w.BeginArray();
  for (uint8_t b : k) w.Uint(b);
  w.EndArray();
}

// A seed wallet's records hold no Key or ChainCode, so both come out as null; read back, the empty
// Key tells Wallet::KeyOfLocked to derive the key instead of decrypting one.
void PutAddr(Writer& w, const AddressInfo& a) {
  w.BeginObject();
  w.Key("index");
  w.Uint(a.Index);
  w.Key("key");
  PutBytes(w, a.Key);
  w.Key("chaincode");
  PutBytes(w, a.ChainCode);
  w.Key("addr");
  PutBytes(w, a.Addr.Bytes());
  w.Key("puk");
  PutBytes(w, a.Puk);
  w.EndObject();
}

void PutDH(Writer& w, const DHKeyPair& d) {
  w.BeginObject();
  w.Key("index");
  w.Uint(d.Index);
  w.Key("keypair");
  w.BeginObject();
  w.Key("PublicKey");
  PutKey(w, d.KeyPair.PublicKey);
  w.Key("PrivateKey");
  PutKey(w, d.KeyPair.PrivateKey);
  w.EndObject();
  w.EndObject();
}

// The list order carries meaning and must be kept: Coinbase is a position in Addrs, and the last
// address and last X25519 pair decide the next index.
template <class T, class F>
void PutList(Writer& w, const std::vector<T>& list, F put) {
  if (list.empty()) return w.Null();
  w.BeginArray();
  for (const T& x : list) put(w, x);
  w.EndArray();
}

void PutWallet(Writer& w, const WalletData& d) {
  w.BeginObject();
  w.Key("seed");
  PutBytes(w, d.Seed);
  w.Key("key");
  PutBytes(w, d.Key);
  w.Key("chaincode");
  PutBytes(w, d.ChainCode);
  w.Key("iv");
  PutBytes(w, d.IV);
  w.Key("checkhash");
  PutBytes(w, d.CheckHash);
  w.Key("coinbase");
  w.Uint(d.Coinbase);
  w.Key("addrs");
  PutList(w, d.Addrs, PutAddr);
  w.Key("dhkey");
  PutList(w, d.DHKey, PutDH);
  w.EndObject();
}

// ---- reading ----

// The value of a field: the last key that matches its name regardless of
// case; nullptr when absent.
const Node* Field(const Node& obj, std::string_view name) { return FindMember(obj, name, KeyRule::kFoldLast); }

// Tests the pointer before the kind, so callers may read v->kind once this has returned false.
bool IsNull(const Node* v) { return v == nullptr || v->kind == Node::Kind::Null; }

utils::Error TypeError(std::string_view name) {
  return utils::Error(std::string(ERROR_json_type_prefix) + "\"" + std::string(name) + "\"");
}

// Clears out first, so an absent or null field leaves no old bytes behind, and stores the result
// only when decoding succeeded.
utils::Error GetBytes(const Node& obj, std::string_view name, utils::Bytes* out) {
  out->clear();
  const Node* v = Field(obj, name);
  if (IsNull(v)) return {};
  if (v->kind != Node::Kind::String) return TypeError(name);
  auto [b, err] = utils::json::DecodeBase64(v->s);
  if (err) return utils::Error("key-store file: bad Base64 in \"" + std::string(name) + "\"");
  *out = std::move(b);
  return {};
}

// Needs a node that passed IsUnsignedInteger: a negative n.i would wrap, -1 becoming
// 18446744073709551615.
uint64_t Unsigned(const Node& n) { return n.kind == Node::Kind::Uint ? n.u : static_cast<uint64_t>(n.i); }

utils::Error GetU64(const Node& obj, std::string_view name, uint64_t* out) {
  *out = 0;
  const Node* v = Field(obj, name);
  if (IsNull(v)) return {};
  if (!utils::json::IsUnsignedInteger(*v)) return TypeError(name);
  *out = Unsigned(*v);
  return {};
}

utils::Error GetKey(const Node& obj, std::string_view name, crypto::dh::Key* out) {
  *out = crypto::dh::Key{};
  const Node* v = Field(obj, name);
  if (IsNull(v)) return {};
  if (v->kind != Node::Kind::Array) return TypeError(name);
  size_t i = 0;
  for (const Node& e : v->items) {
    uint8_t b = 0;
    if (e.kind != Node::Kind::Null) {
      if (!utils::json::IsUnsignedInteger(e) || Unsigned(e) > 255) return TypeError(name);
      b = static_cast<uint8_t>(Unsigned(e));
    }
    // Elements past the key's length are checked but not stored: a 33rd element of 256 fails the
    // read, a 33rd of 7 is ignored. A null element counts as 0.
    if (i < out->size()) (*out)[i] = b;
    i++;
  }
  return {};
}

utils::Error GetAddr(const Node& e, AddressInfo* a) {
  if (utils::Error err = GetU64(e, "index", &a->Index)) return err;
  if (utils::Error err = GetBytes(e, "key", &a->Key)) return err;
  if (utils::Error err = GetBytes(e, "chaincode", &a->ChainCode)) return err;
  utils::Bytes addr;
  if (utils::Error err = GetBytes(e, "addr", &addr)) return err;
  a->Addr = crypto::AddressCoin(std::move(addr));
  return GetBytes(e, "puk", &a->Puk);
}

utils::Error GetDH(const Node& e, DHKeyPair* d) {
  if (utils::Error err = GetU64(e, "index", &d->Index)) return err;
  const Node* kp = Field(e, "keypair");
  // Without a key pair the index is kept and the pair stays as the caller constructed it.
  if (IsNull(kp)) return {};
  if (kp->kind != Node::Kind::Object) return TypeError("keypair");
  if (utils::Error err = GetKey(*kp, "PublicKey", &d->KeyPair.PublicKey)) return err;
  return GetKey(*kp, "PrivateKey", &d->KeyPair.PrivateKey);
}

utils::Error GetWallet(const Node& obj, DecodedWallet* out) {
  WalletData& w = out->data;
  if (utils::Error err = GetBytes(obj, "seed", &w.Seed)) return err;
  if (utils::Error err = GetBytes(obj, "key", &w.Key)) return err;
  if (utils::Error err = GetBytes(obj, "chaincode", &w.ChainCode)) return err;
  if (utils::Error err = GetBytes(obj, "iv", &w.IV)) return err;
  if (utils::Error err = GetBytes(obj, "checkhash", &w.CheckHash)) return err;
  if (utils::Error err = GetU64(obj, "coinbase", &w.Coinbase)) return err;
  if (const Node* addrs = Field(obj, "addrs"); !IsNull(addrs)) {
    if (addrs->kind != Node::Kind::Array) return TypeError("addrs");
    for (const Node& e : addrs->items) {
      // A null address is left out and flagged, so later ones move down: in [A, null, B], B lands
      // at position 1, not 2.
      if (e.kind == Node::Kind::Null) {
        out->addrNull = true;
        continue;
      }
      if (e.kind != Node::Kind::Object) return TypeError("addrs");
      AddressInfo a;
      if (utils::Error err = GetAddr(e, &a)) return err;
      w.Addrs.push_back(std::move(a));
    }
  }
  if (const Node* dh = Field(obj, "dhkey"); !IsNull(dh)) {
    if (dh->kind != Node::Kind::Array) return TypeError("dhkey");
    for (const Node& e : dh->items) {
      DHKeyPair d;
      // A null pair, unlike a null address, keeps its place in the list, as a default record with
      // index 0.
      if (e.kind != Node::Kind::Null) {
        if (e.kind != Node::Kind::Object) return TypeError("dhkey");
        if (utils::Error err = GetDH(e, &d)) return err;
      }
      w.DHKey.push_back(d);
    }
  }
  return {};
}
}  // namespace

// No wallets gives [] rather than null; DecodeWallets reads either as an empty list.
std::string EncodeWallets(const std::vector<WalletData>& wallets) {
  Writer w;
  w.BeginArray();
  for (const WalletData& d : wallets) PutWallet(w, d);
  w.EndArray();
  return w.Take();
}

utils::Result<std::vector<DecodedWallet>> DecodeWallets(std::string_view text) {
  auto [doc, perr] = utils::json::Parse(text);
  if (perr) return {{}, utils::Error(ERROR_json_syntax)};
  std::vector<DecodedWallet> out;
  if (doc.kind == Node::Kind::Null) return {std::move(out), {}};
  if (doc.kind != Node::Kind::Array) return {{}, TypeError("wallets")};
  for (const Node& e : doc.items) {
    DecodedWallet w;
    // A null element still takes a slot, with present false, so positions in the result match
    // those in the file.
    if (e.kind != Node::Kind::Null) {
      if (e.kind != Node::Kind::Object) return {{}, TypeError("wallets")};
      w.present = true;
      if (utils::Error err = GetWallet(e, &w)) return {{}, err};
    }
    out.push_back(std::move(w));
  }
  return {std::move(out), {}};
}

}  // namespace keystore
