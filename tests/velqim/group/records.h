// Signed group records for the tests: info, member lists, group messages and
// pulls, each signed the way the SDK signs it. Pure functions.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "keystore/crypto/ed25519.h"
#include "marvok/nodeStore/addr.h"
#include "velqim/imnew/bean/group_info.h"
#include "velqim/imnew/bean/usermessage.h"
#include "velqim/test_util.h"

namespace velqim::imnew::group::records {

using bean::AddressNet;
using bean::GroupInfo;
using bean::GroupMemberList;
using bean::UserMessage;
using keystore::crypto::Ed25519KeyPair;
using marvok::nodeStore::BuildAddr;
using testutil::Rep;
using testutil::SignWith;

inline AddressNet AddrOf(const Ed25519KeyPair& kp) { return BuildAddr(kp.PublicKey); }

inline GroupInfo SignedInfo(const Ed25519KeyPair& kp, const AddressNet& g, std::string name, int64_t version = 1) {
  GroupInfo i;
  i.GroupId = g;
  i.Sender = AddrOf(kp);
  i.Owner = AddrOf(kp);
  i.NickName = std::move(name);
  i.Edpuk = kp.PublicKey;
  i.CurPuk = Rep(9, 32);
  i.Version = version;
  i.CreateTime = 1700000000;
  i.Sign = SignWith(kp, i.Proto().value);
  return i;
}

inline GroupMemberList SignedList(const Ed25519KeyPair& kp, const AddressNet& g, const std::vector<AddressNet>& members) {
  GroupMemberList l;
  l.GroupId = g;
  l.Sender = AddrOf(kp);
  l.Edpuk = kp.PublicKey;
  l.CurPuk = Rep(9, 32);
  for (size_t k = 0; k < members.size(); k++) {
    bean::GroupMember e;
    e.GroupId = g;
    e.MemberId = members[k];
    e.MemberStatus = k == 0 ? bean::GroupMember_OWNER : bean::GroupMember_MASSES;
    l.List.push_back(e);
  }
  l.Sign = SignWith(kp, l.Proto().value);
  return l;
}

inline UserMessage GroupMsg(const Ed25519KeyPair& kp, const AddressNet& g, std::string text) {
  UserMessage m;
  m.From = AddrOf(kp);
  m.To = g;
  m.EDPuk = kp.PublicKey;
  m.CurPuk = Rep(9, 32);
  m.Content = std::move(text);
  m.Time = 1700000000;
  m.Sign = SignWith(kp, m.Proto().value);
  return m;
}

// A pull as a puller makes one for each round: the time now, and a text of
// its own so that no two are alike (serving nodes take each signature once).
inline UserMessage Pull(const Ed25519KeyPair& kp, const AddressNet& g, int64_t time = 0) {
  static std::atomic<uint64_t> seq{0};
  UserMessage m;
  m.From = AddrOf(kp);
  m.To = g;
  m.EDPuk = kp.PublicKey;
  m.CurPuk = Rep(9, 32);
  m.Time = static_cast<uint64_t>(
      time ? time
           : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count());
  m.Content = "pull " + std::to_string(++seq);
  m.Sign = SignWith(kp, m.Json());
  return m;
}

}  // namespace velqim::imnew::group::records
