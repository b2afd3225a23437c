/*
 * Turns the handled exception into text, and logs a failed job so that no exception from logging
 * escapes.
 */
#include "support/guard.h"

#include <exception>

#include "support/log.h"

namespace tessaline {

std::string current_exception_text() {
  try {
    // Rethrows to match the active exception's type; with no exception active, std::terminate
    // runs.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void log_job_exception(std::string_view what, std::string_view text) noexcept {
  try {
    log::error(log::target::shell, "{} failed: {}", what, text);
  } catch (...) {
    // Nothing left to report with.
  }
}

}  // namespace tessaline
