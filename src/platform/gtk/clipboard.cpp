#include "platform/gtk/clipboard.h"

#include <gtk/gtk.h>

namespace tessaline::platform::gtk {
namespace {

class SelectionClipboard final : public Clipboard {
 public:
  void set_text(const std::string& text) override {
    ::GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    // A clipboard manager, where one runs, keeps the text once the application has quit.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  }
};

}  // namespace

std::shared_ptr<Clipboard> system_clipboard() { return std::make_shared<SelectionClipboard>(); }

}  // namespace tessaline::platform::gtk
