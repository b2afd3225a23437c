/*
 * Keeps secrets in a map from (service, account) to string under one mutex. The scripted errors
 * make store and remove_all return before the map is touched. A store on an existing key
 * overwrites its value, so item_count stays 0 or 1. contains and lookup never fail.
 */
#include "platform/mock/memory_credential_store.h"

namespace tessaline::platform::mock {

// Copies both views into owned strings so the key outlives the caller's buffers.
MemoryCredentialStore::Key MemoryCredentialStore::key(std::string_view service, std::string_view account) {
  return {std::string(service), std::string(account)};
}

void MemoryCredentialStore::fail_store(std::string error) {
  std::lock_guard lock(mutex_);
  store_failure_ = std::move(error);
}

void MemoryCredentialStore::clear_store_failure() {
  std::lock_guard lock(mutex_);
  store_failure_.reset();
}

void MemoryCredentialStore::fail_remove(std::string error) {
  std::lock_guard lock(mutex_);
  remove_failure_ = std::move(error);
}

void MemoryCredentialStore::clear_remove_failure() {
  std::lock_guard lock(mutex_);
  remove_failure_.reset();
}

std::size_t MemoryCredentialStore::total_items() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::size_t MemoryCredentialStore::item_count(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mutex_);
  return items_.count(key(service, account));
}

std::size_t MemoryCredentialStore::store_calls() const {
  std::lock_guard lock(mutex_);
  return store_calls_;
}

Result<void> MemoryCredentialStore::store(std::string_view service, std::string_view account, std::string_view secret) {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so store_calls includes failed calls.
  ++store_calls_;
  if (store_failure_) return Err(*store_failure_);
  // operator[] creates the entry when absent; assign then replaces its value in place rather than
  // adding a second item.
  items_[key(service, account)].assign(secret);
  return {};
}

bool MemoryCredentialStore::contains(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  return items_.find(key(service, account)) != items_.end();
}

Result<std::optional<std::string>> MemoryCredentialStore::lookup(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  const auto it = items_.find(key(service, account));
  // A missing item is a successful empty result, not an error.
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void> MemoryCredentialStore::remove_all(std::string_view service) {
  std::lock_guard lock(mutex_);
  if (remove_failure_) return Err(*remove_failure_);
  // Erases every account under the service, matching on the first half of the key. Example: with
  // ("svc","a"), ("svc","b") and ("other","a") stored, remove_all("svc") leaves only
  // ("other","a").
  std::erase_if(items_, [service](const auto& item) { return item.first.first == service; });
  return {};
}

}  // namespace tessaline::platform::mock
