/*
 * Turns a launchd job print into a JobReading by walking it line by line and counting braces, so
 * that only "name = value" lines directly inside the job's own block are read. whole_number takes
 * a trimmed text only if all of it is an int. Signal lines go through signal_number first. The
 * exit code and the signal are held apart until the end, so the signal wins whichever comes first.
 */
#include "daemon_manager/launchd_print.h"

#include <charconv>

#include "support/utf8.h"

namespace tessaline::daemon_manager {
namespace {

std::optional<int> whole_number(std::string_view text) {
  text = utf8::trim_white_space(text);
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so the end check turns "12abc" into nothing; a value
  // beyond int range also gives nothing.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "Killed: 9", "Terminated: 15": the number after the last colon; a bare number also reads.
std::optional<int> signal_number(std::string_view text) {
  // For "Killed: 9" the last colon is at 6 and " 9" trims to 9; without a colon the whole text is
  // tried.
  const auto colon = text.rfind(':');
  return whole_number(colon == std::string_view::npos ? text : text.substr(colon + 1));
}

}  // namespace

JobReading parse_launchd_print(std::string_view text) {
  JobReading reading;
  std::optional<JobExit> exit_code;
  std::optional<JobExit> signal;
  // The job's header line "... = {" takes this to 1, a nested "endpoints = {" to 2, and each "}"
  // back down, never below zero.
  int depth = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = utf8::trim_white_space(line);
    if (line.empty()) continue;
    const bool opens = line.back() == '{';
    if (line == "}") {
      if (depth > 0) --depth;
      continue;
    }
    if (opens) {
      ++depth;
      continue;
    }
    if (depth != 1) continue;
    const auto eq = line.find(" = ");
    if (eq == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, eq);
    const std::string_view value = utf8::trim_white_space(line.substr(eq + 3));
    if (name == "state") {
      reading.state = std::string(value);
    } else if (name == "pid") {
      reading.pid = whole_number(value);
    } else if (name == "runs") {
      reading.runs = whole_number(value);
    } else if (name == "last exit code") {
      if (auto code = whole_number(value)) exit_code = JobExit{false, *code};
    } else if (name == "last terminating signal") {
      if (auto number = signal_number(value)) signal = JobExit{true, *number};
    }
  }
  // A signal, if one was read, replaces the exit code.
  reading.last_exit = signal ? signal : exit_code;
  return reading;
}

}  // namespace tessaline::daemon_manager
