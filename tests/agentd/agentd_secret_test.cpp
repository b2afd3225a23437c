// The stub finds its token in the Secret Service under the attributes the application uses.
// Needs a D-Bus session with an unlocked keyring (scripts/with-session.sh).
#include <libsecret/secret.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "running_stub.h"
#include "support/process.h"
#include "test_support.h"

namespace tessaline::agentd {
namespace {

namespace fs = std::filesystem;
using tessaline::testing::TempDir;

// Items match on the two string attributes alone; SECRET_SCHEMA_DONT_MATCH_NAME lets lookups
// ignore the schema name an item was stored under. The null entry ends the attribute list, and the
// trailing zeros fill the reserved fields.
const SecretSchema kSchema = {
    "com.tessaline.agentd.token",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

class SecretServiceToken : public ::testing::Test {
 protected:
  void SetUp() override {
    // The account comes from the temporary directory's name, so each run uses its own account; for
    // a directory named x it is "d-x".
    account_ = "d-" + root_.path().filename().string();
    fs::create_directories(home() / "Library" / "Application Support" / "Tessaline");
    // This configuration pairs the stub with that account. The stub finds it under the HOME that
    // pairing_line() sets.
    root_.write("home/Library/Application Support/Tessaline/agentd.json",
                R"({"daemon_id":")" + account_ + R"(","backend_url":"wss://api.example/api/daemon/stream"})");
  }
  void TearDown() override {
    // Removes the item stored under the daemon's account whatever the outcome; the test body
    // removes the "-other" item itself.
    secret_password_clear_sync(&kSchema, nullptr, nullptr, "service", "com.tessaline.agentd", "account",
                               account_.c_str(), nullptr);
  }

  fs::path home() const { return root_.path() / "home"; }

  // The stub's second line, after it stopped on SIGTERM with status 0.
  std::string pairing_line() {
    // Unlike the AgentdProgram tests, this starts from the real environment, because the stub
    // needs the session bus that reaches the keyring.
    Environment environment = Environment::current();
    environment.set("HOME", home().string());
    // With no token file named, the stub must ask the credential store.
    environment.unset("TESSALINE_AGENTD_TOKEN_FILE");
    testing::RunningStub stub(AGENTD_PROGRAM, {"run"}, environment, root_.path());
    // The stub prints two lines: the start line and the pairing line. Up to 30 s is allowed for
    // the keyring lookup.
    EXPECT_TRUE(stub.wait_for_lines(2, std::chrono::seconds(30))) << stub.out() << stub.err();
    const auto status = stub.finish(SIGTERM);
    EXPECT_TRUE(status && *status == ExitStatus::exited(0));
    const std::string out = stub.out();
    // Whatever the outcome, the token must appear in neither stream.
    EXPECT_EQ(out.find(token_), std::string::npos) << "the token shows in " << out;
    EXPECT_EQ(stub.err().find(token_), std::string::npos);
    // The result is the text between the first and the second newline.
    const std::size_t start = out.find('\n') + 1;
    return out.substr(start, out.find('\n', start) - start);
  }

  TempDir root_;
  std::string account_;
  const std::string token_ = "tok-keyring-5e2d-SECRET";
};

TEST_F(SecretServiceToken, StoredItemIsFoundForTheDaemonsAccountOnly) {
  const std::string paired = "paired as " + account_ + ", backend wss://api.example/api/daemon/stream, ";
  // Nothing is stored yet, so the token is reported missing.
  EXPECT_EQ(pairing_line(), paired + "token missing: no credential store item for account " + account_);

  GError* error = nullptr;
  // An item for a different account ("<account>-other") must not be taken, so the line below still
  // reports missing.
  ASSERT_TRUE(secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, "test token", (account_ + "-other").c_str(),
                                         nullptr, &error, "service", "com.tessaline.agentd", "account",
                                         (account_ + "-other").c_str(), nullptr))
      << (error ? error->message : "");
  EXPECT_EQ(pairing_line(), paired + "token missing: no credential store item for account " + account_);
  secret_password_clear_sync(&kSchema, nullptr, nullptr, "service", "com.tessaline.agentd", "account",
                             (account_ + "-other").c_str(), nullptr);

  // Once an item exists under the daemon's own account, the stub reports the token present.
  ASSERT_TRUE(secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, "test token", token_.c_str(), nullptr,
                                         &error, "service", "com.tessaline.agentd", "account", account_.c_str(),
                                         nullptr))
      << (error ? error->message : "");
  EXPECT_EQ(pairing_line(), paired + "token present");
}

}  // namespace
}  // namespace tessaline::agentd
