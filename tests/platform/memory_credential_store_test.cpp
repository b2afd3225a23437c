/*
 * Checks the in-memory mock credential store in two ways. The shared CredentialStoreContract suite
 * runs against it, and direct tests cover what only this store exposes. The direct tests read its
 * counters: item_count per service and name, and store_calls over all calls. They also use its
 * scripted failure, which fail_store sets and clear_store_failure removes. A scripted failure
 * still counts as a call but leaves every stored value as it was.
 */
#include "platform/mock/memory_credential_store.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "credential_store_contract.h"

namespace tessaline::platform::mock {
namespace {

using testing::CredentialStoreContract;
using testing::StoreUnderTest;

// Runs the contract suite once, with a factory that builds a fresh store for each test, and names
// the instance after the param's name field.
INSTANTIATE_TEST_SUITE_P(Memory, CredentialStoreContract,
                         ::testing::Values(StoreUnderTest{
                             "Memory", [] { return std::make_shared<MemoryCredentialStore>(); }, nullptr}),
                         [](const auto& info) { return info.param.name; });

// Items are keyed by service and name together, so the same name under another service counts
// separately.
TEST(MemoryCredentialStore, CountsOneItemPerNameHoweverOftenItIsStored) {
  MemoryCredentialStore store;
  EXPECT_EQ(store.item_count("svc", "daemon-1"), 0u);
  ASSERT_TRUE(store.store("svc", "daemon-1", "a"));
  // The second store under daemon-1 replaces the first value instead of adding an item, which is
  // why its count stays 1.
  ASSERT_TRUE(store.store("svc", "daemon-1", "b"));
  ASSERT_TRUE(store.store("svc", "daemon-2", "c"));
  EXPECT_EQ(store.item_count("svc", "daemon-1"), 1u);
  EXPECT_EQ(store.item_count("svc", "daemon-2"), 1u);
  EXPECT_EQ(store.item_count("other", "daemon-1"), 0u);
  // store_calls counts every call, replacements included: three calls against two items.
  EXPECT_EQ(store.store_calls(), 3u);
}

TEST(MemoryCredentialStore, AScriptedStoreFailureChangesNothingUntilCleared) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store.store("svc", "daemon-1", "old-token"));

  // From here on every store fails with this message, whatever the service or name.
  store.fail_store("the keyring is read-only");
  const auto failed = store.store("svc", "daemon-1", "new-token");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the keyring is read-only");
  const auto kept = store.lookup("svc", "daemon-1");
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ(**kept, "old-token");
  // A name that was never stored fails too, and the failed call creates no entry for it.
  EXPECT_FALSE(store.store("svc", "daemon-2", "token"));
  EXPECT_FALSE(store.contains("svc", "daemon-2"));
  EXPECT_EQ(store.item_count("svc", "daemon-2"), 0u);
  // One success before the failure plus two failed calls makes 3, so failed calls are counted as
  // well.
  EXPECT_EQ(store.store_calls(), 3u);

  store.clear_store_failure();
  ASSERT_TRUE(store.store("svc", "daemon-1", "new-token"));
  const auto replaced = store.lookup("svc", "daemon-1");
  ASSERT_TRUE(replaced && replaced->has_value());
  EXPECT_EQ(**replaced, "new-token");
}

// Four threads race on one shared name and each also writes a name of its own, checking that
// concurrent calls neither duplicate items nor lose counts.
TEST(MemoryCredentialStore, StoresFromManyThreadsKeepOneItemEach) {
  MemoryCredentialStore store;
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kRounds; ++i) {
        (void)store.store("svc", "shared", "from-" + std::to_string(t));
        (void)store.store("svc", "own-" + std::to_string(t), std::to_string(i));
        (void)store.contains("svc", "shared");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(store.item_count("svc", "shared"), 1u);
  // Only store is counted, not contains: 2 stores × 4 threads × 500 rounds = 4000.
  EXPECT_EQ(store.store_calls(), static_cast<std::size_t>(2 * kThreads * kRounds));
  for (int t = 0; t < kThreads; ++t) {
    const auto own = store.lookup("svc", "own-" + std::to_string(t));
    ASSERT_TRUE(own && own->has_value());
    // Only its own thread writes each own-N name, in order, so the last round's value, 499, must
    // be the one kept.
    EXPECT_EQ(**own, std::to_string(kRounds - 1)) << "thread " << t;
  }
}

}  // namespace
}  // namespace tessaline::platform::mock
