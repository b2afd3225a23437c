// Commands that answer from a worker: anything that starts programs, waits on the network or
// on D-Bus, or touches many files, so that the UI thread never waits for it.
#pragma once

#include <functional>
#include <string>

#include "platform/app.h"
#include "platform/ipc.h"
#include "support/result.h"
#include "support/workers.h"

namespace tessaline::bridge {

// Runs `job` on a worker of `lane` and answers `r` with its value or its error text. A job that
// throws is answered with the exception's text (and logged as `what`, see support/guard.h); a
// job dropped unrun at quit leaves `r` to its "dropped" answer.
void answer_from_worker(const platform::App& app, Lane lane, const platform::Responder& r, std::string what,
                        std::function<Result<Json>()> job);

// A job's outcome without a value as an answer: null, or the error text.
Result<Json> null_answer(const Result<void>& result);

}  // namespace tessaline::bridge
