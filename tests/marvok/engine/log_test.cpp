#include "marvok/engine/log.h"

#include <gtest/gtest.h>

namespace {

TEST(Log, LevelWords) {
  EXPECT_TRUE(marvok::engine::GlobalInit("console", "", "warn", 1).ok());
  EXPECT_EQ(marvok::engine::Log().Level(), marvok::engine::LevelWarning);
  auto err = marvok::engine::GlobalInit("console", "", "verbose", 1);
  EXPECT_EQ(err.Text(), "Unprocessed logging level");
  EXPECT_EQ(marvok::engine::Log().Level(), marvok::engine::LevelWarning);
  marvok::engine::Log().SetLevel(marvok::engine::LevelDebug);
}

}  // namespace
