/*
 * Parses the page's dialog arguments into platform dialog descriptions and wires the three dialog
 * commands to a `platform::Dialogs`. Each parser checks every key and returns an argument error
 * before any dialog is shown. The dialog's callback then answers the call. `open_answer` gives
 * `dialog:open` its null, single-path or list result, while `dialog:save` builds its answer
 * inline.
 */
#include "extensions/dialog/dialog.h"

#include <array>
#include <string>
#include <system_error>
#include <utility>

#include "bridge/args.h"

namespace tessaline::extensions {
namespace {

using bridge::Args;
using bridge::Invocation;
using platform::AppHandle;
using platform::ChosenPaths;
using platform::FileFilter;
using platform::Responder;

// These names are registered without handlers when the backend has no dialogs.
constexpr std::array<const char*, 3> kCommands = {"dialog:message", "dialog:open", "dialog:save"};

// Why `extension` cannot name files, or nothing when it can. Glob characters would let the
// page write a pattern of its own instead of an extension.
std::optional<std::string> extension_problem(const std::string& extension) {
  // "*" is accepted here, before the character loop, which would refuse it as a glob.
  if (extension == "*") return std::nullopt;
  if (extension.empty()) return "an extension is empty";
  if (extension.front() == '.') return "\"" + extension + "\": give extensions without the dot, as \"png\"";
  for (const char c : extension) {
    // The cast keeps UTF-8 bytes of 0x80 and above from turning negative and counting as control
    // characters. For example, "png" passes, "p*g" is refused, and a tab (0x09) is refused.
    if (std::string_view("/\\*?[]").find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20) {
      return "\"" + extension + "\" is not an extension";
    }
  }
  return std::nullopt;
}

Result<std::vector<FileFilter>> file_filters(const Args& args) {
  // An absent filters key gives an empty filter list, not an error.
  auto value = args.optional_value("filters");
  if (!value) return Err(value.error());
  std::vector<FileFilter> filters;
  if (!*value) return filters;
  const Json& list = **value;
  if (!list.is_array()) return Err(args.error("filters", std::string("expected a list, got ") + list.type_name()));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& entry = list[i];
    // Indexes count from zero, so the first entry's errors begin with "filter 0: ".
    const std::string where = "filter " + std::to_string(i) + ": ";
    if (!entry.is_object()) {
      return Err(args.error("filters", where + "expected an object with \"name\" and \"extensions\""));
    }
    const auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) {
      return Err(args.error("filters", where + "\"name\" must be a string"));
    }
    const auto extensions = entry.find("extensions");
    // A filter with an empty extension list would match nothing, so it is refused.
    if (extensions == entry.end() || !extensions->is_array() || extensions->empty()) {
      return Err(args.error("filters", where + "\"extensions\" must be a list of one or more strings"));
    }
    FileFilter filter{name->get<std::string>(), {}};
    for (const Json& extension : *extensions) {
      if (!extension.is_string()) {
        return Err(args.error("filters", where + "\"extensions\" must be a list of one or more strings"));
      }
      std::string text = extension.get<std::string>();
      // The first bad extension fails the whole call, and no partial filter list is kept.
      if (auto problem = extension_problem(text)) return Err(args.error("filters", where + *problem));
      filter.extensions.push_back(std::move(text));
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

}  // namespace

Result<platform::MessageDialog> message_dialog(const Invocation& call) {
  const Args args(call);
  auto message = args.string("message");
  if (!message) return Err(message.error());
  auto title = args.optional_string("title");
  if (!title) return Err(title.error());
  auto kind = args.optional_string("kind");
  if (!kind) return Err(kind.error());
  // The title defaults to empty and the kind to info. Only the three exact, lower-case names are
  // accepted, so "Warning" is an error.
  platform::MessageDialog dialog{title->value_or(""), std::move(*message), platform::MessageKind::info};
  const std::string kind_name = kind->value_or("info");
  if (kind_name == "warning") {
    dialog.kind = platform::MessageKind::warning;
  } else if (kind_name == "error") {
    dialog.kind = platform::MessageKind::error;
  } else if (kind_name != "info") {
    return Err(args.error("kind", "expected \"info\", \"warning\" or \"error\", got \"" + kind_name + "\""));
  }
  return dialog;
}

Result<platform::OpenDialog> open_dialog(const Invocation& call) {
  const Args args(call);
  auto multiple = args.optional_boolean("multiple");
  if (!multiple) return Err(multiple.error());
  auto directory = args.optional_boolean("directory");
  if (!directory) return Err(directory.error());
  auto filters = file_filters(args);
  if (!filters) return Err(filters.error());
  return platform::OpenDialog{multiple->value_or(false), directory->value_or(false), std::move(*filters)};
}

Result<platform::SaveDialog> save_dialog(const Invocation& call) {
  const Args args(call);
  auto default_path = args.optional_string("defaultPath");
  if (!default_path) return Err(default_path.error());
  auto filters = file_filters(args);
  if (!filters) return Err(filters.error());
  platform::SaveDialog dialog;
  dialog.filters = std::move(*filters);
  const std::string text = default_path->value_or("");
  // A NUL is refused before the text becomes a path, since a C string would end at it.
  if (text.find('\0') != std::string::npos) return Err(args.error("defaultPath", "a path cannot hold a NUL character"));
  if (text.empty()) return dialog;
  const std::filesystem::path path(text);
  if (path.is_absolute()) {
    std::error_code ignored;  // a path that cannot be inspected is taken as a file to create
    // A trailing slash leaves no filename, so it means a folder. If `is_directory` fails, the
    // error is dropped and the path counts as a file. For example, "/home/a/report.txt" gives
    // folder "/home/a" and name "report.txt".
    if (!path.has_filename() || std::filesystem::is_directory(path, ignored)) {
      dialog.folder = path;
    } else {
      dialog.folder = path.parent_path();
      dialog.name = path.filename().string();
    }
  } else if (path.has_filename() && path.filename() != "." && path.filename() != "..") {
    dialog.name = path.filename().string();
  }
  return dialog;
}

Json open_answer(const ChosenPaths& chosen, bool multiple) {
  // Null is returned whether or not `multiple` was asked.
  if (chosen.empty()) return nullptr;
  // Without `multiple`, only the first chosen path is returned.
  if (!multiple) return chosen.front().string();
  Json paths = Json::array();
  for (const auto& path : chosen) paths.push_back(path.string());
  return paths;
}

void install_dialog(bridge::Bridge& bridge, std::shared_ptr<platform::Dialogs> dialogs) {
  if (!dialogs) {
    for (const char* name : kCommands) bridge.add_command(name, nullptr);
    return;
  }
  bridge.add_command("dialog:message", [dialogs](const AppHandle& app, const Invocation& call, const Responder& r) {
    auto dialog = message_dialog(call);
    // A bad argument is rejected at once, and no dialog opens.
    if (!dialog) return r.reject(dialog.error());
    dialogs->message(app->get_window(call.window_label), *dialog, [r] { r.resolve(nullptr); });
  });
  bridge.add_command("dialog:open", [dialogs](const AppHandle& app, const Invocation& call, const Responder& r) {
    auto dialog = open_dialog(call);
    if (!dialog) return r.reject(dialog.error());
    dialogs->open(app->get_window(call.window_label), *dialog,
                  [r, multiple = dialog->multiple](ChosenPaths chosen) { r.resolve(open_answer(chosen, multiple)); });
  });
  bridge.add_command("dialog:save", [dialogs](const AppHandle& app, const Invocation& call, const Responder& r) {
    auto dialog = save_dialog(call);
    if (!dialog) return r.reject(dialog.error());
    dialogs->save(app->get_window(call.window_label), *dialog, [r](ChosenPaths chosen) {
      // Save answers with the first chosen path only.
      r.resolve(chosen.empty() ? Json(nullptr) : Json(chosen.front().string()));
    });
  });
}

}  // namespace tessaline::extensions
