// The operating system's own words for an errno value. Part of the OS layer below the support
// library: plain standard types only, no project headers.
#pragma once

#include <string>

namespace tessaline::platform::os {

// The system's description of errno value `errnum`, as in "No such file or directory";
// never empty (an unknown value gets the system's "Unknown error N"). Any thread.
std::string error_description(int errnum);

}  // namespace tessaline::platform::os
