#include "utils/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.h"

namespace {

using namespace std::chrono_literals;

// Records the jobs a scheduler runs and lets a test wait for them.
class Recorder {
 public:
  void Push(const std::string& s) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      log_.push_back(s);
    }
    cv_.notify_all();
  }
  // Waits until s has been recorded (at most 5 s).
  bool WaitFor(const std::string& s) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return Has(s); });
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lk(mu_);
    return log_;
  }
  int Count(const std::string& s) {
    std::lock_guard<std::mutex> lk(mu_);
    int n = 0;
    for (auto& x : log_) n += x == s;
    return n;
  }

 private:
  bool Has(const std::string& s) {
    for (auto& x : log_)
      if (x == s) return true;
    return false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
};

// A job that holds the loop until the test opens it, so that the test can
// change the schedule with no race against the loop.
class Gate {
 public:
  void Hold() {
    std::unique_lock<std::mutex> lk(mu_);
    held_ = true;
    cv_.notify_all();
    cv_.wait_for(lk, 5s, [&] { return open_; });
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return held_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, open_ = false;
};

// A scheduler on a fake clock standing at `now`, one second lasting 5 ms.
struct Fixture {
  std::atomic<int64_t> now{1000};
  Recorder rec;
  Gate gate;
  std::function<void(const std::string&, const utils::Bytes&)> extra;
  std::shared_ptr<utils::Task> task;

