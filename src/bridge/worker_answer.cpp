/*
 * Runs the job on a worker of the lane and answers the responder once: a throw caught by guarded,
 * then the job's own error, else its JSON value.
 */
#include "bridge/worker_answer.h"

#include <utility>

#include "support/guard.h"
#include "support/json.h"

namespace tessaline::bridge {

void answer_from_worker(const platform::App& app, Lane lane, const platform::Responder& r, std::string what,
                        std::function<Result<Json>()> job) {
  app.submit(lane, [r, what = std::move(what), job = std::move(job)] {
    // Starts as null so that a job that throws before assigning still leaves a valid result.
    Result<Json> result = Json(nullptr);
    const auto ran = guarded(what, [&] { result = job(); });
    if (!ran) return r.reject(ran.error());
    if (!result) return r.reject(result.error());
    r.resolve(std::move(*result));
  });
}

Result<Json> null_answer(const Result<void>& result) {
  if (!result) return Err(result.error());
  return Json(nullptr);
}

}  // namespace tessaline::bridge
