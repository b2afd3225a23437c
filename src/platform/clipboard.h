// The desktop's clipboard, for text the user asked the application to copy.
#pragma once

#include <memory>
#include <string>

namespace tessaline::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Puts `text` on the clipboard, replacing what was there. UI thread only: the toolkit owns
  // the clipboard there and answers the other programs that paste from it.
  virtual void set_text(const std::string& text) = 0;
};

}  // namespace tessaline::platform
