// Calls an extension's commands the way the page does: through a bridge with the
// application's own permission tables, from the main window's dashboard page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/bridge.h"
#include "platform/mock/mock_app.h"

namespace tessaline::testing {

// One call's answer, which may come later and from another thread.
class PendingAnswer {
 public:
  platform::Responder responder();
  // The answer once it has come, waiting up to `timeout`; nothing if it has not.
  std::optional<Result<Json>> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool answered() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<Json>> result;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class ExtensionCaller {
 public:
  // A bridge with the application's permissions and no commands; the test installs the
  // extension under test on bridge(). The mock app has the window "main".
  ExtensionCaller();

  bridge::Bridge& bridge() { return *bridge_; }
  const std::shared_ptr<platform::mock::MockApp>& app() const { return app_; }

  // Posts {"cmd": command, "args": args} from the dashboard in window `window`.
  PendingAnswer call(const std::string& command, const Json& args, const std::string& window = "main");
  // call() and wait for its answer; an unanswered call fails the test and gives an error.
  Result<Json> answer(const std::string& command, const Json& args, const std::string& window = "main");

 private:
  std::shared_ptr<platform::mock::MockApp> app_ = std::make_shared<platform::mock::MockApp>();
  std::unique_ptr<bridge::Bridge> bridge_;
};

// "ok <json>" or "error <text>": one comparable text for a table of expected answers.
std::string answer_text(const Result<Json>& answer);

}  // namespace tessaline::testing