  explicit Fixture(std::chrono::milliseconds second = 5ms, std::chrono::milliseconds idle = 1000ms) {
    utils::TaskOptions o;
    o.now = [this] { return now.load(); };
    o.second = second;
    o.idle = idle;
    task = utils::NewTask(
        [this](const std::string& cls, const utils::Bytes& params) {
          if (cls == "gate") gate.Hold();
          if (extra) extra(cls, params);
          rec.Push(params.empty() ? cls : cls + ":" + params);
        },
        o);
  }
  // Holds the loop in a job of a past second.
  void HoldLoop() {
    task->Add(now - 100, "gate", "");
    ASSERT_TRUE(gate.WaitHeld());
  }
};

TEST(Task, EarlierSecondFirstThenOrderOfAdding) {
  Fixture f;
  f.HoldLoop();
  f.task->Add(1020, "A", "");
  f.task->Add(1020, "B", "");
  f.task->Add(1010, "C", "");
  f.gate.Open();
  ASSERT_TRUE(f.rec.WaitFor("B"));
  EXPECT_EQ(f.rec.Log(), (std::vector<std::string>{"gate", "C", "A", "B"}));
}

TEST(Task, PastSecondRunsPromptlyOnTheRealClock) {
  Recorder rec;
  auto t = utils::NewTask([&](const std::string& cls, const utils::Bytes&) { rec.Push(cls); });
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto start = std::chrono::steady_clock::now();
  t->Add(now - 10, "past", "");
  ASSERT_TRUE(rec.WaitFor("past"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(Task, RemoveTakesOneOfTwoIdenticalJobs) {
  Fixture f;
  f.HoldLoop();
  f.task->Add(950, "x", "p");
  f.task->Add(950, "x", "p");
  f.task->Add(950, "x", "q");
  f.task->Remove(950, "x", "p");
  f.task->Remove(950, "nothing", "p");  // matches nothing
  f.task->Remove(951, "x", "p");        // no such second
  f.task->Add(960, "end", "");
  f.gate.Open();
  ASSERT_TRUE(f.rec.WaitFor("end"));
  EXPECT_EQ(f.rec.Log(), (std::vector<std::string>{"gate", "x:p", "x:q", "end"}));
}

TEST(Task, EmptiedBucketRunsNothingAndDisappears) {
  Fixture f;
  f.HoldLoop();
  f.task->Add(950, "y", "");
  f.task->Remove(950, "y", "");
  EXPECT_EQ(f.task->Len(), 2u);  // the gate's bucket and the empty one
  f.task->Add(960, "end", "");
  f.gate.Open();
  ASSERT_TRUE(f.rec.WaitFor("end"));
  EXPECT_EQ(f.rec.Log(), (std::vector<std::string>{"gate", "end"}));
  test_common::Eventually([&] { return f.task->Len() == 0; }, 500ms, 1ms);
  EXPECT_EQ(f.task->Len(), 0u);
}

TEST(Task, JobAddingJobsEarlierAndInItsOwnSecond) {
  // Each job runs exactly once: a bucket for an earlier second added during a
  // run is neither lost nor mistaken for the one that ran.
  Fixture f;
  f.extra = [&](const std::string& cls, const utils::Bytes&) {
    if (cls == "A") {
      f.task->Add(980, "B", "");  // earlier than the running second
      f.task->Add(990, "C", "");  // the running second itself
    }
  };
  f.HoldLoop();
  f.task->Add(995, "end", "");
  f.task->Add(990, "A", "");
  f.gate.Open();
  ASSERT_TRUE(f.rec.WaitFor("end"));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.rec.Log(), (std::vector<std::string>{"gate", "A", "C", "B", "end"}));
}

TEST(Task, ThrowingJobsDoNotEndTheLoop) {
  Fixture f;
  f.extra = [](const std::string& cls, const utils::Bytes&) {
    if (cls == "boom") throw std::runtime_error("job fault");
    if (cls == "boom2") throw 7;
  };
  testing::internal::CaptureStdout();
  f.task->Add(990, "boom", "");
  f.task->Add(990, "boom2", "");
  f.task->Add(990, "after", "");
  f.task->Add(991, "later", "");
  bool ok = f.rec.WaitFor("later");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok);
  EXPECT_EQ(f.rec.Log(), (std::vector<std::string>{"after", "later"}));
  EXPECT_NE(out.find("job fault"), std::string::npos);
}

TEST(Task, NothingRunsAfterDestroyAndAddRemoveAreHarmless) {
  Fixture f;
  f.extra = [&](const std::string& cls, const utils::Bytes&) {
    if (cls == "gate") f.task->Destroy();  // from the loop's own task
  };
  f.HoldLoop();
  f.task->Add(950, "due", "");
  f.gate.Open();
  ASSERT_TRUE(f.rec.WaitFor("gate"));
  f.task->Add(900, "after", "");
  f.task->Remove(950, "due", "");
  size_t len = f.task->Len();
  f.task->Add(901, "after2", "");
  EXPECT_EQ(f.task->Len(), len);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.rec.Log(), (std::vector<std::string>{"gate"}));
  f.task->Destroy();  // twice is fine
}

TEST(Task, DestroyFromAnotherThreadLetsTheRunningJobFinish) {
  Fixture f;
  std::atomic<bool> job_done{false}, destroyed_after_job{false};
  f.extra = [&](const std::string& cls, const utils::Bytes&) {
    if (cls == "gate") job_done = true;
  };
  f.HoldLoop();
  std::thread t([&] {
    f.task->Destroy();
    destroyed_after_job = job_done.load();
  });
  std::this_thread::sleep_for(20ms);
  f.gate.Open();
  t.join();
  EXPECT_TRUE(destroyed_after_job);
}

TEST(Task, FarFutureWaitsInCappedPiecesAndRunsWhenDue) {
  // One second is 5 ms, the longest wait 20 ms: a job 1000 s ahead must not
  // run after a capped wait, only once the clock reaches it.
  Fixture f(5ms, 20ms);
  f.task->Add(2000, "far", "");
  f.task->Add(INT64_MAX, "never", "");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(f.rec.Log().empty());
  f.now = 2000;
  ASSERT_TRUE(f.rec.WaitFor("far"));
  EXPECT_EQ(f.rec.Count("never"), 0);
}

TEST(Task, ProcessWideSchedulerDispatchesByClass) {
  // The process-wide loop outlives the test: it shares the recorder.
  auto rec = std::make_shared<Recorder>();
  utils::taskClass().Store("tc-known", [rec](const std::string& cls, const utils::Bytes& params) {
    rec->Push(cls + ":" + params);
  });
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  utils::task().Add(now - 5, "tc-unknown", "ignored");
  utils::task().Add(now - 5, "tc-known", "p1");
  ASSERT_TRUE(rec->WaitFor("tc-known:p1"));
  EXPECT_EQ(rec->Log(), (std::vector<std::string>{"tc-known:p1"}));
  utils::taskClass().Delete("tc-known");
  EXPECT_FALSE(utils::taskClass().Load("tc-known").has_value());
}

}  // namespace
