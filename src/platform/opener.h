// Hands a URL or a path to the program the user chose for it (the browser for a web link,
// the mail program for mailto:, the file manager for a folder).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tessaline::platform {

class SystemOpener {
 public:
  virtual ~SystemOpener() = default;
  // Starts the default handler of `target` (a URL, or an absolute path) without waiting for it
  // to finish: a failure to start it is an error, what the handler does afterwards is not
  // looked at. Any thread. Looking the handler up and starting it take a moment of file and
  // process work, so code on the UI thread calls this from a worker.
  virtual Result<void> open(std::string_view target) = 0;
};

// The system's own opener (GIO's default handlers).
std::shared_ptr<SystemOpener> system_opener();

}  // namespace tessaline::platform
