/*
 * Runs bridge commands in tests the way the dashboard page sends them. PendingAnswer splits one
 * mutex-guarded state between the responder handed to the bridge and the test thread that waits,
 * so an answer given on any thread wakes the waiter. ExtensionCaller builds a bridge from the
 * loaded permission tables and trusted origins and registers a mock "main" window. Each call is
 * posted as one JSON message from the app origin, and answer() blocks on what call() returns.
 */
#include "extension_testing.h"

#include <gtest/gtest.h>

#include "shell/bundle_config.h"

namespace tessaline::testing {

platform::Responder PendingAnswer::responder() {
  // The lambda holds its own reference to the shared state, so the responder stays usable after
  // the PendingAnswer that made it is gone.
  return platform::Responder([state = state_](Result<Json> result) {
    {
      std::lock_guard lock(state->mutex);
      state->result = std::move(result);
    }
    state->done.notify_all();
  });
}

std::optional<Result<Json>> PendingAnswer::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The predicate covers spurious wakeups and an answer that came before the wait began. On
  // timeout the result is still empty, so nullopt comes back.
  state_->done.wait_for(lock, timeout, [this] { return state_->result.has_value(); });
  return state_->result;
}

bool PendingAnswer::answered() const {
  std::lock_guard lock(state_->mutex);
  return state_->result.has_value();
}

ExtensionCaller::ExtensionCaller() {
  auto permissions = load_permissions();
  EXPECT_TRUE(permissions) << permissions.error();
  // If the tables fail to load, the test is marked failed but a bridge with empty permissions is
  // still built. Commands are then refused instead of the fixture crashing.
  bridge_ = std::make_unique<bridge::Bridge>(permissions ? std::move(*permissions) : bridge::Permissions(),
                                             platform::TrustedOrigins(trusted_origins()));
  app_->add_window(std::make_shared<platform::mock::MockWindow>("main"));
}

PendingAnswer ExtensionCaller::call(const std::string& command, const Json& args, const std::string& window) {
  PendingAnswer pending;
  const Json message{{"cmd", command}, {"args", args}};
  bridge_->handle(app_, platform::Sender{window, "tessaline-app://localhost/", true}, message.dump(),
                  pending.responder());
  return pending;
}

Result<Json> ExtensionCaller::answer(const std::string& command, const Json& args, const std::string& window) {
  auto result = call(command, args, window).wait();
  EXPECT_TRUE(result.has_value()) << command << " was never answered";
  if (!result) return Err("unanswered");
  return *result;
}

std::string answer_text(const Result<Json>& answer) {
  return answer ? "ok " + answer->dump() : "error " + answer.error();
}

}  // namespace tessaline::testing
