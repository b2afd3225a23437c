#include "support/workers.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "support/guard.h"

namespace tessaline {
namespace {

constexpr std::size_t kLaneCount = 4;

std::size_t index_of(Lane lane) { return static_cast<std::size_t>(lane); }

const char* lane_name(Lane lane) {
  switch (lane) {
    case Lane::pages:
      return "a page job";
    case Lane::control:
      return "a daemon control job";
    case Lane::waits:
      return "a background job";
    case Lane::files:
      return "a file job";
  }
  return "a job";
}

struct LaneState {
  std::size_t bound = 1;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;  // started and not yet ended
  std::size_t idle = 0;     // of those, waiting for a job
  std::vector<std::thread> handles;
};

// The workers whose thread this is, if it is one: a shutdown from inside a job (the last
// handle of an application dropped by its own worker) must not wait for its own thread.
thread_local const void* current_workers = nullptr;
thread_local Lane current_lane = Lane::pages;

}  // namespace

// Shared with every worker thread, so a straggler detached at a late shutdown never touches
// freed memory.
struct Workers::Shared {
  std::mutex mutex;
  std::condition_variable wake;   // a job was queued, or the lanes are stopping
  std::condition_variable ended;  // a thread ended or became idle
  std::array<LaneState, kLaneCount> lanes;
  bool stopping = false;
  bool shut_down = false;
  std::stop_source stop;

  void work(Lane lane);
};

void Workers::Shared::work(Lane lane) {
  current_workers = this;
  current_lane = lane;
  LaneState& state = lanes[index_of(lane)];
  std::unique_lock lock(mutex);
  for (;;) {
    ++state.idle;
    ended.notify_all();  // wait_idle() may be waiting for this thread to become idle
    wake.wait(lock, [&] { return stopping || !state.queue.empty(); });
    --state.idle;
    if (state.queue.empty()) break;  // stopping, and nothing left that must run
    std::function<void()> job = std::move(state.queue.front());
    state.queue.pop_front();
    lock.unlock();
    (void)guarded(lane_name(lane), job);
    job = nullptr;  // whatever the job held goes before the lock is taken again
    lock.lock();
  }
  --state.threads;
  ended.notify_all();
}

Workers::Workers(WorkerBounds bounds) : shared_(std::make_shared<Shared>()) {
  const std::size_t pages =
      bounds.pages > 0 ? bounds.pages : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
  shared_->lanes[index_of(Lane::pages)].bound = pages;
  shared_->lanes[index_of(Lane::control)].bound = 1;
  shared_->lanes[index_of(Lane::waits)].bound = std::max<std::size_t>(bounds.waits, 1);
  shared_->lanes[index_of(Lane::files)].bound = 1;
}

Workers::~Workers() {
  bool done = false;
  {
    std::lock_guard lock(shared_->mutex);
    done = shared_->shut_down;
  }
  if (!done) (void)shutdown(kQuitLimit, kMustFinishLimit);
}

void Workers::submit(Lane lane, std::function<void()> job) {
  std::unique_lock lock(shared_->mutex);
  LaneState& state = shared_->lanes[index_of(lane)];
  if (shared_->stopping && lane != Lane::files) {
    lock.unlock();
    return;  // `job` is destroyed here, outside the lock
  }
  if (shared_->shut_down) {
    // Too late even for a write: the files lane has been drained and joined. Run it here
    // rather than lose it; only a straggler of another lane can get here.
    lock.unlock();
    (void)guarded(lane_name(lane), job);
    return;
  }
  state.queue.push_back(std::move(job));
  if (state.idle < state.queue.size() && state.threads < state.bound) {
    try {
      state.handles.emplace_back([shared = shared_, lane] { shared->work(lane); });
      ++state.threads;
    } catch (const std::system_error& e) {
      // The lane's existing threads take the job; with none, nothing ever would.
      if (state.threads == 0) {
        std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
        std::abort();
      }
    }
  }
  lock.unlock();
  shared_->wake.notify_all();
}

void Workers::wait_idle() {
  std::unique_lock lock(shared_->mutex);
  shared_->ended.wait(lock, [&] {
    return std::all_of(shared_->lanes.begin(), shared_->lanes.end(),
                       [](const LaneState& lane) { return lane.queue.empty() && lane.idle == lane.threads; });
  });
}

std::stop_token Workers::stop_token() const { return shared_->stop.get_token(); }

bool Workers::shutdown(std::chrono::milliseconds limit, std::chrono::milliseconds must_finish_limit) {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->shut_down) return true;
    shared_->stopping = true;
    for (Lane lane : {Lane::pages, Lane::control, Lane::waits}) {
      auto& queue = shared_->lanes[index_of(lane)].queue;
      for (auto& job : queue) dropped.push_back(std::move(job));
      queue.clear();
    }
  }
  shared_->stop.request_stop();
  shared_->wake.notify_all();
  dropped.clear();  // outside the lock: destroying a job may answer a call

  const auto start = std::chrono::steady_clock::now();
  bool all_ended = true;
  std::vector<std::thread> handles;
  {
    std::unique_lock lock(shared_->mutex);
    const bool inside = current_workers == shared_.get();
    const auto lane_done = [&](Lane lane) {
      return shared_->lanes[index_of(lane)].threads == (inside && current_lane == lane ? 1U : 0U);
    };
    for (Lane lane : {Lane::files, Lane::control, Lane::pages, Lane::waits}) {
      const bool must_finish = lane == Lane::files || lane == Lane::control;
      const auto deadline = start + (must_finish ? must_finish_limit : limit);
      if (!shared_->ended.wait_until(lock, deadline, [&] { return lane_done(lane); })) all_ended = false;
    }
    for (auto& state : shared_->lanes) {
      for (auto& handle : state.handles) handles.push_back(std::move(handle));
      state.handles.clear();
    }
    shared_->shut_down = true;
  }
  for (auto& handle : handles) {
    // A thread that has ended its loop only has to return; one that has not is left running.
    if (all_ended && handle.get_id() != std::this_thread::get_id()) {
      handle.join();
    } else {
      handle.detach();
    }
  }
  return all_ended;
}

}  // namespace tessaline
