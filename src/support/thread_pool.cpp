/*
 * Workers block on one condition variable until a job is queued or the destructor sets stopping_.
 * Jobs run outside the lock through guarded(), so a throwing job does not end its worker. The two
 * process-wide pools are function-local statics built on first call.
 */
#include "support/thread_pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "support/guard.h"

namespace tessaline {

ThreadPool::ThreadPool(std::size_t threads) {
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void ThreadPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void ThreadPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // This happens only when stopping and the queue is empty, so jobs queued before destruction
      // still run.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    (void)guarded("a pool job", job);
  }
}

ThreadPool& blocking_pool() {
  // Scheme requests arrive in bursts of dozens (a page and its modules); a few threads keep
  // file reads and decompression overlapping without oversubscribing small machines.
  static ThreadPool pool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8));
  return pool;
}

ThreadPool& task_pool() {
  static ThreadPool pool(2);
  return pool;
}

void spawn_detached(std::function<void()> job) {
  try {
    std::thread([job = std::move(job)] { (void)guarded("a detached job", job); }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::abort();
  }
}

}  // namespace tessaline
