/*
 * Builds one paired agent session whose token, a canary string, is planted in every source the
 * diagnostics report reads. It then renders the report and checks two things together: the canary
 * occurs nowhere in the text, and the lines a support person needs are still there, with their
 * secret parts shown as [redacted]. The session runs twice, once with the token in the credential
 * store and once in a token file named by an environment variable.
 */
#include "shell/diagnostics.h"

#include <gtest/gtest.h>

#include "daemon_manager/pairing.h"
#include "daemon_testing.h"
#include "platform/mock/mock_app.h"
#include "support/log.h"
#include "test_support.h"

namespace tessaline {
namespace {

using Fake = FakeProcessRunner;
using testing::shown;

// Searched for whole in the rendered report, so a single find catches any copy that escaped
// redaction, wherever it came from.
constexpr const char* kCanary = "CANARY-7f3c9e1d5b";

// A paired agent whose token is the canary, planted everywhere it could leak from: the credential
// store or the token file, agentd.json (an extra member and the backend URL's user information),
// the settings file, and warnings that quote it with and without a name in front.
struct PairedWithCanary : testing::DaemonSession {
  testing::TempDir data;
  std::shared_ptr<platform::mock::MockApp> app = std::make_shared<platform::mock::MockApp>();
  config::ConfigStore store{[this]() -> Result<std::filesystem::path> { return path(".tessaline/desktop.yaml"); },
                            "https://primary.test",
                            [] { return config::DesktopConfig{"https://probed.test", {}, {}, {}}; }};

  explicit PairedWithCanary(bool token_file) {
    make_folders();
    app->set_data_dir(data.path());
    home.write("Library/Application Support/Tessaline/bin/tessaline-agentd", "#!/bin/sh\n");
    home.write("Library/Application Support/Tessaline/agentd.json",
               std::string(R"({"backend_url": "wss://agent:)") + kCanary + R"(@a.example/ws", "daemon_id": "d-1",)" +
                   R"( "token": ")" + kCanary + "\"}");
    home.write(".tessaline/desktop.yaml", std::string("dashboard_origin: https://a.example\n"
                                                      "api_origin: https://a.example/?k=") +
                                              kCanary + "\nagentd_ws: null\nwindow: null\n");
    if (token_file) {
      const auto file = home.write("secrets/agentd.token", kCanary);
      env.set("TESSALINE_AGENTD_TOKEN_FILE", file.native());
    } else {
      EXPECT_TRUE(credentials.store(daemon_manager::kCredentialService, "d-1", kCanary));
    }
    // Every command not matched here exits 0 and prints 1.2.3, which is the version the expected
    // agent status reports.
    runner.on({"id", "-u"}, Fake::exits(0, "501\n"));
    runner.on({"launchctl", "print"}, Fake::exits(113));
    runner.otherwise(Fake::exits(0, "1.2.3\n"));
    // Cleared first so the report holds just the three problems logged here; the destructor clears
    // them again for the next session.
    log::clear_recent_problems();
    log::warn(log::target::daemon_manager, "pairing answered {} for d-1", kCanary);
    log::error(log::target::shell, "request failed: token={}", kCanary);
    // Holds no secret, so this line must reach the report unchanged.
    log::warn(log::target::config, "the daemon stream URL lost its connection");
  }
  ~PairedWithCanary() { log::clear_recent_problems(); }

  std::string report() {
    return render_diagnostics(gather_diagnostics(*app, host, store, nullptr, nullptr), known_secrets(host));
  }
};

TEST(Diagnostics, NeverHoldTheTokenWhereverItWasPlanted) {
  for (const bool token_file : {false, true}) {
    PairedWithCanary session(token_file);
    const std::string text = session.report();
    const std::string label = token_file ? "token file" : "credential store";
    EXPECT_EQ(text.find(kCanary), std::string::npos) << label << "\n" << text;
    // What a support person needs is all there.
    for (const std::string& expected : std::vector<std::string>{
         "Application: Tessaline 0.126.5 (com.tessaline.agent)",
          R"(Agent status: {"installed":true,"version":"1.2.3","paired":true,"daemon_id":"d-1")",
          "Agent executable: " + session.path("Library/Application Support/Tessaline/bin/tessaline-agentd").native(),
          "Settings file: " + session.path(".tessaline/desktop.yaml").native(),
          "dashboard_origin: https://a.example", "api_origin: https://a.example/?k=[redacted]",
          "Agent backend URL: wss://[redacted]@a.example/ws",
          "WARN app_lib::daemon_manager: pairing answered [redacted] for d-1",
          "ERROR app_lib: request failed: token=[redacted]",
          "WARN app_lib::config: the daemon stream URL lost its connection"}) {
      EXPECT_NE(text.find(expected), std::string::npos) << label << ": " << shown(expected) << "\n" << text;
    }
    EXPECT_NE(text.find(token_file ? "Agent token: file " : "Agent token: the Secret Service"), std::string::npos)
        << text;
  }
}

}  // namespace
}  // namespace tessaline
