/*
 * Answers process calls from scripts keyed by argv prefix and records each accepted call. Every
 * run_* method goes through answer(), which validates the call, records it, picks the script with
 * the longest matching prefix and takes its next reply. The run method then turns that Reply into
 * the result its way allows. The scripts, the fallback reply and the record are all guarded by
 * mutex_, so tests may script the runner while workers call it.
 */
#include "support/fake_process_runner.h"

#include <algorithm>
#include <cerrno>

namespace tessaline {
namespace {

// Compares element for element over the prefix alone, so an empty prefix matches every argv, while
// {"id", "-u"} does not match {"id"} because the prefix is longer.
bool starts_with(const std::vector<std::string>& argv, const std::vector<std::string>& prefix) {
  return prefix.size() <= argv.size() && std::equal(prefix.begin(), prefix.end(), argv.begin());
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

FakeProcessRunner::Reply FakeProcessRunner::exits(int code, std::string out, std::string err) {
  return Reply{ExitStatus::exited(code), std::move(out), std::move(err), std::nullopt};
}

FakeProcessRunner::Reply FakeProcessRunner::killed_by(int signal) {
  return Reply{ExitStatus::killed_by(signal), {}, {}, std::nullopt};
}

FakeProcessRunner::Reply FakeProcessRunner::cannot_start(int errnum) { return fails(os_error_text(errnum)); }

FakeProcessRunner::Reply FakeProcessRunner::fails(std::string text) {
  // The status is never read here, because run_* return the error before looking at it.
  return Reply{ExitStatus::exited(0), {}, {}, std::move(text)};
}

void FakeProcessRunner::on(std::vector<std::string> prefix, Reply reply) {
  std::lock_guard lock(mutex_);
  for (auto& script : scripts_) {
    // A prefix that is already scripted gets the reply queued, so at most one script exists per
    // prefix, and the longest-match choice in answer() never ties.
    if (script.prefix == prefix) {
      script.replies.push_back(std::move(reply));
      return;
    }
  }
  scripts_.push_back(Script{std::move(prefix), {std::move(reply)}});
}

void FakeProcessRunner::answer_from_now_on(std::vector<std::string> prefix, Reply reply) {
  std::lock_guard lock(mutex_);
  for (auto& script : scripts_) {
    if (script.prefix == prefix) {
      script.replies.clear();
      script.replies.push_back(std::move(reply));
      return;
    }
  }
  scripts_.push_back(Script{std::move(prefix), {std::move(reply)}});
}

void FakeProcessRunner::otherwise(Reply reply) {
  std::lock_guard lock(mutex_);
  otherwise_ = std::move(reply);
}

std::vector<FakeProcessRunner::Call> FakeProcessRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeProcessRunner::lines() const {
  std::vector<std::string> out;
  // calls() copies the record under the lock; formatting happens on that copy with no lock held.
  for (const auto& recorded : calls()) {
    std::string line(process_way_name(recorded.way));
    for (const auto& arg : recorded.call.argv) line += " " + arg;
    out.push_back(std::move(line));
  }
  return out;
}

Result<FakeProcessRunner::Reply> FakeProcessRunner::answer(ProcessWay way, const ProcessCall& call) {
  // Refused before taking the lock and before recording, so a refused call never appears in
  // calls().
  if (auto checked = check_process_call(call, way); !checked) return Err(checked.error());
  std::lock_guard lock(mutex_);
  calls_.push_back(Call{way, call});
  Script* best = nullptr;
  for (auto& script : scripts_) {
    if (starts_with(call.argv, script.prefix) && (best == nullptr || script.prefix.size() > best->prefix.size())) {
      best = &script;
    }
  }
  if (best == nullptr) return otherwise_.value_or(cannot_start(ENOENT));
  // Every script is created with one reply and is never emptied, because pop_front stops at one;
  // with on(A, r1) and then on(A, r2), the first call gets r1 and every later call gets r2.
  Reply reply = best->replies.front();
  if (best->replies.size() > 1) best->replies.pop_front();
  return reply;
}

Result<ProcessOutput> FakeProcessRunner::run_captured(const ProcessCall& call) {
  auto reply = answer(ProcessWay::captured, call);
  if (!reply) return Err(reply.error());
  // A scripted error wins over the status and output, whatever the way.
  if (reply->error) return Err(*reply->error);
  return ProcessOutput{reply->status, bytes_of(reply->out), bytes_of(reply->err)};
}

Result<ExitStatus> FakeProcessRunner::run_inherited(const ProcessCall& call) {
  auto reply = answer(ProcessWay::inherited, call);
  if (!reply) return Err(reply.error());
  if (reply->error) return Err(*reply->error);
  return reply->status;
}

Result<void> FakeProcessRunner::start_detached(const ProcessCall& call) {
  auto reply = answer(ProcessWay::detached, call);
  if (!reply) return Err(reply.error());
  if (reply->error) return Err(*reply->error);
  return {};
}

}  // namespace tessaline
