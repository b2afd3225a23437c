#pragma once

#include <filesystem>
#include <string>

#include "support/result.h"

namespace tessaline::platform {

// The application's data directory: $XDG_DATA_HOME/<identifier>, or
// ~/.local/share/<identifier> when XDG_DATA_HOME is unset or relative. Not created here.
Result<std::filesystem::path> application_data_dir(const std::string& identifier);

}  // namespace tessaline::platform
