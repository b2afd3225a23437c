/*
 * Renders the daemon's LaunchAgent property list by substituting text into a fixed template, and
 * writes it only when it differs from the file on disk. render_launchd_plist resolves the bin and
 * log folders, fills the placeholders, swaps the default label for the environment's, then inserts
 * extra environment entries in front of the PATH key line. write_launchd_plist compares that
 * rendering with the existing file.
 */
#include "daemon_manager/launch_agent.h"

#include <string_view>

#include "daemon_manager/paths.h"
#include "support/files.h"
#include "support/utf8.h"

namespace tessaline::daemon_manager {
namespace {

// render_launchd_plist matches the placeholders and the PATH key line as exact text, so changing
// their spelling or indentation here must be matched there and in kPathKeyLine.
constexpr std::string_view kTemplate = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<!--
    LaunchAgent definition of the Tessaline agent daemon.

    The daemon runs as a per-user agent, not as a system daemon: it has to run as
    the signed-in user to see that user's command-line tool sign-ins and the
    user's own file permissions.

    launchd starts agents with only the system's default search path
    (/usr/bin:/bin:/usr/sbin:/sbin) and none of the additions a login shell
    makes, so tools installed in per-user or package-manager folders would be
    invisible to the daemon. This definition therefore sets the daemon's PATH,
    and its HOME, explicitly, and sends its output to the user's log folder,
    where the application's "open logs" shows it.

    The Tessaline desktop application fills in the placeholder paths below (the
    daemon executable, the search path and the log folder) when it installs the
    daemon, and installs this file into the user's LaunchAgents folder. Edits
    made by hand are replaced the next time the application installs or pairs
    the daemon.
-->
<plist version="1.0">
<dict>
    <key>Label</key>
    <string>com.tessaline.agentd</string>

    <key>ProgramArguments</key>
    <array>
        <string>__BINARY_PATH__</string>
        <string>run</string>
    </array>

    <key>EnvironmentVariables</key>
    <dict>
        <key>PATH</key>
        <string>__PATH_ENV__</string>
    </dict>

    <key>RunAtLoad</key>
    <true/>

    <!-- Restart the daemon when it crashes (a non-zero exit), but not after a clean
         exit: a bootout or a kickstart -k ends it with SIGTERM and it exits 0, so a
         stop the user asked for stays in effect. -->
    <key>KeepAlive</key>
    <dict>
        <key>SuccessfulExit</key>
        <false/>
    </dict>

    <key>ThrottleInterval</key>
    <integer>10</integer>

    <key>StandardOutPath</key>
    <string>__LOG_DIR__/agentd.out.log</string>
    <key>StandardErrorPath</key>
    <string>__LOG_DIR__/agentd.err.log</string>

    <key>ProcessType</key>
    <string>Background</string>
</dict>
</plist>
)";

// Must equal the template's PATH key line character for character, indentation included; each
// extra environment entry is inserted in front of it.
constexpr std::string_view kPathKeyLine = "        <key>PATH</key>";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not scanned again and the loop ends; env_entry's output relies on this, since it ends with
  // kPathKeyLine.
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// Inserted values are escaped: a path holding "&" or "<" would otherwise make the definition
// malformed, and launchd would refuse to load it.
std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Values only go into element text, never attributes, so quotes pass through unescaped.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Paths go through utf8::lossy before escaping, so a native path that is not valid UTF-8 still
// yields text rather than an error.
std::string path_text(const std::filesystem::path& path) { return xml_text(utf8::lossy(path.native())); }

// Returns the new entry followed by the PATH key line itself, so replacing that line with this
// result puts the entry directly before PATH and keeps the anchor for a later insertion.
std::string env_entry(std::string_view key, std::string_view value) {
  return "        <key>" + std::string(key) + "</key>\n        <string>" + xml_text(value) + "</string>\n" +
         std::string(kPathKeyLine);
}

}  // namespace

Result<std::string> render_launchd_plist(const Environment& env) {
  auto bin = daemon_paths::bin_dir(env);
  if (!bin) return Err(bin.error());
  auto logs = daemon_paths::log_dir(env);
  if (!logs) return Err(logs.error());
  const auto home_value = env.get("HOME");
  // A HOME that is unset or not valid UTF-8 becomes empty: the HOME entry is then an empty string,
  // and the default search path starts "/.local/bin:/bin:...".
  const std::string home_text = home_value && utf8::valid(*home_value) ? *home_value : std::string();

  std::string text(kTemplate);
  replace_all(text, "__BINARY_PATH__", path_text(*bin / daemon_paths::kExecutableName));
  replace_all(text, "__LOG_DIR__", path_text(*logs));
  // An override replaces the whole search path; otherwise HOME=/Users/a gives
  // "/Users/a/.local/bin:/Users/a/bin:/opt/homebrew/bin:..." and ends with the system folders.
  const std::string search_path =
      daemon_paths::override_value(env, "TESSALINE_LAUNCHD_PATH_ENV")
          .value_or(home_text + "/.local/bin:" + home_text +
                    "/bin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin:/usr/bin:/bin:/usr/"
                    "sbin:/sbin");
  replace_all(text, "__PATH_ENV__", xml_text(search_path));
  replace_all(text, daemon_paths::kDefaultLabel, xml_text(daemon_paths::launchd_label(env)));
  // Each insertion lands right before the PATH key line, so with a token file the dictionary ends
  // up as HOME, TESSALINE_AGENTD_TOKEN_FILE, PATH.
  replace_all(text, kPathKeyLine, env_entry("HOME", home_text));
  if (const auto token_file = token_file_path(env)) {
    replace_all(text, kPathKeyLine, env_entry("TESSALINE_AGENTD_TOKEN_FILE", utf8::lossy(token_file->native())));
  }
  return text;
}

Result<bool> write_launchd_plist(const Environment& env) {
  auto text = render_launchd_plist(env);
  if (!text) return Err(text.error());
  auto path = daemon_paths::plist_path(env);
  if (!path) return Err(path.error());
  // The whole text is compared, so any difference, whitespace included, leads to a rewrite.
  if (const auto existing = read_file_text(*path); existing && *existing == *text) return true;
  if (auto written = atomic_replace(*path, byte_view(*text)); !written) return Err(written.error());
  return false;
}

}  // namespace tessaline::daemon_manager
