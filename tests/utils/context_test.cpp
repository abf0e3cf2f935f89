#include "utils/context.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Context, ChildEndsWithParent) {
  auto root = utils::Context::Background();
  auto child = utils::Context::WithCancel(root);
  auto grandchild = utils::Context::WithCancel(child);
  EXPECT_FALSE(child->WaitFor(1ms));
  std::thread t([&] { root->Cancel(); });
  EXPECT_TRUE(grandchild->WaitFor(5s));
  t.join();
  EXPECT_TRUE(child->Done());
  // Cancelling a child leaves the parent alone.
  auto r2 = utils::Context::Background();
  auto c2 = utils::Context::WithCancel(r2);
  c2->Cancel();
  EXPECT_FALSE(r2->Done());
  int ran = 0;
  c2->OnCancel([&] { ran++; });  // already cancelled: runs at once
  EXPECT_EQ(ran, 1);
}

TEST(Context, ChildDroppedWhileParentCancelsDoesNotHang) {
  // The last reference to a child goes away inside the parent's Cancel: the
  // child's destructor then runs in the middle of the parent's callbacks.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([done] {
    auto root = utils::Context::Background();
    auto holder = std::make_shared<utils::Context::Ptr>(utils::Context::WithCancel(root));
    (*holder)->OnCancel([holder] { holder->reset(); });
    holder.reset();
    root->Cancel();
    done->set_value();
  }).detach();
  EXPECT_EQ(fut.wait_for(5s), std::future_status::ready);
}

}  // namespace
