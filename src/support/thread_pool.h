// A fixed set of worker threads taking jobs from one queue. The process has two, created on
// first use: the blocking pool (file work of scheme requests, frontend commands) and the
// task pool (asynchronous commands, which may wait on blocking jobs but never the reverse).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaline {

class ThreadPool {
 public:
  explicit ThreadPool(std::size_t threads);
  // Finishes the jobs already queued, then joins the workers.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `job`; returns at once. Any thread. A job that throws is logged and the worker
  // goes on (see guard.h).
  void submit(std::function<void()> job);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

ThreadPool& blocking_pool();
ThreadPool& task_pool();

// Runs `job` on a new detached thread that nobody waits for, through the guard (a throw is
// logged). A thread that cannot be created ends the process with "failed to spawn thread" on
// standard error: the caller's work (a save, a maintenance run) would otherwise vanish
// silently. Any thread.
void spawn_detached(std::function<void()> job);

}  // namespace tessaline
