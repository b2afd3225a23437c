#include "platform/os/error_text.h"

#include <cstring>

namespace tessaline::platform::os {

std::string error_description(int errnum) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return std::string(text);
}

}  // namespace tessaline::platform::os
