/*
 * Tests parse_job_definition, which turns a launchd property list into a job definition or a
 * one-line reason for refusing it. The first two tests feed it what
 * daemon_manager::render_launchd_plist writes, so the parser is checked against the application's
 * own writer, escapes included. The other tests wrap small dictionary bodies with plist and job.
 * They check the defaults for keys left out and the exact error message for each input that must
 * be refused.
 */
#include "job_definition.h"

#include <gtest/gtest.h>

#include <string>

#include "daemon_manager/launch_agent.h"
#include "support/process.h"
#include "test_support.h"

namespace tessaline::launchctl {
namespace {

using tessaline::testing::shown;

// Adds the XML declaration, doctype and plist element around body, so a case supplies only the
// top-level value.
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         body + "\n</plist>\n";
}

// The two required keys in valid form, so every case built with job gets past them and tests only
// the extra keys it appends.
const std::string kLabelAndProgram =
    "<key>Label</key><string>com.example.job</string>"
    "<key>ProgramArguments</key><array><string>/bin/prog</string><string>run</string></array>";

std::string job(const std::string& extra) { return plist("<dict>" + kLabelAndProgram + extra + "</dict>"); }

TEST(JobDefinition, ReadsTheDefinitionTheApplicationWrites) {
  // Rendered by the application's own code, comments, escapes and all.
  Environment env;
  env.set("HOME", "/Users/a");
  env.set("TESSALINE_AGENTD_TOKEN_FILE", "/tmp/t");
  env.set("TESSALINE_LAUNCHD_PATH_ENV", "/Users/a/.local/bin:/usr/bin:/bin");
  const std::string text = daemon_manager::render_launchd_plist(env).value();
  auto parsed = parse_job_definition(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->label, "com.tessaline.agentd");
  EXPECT_EQ(parsed->program_arguments,
            (std::vector<std::string>{"/Users/a/Library/Application Support/Tessaline/bin/tessaline-agentd", "run"}));
  using Var = std::pair<std::string, std::string>;
  // The comparison is of vectors, so order matters: variables come back in the order written.
  // TESSALINE_LAUNCHD_PATH_ENV reaches the job as PATH, not under its own name.
  EXPECT_EQ(parsed->environment, (std::vector<Var>{{"HOME", "/Users/a"},
                                                  {"TESSALINE_AGENTD_TOKEN_FILE", "/tmp/t"},
                                                  {"PATH", "/Users/a/.local/bin:/usr/bin:/bin"}}));
  EXPECT_TRUE(parsed->run_at_load);
  EXPECT_EQ(parsed->keep_alive, KeepAlive::after_failure);
  EXPECT_EQ(parsed->throttle_interval, std::chrono::seconds(10));
  EXPECT_EQ(parsed->standard_out_path, "/Users/a/Library/Logs/Tessaline/agentd.out.log");
  EXPECT_EQ(parsed->standard_error_path, "/Users/a/Library/Logs/Tessaline/agentd.err.log");
}

TEST(JobDefinition, EscapedValuesReadBackAsTheyWere) {
  Environment env;
  // &, < and > are valid in XML only as escapes. Reading them back intact in every field derived
  // from HOME shows that the escapes round-trip.
  env.set("HOME", "/home/R&D <x>");
  const auto parsed = parse_job_definition(daemon_manager::render_launchd_plist(env).value());
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->program_arguments.at(0), "/home/R&D <x>/Library/Application Support/Tessaline/bin/tessaline-agentd");
  EXPECT_EQ(parsed->environment.at(0), (std::pair<std::string, std::string>{"HOME", "/home/R&D <x>"}));
  EXPECT_EQ(parsed->standard_out_path, "/home/R&D <x>/Library/Logs/Tessaline/agentd.out.log");
}

// With no extra keys, the defaults are KeepAlive never, RunAtLoad false and a throttle of 10
// seconds. A KeepAlive dictionary maps SuccessfulExit true to after_success. A dictionary without
// SuccessfulExit, such as NetworkState alone, falls back to never. A ThrottleInterval of 0 is
// accepted.
TEST(JobDefinition, OptionalKeysAndTheirDefaults) {
  struct Case {
    std::string extra;
    KeepAlive keep_alive;
    bool run_at_load;
    long throttle;
  };
  const Case cases[] = {
      {"", KeepAlive::never, false, 10},
      {"<key>KeepAlive</key><true/>", KeepAlive::always, false, 10},
      {"<key>KeepAlive</key><false/>", KeepAlive::never, false, 10},
      {"<key>KeepAlive</key><dict><key>SuccessfulExit</key><true/></dict>", KeepAlive::after_success, false, 10},
      {"<key>KeepAlive</key><dict><key>NetworkState</key><true/></dict>", KeepAlive::never, false, 10},
      {"<key>RunAtLoad</key><false/><key>ThrottleInterval</key><integer>0</integer>", KeepAlive::never, false, 0},
      {"<key>RunAtLoad</key><true/><key>ThrottleInterval</key><integer>1</integer>", KeepAlive::never, true, 1},
  };
  for (const Case& c : cases) {
    auto parsed = parse_job_definition(job(c.extra));
    ASSERT_TRUE(parsed) << c.extra << ": " << parsed.error();
    EXPECT_EQ(parsed->keep_alive, c.keep_alive) << c.extra;
    EXPECT_EQ(parsed->run_at_load, c.run_at_load) << c.extra;
    EXPECT_EQ(parsed->throttle_interval.count(), c.throttle) << c.extra;
    // standard_out_path is empty, not an empty string, when the key is absent.
    EXPECT_FALSE(parsed->standard_out_path) << c.extra;
    EXPECT_TRUE(parsed->environment.empty()) << c.extra;
  }
}

