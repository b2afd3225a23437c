// One GtkWindow with its WebKitWebView: the Window of the seam on GTK.
//
// Layout: the window uses client-side decorations with an empty, hidden title bar, so the
// resize edges stay and the web view fills the whole window (content size == window size).
// Without a compositor the decoration has no invisible shadow to live in, and GTK's visible
// frame in its place is switched off: the X window is then exactly the window's geometry.
// A GtkOverlay puts the window buttons and the menu button over the top-left corner of the
// page. They are added once the first page has loaded (or 1 s after the window was created,
// whichever comes first), together with whatever `after_first_load` adds: building them takes
// some thirty round trips to the display server, and the web process that the first load
// starts needs this thread's answers in the meantime. A local page is drawn at about the time
// its load finishes, so they arrive with it.
//
// Threads: created, wired and torn down on the UI thread. Every Window method may be called
// from any thread: off the UI thread it runs on the UI thread through UiThread::run_sync and
// waits. After teardown (the application has ended) every method fails with a text.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/ui_thread.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/page_recovery.h"
#include "platform/runtime.h"
#include "platform/window.h"

namespace tessaline::platform::gtk {

// Everything a window needs from the runtime that builds it.
struct WindowSetup {
  WindowConfig config;
  GActionGroup* app_actions = nullptr;  // the window's "app.*"
  WebKitWebContext* context = nullptr;
  GMenuModel* menu = nullptr;
  WindowRules rules;
  MessageHandler on_message;              // may be null: no bridge
  std::shared_ptr<SystemOpener> opener;   // may be null: links that leave are only refused
  std::weak_ptr<App> app;                 // handed to the bridge with each message
  bool automation = false;  // the view is created controlled by automation
  // The view draws without compositing. Meant for machines without a GPU, where WebKit's
  // compositing runs OpenGL on the CPU (llvmpipe) and its first frame waits for shaders
  // compiled there: a small page's first frame came after 1.72 s with compositing and 0.70 s
  // without in a new home folder (no shader cache yet), after 0.86 s and 0.72 s in a used one
  // (41 starts each, 2 cores). With a GPU, compositing is faster than the CPU drawing.
  bool without_compositing = false;
  // Called once, on the UI thread, when the window's controls are added (see above).
  std::function<void()> after_first_load;
  // AppSpec::use_builtin_pages; may be null.
  std::function<void()> use_builtin_pages;
};

class NativeWindow final : public Window, public std::enable_shared_from_this<NativeWindow> {
 public:
  // UI thread. Creates the widgets and starts loading `config.url`; does not show the window.
  static std::shared_ptr<NativeWindow> create(const WindowSetup& setup, std::shared_ptr<UiThread> ui);
  ~NativeWindow() override;

  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<std::string> url() const override;
  Result<std::vector<Monitor>> available_monitors() const override;
  Result<std::optional<Monitor>> current_monitor() const override;
  Result<std::optional<Monitor>> primary_monitor() const override;
  Result<double> scale_factor() const override;
  Result<PhysicalPosition> outer_position() const override;
  Result<PhysicalSize> outer_size() const override;
  Result<PhysicalPosition> inner_position() const override;
  Result<PhysicalSize> inner_size() const override;
  Result<void> set_position(PhysicalPosition position) override;
  Result<void> center() override;
  Result<bool> is_visible() const override;
  Result<bool> is_focused() const override;
  Result<bool> is_maximized() const override;
  Result<bool> is_minimized() const override;
  Result<bool> is_fullscreen() const override;
  Result<Theme> theme() const override;
  Result<void> toggle_maximize() override;
  Result<void> set_fullscreen(bool fullscreen) override;
  Result<void> start_dragging() override;
  void on_event(std::function<void(const WindowEvent&)> handler) override;

  // UI thread only, for the runtime.
  WebKitWebView* web_view() const { return view_; }
  GtkWidget* widget() const { return window_.get(); }
  // Hands `script` to the bridge world of the page; the script itself checks, in the
  // committed document, that the page is trusted.
  void evaluate_in_bridge_world(const std::string& script);
  // Raises a close request, exactly as the window manager's close button does.
  void request_close();
  Result<void> minimize();
  // The desktop's theme changed: the view's background follows it and the window's handler
  // hears of it.
  void emit_theme_changed();
  // Disconnects every signal and destroys the widgets; later calls fail. Idempotent.
  void teardown();

  // The web context's "download-started" handler (connected once by the runtime): cancels
  // every download that the window's rules do not allow.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) noexcept;

