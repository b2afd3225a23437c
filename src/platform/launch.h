// How this run of the application starts, decided from its environment before the toolkit
// is touched. Portable: every backend asks the same questions.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::platform {

// Reads one environment variable; nothing when it is unset. Tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_environment();

// Started by WebKit's WebDriver server, which sets WEBKIT_INSPECTOR_SERVER: automation is on.
bool started_by_webdriver(const EnvLookup& env);

// Whether this run stays separate from an already running copy instead of handing over to
// it: under WebDriver, or with TESSALINE_STANDALONE=1 (tests and benchmarks).
// TESSALINE_STANDALONE=0 keeps a run under WebDriver the single instance, for tests that
// launch the program a second time and watch the first one take the hand-over.
bool runs_standalone(const EnvLookup& env);

// The window that WebDriver drives: the one labelled `main_label`, else the first; nothing
// when there is no window.
std::optional<std::size_t> automation_window(const std::vector<std::string>& labels, std::string_view main_label);

// Environment variables that would expose the pages to a remote inspector: honoured only in
// builds with developer tools. WEBKIT_INSPECTOR_SERVER is not among them: WebDriver needs it,
// and it turns on automation only, which the application allows only when WebDriver started it.
std::vector<std::string> inspector_variables_to_clear(bool devtools);

}  // namespace tessaline::platform
