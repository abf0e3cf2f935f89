#include "utils/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Many threads take and give places as fast as they can: the places held at
// once never pass the bound, every refusal is an empty guard, and at the end
// every place is back.
TEST(Limiter, ConcurrentAcquirersNeverHoldMoreThanTheBound) {
  constexpr size_t kBound = 3;
  utils::Limiter lim("test places", kBound);
  std::atomic<int> inside{0}, peak{0}, taken{0}, refused{0};
  std::atomic<bool> over{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        auto g = (t % 2 == 0) ? lim.TryAcquire() : lim.Acquire(Clock::now() + 1ms);
        if (!g) {
          refused++;
          continue;
        }
        taken++;
        int n = ++inside;
        if (n > static_cast<int>(kBound) || lim.InUse() > kBound) over = true;
        for (int p = peak.load(); n > p && !peak.compare_exchange_weak(p, n);) {
        }
        --inside;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_FALSE(over.load());
  EXPECT_LE(peak.load(), static_cast<int>(kBound));
  EXPECT_EQ(taken.load() + refused.load(), 8 * 5000);
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(lim.InUse(), 0u);
}

// The place goes back on every way out of a scope: a return, a throw, a
// move into another guard that is then destroyed, and an early Release
// (after which the guard's own end gives nothing back twice).
TEST(Limiter, PlaceGoesBackOnEveryWayOut) {
  utils::Limiter lim("test places", 1);
  auto early = [&]() -> bool {
    auto g = lim.TryAcquire();
    if (g) return true;  // left through a return while holding
    return false;
  };
  EXPECT_TRUE(early());
  EXPECT_EQ(lim.InUse(), 0u);

  EXPECT_THROW(
      {
        auto g = lim.TryAcquire();
        ASSERT_TRUE(g);
        throw std::runtime_error("out");
      },
      std::runtime_error);
  EXPECT_EQ(lim.InUse(), 0u);

  {
    utils::Limiter::Guard outer;
    {
      auto g = lim.TryAcquire();
      ASSERT_TRUE(g);
      outer = std::move(g);
      EXPECT_FALSE(g);  // NOLINT: a moved-from guard is empty
    }
    EXPECT_EQ(lim.InUse(), 1u);  // held by outer
    EXPECT_FALSE(lim.TryAcquire());
  }
  EXPECT_EQ(lim.InUse(), 0u);

  {
    auto g = lim.TryAcquire();
    ASSERT_TRUE(g);
    g.Release();
    EXPECT_FALSE(g);
    EXPECT_EQ(lim.InUse(), 0u);
    auto h = lim.TryAcquire();  // the place released early is free
    EXPECT_TRUE(h);
    g.Release();  // nothing: g holds no place
    EXPECT_EQ(lim.InUse(), 1u);
  }
  EXPECT_EQ(lim.InUse(), 0u);

  // Assigning over a guard that holds a place gives that place back.
  utils::Limiter two("test places", 2);
  auto a = two.TryAcquire();
  auto b = two.TryAcquire();
  ASSERT_TRUE(a && b);
  a = std::move(b);
  EXPECT_EQ(two.InUse(), 1u);
}

// A bounded wait that finds no place gives up at its deadline, not before,
// and not long after; one that a release reaches in time gets the place.
TEST(Limiter, BoundedWaitTimesOutOrIsWokenByARelease) {
  utils::Limiter lim("test places", 1);
  auto held = lim.TryAcquire();
  ASSERT_TRUE(held);

  const auto start = Clock::now();
  auto g = lim.Acquire(start + 100ms);
  const auto took = Clock::now() - start;
  EXPECT_FALSE(g);
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 30s);  // bounded; generous for a loaded machine
  EXPECT_EQ(lim.InUse(), 1u);

  std::atomic<bool> got{false};
  std::thread waiter([&] { got = static_cast<bool>(lim.Acquire(Clock::now() + 60s)); });
  held.Release();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(lim.InUse(), 0u);
}

// A bound read from a setting follows it: lowered, it refuses new places
// while the held ones stay; raised, it admits more.
TEST(Limiter, BoundFromASettingIsReadAtEachAcquire) {
  std::atomic<int64_t> setting{2};
  utils::Limiter lim("test places", [&] { return static_cast<size_t>(std::max<int64_t>(0, setting.load())); });
  auto a = lim.TryAcquire();
  auto b = lim.TryAcquire();
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(lim.TryAcquire());
  setting = 0;
  EXPECT_FALSE(lim.TryAcquire());
  EXPECT_EQ(lim.InUse(), 2u);
  a.Release();
  EXPECT_FALSE(lim.TryAcquire());
  setting = -5;
  EXPECT_FALSE(lim.TryAcquire());
  setting = 3;
  auto c = lim.TryAcquire();
  auto d = lim.TryAcquire();
  EXPECT_TRUE(c && d);
  EXPECT_EQ(lim.InUse(), 3u);
  EXPECT_EQ(lim.Bound(), 3u);
  EXPECT_EQ(lim.Name(), "test places");
}

