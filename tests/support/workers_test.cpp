#include "support/workers.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

// A job that holds its worker until the test lets it go (or the workers' stop is requested).
class Latch {
 public:
  void release() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Blocks until released or `stop` is requested; true when released.
  bool wait(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    return cv_.wait(lock, stop, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

template <class T>
bool ready_within(std::future<T>& future, std::chrono::milliseconds limit) {
  return future.wait_for(limit) == std::future_status::ready;
}

TEST(Workers, ALaneWhoseWorkersAreAllBusyHoldsUpNoOtherLane) {
  Workers workers({.pages = 2, .waits = 2});
  Latch held;
  std::vector<std::promise<void>> started(3);
  // Fill waits (its bound) and control with jobs that do not end.
  for (int i = 0; i < 2; ++i) workers.submit(Lane::waits, [&, i] { started[i].set_value(); held.wait(); });
  workers.submit(Lane::control, [&] { started[2].set_value(); held.wait(); });
  for (auto& s : started) {
    auto f = s.get_future();
    ASSERT_TRUE(ready_within(f, 10s));
  }
  for (const Lane lane : {Lane::pages, Lane::files}) {
    std::promise<void> ran;
    auto done = ran.get_future();
    workers.submit(lane, [&] { ran.set_value(); });
    EXPECT_TRUE(ready_within(done, 10s)) << "lane " << static_cast<int>(lane);
  }
  held.release();
}

TEST(Workers, SingleLanesRunOneJobAtATimeInTheOrderTheyCame) {
  for (const Lane lane : {Lane::control, Lane::files}) {
    Workers workers;
    std::mutex mutex;
    std::vector<int> order;
    int running = 0;
    int most_at_once = 0;
    for (int i = 0; i < 20; ++i) {
      workers.submit(lane, [&, i] {
        {
          std::lock_guard lock(mutex);
          most_at_once = std::max(most_at_once, ++running);
        }
        std::this_thread::sleep_for(1ms);
        std::lock_guard lock(mutex);
        --running;
        order.push_back(i);
      });
    }
    workers.wait_idle();
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(order, expected) << "lane " << static_cast<int>(lane);
    EXPECT_EQ(most_at_once, 1) << "lane " << static_cast<int>(lane);
  }
}

TEST(Workers, TheWaitingLaneRunsAtMostItsBoundAtOnce) {
  Workers workers({.pages = 2, .waits = 3});
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int running = 0;
  int most_at_once = 0;
  for (int i = 0; i < 12; ++i) {
    workers.submit(Lane::waits, [&] {
      std::unique_lock lock(mutex);
      most_at_once = std::max(most_at_once, ++running);
      ++started;
      changed.notify_all();
      // The first three wait for each other: on a loaded machine, jobs that merely sleep need
      // not overlap. A lane that runs fewer at once lets each wait run out instead.
      changed.wait_for(lock, 2s, [&] { return started >= 3; });
      --running;
    });
  }
  workers.wait_idle();
  EXPECT_EQ(most_at_once, 3);
}

TEST(Workers, AThrowingJobIsLoggedAndItsWorkerGoesOn) {
  log::Capture capture;
  Workers workers;
  std::promise<int> next;
  workers.submit(Lane::files, [] { throw std::logic_error("broken job"); });
  workers.submit(Lane::files, [&] { next.set_value(7); });
  auto answer = next.get_future();
  ASSERT_TRUE(ready_within(answer, 10s));
  EXPECT_EQ(answer.get(), 7);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"ERROR app_lib: a file job failed: broken job"});
}

TEST(Workers, AShutdownCancelsWaitsFinishesQueuedWritesAndDropsTheRest) {
  Workers workers({.pages = 2, .waits = 2});
  Latch never;
  Latch control_gate;
  std::promise<void> waiting_started;
  std::promise<bool> waiting_ended;  // true when it ended through the stop
  workers.submit(Lane::waits, [&] {
    waiting_started.set_value();
    waiting_ended.set_value(!never.wait(workers.stop_token()));
  });
  auto started = waiting_started.get_future();
  ASSERT_TRUE(ready_within(started, 10s));

  // Control is busy; two more jobs queue behind it.
  std::promise<void> control_started;
  workers.submit(Lane::control, [&] {
    control_started.set_value();
    control_gate.wait(workers.stop_token());
  });
  auto control_running = control_started.get_future();
  ASSERT_TRUE(ready_within(control_running, 10s));
  bool queued_control_ran = false;
  auto witness = std::make_shared<int>(0);
  std::weak_ptr<int> held = witness;
  workers.submit(Lane::control, [&queued_control_ran, witness] { queued_control_ran = true; });
  witness.reset();

  // Writes queued behind a slow write all land.
  std::vector<int> written;
  std::mutex written_mutex;
  for (int i = 0; i < 5; ++i) {
    workers.submit(Lane::files, [&, i] {
      std::this_thread::sleep_for(2ms);
      std::lock_guard lock(written_mutex);
      written.push_back(i);
    });
  }

  EXPECT_TRUE(workers.shutdown(2s, 10s));
  auto ended = waiting_ended.get_future();
  ASSERT_TRUE(ready_within(ended, 0ms));
  EXPECT_TRUE(ended.get()) << "the wait ended through the stop token";
  EXPECT_FALSE(queued_control_ran);
  EXPECT_TRUE(held.expired()) << "a dropped job lets go of what it held";
  EXPECT_EQ(written, (std::vector<int>{0, 1, 2, 3, 4}));

  bool late = false;
  workers.submit(Lane::waits, [&] { late = true; });
  EXPECT_FALSE(late) << "no new work after the quit";
}

TEST(Workers, AShutdownLeavesAJobThatIgnoresTheStopBehindAfterTheLimit) {
  Workers workers;
  // Shared with the job, which outlives the test's scope once it is left behind.
  auto stuck = std::make_shared<Latch>();
  auto started = std::make_shared<std::promise<void>>();
  workers.submit(Lane::waits, [stuck, started] {
    started->set_value();
    stuck->wait();  // a wait that takes no stop token
  });
  auto running = started->get_future();
  ASSERT_TRUE(ready_within(running, 10s));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(workers.shutdown(100ms, 100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  stuck->release();  // the detached worker ends on its own
}

TEST(Workers, AShutdownFromInsideAJobDoesNotWaitForItself) {
  auto workers = std::make_shared<Workers>();
  std::promise<bool> result;
  workers->submit(Lane::files, [&] { result.set_value(workers->shutdown(10s, 10s)); });
  auto done = result.get_future();
  ASSERT_TRUE(ready_within(done, 5s));
  EXPECT_TRUE(done.get());
}

}  // namespace
}  // namespace tessaline
