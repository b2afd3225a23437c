// Commands that answer from a worker: anything that starts programs, waits on the network or
// on D-Bus, or touches many files, so that the UI thread never waits for it.
#pragma once

#include <functional>
#include <string>

#include "platform/ipc.h"
#include "support/result.h"
#include "support/thread_pool.h"

namespace tessaline::bridge {

// Runs `job` on `pool` and answers `r` with its value or its error text. A job that throws is
// answered with the exception's text (and logged as `what`, see support/guard.h).
void answer_from_pool(ThreadPool& pool, const platform::Responder& r, std::string what,
                      std::function<Result<Json>()> job);

// A job's outcome without a value as an answer: null, or the error text.
Result<Json> null_answer(const Result<void>& result);

}  // namespace tessaline::bridge
