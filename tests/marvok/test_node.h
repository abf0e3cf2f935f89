// Building blocks for tests that run real nodes on 127.0.0.1: a node identity
// from a fixed seed, a node table, an engine with short deadlines and the
// loopback listener. Each call builds fresh objects; nothing here is shared
// between threads.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string_view>

#include "marvok/auth.h"
#include "marvok/config/config.h"
#include "marvok/engine/engine.h"
#include "marvok/nodeStore/node.h"
#include "marvok/nodeStore/node_manager.h"

namespace marvok::test_node {

// A node identity from a fixed seed, so that every run is the same. keyIndex
// is the key-store index signed together with the X25519 key.
inline nodeStore::Node MakeTestIdentity(uint8_t seedByte, uint32_t keyIndex = 0) {
  if (sodium_init() < 0) std::abort();
  unsigned char seed[crypto_sign_SEEDBYTES];
  std::fill(std::begin(seed), std::end(seed), seedByte);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed);
  nodeStore::Node n;
  n.IdInfo.EPuk.assign(reinterpret_cast<char*>(pk), sizeof pk);
  n.IdInfo.Id = nodeStore::BuildAddr(n.IdInfo.EPuk);
  for (size_t i = 0; i < n.IdInfo.CPuk.size(); ++i) n.IdInfo.CPuk[i] = static_cast<uint8_t>(seedByte + i);
  n.IdInfo.V = keyIndex;
  n.IdInfo.SignDHPuk(std::string_view(reinterpret_cast<char*>(sk), sizeof sk));
  return n;
}

// The node table of a test-network node with the given identity.
inline std::shared_ptr<nodeStore::NodeManager> NewTestNodeManager(const nodeStore::Node& identity) {
  auto nm = std::make_shared<nodeStore::NodeManager>(std::make_shared<nodeStore::Node>(identity));
  nm->SetNetType(config::NetType_test);
  return nm;
}

// An engine named after the node, with a short send time-out.
inline std::shared_ptr<engine::Engine> NewTestEngine(const nodeStore::NodeManager& nm,
                                                     engine::EngineSettings es = {}) {
  using namespace std::chrono_literals;
  es.sendTimeout = 3s;
  return engine::Engine::NewEngine(nodeStore::B58String(nm.NodeSelf->IdInfo.Id), es);
}

// Handshake deadlines short enough for tests.
inline AuthSettings ShortAuthSettings() {
  using namespace std::chrono_literals;
  AuthSettings as;
  as.dialDeadline = 3s;
  as.acceptDeadline = 3s;
  as.probeDialTimeout = 1s;
  return as;
}

// Listens on 127.0.0.1 with a free port, records the address in the node's
// own entry and returns the port.
inline uint16_t ListenOnLoopback(nodeStore::NodeManager& nm, engine::Engine& eng) {
  EXPECT_FALSE(eng.Listen("127.0.0.1", 0, true));
  uint16_t port = eng.ListenPort();
  nm.NodeSelf->Addr = "127.0.0.1";
  nm.NodeSelf->TcpPort = port;
  return port;
}

}  // namespace marvok::test_node
