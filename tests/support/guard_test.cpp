#include "support/guard.h"

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/log.h"
#include "support/thread_pool.h"

namespace tessaline {
namespace {

TEST(Guard, AnExceptionBecomesItsTextAndAnErrorRecord) {
  log::Capture capture;
  const auto thrown = guarded("loading the settings", [] { throw std::runtime_error("bad YAML"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "bad YAML");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"ERROR app_lib: loading the settings failed: bad YAML"});

  const auto odd = guarded("a job", [] { throw 42; });
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "unknown exception");

  int ran = 0;
  EXPECT_TRUE(guarded("a job", [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
}

TEST(Guard, APoolWorkerOutlivesAThrowingJob) {
  log::Capture capture;
  ThreadPool pool(1);
  std::promise<int> next;
  pool.submit([] { throw std::logic_error("broken job"); });
  pool.submit([&] { next.set_value(7); });
  auto answer = next.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get(), 7);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"ERROR app_lib: a pool job failed: broken job"});
}

}  // namespace
}  // namespace tessaline
