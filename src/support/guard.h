// The one guard between the event loop's jobs and exceptions. Every place where the loop or a
// worker runs a job (UI-thread tasks, timers, worker lanes, scheme requests, command handlers,
// toolkit callbacks) calls the job through `guarded`: a job that throws is logged at error level on app_lib and
// reported to its caller as failed, and the process goes on. Libraries used by the features
// (the standard file system calls, YAML and JSON readers) throw; one bad file or request must
// not end the application.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "support/result.h"

namespace tessaline {

// The text of the exception being handled; call inside a catch block only.
std::string current_exception_text();

// Logs "<what> failed: <exception text>" at error level on app_lib.
void log_job_exception(std::string_view what, std::string_view text) noexcept;

// Runs `job`; gives nothing when it returned, or the exception's text when it threw (after
// logging it). Never throws. Any thread.
template <class Job>
Result<void> guarded(std::string_view what, Job&& job) noexcept {
  try {
    std::forward<Job>(job)();
    return {};
  } catch (...) {
    std::string text = current_exception_text();
    log_job_exception(what, text);
    return Err(std::move(text));
  }
}

}  // namespace tessaline
