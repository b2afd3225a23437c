// The programs installed with the application for its own use (the launchd stand-in
// `launchctl`): beside the executable in a build tree, <prefix>/libexec/tessaline once
// installed. The application looks them up by bare name, so their folder goes first on its
// own PATH, ahead of anything of the same name elsewhere.
#pragma once

#include <filesystem>
#include <optional>

namespace tessaline::platform {

// The folder that holds the application's own `launchctl`, if there is one.
std::optional<std::filesystem::path> private_program_dir();

// Puts private_program_dir() first on PATH (once; a PATH that already starts with it is left).
// Changes the process environment: call it before any other thread runs.
void put_private_programs_first_on_path();

}  // namespace tessaline::platform
