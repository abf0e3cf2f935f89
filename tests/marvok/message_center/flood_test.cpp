// The reply-wait registry (short time-outs) and the duplicate filter (a fake
// clock driving its expiry scheduler).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "marvok/message_center/flood/flood.h"
#include "marvok/message_center/message_center.h"
#include "marvok/message_center/test_util.h"

namespace marvok::message_center {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Eventually;
using testing::FakeNode;
using testing::Id32;

std::string Tag(const char* name) {
  static std::atomic<int> n{0};
  return std::string("flood-test-") + name + std::to_string(++n);
}

TEST(ReplyWait, AnswerHeldUntilWaitAndFirstAnswerWins) {
  auto tag = Tag("held");
  flood::RegisterRequest(tag);
  flood::RegisterRequest(tag);  // a second registration keeps the slot
  flood::ResponseBytes(tag, utils::Bytes("first"));
  flood::ResponseBytes(tag, utils::Bytes("second"));  // slot full: dropped
  auto t0 = Clock::now();
  auto [v, err] = flood::WaitResponse(tag, 2s);
  EXPECT_LT(Clock::now() - t0, 500ms);
  ASSERT_FALSE(err);
  EXPECT_EQ(v, utils::Bytes("first"));

  // Still registered after a successful wait: the next answer is returned.
  EXPECT_TRUE(flood::IsRegistered(tag));
  std::thread giver([&] {
    std::this_thread::sleep_for(50ms);
    flood::ResponseBytes(tag, std::nullopt);  // an answer without content
  });
  auto [v2, err2] = flood::WaitResponse(tag, 2s);
  giver.join();
  EXPECT_FALSE(err2);
  EXPECT_FALSE(v2);
  flood::RemoveRequest(tag);
  EXPECT_FALSE(flood::IsRegistered(tag));
}

TEST(ReplyWait, TimeOutRemovesTheTag) {
  // Never registered: at once.
  auto t0 = Clock::now();
  EXPECT_EQ(flood::WaitResponse(Tag("never"), 5s).err.Text(), config::ERROR_wait_msg_timeout);
  EXPECT_LT(Clock::now() - t0, 200ms);

  auto tag = Tag("timeout");
  flood::RegisterRequest(tag);
  t0 = Clock::now();
  auto [v, err] = flood::WaitResponse(tag, 300ms);  // below 1 s: warned, then waited
  auto took = Clock::now() - t0;
  EXPECT_EQ(err.Text(), config::ERROR_wait_msg_timeout);
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(flood::IsRegistered(tag));
  flood::ResponseBytes(tag, utils::Bytes("late"));  // dropped, never fails
  EXPECT_EQ(flood::WaitResponse(tag, 1s).err.Text(), config::ERROR_wait_msg_timeout);
}

TEST(ReplyWait, ConcurrentWaiterEndsWithTheTimeOutAndAnyValues) {
  auto tag = Tag("pair");
  flood::RegisterRequest(tag);
  std::thread other([&] { EXPECT_TRUE(flood::WaitResponse(tag, 5s).err); });
  std::this_thread::sleep_for(20ms);
  auto t0 = Clock::now();
  EXPECT_TRUE(flood::WaitResponse(tag, 100ms).err);
  other.join();  // ended with the first one's time-out, not its own 5 s
  EXPECT_LT(Clock::now() - t0, 2s);

  auto itag = Tag("itr");
  flood::RegisterRequest(itag);
  flood::ResponseItr(itag, 42);
  auto [any, err] = flood::WaitResponseItr(itag, 1s);
  ASSERT_FALSE(err);
  EXPECT_EQ(std::any_cast<int>(any), 42);
  flood::RemoveRequest(itag);
}

MessageCenterSettings FakeClock(std::atomic<int64_t>& now) {
  MessageCenterSettings s;
  s.taskOptions.now = [&now] { return now.load(); };
  // The scheduler waits one `second` per second still to go and re-reads the
  // clock after every `idle`; with both at 5 ms it never runs a job while the
  // fake clock stands two or more seconds before it.
  s.taskOptions.second = 5ms;
  s.taskOptions.idle = 5ms;
  return s;
}

TEST(DuplicateFilter, RemembersForTheHoldingTimeThenForgets) {
  std::atomic<int64_t> now{1'000'000};
  FakeNode n(Id32(1), true, FakeClock(now));
  auto& mc = *n.mc;
  EXPECT_FALSE(mc.CheckRepeatHash("h1"));
  EXPECT_TRUE(mc.CheckRepeatHash("h1"));
  EXPECT_FALSE(mc.CheckRepeatHash("h2"));

  now += 86398;  // short of the window
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(mc.CheckRepeatHash("h1"));

  now += 2;
  ASSERT_TRUE(Eventually([&] { return mc.RepeatHashCount() == 0; }));
  EXPECT_FALSE(mc.CheckRepeatHash("h1"));  // passes again, and is held anew
  EXPECT_TRUE(mc.CheckRepeatHash("h1"));
}

TEST(DuplicateFilter, ExactlyOneOfConcurrentCopiesPasses) {
  std::atomic<int64_t> now{5};
  FakeNode n(Id32(1), true, FakeClock(now));
  std::atomic<int> passed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 200; ++k)
        if (!n.mc->CheckRepeatHash("copy" + std::to_string(k))) ++passed;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(passed.load(), 200);
}

TEST(DuplicateFilter, DestroyStopsExpiry) {
  std::atomic<int64_t> now{5};
  FakeNode n(Id32(1), true, FakeClock(now));
  EXPECT_FALSE(n.mc->CheckRepeatHash("kept"));
  n.mc->Destroy();
  now += 100000;
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(n.mc->CheckRepeatHash("kept"));
}

}  // namespace
}  // namespace marvok::message_center
