#include "support/gate.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace tessaline {
namespace {

using std::chrono::milliseconds;

TEST(Gate, OpeningReleasesAWaiterAndLeavesTheGateOpen) {
  Gate gate;
  auto waiter = std::async(std::launch::async, [&gate] { return gate.wait_for(milliseconds(60'000)); });
  // The waiter is still held while the gate is closed.
  EXPECT_EQ(waiter.wait_for(milliseconds(50)), std::future_status::timeout);
  gate.open();
  ASSERT_EQ(waiter.wait_for(milliseconds(10'000)), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(gate.wait_for(milliseconds(0)));
  gate.open();  // a second opening changes nothing
  EXPECT_TRUE(gate.wait_for(milliseconds(0)));
}

TEST(Gate, AClosedGateLetsGoAfterTheBoundAndSaysSo) {
  Gate gate;
  EXPECT_FALSE(gate.wait_for(milliseconds(20)));
}

}  // namespace
}  // namespace tessaline
