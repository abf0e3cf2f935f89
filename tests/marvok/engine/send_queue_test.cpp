#include "marvok/engine/send_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using marvok::engine::SendQueue;
using Clock = std::chrono::steady_clock;

std::shared_ptr<const utils::Bytes> Frame() { return std::make_shared<const utils::Bytes>("f"); }

TEST(SendQueue, WrittenFrameReturnsNoErrorAndIdsStartAtOne) {
  SendQueue q(1s);
  auto sender = std::async(std::launch::async, [&] { return q.AddAndWaitTimeout(Frame(), 5s); });
  auto sp = q.GetQueueChan()->RecvFor(3s);
  ASSERT_TRUE(sp);
  EXPECT_EQ((*sp)->ID, 1u);
  q.SetResult((*sp)->ID, {});
  EXPECT_TRUE(sender.get().ok());
  EXPECT_EQ(q.Waiting(), 0u);
}

TEST(SendQueue, TimesOutAndLeavesTheFrameQueued) {
  SendQueue q(30ms);
  auto start = Clock::now();
  EXPECT_EQ(q.AddAndWaitTimeout(Frame(), 0ns).Text(), "send timeout error");  // zero: the default
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_EQ(q.AddAndWaitTimeout(Frame(), 5ms).Text(), "send timeout error");
  EXPECT_EQ(q.GetQueueChan()->Size(), 2u);
  EXPECT_EQ(q.Waiting(), 0u);
  // The late write's result finds no sender and is dropped.
  q.SetResult(1, {});
  q.SetResult(2, utils::Error("late"));
}

TEST(SendQueue, FullQueueFailsAtOnceAndStillCountsIds) {
  SendQueue q(1ms);
  for (size_t i = 0; i < marvok::engine::SendQueueCacheNum; ++i)
    ASSERT_EQ(q.AddAndWaitTimeout(Frame(), 1us).Text(), "send timeout error");
  auto start = Clock::now();
  EXPECT_EQ(q.AddAndWaitTimeout(Frame(), 10s).Text(), "send cache full error");
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(q.CursorID(), marvok::engine::SendQueueCacheNum + 1);
  EXPECT_EQ(q.Waiting(), 0u);
  // Room again once the send task takes a frame.
  ASSERT_TRUE(q.GetQueueChan()->TryRecv());
  EXPECT_EQ(q.AddAndWaitTimeout(Frame(), 1us).Text(), "send timeout error");
  EXPECT_EQ(q.CursorID(), marvok::engine::SendQueueCacheNum + 2);
}

TEST(SendQueue, ResultErrorReachesItsOwnSender) {
  SendQueue q(1s);
  auto a = std::async(std::launch::async, [&] { return q.AddAndWaitTimeout(Frame(), 5s); });
  auto b = std::async(std::launch::async, [&] { return q.AddAndWaitTimeout(Frame(), 5s); });
  auto s1 = q.GetQueueChan()->RecvFor(3s);
  auto s2 = q.GetQueueChan()->RecvFor(3s);
  ASSERT_TRUE(s1 && s2);
  q.SetResult((*s1)->ID, utils::Error("boom"));
  q.SetResult((*s2)->ID, {});
  auto ra = a.get(), rb = b.get();
  // Whichever sender queued the frame that failed gets the error.
  EXPECT_EQ((ra.ok() ? 0 : 1) + (rb.ok() ? 0 : 1), 1);
  EXPECT_EQ((ra.ok() ? rb : ra).Text(), "boom");
}

}  // namespace