// Waiters all get a place in the end when places keep coming back: no
// wake-up is lost between a release and a waiter going to sleep.
TEST(Limiter, NoWakeUpIsLostBetweenReleaseAndWait) {
  utils::Limiter lim("test places", 1);
  std::atomic<int> got{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto g = lim.Acquire(Clock::now() + 60s);
        if (g) got++;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(got.load(), 6 * 300);
  EXPECT_EQ(lim.InUse(), 0u);
}

// A per-key bound: one key cannot take the places of all, the bound in all
// still holds, a key's entry goes with its last place, and a keyed wait is
// woken by a place of its own key coming back.
TEST(Limiter, PerKeyBoundHoldsBesideTheBoundInAll) {
  utils::Limiter lim("test places", 3, 2);
  auto a1 = lim.TryAcquire("a");
  auto a2 = lim.TryAcquire("a");
  EXPECT_TRUE(a1 && a2);
  EXPECT_FALSE(lim.TryAcquire("a"));  // a's own bound
  auto b1 = lim.TryAcquire("b");
  EXPECT_TRUE(b1);
  EXPECT_FALSE(lim.TryAcquire("c"));  // the bound in all
  EXPECT_FALSE(lim.TryAcquire());
  EXPECT_EQ(lim.InUse(), 3u);
  EXPECT_EQ(lim.InUse("a"), 2u);
  b1.Release();
  EXPECT_EQ(lim.InUse("b"), 0u);
  EXPECT_FALSE(lim.TryAcquire("a"));  // room in all, none for a
  EXPECT_FALSE(lim.Acquire("a", Clock::now() + 50ms));

  std::atomic<bool> got{false};
  std::thread waiter([&] { got = static_cast<bool>(lim.Acquire("a", Clock::now() + 60s)); });
  a1.Release();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(lim.InUse("a"), 1u);  // the waiter's place went with its guard
  EXPECT_EQ(lim.InUse(), 1u);

  // Many threads on a few keys: neither bound is ever passed.
  std::atomic<bool> over{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      const std::string key(1, static_cast<char>('p' + t % 3));
      for (int i = 0; i < 2000; ++i) {
        auto g = lim.TryAcquire(key);
        if (g && (lim.InUse(key) > 2 || lim.InUse() > 3)) over = true;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_FALSE(over.load());
  a2.Release();
  EXPECT_EQ(lim.InUse(), 0u);
}

// A shared place: copies share one place, Release on any copy gives it back
// for all (once), the last copy going gives it back too, and a place taken
// from a limiter held by shared_ptr keeps the limiter alive after its
// owner's reference went.
TEST(Limiter, SharedPlaceOutlivesItsOwnerAndGoesBackOnce) {
  auto lim = std::make_shared<utils::Limiter>("test places", 2, 1);
  std::weak_ptr<utils::Limiter> watch = lim;

  {
    auto a = utils::Limiter::TryAcquireShared(lim, "a");
    ASSERT_TRUE(a);
    EXPECT_FALSE(utils::Limiter::TryAcquireShared(lim, "a"));  // a's bound
    auto copy = a;
    std::function<void()> callback = [copy] { copy.Release(); };
    EXPECT_EQ(lim->InUse(), 1u);
    callback();
    EXPECT_FALSE(a);  // released through the copy
    EXPECT_EQ(lim->InUse(), 0u);
    a.Release();  // nothing more
    callback();
    EXPECT_EQ(lim->InUse(), 0u);
  }

  {
    auto b = utils::Limiter::TryAcquireShared(lim);
    std::vector<utils::Limiter::SharedGuard> copies(3, b);
    b = {};
    EXPECT_EQ(lim->InUse(), 1u);  // held by the copies
    copies.clear();
    EXPECT_EQ(lim->InUse(), 0u);  // the last copy gave it back
  }

  // The owner lets go of its limiter while a task still holds a place.
  auto held = utils::Limiter::TryAcquireShared(lim, "b");
  ASSERT_TRUE(held);
  lim.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(watch.lock()->InUse(), 1u);
  std::thread task([place = std::move(held)] { place.Release(); });
  task.join();
  EXPECT_TRUE(watch.expired());  // the place and the limiter are gone

  // A place of a limiter that is not shared, made copyable: the owner keeps
  // the limiter alive itself.
  utils::Limiter own("test places", 1);
  utils::Limiter::SharedGuard p(own.TryAcquire());
  EXPECT_TRUE(p);
  EXPECT_FALSE(own.TryAcquire());
  p.Release();
  EXPECT_EQ(own.InUse(), 0u);
  EXPECT_FALSE(utils::Limiter::SharedGuard());
}

// Many places together: all or none, a wait for them is woken only when
// all fit, and WaitIdle sees the last place come back.
TEST(Limiter, ManyPlacesAreTakenTogetherOrNotAtAll) {
  utils::Limiter lim("test places", 4);
  auto one = lim.TryAcquire();
  auto three = lim.AcquireMany(3, Clock::now());
  EXPECT_EQ(three.size(), 3u);
  EXPECT_EQ(lim.InUse(), 4u);
  EXPECT_TRUE(lim.AcquireMany(2, Clock::now() + 20ms).empty());
  EXPECT_EQ(lim.InUse(), 4u);  // none taken by the refusal
  EXPECT_TRUE(lim.AcquireMany(5, Clock::now()).empty());
  EXPECT_TRUE(lim.AcquireMany(0, Clock::now()).empty());

  std::vector<utils::Limiter::Guard> two;
  std::thread waiter([&] { two = lim.AcquireMany(2, Clock::now() + 60s); });
  one.Release();  // one free: not enough
  EXPECT_EQ(lim.InUse(), 3u);
  three.pop_back();  // two free now
  waiter.join();
  EXPECT_EQ(two.size(), 2u);
  EXPECT_EQ(lim.InUse(), 4u);

  EXPECT_FALSE(lim.WaitIdle(Clock::now() + 20ms));
  std::thread ender([&] {
    three.clear();
    two.clear();
  });
  EXPECT_TRUE(lim.WaitIdle(Clock::now() + 60s));
  ender.join();
  EXPECT_EQ(lim.InUse(), 0u);
}

}  // namespace
