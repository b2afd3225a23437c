// Where the daemon's pairing token is kept: the user's credential store (the login keychain
// of the product; the Secret Service on Linux). An item is named by two attributes, a service
// and an account, and holds one secret.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tessaline::platform {

// Implementations may be called from any thread.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Stores `secret` under (service, account), replacing the secret of an existing item in
  // place rather than adding a second one. The secret never reaches a command line or a log;
  // an error text names what failed without quoting it.
  virtual Result<void> store(std::string_view service, std::string_view account, std::string_view secret) = 0;

  // Whether an item (service, account) exists. Never unlocks a collection and never prompts
  // the user; gives up quickly (about a second) when no store answers, and reads every
  // problem as false. Safe on the UI thread.
  virtual bool contains(std::string_view service, std::string_view account) = 0;

  // The secret of (service, account); empty when there is no such item. May unlock the
  // collection as the store's own policy allows (the daemon reads its token this way). An item
  // that exists but whose secret cannot be read (its collection stays locked) is an error, not
  // an empty answer.
  virtual Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account) = 0;

  // Deletes every item of `service`, whatever its account, so that the tokens of earlier
  // pairings go too. Nothing to delete is success. May unlock the collection as the store's
  // own policy allows; an item that stays is an error naming the service, never a secret.
  virtual Result<void> remove_all(std::string_view service) = 0;
};

// The user's credential store: the Secret Service's default collection, through libsecret.
std::shared_ptr<CredentialStore> secret_service_store();

}  // namespace tessaline::platform
