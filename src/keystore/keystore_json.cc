#include "keystore/keystore_json.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>

namespace keystore {

namespace {
using J = nlohmann::ordered_json;

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// ---- writing ----

void PutBytes(std::string& out, std::string_view b) {
  if (b.empty()) {
    out += "null";
    return;
  }
  out.push_back('"');
  out += Base64Encode(b);
  out.push_back('"');
}

void PutKey(std::string& out, const crypto::dh::Key& k) {
  out.push_back('[');
  for (size_t i = 0; i < k.size(); i++) {
    if (i) out.push_back(',');
    out += std::to_string(k[i]);
  }
  out.push_back(']');
}

void PutAddr(std::string& out, const AddressInfo& a) {
  out += "{\"index\":" + std::to_string(a.Index);
  out += ",\"key\":";
  PutBytes(out, a.Key);
  out += ",\"chaincode\":";
  PutBytes(out, a.ChainCode);
  out += ",\"addr\":";
  PutBytes(out, a.Addr.Bytes());
  out += ",\"puk\":";
  PutBytes(out, a.Puk);
  out.push_back('}');
}

void PutDH(std::string& out, const DHKeyPair& d) {
  out += "{\"index\":" + std::to_string(d.Index);
  out += ",\"keypair\":{\"PublicKey\":";
  PutKey(out, d.KeyPair.PublicKey);
  out += ",\"PrivateKey\":";
  PutKey(out, d.KeyPair.PrivateKey);
  out += "}}";
}

template <class T, class F>
void PutList(std::string& out, const std::vector<T>& list, F put) {
  if (list.empty()) {
    out += "null";
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < list.size(); i++) {
    if (i) out.push_back(',');
    put(out, list[i]);
  }
  out.push_back(']');
}

void PutWallet(std::string& out, const WalletData& w) {
  out += "{\"seed\":";
  PutBytes(out, w.Seed);
  out += ",\"key\":";
  PutBytes(out, w.Key);
  out += ",\"chaincode\":";
  PutBytes(out, w.ChainCode);
  out += ",\"iv\":";
  PutBytes(out, w.IV);
  out += ",\"checkhash\":";
  PutBytes(out, w.CheckHash);
  out += ",\"coinbase\":" + std::to_string(w.Coinbase);
  out += ",\"addrs\":";
  PutList(out, w.Addrs, PutAddr);
  out += ",\"dhkey\":";
  PutList(out, w.DHKey, PutDH);
  out.push_back('}');
}

// ---- reading ----

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The value of a field: the last key that matches its name regardless of
// case; nullptr when absent.
const J* Field(const J& obj, std::string_view name) {
  const J* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (EqualFold(it.key(), name)) found = &it.value();
  return found;
}

utils::Error TypeError(std::string_view name) {
  return utils::Error(std::string(ERROR_json_type_prefix) + "\"" + std::string(name) + "\"");
}

utils::Error GetBytes(const J& obj, std::string_view name, utils::Bytes* out) {
  out->clear();
  const J* v = Field(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return TypeError(name);
  if (!Base64Decode(v->get_ref<const std::string&>(), out))
    return utils::Error("key-store file: bad Base64 in \"" + std::string(name) + "\"");
  return {};
}

utils::Error GetU64(const J& obj, std::string_view name, uint64_t* out) {
  *out = 0;
  const J* v = Field(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_number_unsigned()) return TypeError(name);
  *out = v->get<uint64_t>();
  return {};
}

utils::Error GetKey(const J& obj, std::string_view name, crypto::dh::Key* out) {
  *out = crypto::dh::Key{};
  const J* v = Field(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return TypeError(name);
  size_t i = 0;
  for (const J& e : *v) {
    uint8_t b = 0;
    if (!e.is_null()) {
      if (!e.is_number_unsigned() || e.get<uint64_t>() > 255) return TypeError(name);
      b = static_cast<uint8_t>(e.get<uint64_t>());
    }
    if (i < out->size()) (*out)[i] = b;
    i++;
  }
  return {};
}

utils::Error GetAddr(const J& e, AddressInfo* a) {
  if (utils::Error err = GetU64(e, "index", &a->Index)) return err;
  if (utils::Error err = GetBytes(e, "key", &a->Key)) return err;
  if (utils::Error err = GetBytes(e, "chaincode", &a->ChainCode)) return err;
  utils::Bytes addr;
  if (utils::Error err = GetBytes(e, "addr", &addr)) return err;
  a->Addr = crypto::AddressCoin(std::move(addr));
  return GetBytes(e, "puk", &a->Puk);
}

utils::Error GetDH(const J& e, DHKeyPair* d) {
  if (utils::Error err = GetU64(e, "index", &d->Index)) return err;
  const J* kp = Field(e, "keypair");
  if (!kp || kp->is_null()) return {};
  if (!kp->is_object()) return TypeError("keypair");
  if (utils::Error err = GetKey(*kp, "PublicKey", &d->KeyPair.PublicKey)) return err;
  return GetKey(*kp, "PrivateKey", &d->KeyPair.PrivateKey);
}

utils::Error GetWallet(const J& obj, DecodedWallet* out) {
  WalletData& w = out->data;
  if (utils::Error err = GetBytes(obj, "seed", &w.Seed)) return err;
  if (utils::Error err = GetBytes(obj, "key", &w.Key)) return err;
  if (utils::Error err = GetBytes(obj, "chaincode", &w.ChainCode)) return err;
  if (utils::Error err = GetBytes(obj, "iv", &w.IV)) return err;
  if (utils::Error err = GetBytes(obj, "checkhash", &w.CheckHash)) return err;
  if (utils::Error err = GetU64(obj, "coinbase", &w.Coinbase)) return err;
  if (const J* addrs = Field(obj, "addrs"); addrs && !addrs->is_null()) {
    if (!addrs->is_array()) return TypeError("addrs");
    for (const J& e : *addrs) {
      if (e.is_null()) {
        out->addrNull = true;
        continue;
      }
      if (!e.is_object()) return TypeError("addrs");
      AddressInfo a;
      if (utils::Error err = GetAddr(e, &a)) return err;
      w.Addrs.push_back(std::move(a));
    }
  }
  if (const J* dh = Field(obj, "dhkey"); dh && !dh->is_null()) {
    if (!dh->is_array()) return TypeError("dhkey");
    for (const J& e : *dh) {
      DHKeyPair d;
      if (!e.is_null()) {
        if (!e.is_object()) return TypeError("dhkey");
        if (utils::Error err = GetDH(e, &d)) return err;
      }
      w.DHKey.push_back(d);
    }
  }
  return {};
}
}  // namespace

std::string Base64Encode(std::string_view b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(b[i]) << 16) | (static_cast<uint8_t>(b[i + 1]) << 8) |
                 static_cast<uint8_t>(b[i + 2]);
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  size_t rest = b.size() - i;
  if (rest) {
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(b[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[i + 1])) << 8;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kB64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool Base64Decode(std::string_view s, utils::Bytes* out) {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; i++) t[static_cast<uint8_t>(kB64[i])] = static_cast<int8_t>(i);
    return t;
  }();
  std::string clean;
  clean.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n') clean.push_back(c);
  out->clear();
  if (clean.size() % 4 != 0) return false;
  out->reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pad = 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; k++) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding only in the last quantum, in its last one or two places.
        if (!last || k < 2) return false;
        pad++;
        v <<= 6;
        continue;
      }
      if (pad) return false;
      int8_t d = table[static_cast<uint8_t>(c)];
      if (d < 0) return false;
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out->push_back(static_cast<char>(v >> 16));
    if (pad < 2) out->push_back(static_cast<char>((v >> 8) & 0xff));
    if (pad < 1) out->push_back(static_cast<char>(v & 0xff));
  }
  return true;
}

std::string EncodeWallets(const std::vector<WalletData>& wallets) {
  std::string out = "[";
  for (size_t i = 0; i < wallets.size(); i++) {
    if (i) out.push_back(',');
    PutWallet(out, wallets[i]);
  }
  out.push_back(']');
  return out;
}

utils::Result<std::vector<DecodedWallet>> DecodeWallets(std::string_view text) {
  J doc = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return {{}, utils::Error(ERROR_json_syntax)};
  std::vector<DecodedWallet> out;
  if (doc.is_null()) return {std::move(out), {}};
  if (!doc.is_array()) return {{}, TypeError("wallets")};
  for (const J& e : doc) {
    DecodedWallet w;
    if (!e.is_null()) {
      if (!e.is_object()) return {{}, TypeError("wallets")};
      w.present = true;
      if (utils::Error err = GetWallet(e, &w)) return {{}, err};
    }
    out.push_back(std::move(w));
  }
  return {std::move(out), {}};
}

}  // namespace keystore