// Only the first problem is reported, in a fixed order: the text must parse, the root must be a
// dictionary, and Label is checked before ProgramArguments. A dictionary missing both keys is
// therefore reported as missing Label. An unclosed dict counts as not a property list. Label
// messages quote the label. ProgramArguments separates missing, wrong type and naming no program,
// where an empty array and an empty first string are both refused.
TEST(JobDefinition, RefusesWhatCannotBeRunAndSaysWhy) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "not a property list"},
      {"this is not a property list", "not a property list"},
      {plist("<dict><key>Label</key><string>x</string>"), "not a property list"},
      {plist("<array><string>x</string></array>"), "the property list is not a dictionary"},
      {plist("<dict><key>ProgramArguments</key><array><string>/bin/true</string></array></dict>"),
       "Label is missing or not a string"},
      {plist("<dict><key>Label</key><integer>3</integer></dict>"), "Label is missing or not a string"},
      {plist("<dict><key>Label</key><string></string></dict>"), "Label \"\": the label is empty"},
      {plist("<dict><key>Label</key><string>a/b</string></dict>"), "Label \"a/b\": the label holds a '/' or a NUL byte"},
      {plist("<dict><key>Label</key><string>..</string></dict>"), "Label \"..\": the label starts with '.'"},
      {plist("<dict><key>Label</key><string>" + std::string(65, 'x') + "</string></dict>"),
       "Label \"" + std::string(65, 'x') + "\": the label is longer than 64 bytes"},
      {plist("<dict><key>Label</key><string>x</string></dict>"), "ProgramArguments is missing"},
      {plist("<dict><key>Label</key><string>x</string><key>ProgramArguments</key><string>/bin/true</string></dict>"),
       "ProgramArguments must be an array of strings"},
      {plist("<dict><key>Label</key><string>x</string><key>ProgramArguments</key>"
             "<array><string>/bin/true</string><integer>1</integer></array></dict>"),
       "ProgramArguments must be an array of strings"},
      {plist("<dict><key>Label</key><string>x</string><key>ProgramArguments</key><array/></dict>"),
       "ProgramArguments must name a program"},
      {plist("<dict><key>Label</key><string>x</string><key>ProgramArguments</key>"
             "<array><string></string></array></dict>"),
       "ProgramArguments must name a program"},
      {job("<key>EnvironmentVariables</key><array/>"), "EnvironmentVariables must be a dictionary of strings"},
      {job("<key>EnvironmentVariables</key><dict><key>PATH</key><integer>1</integer></dict>"),
       "EnvironmentVariables: PATH must be a string"},
      {job("<key>EnvironmentVariables</key><dict><key>A=B</key><string>c</string></dict>"),
       "EnvironmentVariables holds an invalid variable name \"A=B\""},
      {job("<key>RunAtLoad</key><string>yes</string>"), "RunAtLoad must be a boolean"},
      {job("<key>KeepAlive</key><string>yes</string>"), "KeepAlive must be a boolean or a dictionary"},
      {job("<key>KeepAlive</key><dict><key>SuccessfulExit</key><string>no</string></dict>"),
       "KeepAlive: SuccessfulExit must be a boolean"},
      {job("<key>ThrottleInterval</key><integer>-1</integer>"), "ThrottleInterval must be a whole number of seconds"},
      {job("<key>ThrottleInterval</key><real>1.5</real>"), "ThrottleInterval must be a whole number of seconds"},
      {job("<key>StandardOutPath</key><true/>"), "StandardOutPath must be a string"},
      {job("<key>StandardErrorPath</key><array/>"), "StandardErrorPath must be a string"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_job_definition(c.text);
    // The limit of 400 lets the whole small plist appear in the failure message.
    ASSERT_FALSE(parsed) << shown(c.text, 400);
    EXPECT_EQ(parsed.error(), c.error) << shown(c.text, 400);
  }
}

}  // namespace
}  // namespace tessaline::launchctl
