#include "support/result.h"

#include "platform/os/error_text.h"

namespace tessaline {

std::string os_error_text(int errnum) {
  return platform::os::error_description(errnum) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace tessaline
