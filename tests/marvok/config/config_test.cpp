/*
 * Pins error texts and numeric constants of marvok::config to literals, so changing one of these
 * values fails here.
 */
#include "marvok/config/config.h"

#include <gtest/gtest.h>

#include "utils/result.h"

namespace {

TEST(Config, ErrorTextsAndNumbers) {
  using namespace marvok::config;
  const std::pair<const char*, const char*> errs[] = {
      {ERROR_wait_msg_timeout, "wait message timeout"},
      {ERROR_get_node_conn_fail, "get node conn fail"},
      {ERROR_offline, "node offline"},
      {ERROR_online, "node online"},
      {ERROR_no_neighbor, "no neighbor"},
      {ERROR_no_super, "no super"},
      {ERROR_conn_self, "Connect yourself, disconnect yourself"},
      {ERROR_conn_exists, "This link already exists"},
  };
  // Both sides are wrapped in utils::Error because EXPECT_EQ on two const char* would compare
  // addresses, not text.
  for (auto& [value, text] : errs) EXPECT_EQ(utils::Error(value), utils::Error(text));
  // Only a lower bound is checked, so any positive count passes.
  EXPECT_GE(CPUNUM, 1);
  EXPECT_FALSE(Init_IsMapping);
  EXPECT_EQ(MsgCacheTimeOver, 86400);
  EXPECT_EQ(NetType_release, 0);
  EXPECT_EQ(NetType_test, 1);
  EXPECT_EQ(NodeIdResult_self, 3);
  EXPECT_EQ(MSGID_multicast_return, 211u);
  EXPECT_EQ(MSGID_vnode_getNearSuperIP_recv, 603u);
}

}  // namespace
