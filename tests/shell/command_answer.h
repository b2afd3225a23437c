// A command sent to the bridge as the dashboard's main frame sends it, and its answer, which
// may come at once or later from a worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "bridge/bridge.h"
#include "support/json.h"

namespace tessaline::testing {

struct Answer {
  std::mutex mutex;
  std::condition_variable done;
  bool answered = false;
  Result<Json> result = Err("unanswered");
};

inline std::shared_ptr<Answer> send_command(const bridge::Bridge& bridge, const platform::AppHandle& app,
                                            const std::string& message) {
  auto answer = std::make_shared<Answer>();
  bridge.handle(app, platform::Sender{"main", "tessaline-app://localhost/", true}, message,
                platform::Responder([answer](Result<Json> r) {
                  std::lock_guard lock(answer->mutex);
                  answer->result = std::move(r);
                  answer->answered = true;
                  answer->done.notify_all();
                }));
  return answer;
}

// The answer, once it came; a failure of the test when none came within 30 s.
inline Result<Json> wait_for_answer(const std::shared_ptr<Answer>& answer) {
  std::unique_lock lock(answer->mutex);
  EXPECT_TRUE(answer->done.wait_for(lock, std::chrono::seconds(30), [&] { return answer->answered; }));
  return answer->result;
}

}  // namespace tessaline::testing
