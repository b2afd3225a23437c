/*
 * Runs one contract against whichever credential store a test binary instantiates it with. Each
 * test gets a fresh store from the parameter's make and a service name of its own, so tests and
 * parallel runs never see each other's items. Every check reads back through lookup and contains
 * and tells apart the three answers lookup can give: an error, no item, or the secret. After each
 * test, TearDown clears the fixture's service through the parameter's clear when one is given; a
 * test that writes a second service clears that one itself.
 */
#include "credential_store_contract.h"

#include <unistd.h>

#include <atomic>
#include <optional>
#include <vector>

#include "test_support.h"

namespace tessaline::platform::testing {

using tessaline::testing::shown;

// The process id and a counter shared by every call in the process make the name unique. For
// example, the third call in process 4242 ends in "4242.2". The atomic keeps two threads from
// drawing the same number.
std::string unique_test_service() {
  static std::atomic<int> next{0};
  return "com.tessaline.agentd.test." + std::to_string(::getpid()) + "." + std::to_string(next++);
}

void CredentialStoreContract::SetUp() {
  service_ = unique_test_service();
  // Each test gets a new store from the parameter's factory. The ASSERT ends SetUp on a null
  // store, so the test body never dereferences it through store().
  store_ = GetParam().make();
  ASSERT_NE(store_, nullptr);
}

void CredentialStoreContract::TearDown() {
  // clear may be empty for a store that needs no cleanup. Only the fixture's own service is
  // cleared here.
  if (GetParam().clear) GetParam().clear(service_);
}

namespace {

// The secret, or the error text when the lookup failed, or "(none)".
std::string looked_up(CredentialStore& store, std::string_view service, std::string_view account) {
  const auto found = store.lookup(service, account);
  // A failed lookup becomes text with an "error: " prefix, so an EXPECT_EQ against a secret or
  // "(none)" fails and shows the reason.
  if (!found) return "error: " + found.error();
  // The success value is itself optional: an empty one means the item does not exist, which is not
  // an error.
  return found->has_value() ? **found : "(none)";
}

TEST_P(CredentialStoreContract, AnItemThatWasNeverStoredIsAbsent) {
  EXPECT_FALSE(store().contains(service(), "daemon-1"));
  EXPECT_EQ(looked_up(store(), service(), "daemon-1"), "(none)");
}

TEST_P(CredentialStoreContract, GivesBackTheSecretItWasGivenByteForByte) {
  struct Case {
    std::string account;
    std::string secret;
  };
  // The cases cover a plain token and an empty secret. One has an embedded NUL, where the explicit
  // length 12 keeps the bytes after it. Others cover quotes, a backslash and a newline with
  // non-ASCII bytes, and an 8192-byte secret. The last uses a non-ASCII account name with spaces.
  const std::vector<Case> cases = {
      {"daemon-plain", "tok_3f9a1c7e5b2d4f60"},
      {"daemon-empty", ""},
      {"daemon-text", "with spaces, \"quotes\", back\\slash,\nnewline and \xC3\xA9\xE2\x82\xAC"},
      {"daemon-nul", std::string("before\0after", 12)},
      {"daemon-long", std::string(8192, 'k')},
      {"\xE6\x97\xA5\xE6\x9C\xAC id with spaces", "non-ASCII account"},
  };
  for (const auto& c : cases) {
    const auto stored = store().store(service(), c.account, c.secret);
    // A failed store stops the test, since every later check on that account would only repeat the
    // failure.
    ASSERT_TRUE(stored) << "account " << shown(c.account) << ": " << stored.error();
    EXPECT_TRUE(store().contains(service(), c.account)) << "account " << shown(c.account);
    // Both sides go through shown, so a mismatch is reported in the same form on each side,
    // including the NUL and newline cases.
    EXPECT_EQ(shown(looked_up(store(), service(), c.account)), shown(c.secret)) << "account " << shown(c.account);
  }
}

TEST_P(CredentialStoreContract, StoringAgainReplacesTheSecret) {
  ASSERT_TRUE(store().store(service(), "daemon-1", "first-token"));
  ASSERT_TRUE(store().store(service(), "daemon-1", "second-token"));
  // A second store under the same pair must overwrite the first secret, not keep it or add a
  // second item.
  EXPECT_EQ(looked_up(store(), service(), "daemon-1"), "second-token");
}

TEST_P(CredentialStoreContract, AnItemIsNamedByBothAttributesExactly) {
  const std::string other_service = service() + ".other";
  ASSERT_TRUE(store().store(service(), "daemon-1", "secret-of-1"));
  ASSERT_TRUE(store().store(service(), "daemon-12", "secret-of-12"));

  // Neighbouring names, prefixes and swapped attributes name other items.
  struct Case {
    std::string service;
    std::string account;
    std::string expected;
  };
  // Each case names one pair of attributes and what lookup must give for it. A prefix ("daemon-"),
  // an extension ("daemon-123"), a change of case, an empty account, a suffixed service and the
  // two attributes swapped must each miss.
  const std::vector<Case> cases = {
      {service(), "daemon-1", "secret-of-1"},
      {service(), "daemon-12", "secret-of-12"},
      {service(), "daemon-", "(none)"},
      {service(), "daemon-123", "(none)"},
      {service(), "DAEMON-1", "(none)"},
      {service(), "", "(none)"},
      {other_service, "daemon-1", "(none)"},
      {"daemon-1", service(), "(none)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looked_up(store(), c.service, c.account), c.expected) << shown(c.service) << " / " << shown(c.account);
    // contains must agree with lookup: true exactly when a secret is expected.
    EXPECT_EQ(store().contains(c.service, c.account), c.expected != "(none)")
        << shown(c.service) << " / " << shown(c.account);
  }
}

TEST_P(CredentialStoreContract, RemovingAServiceDeletesEveryAccountOfItAndNothingElse) {
  const std::string other_service = service() + ".other";
  ASSERT_TRUE(store().store(service(), "daemon-1", "secret-of-1"));
  ASSERT_TRUE(store().store(service(), "daemon-2", "secret-of-2"));
  // This item's service only starts with the fixture's service, so it shows that remove_all does
  // not match by prefix.
  ASSERT_TRUE(store().store(other_service, "daemon-1", "neighbour"));

  const auto removed = store().remove_all(service());
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(store().contains(service(), "daemon-1"));
  EXPECT_FALSE(store().contains(service(), "daemon-2"));
  // lookup is checked as well as contains, because the two are separate calls on the store.
  EXPECT_EQ(looked_up(store(), service(), "daemon-2"), "(none)");
  EXPECT_EQ(looked_up(store(), other_service, "daemon-1"), "neighbour");

  // Nothing left to delete is not an error: a removal can be asked for again.
  const auto again = store().remove_all(service());
  EXPECT_TRUE(again) << again.error();
  // other_service is not the fixture's service, so TearDown would leave it behind; it is cleared
  // here when the store has a clear function.
  if (GetParam().clear) GetParam().clear(other_service);
}

}  // namespace
}  // namespace tessaline::platform::testing
