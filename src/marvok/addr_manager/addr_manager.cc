/*
 * Collects the seed addresses a node dials from a locked set, a built-in list and a JSON file. The
 * book keeps the set and a list of loaders, and a full load joins the set's content with what each
 * loader returns. The loader registered by the constructor also stores what it finds, so a load
 * changes the set it has just read. Set and book have separate mutexes, and loaders run with
 * neither held. The free functions at the end forward to one book made on first use.
 */
#include "marvok/addr_manager/addr_manager.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "marvok/config/config.h"

namespace marvok::addr_manager {

void SuperNodeEntry::Store(const std::string& addr) {
  std::lock_guard<std::mutex> lk(mu_);
  m_.insert(addr);
}

void SuperNodeEntry::Delete(const std::string& addr) {
  std::lock_guard<std::mutex> lk(mu_);
  m_.erase(addr);
}

bool SuperNodeEntry::Has(const std::string& addr) const {
  std::lock_guard<std::mutex> lk(mu_);
  return m_.count(addr) > 0;
}

std::vector<std::string> SuperNodeEntry::Keys() const {
  std::lock_guard<std::mutex> lk(mu_);
  return {m_.begin(), m_.end()};
}

AddrBook::AddrBook(std::string confDir, std::function<std::vector<std::string>()> entry)
    : confDir_(std::move(confDir)), entry_(std::move(entry)) {
  loadAddrFuncs_.push_back([this] { return LoadSuperPeerEntry(); });
}

std::string AddrBook::Path_SuperPeerAddress() const {
  std::lock_guard<std::mutex> lk(mu_);
  return confDir_ + "/" + SuperPeerFileName;
}

void AddrBook::SetConfDir(const std::string& dir) {
  std::lock_guard<std::mutex> lk(mu_);
  confDir_ = dir;
}

void AddrBook::AddSuperPeerAddr(const std::string& addr) { entries_.Store(addr); }

void AddrBook::RemoveIP(const std::string& ip, uint16_t port) {
  // Builds the text exactly as it was stored, since the set compares strings: host "a::b" with
  // port 80 gives "[a::b]:80". Only the stored copy goes; a loader that lists the address brings
  // it back on its next run.
  std::string key = ip.find(':') != std::string::npos ? "[" + ip + "]:" + std::to_string(port)
                                                       : ip + ":" + std::to_string(port);
  entries_.Delete(key);
}

std::vector<std::string> AddrBook::LoadAddrForAll() {
  // Taken before the loaders run, so an address that a loader first stores in this call appears
  // once now and twice in the next call.
  std::vector<std::string> out = entries_.Keys();
  std::vector<Loader> loaders;
  {
    // The loaders are copied out because LoadSuperPeerEntry locks mu_ again for its path; calling
    // it with mu_ held would deadlock.
    std::lock_guard<std::mutex> lk(mu_);
    loaders = loadAddrFuncs_;
  }
  for (auto& f : loaders) {
    auto more = f();
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

std::vector<std::string> AddrBook::LoadSuperPeerEntry() {
  std::vector<std::string> entry = entry_ ? entry_() : std::vector<std::string>{};
  if (!entry.empty()) {
    for (auto& a : entry) entries_.Store(a);
    return entry;
  }
  std::ifstream f(Path_SuperPeerAddress(), std::ios::binary);
  // The file is optional, so a failed open gives an empty list without a message.
  if (!f) return {};
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return {};
  return parseSuperPeerEntry(ss.str());
}

std::vector<std::string> AddrBook::parseSuperPeerEntry(const utils::Bytes& bytes) {
  std::vector<std::string> names;
  std::string err;
  try {
    auto j = nlohmann::json::parse(bytes);
    if (!j.is_object()) {
      err = "the seed list is not a JSON object";
    } else {
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!it.value().is_string()) {
          err = "the value of \"" + it.key() + "\" is not a string";
          break;
        }
        names.push_back(it.key());
      }
    }
  } catch (const std::exception& e) {
    err = e.what();
  }
  if (!err.empty()) {
    std::printf("%s %s\n", MSG_parse_seed_list_fail, err.c_str());
    std::fflush(stdout);
    return {};
  }
  // Stored only after the whole object has passed, so one bad value leaves the set unchanged.
  for (auto& n : names) entries_.Store(n);
  return names;
}

void AddrBook::registerFunc(Loader loader) {
  std::lock_guard<std::mutex> lk(mu_);
  loadAddrFuncs_.push_back(std::move(loader));
}

AddrBook& DefaultBook() {
  // Lives for the whole process, like the seeds it holds.
  static AddrBook* b = new AddrBook(DefaultConfDir, [] { return config::Entry; });
  return *b;
}

SuperNodeEntry& Sys_superNodeEntry() { return DefaultBook().Entries(); }
std::string Path_SuperPeerAddress() { return DefaultBook().Path_SuperPeerAddress(); }
void AddSuperPeerAddr(const std::string& addr) { DefaultBook().AddSuperPeerAddr(addr); }
void RemoveIP(const std::string& ip, uint16_t port) { DefaultBook().RemoveIP(ip, port); }
std::vector<std::string> LoadAddrForAll() { return DefaultBook().LoadAddrForAll(); }
std::vector<std::string> LoadSuperPeerEntry() { return DefaultBook().LoadSuperPeerEntry(); }
std::vector<std::string> parseSuperPeerEntry(const utils::Bytes& bytes) {
  return DefaultBook().parseSuperPeerEntry(bytes);
}
void registerFunc(Loader loader) { DefaultBook().registerFunc(std::move(loader)); }

}  // namespace marvok::addr_manager
