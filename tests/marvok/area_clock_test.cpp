// The Area's periodic work on a virtual clock: the message-cache purge is a
// timer on the node's timer service that runs once a period of the area's
// clock, at its end and not before, whatever the real time.
#include <gtest/gtest.h>

#include "area_fixture.h"
#include "utils/virtual_clock.h"

namespace marvok::area_test {
namespace {

TEST(AreaClock, TheMessageCachePurgeRunsOncePerPeriodOfTheAreasClock) {
  auto clock = utils::VirtualClock::New();
  TestNet net;
  auto a = net.Make(1, [&](AreaSettings& s) {
    s.clock = clock;
    s.cleanMessageCachePeriod = std::chrono::hours(1);
    s.msgCacheTimeOver = -3600;  // every row is old enough at the purge
  });
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Store->IsOpen());
  auto cached = [&](char k) { return !a->Store->messageCache().FindByHash(Bytes(32, k)).err; };
  // The purge waits as a timer of the area's; the discovery loop (with no
  // neighbours, re-checked each pace) waits on the clock in its task.
  auto loopsWait = [&] {
    return Eventually([&] { return clock->Waiters() == 1 && a->Timers()->Pending() == 1; }, 20s);
  };

  ASSERT_FALSE(a->Store->messageCache().Add(Bytes(32, '\x07'), Bytes("h"), Bytes("b")));
  a->StartUP(true, "127.0.0.1", 0);
  ASSERT_TRUE(loopsWait());
  clock->Advance(std::chrono::hours(1) - 1s);
  ASSERT_TRUE(loopsWait());
  EXPECT_TRUE(cached('\x07'));
  clock->Advance(1s);
  EXPECT_TRUE(Eventually([&] { return !cached('\x07'); }, 20s));

  // The next purge, one period after the first.
  ASSERT_TRUE(loopsWait());
  ASSERT_FALSE(a->Store->messageCache().Add(Bytes(32, '\x08'), Bytes("h"), Bytes("b")));
  clock->Advance(std::chrono::hours(1) - 1s);
  ASSERT_TRUE(loopsWait());
  EXPECT_TRUE(cached('\x08'));
  clock->Advance(1s);
  EXPECT_TRUE(Eventually([&] { return !cached('\x08'); }, 20s));
}

}  // namespace
}  // namespace marvok::area_test
