// The system's own dialogs: a message to acknowledge, files to open, a file to save. Each is
// modal to a window and answers through a callback when the user is done with it, so the
// event loop (and the page) keeps running while it is shown.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window.h"

namespace tessaline::platform {

enum class MessageKind { info, warning, error };

struct MessageDialog {
  std::string title;  // may be empty: the message alone is shown
  std::string message;
  MessageKind kind = MessageKind::info;
};

// Files offered in a file dialog: those whose name ends in "." + one of `extensions`, or
// every file for the extension "*". Extensions compare without case ("png" also offers
// "A.PNG") and hold no glob characters (the bridge refuses them).
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// The glob pattern of one extension, case-insensitive: "png" gives "*.[pP][nN][gG]", "*"
// gives "*".
std::string extension_pattern(std::string_view extension);

struct OpenDialog {
  bool multiple = false;   // more than one item may be chosen
  bool directory = false;  // folders are chosen, not files
  std::vector<FileFilter> filters;
};

struct SaveDialog {
  // Where the dialog starts: the folder it shows (nothing: the dialog's own choice) and the
  // name typed in for the user (nothing: empty).
  std::optional<std::filesystem::path> folder;
  std::optional<std::string> name;
  std::vector<FileFilter> filters;
};

// The chosen paths, absolute; empty when the dialog was cancelled or closed.
using ChosenPaths = std::vector<std::filesystem::path>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // Each shows its dialog, modal to `parent` (null: a dialog of its own) and returns at once;
  // `done` runs later on the UI thread, once, when the user has answered. If the application
  // ends first, `done` is dropped without being called. UI thread only.
  virtual void message(const WindowPtr& parent, const MessageDialog& dialog, std::function<void()> done) = 0;
  virtual void open(const WindowPtr& parent, const OpenDialog& dialog, std::function<void(ChosenPaths)> done) = 0;
  // At most one path. Choosing an existing file asks the user first whether to replace it.
  virtual void save(const WindowPtr& parent, const SaveDialog& dialog, std::function<void(ChosenPaths)> done) = 0;
};

}  // namespace tessaline::platform
