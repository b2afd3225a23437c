// The application's background threads, grouped by what their jobs wait on, so that no kind of
// work can take the threads another kind needs: a page's files are never queued behind a
// download, a hung daemon or a slow disk.
//
//   pages    the scheme's file reads and decompression, nothing else
//   control  daemon control (install, stop, restart, pairing, logs): one job at a time, in the
//            order they arrived, so two of them never interleave their launchctl calls or
//            their files
//   waits    jobs that wait on the network, on other programs or on D-Bus (status reads,
//            update checks, the opener, the credential store); bounded, so a flood of them
//            cannot exhaust the process, and separate from pages and control
//   files    writes the user would miss (settings, window geometry, records): one at a time,
//            in order, and finished at quit
//
// Threads are started when a lane first has more queued work than idle threads, up to the
// lane's bound, and stay until shutdown().
//
// Threads: every method may be called from any thread, jobs included.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

namespace tessaline {

enum class Lane { pages, control, waits, files };

struct WorkerBounds {
  std::size_t pages = 0;  // 0: by core count, 2 to 8 (page loads come in bursts of dozens)
  std::size_t waits = 4;
};

class Workers {
 public:
  explicit Workers(WorkerBounds bounds = {});
  // Shuts down (as shutdown(kQuitLimit)) unless that has been done.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Queues `job` on `lane` and returns at once. A job that throws is logged and its thread
  // goes on (support/guard.h). After shutdown() began, a job for any lane but files is
  // destroyed unrun (so a responder it holds answers with its "dropped" error).
  void submit(Lane lane, std::function<void()> job);

  // Blocks until no lane has a job queued or running: for tests and benchmarks, which must
  // know that what they started has run. Never call it from a job.
  void wait_idle();

  // Requested when shutdown() begins. Network and process waits take it and end early; work
  // that must not be cut short (an install that has replaced its file) simply does not.
  std::stop_token stop_token() const;

  // The quit. Refuses new work, requests stop, drops the jobs still queued on pages, waits and
  // control, and lets the files lane work through its queue. Then waits until `limit` has
  // passed for pages and waits, and until `must_finish_limit` for control and files (a job
  // there may be past the point where stopping would leave things half done). Gives true when
  // every thread has ended; false leaves the stragglers running, detached, and the caller
  // should end the process without running static destructors.
  bool shutdown(std::chrono::milliseconds limit, std::chrono::milliseconds must_finish_limit);

  static constexpr std::chrono::milliseconds kQuitLimit{900};
  static constexpr std::chrono::milliseconds kMustFinishLimit{20000};

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tessaline
