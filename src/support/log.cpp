/*
 * Filters log records by per-target level directives and hands them to one shared sink. The log()
 * templates call enabled() and write(); write() first keeps warnings and errors, redacted, in a
 * bounded in-memory list, then checks the sink and the directives under the state mutex.
 * configure() and reset() replace the directives, the sink and an atomic lowest level together.
 * Capture installs an in-memory sink through configure() and calls reset() when it is destroyed.
 */
#include "support/log.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "support/redact.h"

namespace tessaline::log {
namespace {

struct Directive {
  std::string target;  // empty: the default for every target
  Level level;
};

// Directives and sink are read and replaced only under the mutex; a null sink means nothing is
// written.
struct State {
  std::mutex mutex;
  std::vector<Directive> directives;
  std::shared_ptr<Sink> sink;
};

State& state() {
  static State instance;
  return instance;
}

// The lowest level any directive enables; records below it are dropped without a lock.
std::atomic<int> lowest_enabled{static_cast<int>(Level::off)};

// Matches whole path segments: "app_lib::config" covers "app_lib::config" and "app_lib::config::x"
// but not "app_lib::configx"; an empty directive covers every target.
bool covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// The longest covering directive wins, and `>=` lets a later one of equal length win: "warn,info"
// gives info. For "error,app_lib::frontend_cache=trace" and target app_lib::frontend_cache,
// lengths 0 and 23 both cover, so trace wins. No match gives off.
Level level_for(const std::vector<Directive>& directives, std::string_view target) {
  Level level = Level::off;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& d : directives) {
    if (!covers(d.target, target)) continue;
    if (!matched || d.target.size() >= best) {
      level = d.level;
      best = d.target.size();
      matched = true;
    }
  }
  return level;
}

// Exact, case-sensitive match, with "warning" as a second spelling of warn.
Result<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"warning", Level::warn}, {"error", Level::error},
      {"off", Level::off}};
  for (const auto& [name, level] : names) {
    if (text == name) return level;
  }
  return Err("unknown log level \"" + std::string(text) + "\"");
}

// Empty items are skipped, so "warn,,debug," parses. Nothing is trimmed, so " warn" is an unknown
// level. The level is checked before the target, so "=bogus" reports the level.
Result<std::vector<Directive>> parse_directives(std::string_view text) {
  std::vector<Directive> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(item);
      if (!level) return Err(level.error());
      out.push_back({"", *level});
    } else {
      auto level = parse_level(item.substr(eq + 1));
      if (!level) return Err(level.error());
      if (eq == 0) return Err("log directive without a target: \"" + std::string(item) + "\"");
      out.push_back({std::string(item.substr(0, eq)), *level});
    }
  }
  return out;
}

class StderrSink final : public Sink {
 public:
  // The logger itself passes and flushes every record, because filtering has already happened in
  // write().
  StderrSink() : logger_("tessaline", std::make_shared<spdlog::sinks::stderr_sink_mt>()) {
    logger_.set_pattern("%Y-%m-%dT%H:%M:%S.%e %v");
    logger_.set_level(spdlog::level::trace);
    logger_.flush_on(spdlog::level::trace);
  }
  void write(const Record& r) override {
    // Always logged at spdlog's info level; the record's own level is in the text, padded to five
    // characters.
    logger_.log(spdlog::level::info, "{:5} {}: {}", level_name(r.level), r.target, r.message);
  }

 private:
  spdlog::logger logger_;
};

// The last warnings and errors, redacted as they arrive.
struct RecentProblems {
  std::mutex mutex;
  std::deque<std::string> lines;
};

RecentProblems& recent() {
  static RecentProblems instance;
  return instance;
}

// If gmtime_r fails, the stamp stays empty. After each push the oldest lines are dropped, so a
// 21st problem evicts the first.
void remember_problem(Level level, std::string_view target, std::string_view message) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  char stamp[32] = "";
  if (::gmtime_r(&now, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line = fmt::format("{} {} {}: {}", stamp, level_name(level), target, redact_secrets(message));
  auto& r = recent();
  std::lock_guard lock(r.mutex);
  r.lines.push_back(std::move(line));
  while (r.lines.size() > kRecentProblemLimit) r.lines.pop_front();
}

}  // namespace

std::vector<std::string> recent_problems() {
  auto& r = recent();
  std::lock_guard lock(r.mutex);
  return {r.lines.begin(), r.lines.end()};
}

void clear_recent_problems() {
  auto& r = recent();
  std::lock_guard lock(r.mutex);
  r.lines.clear();
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: return "OFF";
  }
  // Reached only for a value outside the enumeration.
  return "?";
}

bool enabled(Level level, std::string_view target) {
  // Fast path: a level below every directive's level can never pass, so it returns without taking
  // the lock.
  if (static_cast<int>(level) < lowest_enabled.load(std::memory_order_relaxed)) return false;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.sink && level != Level::off && level >= level_for(s.directives, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  // Kept before the sink check, so problems are remembered even while logging is off.
  if (level >= Level::warn && level != Level::off) remember_problem(level, target, message);
  std::shared_ptr<Sink> sink;
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.sink || level == Level::off || level < level_for(s.directives, target)) return;
    // The shared_ptr copy keeps the sink alive if reset() runs meanwhile, and writing outside the
    // lock stops a slow sink from blocking other threads.
    sink = s.sink;
  }
  sink->write(Record{level, std::string(target), std::string(message)});
}

Result<void> configure(std::string_view directives, std::shared_ptr<Sink> sink) {
  // Parsing comes before locking, so an invalid list leaves the state untouched.
  auto parsed = parse_directives(directives);
  if (!parsed) return Err(parsed.error());
  int lowest = static_cast<int>(Level::off);
  // "warn,app_lib::config=debug" gives debug; an empty list leaves off, so nothing passes.
  for (const auto& d : *parsed) lowest = std::min(lowest, static_cast<int>(d.level));
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.directives = std::move(*parsed);
  s.sink = std::move(sink);
  lowest_enabled.store(lowest, std::memory_order_relaxed);
  return {};
}

void reset() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.directives.clear();
  s.sink.reset();
  lowest_enabled.store(static_cast<int>(Level::off), std::memory_order_relaxed);
}

void configure_from_env() {
  const char* value = std::getenv("TESSALINE_LOG");
  if (value == nullptr || *value == '\0') return;
  // On failure the earlier configuration stays in place.
  if (auto r = configure(value, std::make_shared<StderrSink>()); !r) {
    std::fprintf(stderr, "TESSALINE_LOG ignored: %s\n", r.error().c_str());
  }
}

class Capture::Store final : public Sink {
 public:
  void write(const Record& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

Capture::Capture(std::string_view directives) : store_(std::make_shared<Store>()) {
  if (auto r = configure(directives, store_); !r) {
    std::fprintf(stderr, "log capture: %s\n", r.error().c_str());
    // Bad directives end the process, since a test would otherwise run without capture.
    std::abort();
  }
}

// reset() turns all logging off, including any configure() made after this capture started.
Capture::~Capture() { reset(); }

std::vector<Record> Capture::records() const { return store_->records(); }

std::vector<std::string> Capture::lines() const {
  std::vector<std::string> out;
  for (const auto& r : store_->records()) {
    out.push_back(std::string(level_name(r.level)) + " " + r.target + ": " + r.message);
  }
  return out;
}

}  // namespace tessaline::log
