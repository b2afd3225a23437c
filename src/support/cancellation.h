// The user's Cancel for one kind of long operation (an update check, an install): each run
// takes a ticket when it is asked for, and cancel() stops every ticket outstanding at that
// moment. A ticket taken after the cancel is not affected, so a Cancel never spills over onto
// the next run.
//
// Threads: every member of Cancellation may be called from any thread at any time; cancel()
// only requests stops and never waits, so it answers at once on the UI thread while the
// operation it cancels still runs on a worker. A Ticket belongs to the run that took it (its
// members may be read from any thread); dropping it ends its part in later cancels.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>

namespace tessaline {

class Cancellation {
  struct Entry {
    std::stop_source cancelled;  // the user's Cancel alone
    std::stop_source stop;       // the Cancel or the outer stop (a quit)
  };
  struct State {
    std::mutex mutex;
    std::set<std::shared_ptr<Entry>> running;
  };

 public:
  class Ticket {
   public:
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->running.erase(entry_);
    }

    // Stops on the Cancel or on the outer token given to begin(): what the run's waits take.
    std::stop_token token() const { return entry_->stop.get_token(); }
    // Stops on the Cancel only: for the steps a quit lets finish but a Cancel must not.
    std::stop_token cancel_token() const { return entry_->cancelled.get_token(); }
    // The Cancel reached this run (a quit alone does not count).
    bool cancelled() const { return entry_->cancelled.stop_requested(); }

   private:
    friend class Cancellation;
    using Link = std::stop_callback<std::function<void()>>;
    Ticket(std::shared_ptr<State> state, std::shared_ptr<Entry> entry, const std::stop_token& outer)
        : state_(std::move(state)),
          entry_(std::move(entry)),
          from_cancel_(std::make_unique<Link>(entry_->cancelled.get_token(),
                                              [e = entry_.get()] { e->stop.request_stop(); })),
          from_outer_(std::make_unique<Link>(outer, [e = entry_.get()] { e->stop.request_stop(); })) {}

    std::shared_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
    // Destroyed before entry_ (declared after it): no link fires into a freed entry.
    std::unique_ptr<Link> from_cancel_;
    std::unique_ptr<Link> from_outer_;
  };

  // A ticket for one run; its token() also stops when `outer` does.
  Ticket begin(const std::stop_token& outer = {}) {
    auto entry = std::make_shared<Entry>();
    {
      std::lock_guard lock(state_->mutex);
      state_->running.insert(entry);
    }
    return Ticket(state_, std::move(entry), outer);
  }

  // Stops every run that holds a ticket now; does nothing when none does.
  void cancel() {
    std::set<std::shared_ptr<Entry>> running;
    {
      std::lock_guard lock(state_->mutex);
      running = state_->running;
    }
    // Outside the lock: a stop runs the run's own callbacks (a woken network wait, say).
    for (const auto& entry : running) entry->cancelled.request_stop();
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tessaline
