// What every credential store must do, the in-memory fake and the Secret Service alike, as one
// parameterised suite. A binary that links credential_store_contract.cpp instantiates it:
//   INSTANTIATE_TEST_SUITE_P(Fake, CredentialStoreContract, ::testing::Values(StoreUnderTest{...}));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/credential_store.h"

namespace tessaline::platform::testing {

struct StoreUnderTest {
  std::string name;  // the instantiation's label in test names
  std::function<std::shared_ptr<CredentialStore>()> make;
  // Removes every item of `service` (the fixture's own service name), after each test.
  std::function<void(const std::string& service)> clear;
};

class CredentialStoreContract : public ::testing::TestWithParam<StoreUnderTest> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A service name of this test alone, so that a run leaves a user's real items untouched.
  const std::string& service() const { return service_; }
  CredentialStore& store() { return *store_; }

 private:
  std::string service_;
  std::shared_ptr<CredentialStore> store_;
};

// A service name no other test or run uses: "com.tessaline.agentd.test.<pid>.<n>".
std::string unique_test_service();

}  // namespace tessaline::platform::testing
