/*
 * Carries the calls of the mobile interface, turning results and errors into status strings built
 * by sdkutil::Out. Each call works on an sdk::Sdk passed in, and a second overload without that
 * argument uses the shared default instance. Init comes first: it stores the settings and opens
 * the keystore that GetCoinbase, RunP2p and GetNodeId depend on. Without a keystore those three
 * answer with a failure, whereas SetLang and SetWallet do nothing.
 */
#include <limits>

#include "marvok/engine/log.h"
#include "marvok/nodeStore/addr.h"
#include "marvok/nodeStore/keystore_interface.h"
#include "mobile/config/config.h"
#include "mobile/mobile.h"
#include "mobile/server/server.h"
#include "mobile/utils/utils.h"
#include "mobile/wallet/coin.h"

namespace mobile {

namespace {

std::string Ok() { return sdkutil::Out(config::OutStatusOK, config::OutStatusOkText); }
std::string Fail() { return sdkutil::Out(config::OutStatusFail, config::OutStatusFailText); }
std::string FailWith(const utils::Error& err) { return sdkutil::Out(config::OutStatusFail, err.Text()); }

}  // namespace

// Accepts an optional sign followed by decimal digits only; empty text, a lone sign, spaces and
// other characters are syntax errors. The characters are all checked before any value is computed,
// so a number that is both too long and malformed reports the syntax error.
utils::Result<int64_t> ParseDecimal(const std::string& text) {
  auto syntax = [&] { return utils::Error("parsing \"" + text + "\": invalid syntax"); };
  auto range = [&] { return utils::Error("parsing \"" + text + "\": value out of range"); };
  std::string_view t = text;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return {0, syntax()};
  for (char c : t)
    if (c < '0' || c > '9') return {0, syntax()};
  unsigned __int128 v = 0;
  // The negative range reaches one further than the positive: the cap is 9223372036854775807, or
  // 9223372036854775808 after a minus sign.
  const unsigned __int128 cap = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  for (char c : t) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Stopping at the first digit that passes the cap keeps v far below the 128-bit limit, however
    // long the text is. The nearest limit is returned together with the error.
    if (v > cap) return {neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(), range()};
  }
  // The magnitude of the smallest int64_t does not fit into int64_t, so that value is returned
  // directly instead of being negated.
  if (neg) return {v == cap ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v), {}};
  return {static_cast<int64_t>(v), {}};
}

// The settings are stored before anything can fail, and they stay stored after a failure. Keyname
// is only read here, so it must hold its value beforehand for the keystore path to be right.
std::string Init(sdk::Sdk& s, const std::string& conf, const std::string& addrpre, const std::string& pwd) {
  auto& cfg = s.Settings();
  cfg.Conf.Set(conf);
  cfg.ConfFilePath.Set(config::JoinPath(conf, cfg.Keyname.Get()));
  cfg.AddrPre.Set(addrpre);
  cfg.PassWord.Set(pwd);
  wallet::CoinSymbols();

  auto [ks, err] = keystore::NewKstore(cfg.ConfFilePath.Get(), addrpre, pwd);
  if (err) return FailWith(err);
  // The keystore is registered before the identity is built; if that step fails, the call reports
  // the error but the keystore remains set.
  s.SetKStore(ks);
  auto [id, ierr] = marvok::nodeStore::BuildIdinfo(*ks->KstoreTmp, cfg.PassWord.Get());
  if (ierr) return FailWith(ierr);
  s.SetInitIdinfo(id);
  if (cfg.LogToFile.load()) {
    // The level word is empty: the level stays; the answer is not looked at.
    (void)marvok::engine::GlobalInit("file", marvok::engine::FileOutputConfig(config::JoinPath(conf, "log.txt")),
                                     "", 1000);
  }
  utils::json::Value::Map data;
  data["nodeid"] = marvok::nodeStore::B58String(id.Id);
  data["edpub"] = sdkutil::HextoString(id.EPuk);
  data["curpub"] = sdkutil::HextoString(ks->Keypair.PublicKey.ToBytes());
  return sdkutil::Out(config::OutStatusOK, utils::json::Value(data));
}

