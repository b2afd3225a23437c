/*
 * Puts the seam's dialogs on GTK: a message dialog, or a native file chooser for opening and
 * saving, each shown without waiting for an answer. Every dialog gets a heap state holding the
 * caller's callback, tied to its "response" connection so it is freed when that connection goes.
 * The response handlers move the callback out of the state, release the dialog, then call the
 * callback. Parents are looked up through NativeWindow, and one shared Dialogs object serves every
 * caller.
 */
#include "platform/gtk/native_dialogs.h"

#include <memory>
#include <string>
#include <utility>

#include <gtk/gtk.h>

#include "platform/gtk/c_callback.h"
#include "platform/gtk/native_window.h"

namespace tessaline::platform::gtk {
namespace {

// A parent of another backend, or a window whose widget is gone, gives null, so the dialog opens
// without a parent.
GtkWindow* parent_window(const WindowPtr& parent) {
  const auto native = std::dynamic_pointer_cast<NativeWindow>(parent);
  GtkWidget* widget = native ? native->widget() : nullptr;
  return widget != nullptr ? GTK_WINDOW(widget) : nullptr;
}

// Connects `Handler`, through the guard, to the "response" signal of `dialog` with `state`,
// which lives as long as the connection (until the dialog is finalised).
template <void (*Handler)(gpointer, gint, gpointer), class State>
void on_response(gpointer dialog, std::unique_ptr<State> state) {
  // The state is released into the connection's data; the destroy notifier rebuilds a unique_ptr
  // from it and deletes it when the closure is finalised. Empty flags run the handler before the
  // default handler.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(c_callback<Handler>), state.release(),
      [](gpointer owned, GClosure*) { std::unique_ptr<State>(static_cast<State*>(owned)); }, GConnectFlags{});
}

struct MessageState {
  std::function<void()> done;
};

void message_response(gpointer dialog, gint, gpointer data) {
  auto done = std::move(static_cast<MessageState*>(data)->done);
  // Destroying the dialog may free the state: `done` was taken out first.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // An empty callback is skipped, so a caller may pass none.
  if (done) done();
}

struct ChooserState {
  std::function<void(ChosenPaths)> done;
};

void chooser_response(gpointer chooser, gint response, gpointer data) {
  // Stays empty for any response but accept, so a cancelled or closed chooser reports no paths.
  ChosenPaths chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // Local paths only: items that have none (a remote location) are left out.
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
    // Each name is copied into `chosen` before the list and its strings are freed on the next
    // line.
    for (GSList* item = names; item != nullptr; item = item->next) chosen.emplace_back(static_cast<char*>(item->data));
    g_slist_free_full(names, g_free);
  }
  auto done = std::move(static_cast<ChooserState*>(data)->done);
  // The reference taken at creation: the signal's own reference keeps the chooser alive until
  // this handler returns, then it is finalised with the state.
  g_object_unref(chooser);
  if (done) done(std::move(chosen));
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();  // floating: the chooser takes it
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
      gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
}

void show_chooser(GtkFileChooserNative* chooser, std::function<void(ChosenPaths)> done) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // Connected before showing, so no response can come before the handler is in place.
  on_response<&chooser_response>(chooser, std::make_unique<ChooserState>(ChooserState{std::move(done)}));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

class NativeDialogs final : public Dialogs {
 public:
  void message(const WindowPtr& parent, const MessageDialog& dialog, std::function<void()> done) override {
    // Only warning and error change the type; every other kind stays an information message.
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (dialog.kind == MessageKind::warning) type = GTK_MESSAGE_WARNING;
    if (dialog.kind == MessageKind::error) type = GTK_MESSAGE_ERROR;
    // With a title, the title is the bold first line and the message explains it.
    const bool titled = !dialog.title.empty();
    // The text goes through "%s", so a message such as "100%d" is shown as written and never read
    // as a format.
    GtkWidget* widget =
        gtk_message_dialog_new(parent_window(parent), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               type, GTK_BUTTONS_OK, "%s", titled ? dialog.title.c_str() : dialog.message.c_str());
    if (titled) {
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", dialog.message.c_str());
      gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    }
    on_response<&message_response>(widget, std::make_unique<MessageState>(MessageState{std::move(done)}));
    gtk_widget_show(widget);
  }

  void open(const WindowPtr& parent, const OpenDialog& dialog, std::function<void(ChosenPaths)> done) override {
    // Folder mode and multiple choice give four titles: "Select Folders", "Select Folder", "Open
    // Files" or "Open File".
    const char* title = dialog.directory ? (dialog.multiple ? "Select Folders" : "Select Folder")
                                         : (dialog.multiple ? "Open Files" : "Open File");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title, parent_window(parent),
        dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        dialog.directory ? "_Select" : "_Open", "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), dialog.multiple ? TRUE : FALSE);
    add_filters(GTK_FILE_CHOOSER(chooser), dialog.filters);
    show_chooser(chooser, std::move(done));
  }

  void save(const WindowPtr& parent, const SaveDialog& dialog, std::function<void(ChosenPaths)> done) override {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new("Save File", parent_window(parent),
                                                                GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
    // GTK asks before replacing an existing file, so `done` only sees a path the user agreed to
    // overwrite.
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    // Folder and name are set only when given; otherwise the chooser keeps its own defaults.
    if (dialog.folder) gtk_file_chooser_set_current_folder(files, dialog.folder->c_str());
    if (dialog.name) gtk_file_chooser_set_current_name(files, dialog.name->c_str());
    add_filters(files, dialog.filters);
    show_chooser(chooser, std::move(done));
  }
};

}  // namespace

std::shared_ptr<Dialogs> native_dialogs() {
  // A function-local static: built once on the first call, and every later call returns the same
  // object.
  static const auto dialogs = std::make_shared<NativeDialogs>();
  return dialogs;
}

}  // namespace tessaline::platform::gtk
