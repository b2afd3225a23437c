// ASCII case helpers for protocol text (schemes, hosts, header names, file extensions), where
// case folding must not depend on the process's locale.
#pragma once

#include <string>
#include <string_view>

namespace tessaline {

std::string ascii_lower(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace tessaline