std::string GetCoinbase(sdk::Sdk& s) {
  auto ks = s.KStore();
  auto w = ks ? ks->Wallet() : nullptr;
  // A missing keystore, wallet or coinbase address all end in the same failure answer with null
  // data.
  auto addr = w ? w->GetCoinbase() : std::nullopt;
  if (!addr) return sdkutil::Out(config::OutStatusFail, nullptr);
  utils::json::Value::Map data;
  data["Addr"] = addr->GetAddrStr();
  data["Puk"] = addr->GetPukStr();
  return sdkutil::Out(config::OutStatusOK, utils::json::Value(data));
}

void SetLang(sdk::Sdk& s, const ::keystore::crypto::WordList& lang) {
  if (auto ks = s.KStore()) ks->SetLang(lang);
}

void SetWallet(sdk::Sdk& s, int64_t index) {
  // A negative index would become a huge size_t in the cast below, so it is ignored.
  if (index < 0) return;
  if (auto ks = s.KStore()) ks->GetWallet(static_cast<size_t>(index));
}

std::string SetServerPort(sdk::Sdk& s, const std::string& port) {
  auto [n, err] = ParseDecimal(port);
  // The caller gets the fixed failure text here, while SetP2pPort passes on the text of the parse
  // error.
  if (err) return Fail();
  s.Settings().WebPort.store(static_cast<uint16_t>(n));
  return Ok();
}

std::string SetP2pPort(sdk::Sdk& s, const std::string& port) {
  auto [n, err] = ParseDecimal(port);
  if (err) return FailWith(err);
  s.Settings().P2pPort.store(static_cast<uint16_t>(n));
  return Ok();
}

std::string RunServer(sdk::Sdk& s) {
  // The reason for a failed start is dropped; only the general failure text reaches the caller.
  if (auto err = server::RunServer(s)) return Fail();
  return Ok();
}

std::string RunP2p(sdk::Sdk& s, const std::string& remoteaddr) {
  auto ks = s.KStore();
  if (!ks) return sdkutil::Out(config::OutStatusFail, sdk::ERROR_kstore);
  if (auto err = s.RunP2p(remoteaddr, ks)) return FailWith(err);
  return Ok();
}

std::string GetNodeId(sdk::Sdk& s) {
  auto ks = s.KStore();
  if (!ks) return sdkutil::Out(config::OutStatusFail, sdk::ERROR_kstore);
  // Builds the identity again from the keystore and the stored password instead of reading the one
  // Init saved, so it can fail on its own.
  auto [id, err] = marvok::nodeStore::BuildIdinfo(*ks->KstoreTmp, s.Settings().PassWord.Get());
  if (err) return FailWith(err);
  utils::json::Value::Map data;
  data["nodeid"] = marvok::nodeStore::B58String(id.Id);
  return sdkutil::Out(config::OutStatusOK, utils::json::Value(data));
}

std::string UpdateUserInfo(sdk::Sdk& s, int64_t version, const std::string& content) {
  return s.UpdateUserInfo(version, content) ? Ok() : Fail();
}

std::string CheckOnline(sdk::Sdk& s) { return s.CheckOnline() ? Ok() : Fail(); }

// These overloads share one default instance, so what Init stores is seen by the later calls
// without an Sdk argument.
std::string Init(const std::string& conf, const std::string& addrpre, const std::string& pwd) {
  return Init(sdk::Default(), conf, addrpre, pwd);
}
std::string GetCoinbase() { return GetCoinbase(sdk::Default()); }
void SetLang(const ::keystore::crypto::WordList& lang) { SetLang(sdk::Default(), lang); }
void SetWallet(int64_t index) { SetWallet(sdk::Default(), index); }
std::string SetServerPort(const std::string& port) { return SetServerPort(sdk::Default(), port); }
std::string SetP2pPort(const std::string& port) { return SetP2pPort(sdk::Default(), port); }
std::string RunServer() { return RunServer(sdk::Default()); }
std::string RunP2p(const std::string& remoteaddr) { return RunP2p(sdk::Default(), remoteaddr); }
std::string GetNodeId() { return GetNodeId(sdk::Default()); }
std::string UpdateUserInfo(int64_t version, const std::string& content) {
  return UpdateUserInfo(sdk::Default(), version, content);
}
std::string CheckOnline() { return CheckOnline(sdk::Default()); }

}  // namespace mobile
