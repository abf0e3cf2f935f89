// A fixture for the group protocol on the in-process network (fake_net.h):
// a group id, three serving nodes sitting exactly on its responsible
// addresses, and the nodes of the group's owner and of a member. Fixtures
// derive from it and add their own keys and nodes.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "marvok/nodeStore/quarter.h"
#include "velqim/group/fake_net.h"
#include "velqim/group/records.h"
#include "velqim/test_util.h"

namespace velqim::imnew::group::fake {

class OneGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    G_ = testutil::Rep(0x5a, 32);
    addrs_ = marvok::nodeStore::GetQuarterLogicAddrNetByAddrNet(G_);
    for (int i = 1; i <= 3; i++) serving_[i] = &net_.Add(addrs_[i]);
    ownerNode_ = &net_.Add(records::AddrOf(owner_));
    memberNode_ = &net_.Add(records::AddrOf(member_));
  }

  // Serving nodes on the group's three addresses (s[1] to s[3]) on a network
  // of a test's own, each down where `down` says (none without it).
  std::array<Node*, 4> ServingOn(Network& net, const bool* down = nullptr) {
    std::array<Node*, 4> s = {};
    for (int i = 1; i <= 3; i++) {
      s[i] = &net.Add(addrs_[i]);
      if (down) s[i]->down = down[i];
    }
    return s;
  }

  keystore::crypto::Ed25519KeyPair owner_ = testutil::Key(1), member_ = testutil::Key(3);
  AddressNet G_;
  std::vector<AddressNet> addrs_;
  Network net_;
  Node* serving_[4] = {};
  Node *ownerNode_ = nullptr, *memberNode_ = nullptr;
};

}  // namespace velqim::imnew::group::fake
