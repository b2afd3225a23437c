/*
 * Copies of a Responder share one State, which holds the callback and an atomic flag. resolve and
 * reject both go through answer. Whichever call flips the flag first passes its result to the
 * callback, and the State's destructor rejects the call if no copy answered it.
 */
#include "platform/ipc.h"

#include <atomic>

#include "support/json.h"

namespace tessaline::platform {

struct Responder::State {
  explicit State(Callback cb) : callback(std::move(cb)) {}
  ~State() {
    // Every call gets an answer, even from a task that lost its way.
    if (!answered.exchange(true)) callback(Err("command ended without an answer"));
  }
  void answer(Result<Json> result) {
    // The exchange lets exactly one answer through, even when two threads answer at the same
    // moment.
    if (!answered.exchange(true)) callback(std::move(result));
  }

  Callback callback;
  std::atomic<bool> answered{false};
};

Responder::Responder(Callback callback) : state_(std::make_shared<State>(std::move(callback))) {}

void Responder::resolve(Json value) const { state_->answer(std::move(value)); }

void Responder::reject(std::string error) const { state_->answer(Err(std::move(error))); }

bool Responder::answered() const { return state_->answered.load(); }

}  // namespace tessaline::platform
