// The desktop's file manager, asked to show a file where it lives.
#pragma once

#include <filesystem>
#include <memory>

#include "support/result.h"

namespace tessaline::platform {

class FileManager {
 public:
  virtual ~FileManager() = default;
  // Asks the file manager to show the folder that holds `path` (absolute) with `path`
  // selected. An error when no file manager offers that, or when it refused or did not
  // answer in time; the caller then has other ways to show the folder. Waits for the answer,
  // which takes longer when the file manager has to be started first: never call it on the
  // UI thread. Any other thread.
  virtual Result<void> show_item(const std::filesystem::path& path) = 0;
};

// The file manager that answers org.freedesktop.FileManager1 on the session bus (ShowItems);
// without one, every call fails at once.
std::shared_ptr<FileManager> session_file_manager();

}  // namespace tessaline::platform