 protected:
  Result<void> navigate_impl(const std::string& url) override;
  Result<void> set_size_impl(PhysicalSize size) override;
  Result<void> set_size_impl(LogicalSize size) override;
  Result<void> set_min_size_impl(std::optional<LogicalSize> size) override;
  Result<void> toggle_devtools_impl() override;

 private:
  NativeWindow(const WindowSetup& setup, std::shared_ptr<UiThread> ui);
  void build_widgets(const WindowSetup& setup);
  void add_window_actions(GActionGroup* app_actions);
  void wire_signals();
  // Sets the view's background to the configured colour of the desktop's light or dark
  // preference; nothing when none is configured.
  void apply_background();
  // Adds the window buttons and the menu button and runs `after_first_load_`. Once.
  void add_controls();
  void deliver(const WindowEvent& event);
  Result<void> alive() const;
  int scale() const;  // the window's integer scale factor, at least 1
  // Hands `uri` to the system's default handler off the UI thread; a failure is logged.
  void open_externally(const std::string& uri) const;
  void on_configure();
  void on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
  // The main frame reached `event`: a redirect or a commit is checked against the top-level
  // rule.
  void check_load_step(WebKitLoadEvent event);
  // Judges `loss` once the failure has run its course (from the loop, not inside WebKit's
  // signal) and brings the home page back as PageRecovery says.
  void lose_page(PageLoss loss, bool trusted_page_lost);
  void recover(PageLoss loss, bool trusted_page_lost);

  template <class T>
  Result<T> on_ui(std::function<Result<T>()> work) const {
    return ui_->run_sync<T>([&]() -> Result<T> {
      if (auto ok = alive(); !ok) return tl::unexpected(ok.error());
      return work();
    });
  }

  // C signal trampolines; each catches nothing because nothing below throws.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_controls_timer(gpointer self);
  static void on_automation_close(WebKitWebView*, gpointer self);
  static gboolean on_configure_event(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static void on_active(GObject*, GParamSpec*, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_map(GtkWidget*, gpointer self);
  static void on_unmap(GtkWidget*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer self);
  static void check_download(WebKitWebContext*, WebKitDownload* download, gpointer);
  static gboolean on_decide_policy_guarded(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                           gpointer self) noexcept;
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                             gpointer self);

  std::shared_ptr<UiThread> ui_;
  MessageHandler on_message_;
  std::shared_ptr<SystemOpener> opener_;
  std::weak_ptr<App> app_;
  bool automation_ = false;

  // UI thread only. Null after teardown.
  GObjectPtr<GtkWidget> window_;   // a reference of our own, so the pointer stays valid
  WebKitWebView* view_ = nullptr;  // owned by the window's widget tree
  GObjectPtr<WebKitUserContentManager> content_;
  GObjectPtr<GSimpleActionGroup> actions_;  // "win.*", pointing at this window
  GtkWidget* overlay_ = nullptr;
  std::optional<ThemedColour> background_;
  GObjectPtr<GtkCssProvider> background_css_;  // the window's own background, the same colour
  GObjectPtr<GMenuModel> menu_;  // for the menu button, until it is built
  std::function<void()> after_first_load_;
  // Page recovery (WindowConfig::home_url); the home page empty means none.
  std::string home_url_;
  std::function<void()> use_builtin_pages_;
  PageRecovery recovery_;
  // The main frame's committed document is one of the trusted pages; false before the first
  // commit and after the web process ended.
  bool trusted_page_shown_ = false;
  // The main frame's loads, counted as they start, and whether the latest has finished: each
  // posted message carries them (Sender), so a call can be tied to one load of the page.
  std::uint64_t load_ = 0;
  bool load_finished_ = false;
  bool controls_added_ = false;
  guint controls_timer_ = 0;  // the fallback for a first page that does not finish loading
  std::function<void(const WindowEvent&)> handler_;
  struct Press {
    guint button;
    gint root_x;
    gint root_y;
    guint32 time;
  };
  std::optional<Press> last_press_;
  std::optional<PhysicalPosition> last_position_;
  std::optional<PhysicalSize> last_size_;
  // The size (GTK units) of the last resize asked for, until a configure event reports a new
  // size: gtk_window_get_size gives the size on screen until the X server has carried the
  // request out, and center() must centre the size that is coming.
  struct GtkSize {
    gint width;
    gint height;
  };
  std::optional<GtkSize> pending_size_;
  // Whether the pending resize was already asked for a second time (see on_configure).
  bool pending_size_repeated_ = false;
  bool fullscreen_ = false;
  // Wayland gives clients no global positions: moves are not carried out, and the position
  // reported is the one last asked for, so a saved geometry keeps its place and its new size.
  bool positions_unsupported_ = false;
  PhysicalPosition requested_position_;
};

}  // namespace tessaline::platform::gtk
