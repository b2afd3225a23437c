// Pairing against the real Secret Service (a D-Bus session with gnome-keyring, started by
// scripts/with-session.sh) with the launchd stand-in and the daemon stub: the token is stored
// and replaced in place, the daemon finds it, and a canary token shows up in no process's
// command line, no log record at any level and no file of the session.
#include <dirent.h>
#include <libsecret/secret.h>

#include <atomic>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon_manager/installer.h"
#include "daemon_manager/pairing.h"
#include "daemon_manager/paths.h"
#include "daemon_manager/status.h"
#include "journey_fixture.h"
#include "platform/credential_store.h"
#include "support/log.h"

namespace tessaline::daemon_manager {
namespace {

using ::testing::HasSubstr;

// Every readable /proc/<pid>/cmdline that holds `needle`, as "pid: command line".
std::vector<std::string> command_lines_holding(const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().native();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto cmdline = read_file_text(entry.path() / "cmdline");
    if (cmdline && cmdline->find(needle) != std::string::npos) found.push_back(name + ": " + *cmdline);
  }
  return found;
}

// Every regular file under `root` whose bytes hold `needle`.
std::vector<std::string> files_holding(const fs::path& root, const std::string& needle) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error || !it->is_regular_file()) continue;
    const auto content = read_file_text(it->path());
    if (content && content->find(needle) != std::string::npos) found.push_back(it->path().native());
  }
  return found;
}

class KeyringPairing : public DaemonJourney {
 protected:
  KeyringPairing() {
    // A daemon id of this run's own, so that items of other runs in the login keyring do not count.
    daemon_id_ = "keyring-test-" + std::to_string(::getpid());
    host_with_keyring_ = std::make_unique<Host>(Host{.runner = runner_, .credentials = *keyring_, .opener = opener_,
                                                     .environment = [this] { return env_; }});
  }

  // The items this run made leave the user's login keyring with it.
  ~KeyringPairing() override {
    static const SecretSchema schema = {"com.tessaline.agentd.token",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
    for (const std::string& account : {daemon_id_, daemon_id_ + "-file"}) {
      GError* error = nullptr;
      (void)secret_password_clear_sync(&schema, nullptr, &error, "service", std::string(kCredentialService).c_str(),
                                       "account", account.c_str(), nullptr);
      if (error != nullptr) g_error_free(error);
    }
  }

  std::shared_ptr<platform::CredentialStore> keyring_ = platform::secret_service_store();
  std::string daemon_id_;
  std::unique_ptr<Host> host_with_keyring_;
};

TEST_F(KeyringPairing, TheTokenReachesTheDaemonAndNothingElse) {
  const Host& host = *host_with_keyring_;
  const std::string canary = "canary-" + std::to_string(::getpid()) + "-e3b0c44298fc";
  // The daemon is installed the way the installer puts it in place.
  for (const auto& folder : {daemon_paths::bin_dir(env_), daemon_paths::log_dir(env_), daemon_paths::launch_agents_dir(env_)}) {
    fs::create_directories(*folder);
  }
  const std::string stub = testing::text(read_file(AGENTD_PROGRAM).value());
  ASSERT_TRUE(install_executable(*daemon_paths::bin_dir(env_), *daemon_paths::binary_path(env_), byte_view(stub)));

  std::atomic<bool> pairing{true};
  std::vector<std::string> seen;
  std::thread scanner([&] {
    while (pairing) {
      for (auto& line : command_lines_holding(canary)) seen.push_back(std::move(line));
    }
  });
  const log::Capture capture("trace");
  const auto paired = store_daemon_pairing(host, "wss://app.example/api/daemon/stream", daemon_id_, canary);
  pairing = false;
  scanner.join();
  ASSERT_TRUE(paired) << paired.error();
  EXPECT_EQ(seen, std::vector<std::string>{});

  EXPECT_EQ(keyring_->lookup(kCredentialService, daemon_id_).value(), std::optional<std::string>(canary));
  EXPECT_TRUE(keychain_token_present(host, daemon_id_));
  EXPECT_TRUE(has_valid_pairing(host));
  // The stub, started by the stand-in with the session's bus, finds the token itself.
  wait_for_start(1);
  EXPECT_TRUE(eventually([&] {
    return read_file_text(out_log()).value_or("").find("paired as " + daemon_id_ + ", backend "
                                                       "wss://app.example/api/daemon/stream, token present") !=
           std::string::npos;
  }));

  // Paired again with a new token: the same item now holds it.
  const std::string second = canary + "-2";
  ASSERT_TRUE(store_daemon_pairing(host, "wss://app.example/api/daemon/stream", daemon_id_, second));
  EXPECT_EQ(keyring_->lookup(kCredentialService, daemon_id_).value(), std::optional<std::string>(second));

  for (const auto& line : capture.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(canary)));
  EXPECT_EQ(files_holding(root_.path(), canary), std::vector<std::string>{});
  EXPECT_EQ(command_lines_holding(canary), std::vector<std::string>{});

  // Another run's daemon id has no token.
  EXPECT_FALSE(keychain_token_present(host, daemon_id_ + "-other"));
}

TEST_F(KeyringPairing, TheTokenFileOverrideLeavesTheKeyringAlone) {
  const Host& host = *host_with_keyring_;
  const std::string canary = "canary-file-" + std::to_string(::getpid());
  for (const auto& folder : {daemon_paths::bin_dir(env_), daemon_paths::log_dir(env_), daemon_paths::launch_agents_dir(env_)}) {
    fs::create_directories(*folder);
  }
  const std::string stub = testing::text(read_file(AGENTD_PROGRAM).value());
  ASSERT_TRUE(install_executable(*daemon_paths::bin_dir(env_), *daemon_paths::binary_path(env_), byte_view(stub)));
  const fs::path token_file = root_.path() / "token";
  env_.set("TESSALINE_AGENTD_TOKEN_FILE", token_file.native());

  ASSERT_TRUE(store_daemon_pairing(host, "wss://app.example/api/daemon/stream", daemon_id_ + "-file", canary));
  EXPECT_FALSE(keyring_->contains(kCredentialService, daemon_id_ + "-file"));
  EXPECT_EQ(files_holding(root_.path(), canary), std::vector<std::string>{token_file.native()});
  EXPECT_EQ(fs::status(token_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(has_valid_pairing(host));
  wait_for_start(1);
  EXPECT_TRUE(eventually([&] {
    return read_file_text(out_log()).value_or("").find("token present") != std::string::npos;
  }));
}

}  // namespace
}  // namespace tessaline::daemon_manager
