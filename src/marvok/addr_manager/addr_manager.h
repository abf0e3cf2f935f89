// The seed address book: the addresses ("host:port", an IPv6 host in
// brackets) of the peers a node dials to join its network. The layers above
// store their seed; an optional seed list file "nodeEntry.json" in the
// configuration directory adds more on every load.
//
// `AddrBook` holds one book; the free functions work on the process-wide one
// (`Sys_superNodeEntry`). Every operation is safe from any thread; register
// loaders only while the program starts.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "utils/result.h"

namespace marvok::addr_manager {

inline constexpr const char* SuperPeerFileName = "nodeEntry.json";
inline constexpr const char* DefaultConfDir = "conf";
// Printed, with the decoding error, when the seed list file is refused.
inline constexpr const char* MSG_parse_seed_list_fail = "解析超级节点地址列表失败";

// A concurrent set of addresses (the map of the book; its values are empty).
class SuperNodeEntry {
 public:
  void Store(const std::string& addr);
  void Delete(const std::string& addr);
  bool Has(const std::string& addr) const;
  std::vector<std::string> Keys() const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> m_;
};

using Loader = std::function<std::vector<std::string>()>;

class AddrBook {
 public:
  // confDir holds the seed list file; entry returns the built-in seeds
  // (config::Entry for the process-wide book). The book keeps entry and every
  // registered loader and calls them from any thread for as long as it lives:
  // whatever they capture must outlive the book.
  explicit AddrBook(std::string confDir = DefaultConfDir,
                    std::function<std::vector<std::string>()> entry = nullptr);

  SuperNodeEntry& Entries() { return entries_; }
  // confDir joined with "nodeEntry.json".
  std::string Path_SuperPeerAddress() const;
  void SetConfDir(const std::string& dir);

  void AddSuperPeerAddr(const std::string& addr);
  void RemoveIP(const std::string& ip, uint16_t port);
  // Every stored address, then each loader's whole result; repeats are kept.
  std::vector<std::string> LoadAddrForAll();
  // The built-in seeds when there are any, else the seed list file's.
  std::vector<std::string> LoadSuperPeerEntry();
  // Decodes a JSON object whose values are strings, stores its member names
  // and returns them; anything else prints the failure and returns nothing.
  std::vector<std::string> parseSuperPeerEntry(const utils::Bytes& bytes);
  void registerFunc(Loader loader);

 private:
  mutable std::mutex mu_;  // guards confDir_ and loadAddrFuncs_
  std::string confDir_;
  std::function<std::vector<std::string>()> entry_;
  SuperNodeEntry entries_;
  std::vector<Loader> loadAddrFuncs_;
};

// The process-wide book on "conf" and config::Entry.
AddrBook& DefaultBook();
SuperNodeEntry& Sys_superNodeEntry();
std::string Path_SuperPeerAddress();
void AddSuperPeerAddr(const std::string& addr);
void RemoveIP(const std::string& ip, uint16_t port);
std::vector<std::string> LoadAddrForAll();
std::vector<std::string> LoadSuperPeerEntry();
std::vector<std::string> parseSuperPeerEntry(const utils::Bytes& bytes);
void registerFunc(Loader loader);

}  // namespace marvok::addr_manager
