// In-memory credential store for tests: items keyed by (service, account), with a scripted
// failure for `store` and the number of items kept under each name, so a test can see that a
// second store replaced the first instead of adding beside it. Thread-safe, like the real one.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/credential_store.h"

namespace tessaline::platform::mock {

class MemoryCredentialStore final : public CredentialStore {
 public:
  // Every later `store` fails with `error` and changes nothing, until clear_store_failure().
  void fail_store(std::string error);
  void clear_store_failure();
  // Every later `remove_all` fails with `error` and deletes nothing.
  void fail_remove(std::string error);
  void clear_remove_failure();
  // Every item, for a test that looks for what must not be left anywhere.
  std::size_t total_items() const;

  // How many items exist under (service, account): 0 or 1 while stores replace in place.
  std::size_t item_count(std::string_view service, std::string_view account) const;
  // How many times `store` was called, failed calls included.
  std::size_t store_calls() const;

  Result<void> store(std::string_view service, std::string_view account, std::string_view secret) override;
  bool contains(std::string_view service, std::string_view account) override;
  Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account) override;
  Result<void> remove_all(std::string_view service) override;

 private:
  using Key = std::pair<std::string, std::string>;
  static Key key(std::string_view service, std::string_view account);

  mutable std::mutex mutex_;
  std::map<Key, std::string> items_;
  std::optional<std::string> store_failure_;
  std::optional<std::string> remove_failure_;
  std::size_t store_calls_ = 0;
};

}  // namespace tessaline::platform::mock
