// The GTK backend on a real display (Xvfb in CI): schemes, the page bridge, window events and
// calls from other threads. Each test builds its own runtime, runs the loop and ends it.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bridge/bridge.h"
#include "frontend_protocol/serve.h"
#include "platform/gtk/script_bridge.h"
#include "platform/gtk/gtk_runtime.h"
#include "platform/gtk/native_window.h"

namespace tessaline::platform::gtk {
namespace {

using namespace std::chrono_literals;
using bridge::Bridge;
using bridge::Invocation;
using bridge::Permissions;

// Copies the text's characters into Bytes, for the bodies of scheme responses.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Iterates the main loop (also from inside a signal handler) until `done` or the timeout.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A blocking iteration can sleep until some source is ready. This 20 ms ticker is always ready
  // again soon, so the deadline and done() get checked at least that often.
  const guint ticker = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    // Dispatches whatever is pending in the default context. Because it iterates the context
    // directly, it also works nested inside a handler that is already running.
    g_main_context_iteration(nullptr, TRUE);
  }
  // The ticker is removed on both exits, so none outlives the call.
  g_source_remove(ticker);
  return ok;
}

WebKitWebView* view_of(const AppHandle& app, std::string_view label = "main") {
  // dynamic_pointer_cast gives null when the label names no window or when the window is not a
  // NativeWindow. The caller then gets a null view.
  auto window = std::dynamic_pointer_cast<NativeWindow>(app->get_window(label));
  return window ? window->web_view() : nullptr;
}

bool wait_loaded(WebKitWebView* view) {
  // "Not loading" is also true before the first load starts, so a URI must be set as well.
  return spin_until([view] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr; });
}

// Runs `body` as an async function in the page's world and gives its awaited result as a
// string (JSON.stringify it in the body for structured results), or "error: <message>".
std::string run_js(WebKitWebView* view, const std::string& body) {
  // The callback writes into outcome through the user-data pointer. spin_until runs the loop right
  // here, so the callback is dispatched on this thread while this frame waits.
  struct Outcome {
    bool done = false;
    std::string text;
  } outcome;
  // The -1 length means body ends at its NUL. The nulls after it are no arguments, the default
  // world, no source URI and no cancellable.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          // A function that throws or rejects gives a GError; its message becomes the result text,
          // so tests can compare against it.
          out->text = std::string("error: ") + error->message;
          g_error_free(error);
        } else {
          // jsc_value_to_string converts as JavaScript's String() does, so a string result comes
          // back unchanged.
          gchar* text = jsc_value_to_string(value);
          out->text = text;
          g_free(text);
          g_object_unref(value);
        }
        out->done = true;
      },
      &outcome);
  // On a timeout the result is the text "timeout", which no test expects, so it shows up as a
  // mismatch.
  if (!spin_until([&] { return outcome.done; })) return "timeout";
  return outcome.text;
}

// A page and its files for the test schemes, answered from a worker thread like the real
// frontend protocol does.
SchemeHandler worker_scheme(std::map<std::string, std::string> files) {
  // The map is copied into the handler and again into each thread, so a detached thread never
  // refers to this function's data.
  return [files = std::move(files)](const AppHandle&, SchemeRequest request, SchemeResponder respond) {
    std::thread([files, request = std::move(request), respond = std::move(respond)]() {
      // Only the URI's path selects a file, so every host and port of the scheme serves the same
      // files.
      const std::string path = frontend_protocol::uri_path(request.uri);
      auto found = files.find(path);
      if (found == files.end()) {
        respond(frontend_protocol::not_found());
        return;
      }
      // Only .json paths get a JSON type; everything else is served as UTF-8 HTML.
      const std::string type = path.ends_with(".json") ? "application/json" : "text/html; charset=utf-8";
      respond(frontend_protocol::ok(type, bytes(found->second)));
    }).detach();
  };
}

class GtkBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TESSALINE_STANDALONE", "1", 1);
    // Each test keeps its data in a temp folder named by process id and test name, and
    // XDG_DATA_HOME points there. So runs and tests never share state or touch the user's own data
    // folder.
    data_home_ = std::filesystem::temp_directory_path() /
                 ("tessaline-gtk-test-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(data_home_);
    setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
    spec_.info = {"Tessaline", "0.126.5", "com.tessaline.agent"};
    WindowConfig main;
    main.label = "main";
    main.title = "Tessaline";
    main.url = "tessatest://localhost/index.html";
    spec_.windows.push_back(main);
    // Only pages of this scheme and host are trusted. The bridge tests depend on that being the
    // window's own page.
    spec_.trusted_origins = TrustedOrigins({"tessatest://localhost"});
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::filesystem::remove_all(data_home_, ignored);
  }

  // Builds and runs the application; `body` runs on the UI thread once the loop is ready,
  // and the loop ends after it (or after 60 s). Gives run()'s exit status.
  int run(const std::function<void(const AppHandle&)>& body, int exit_code = 0) {
    // A fresh runtime is built on every call. On a build error the EXPECT records it, and -1 is
    // returned without running.
    auto runtime = build(spec_);
    EXPECT_TRUE(runtime) << runtime.error();
    if (!runtime) return -1;
    app_ = (*runtime)->handle();
    // The guard fires only if the body or the loop stalls. It records a failure and ends the loop
    // with status 99, so a hung test ends instead of blocking the suite.
    const guint guard = g_timeout_add_seconds(
        60,
        [](gpointer data) -> gboolean {
          ADD_FAILURE() << "the test did not end the loop in time";
          // app_ is a fixture member and outlives the loop, so the raw pointer given as user data
          // stays valid while the guard can fire.
          static_cast<App*>(data)->exit(99);
          return G_SOURCE_REMOVE;
        },
        app_.get());
    // The body runs on the ready event, and exit is asked for right after it returns. Any waiting
    // inside the body must therefore happen through spin_until's nested iterations.
    const int status = (*runtime)->run([&](const AppHandle& app, RunEvent event) {
      if (event != RunEvent::ready) return;
      body(app);
      app->exit(exit_code);
    });
    // Removing the guard keeps one run's guard from firing during a later run in the same test.
    g_source_remove(guard);
    return status;
  }

  AppSpec spec_;
  AppHandle app_;
  std::filesystem::path data_home_;
};

// A minimal page whose body text, "index", run_js can read back.
const char* kIndex = "<!doctype html><html><head><title>t</title></head><body>index</body></html>";

TEST_F(GtkBackendTest, SchemeAnsweredFromAWorkerThreadKeepsStatusContentTypeAndCacheControl) {
  spec_.schemes.emplace_back("tessatest", worker_scheme({{"/index.html", kIndex}, {"/data.json", "{\"a\":1}"}}));
  const int status = run([](const AppHandle& app) {
    WebKitWebView* view = view_of(app);
    ASSERT_TRUE(wait_loaded(view));
    EXPECT_EQ(run_js(view, "return document.body.textContent;"), "index");
    // A response built on a worker thread must reach the page with its status, content type,
    // cache-control header and body intact.
    EXPECT_EQ(run_js(view, R"(
      const r = await fetch('tessatest://localhost/data.json');
      return JSON.stringify([r.status, r.headers.get('content-type'), r.headers.get('cache-control'), await r.text()]);)"),
              R"([200,"application/json","no-cache","{\"a\":1}"])");
    // frontend_protocol::not_found must arrive as status 404 with the body "not found".
    EXPECT_EQ(run_js(view, R"(
      const r = await fetch('tessatest://localhost/missing.css');
      return JSON.stringify([r.status, await r.text()]);)"),
              R"([404,"not found"])");
  });
  EXPECT_EQ(status, 0);
}

TEST_F(GtkBackendTest, DroppedResponderFailsTheRequestInsteadOfHanging) {
  // Only the page itself is answered. For every other request, respond goes out of scope without
  // being called.
  spec_.schemes.emplace_back("tessatest", [](const AppHandle&, SchemeRequest request, SchemeResponder respond) {
    if (request.uri.ends_with("/index.html")) {
      respond(frontend_protocol::ok("text/html", bytes(kIndex)));
    }
    // Anything else: the responder is dropped without an answer.
  });
  run([](const AppHandle& app) {
    WebKitWebView* view = view_of(app);
    ASSERT_TRUE(wait_loaded(view));
    // A fetch whose responder was dropped must reject. If it hung, run_js would give "timeout"
    // instead of "failed".
    const std::string outcome = run_js(view, R"(
      try { await fetch('tessatest://localhost/never'); return 'answered'; } catch (e) { return 'failed'; })");
    EXPECT_EQ(outcome, "failed");
  });
}

// ---- The bridge -------------------------------------------------------------------------

std::shared_ptr<const Bridge> test_bridge() {
  // Three permissions, one command each, are grouped in a default set. The one capability grants
  // that set to the window labelled main only.
  auto permissions = Permissions::parse(
      R"({"permissions": [{"identifier": "allow-echo", "commands": ["echo"]},
                          {"identifier": "allow-fail", "commands": ["fail"]},
                          {"identifier": "allow-later", "commands": ["later"]}],
          "sets": [{"identifier": "default", "permissions": ["allow-echo", "allow-fail", "allow-later"]}]})",
      {R"({"identifier": "main", "windows": ["main"], "permissions": ["default"]})"});
  EXPECT_TRUE(permissions) << permissions.error();
  // The bridge takes calls only from the same origin the fixture trusts for its page.
  auto bridge = std::make_shared<Bridge>(std::move(*permissions), TrustedOrigins({"tessatest://localhost"}));
  bridge->add_command("echo", [](const AppHandle&, const Invocation& call, const Responder& r) { r.resolve(call.args); });
  // The rejection text holds quotes, to check that it is escaped on its way to the page.
  bridge->add_command("fail", [](const AppHandle&, const Invocation&, const Responder& r) { r.reject("nope \"quoted\""); });
  bridge->add_command("later", [](const AppHandle&, const Invocation& call, const Responder& r) {
    // The responder is copied into a detached thread that answers 20 ms later, after the handler
    // has returned. This shows that an answer may come late and from another thread.
    std::thread([r, args = call.args]() {
      std::this_thread::sleep_for(20ms);
      r.resolve(Json{{"from", "worker"}, {"args", args}});
    }).detach();
  });
  return bridge;
}

class GtkBridgeTest : public GtkBackendTest {
 protected:
  void SetUp() override {
    GtkBackendTest::SetUp();
    // Every page message goes to one bridge made per SetUp. The lambda's capture keeps the bridge
    // alive as long as the spec holds the handler.
    spec_.on_message = [bridge = test_bridge()](const AppHandle& app, const Sender& sender, std::string_view message,
                                                const Responder& responder) {
      bridge->handle(app, sender, message, responder);
    };
  }
};

TEST_F(GtkBridgeTest, InvokeAnswersValuesErrorsAndLateAnswers) {
  spec_.schemes.emplace_back("tessatest", worker_scheme({{"/index.html", kIndex}}));
  run([](const AppHandle& app) {
    WebKitWebView* view = view_of(app);
    ASSERT_TRUE(wait_loaded(view));
    // Nested values, null and a non-ASCII string must survive the JSON round trip unchanged.
    EXPECT_EQ(run_js(view, "return JSON.stringify(await window.tessaline.invoke('echo', {a: [1, 'é'], b: null}));"),
              R"({"a":[1,"é"],"b":null})");
    // Without arguments the command gets an empty object, which echo sends back.
    EXPECT_EQ(run_js(view, "return JSON.stringify(await window.tessaline.invoke('echo'));"), "{}");
    // The rejection reason arrives as a string with its quotes intact, not as an Error object.
    EXPECT_EQ(run_js(view, R"(
      try { await window.tessaline.invoke('fail', {}); return 'resolved'; }
      catch (e) { return typeof e + ':' + e; })"),
              "string:nope \"quoted\"");
    EXPECT_EQ(run_js(view, "return JSON.stringify(await window.tessaline.invoke('later', {n: 2}));"),
              R"({"from":"worker","args":{"n":2}})");
    // Unknown and forbidden commands are refused by the bridge, not by the page script.
    EXPECT_NE(run_js(view, R"(
      try { await window.tessaline.invoke('nothing'); return 'resolved'; } catch (e) { return e; })"),
              "resolved");
    // window.tessaline cannot be replaced; the native handler is not in the page's world.
    EXPECT_EQ(run_js(view, R"(
      const before = window.tessaline;
      try { window.tessaline = {}; } catch (_) {}
      try { delete window.tessaline; } catch (_) {}
      return String(window.tessaline === before) + ',' +
             typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessaline);)"),
              "true,undefined");
  });
}

TEST_F(GtkBridgeTest, EmitFromAnotherThreadReachesListenersUntilUnlisten) {
  spec_.schemes.emplace_back("tessatest", worker_scheme({{"/index.html", kIndex}}));
  run([](const AppHandle& app) {
    WebKitWebView* view = view_of(app);
    ASSERT_TRUE(wait_loaded(view));
    EXPECT_EQ(run_js(view, R"(
      window.got = [];
      window.unlisten = await window.tessaline.listen('progress', (p) => window.got.push(p));
      return typeof window.unlisten;)"),
              "function");
    // emit is called from a thread other than the UI thread. The payload holds quotes, a closing
    // script tag and U+2028, and all of them must reach the listener unchanged.
    std::thread([app] { EXPECT_TRUE(app->emit("progress", Json{{"text", "a \"b\" </script> \u2028"}, {"n", 1}})); }).join();
    // Delivery goes through the main loop, so the count is polled rather than read once.
    ASSERT_TRUE(spin_until([&] { return run_js(view, "return String(window.got.length);") == "1"; }));
    EXPECT_EQ(run_js(view, "return JSON.stringify(window.got[0]);"), R"({"text":"a \"b\" </script> )" "\u2028" R"(","n":1})");
    EXPECT_EQ(run_js(view, "window.unlisten(); return 'ok';"), "ok");
    // After unlisten, an event of the same name and one of another name must both reach no
    // listener. emit still reports success for each.
    EXPECT_TRUE(app->emit("progress", Json{{"n", 2}}));
    EXPECT_TRUE(app->emit("other", Json{{"n", 3}}));
    // A round trip through the bridge world after the emits: they have been delivered.
    run_js(view, "return JSON.stringify(await window.tessaline.invoke('echo'));");
    EXPECT_EQ(run_js(view, "return String(window.got.length);"), "1");
  });
}

TEST_F(GtkBridgeTest, FramesOfOtherOriginsAndUntrustedPagesGetNoBridge) {
  const std::string frame_report = R"(<script>
      parent.postMessage(JSON.stringify({
        handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessaline),
        api: typeof window.tessaline}), '*');
    </script>)";
  std::string data_url = "data:text/html," + frame_report;
  // Newlines become spaces. Everything after the 15-character "data:text/html," prefix is then
  // percent-escaped, so the URL fits in the src attribute.
  for (char& c : data_url) {
    if (c == '\n') c = ' ';
  }
  gchar* escaped = g_uri_escape_string(data_url.c_str() + 15, nullptr, FALSE);
  data_url = std::string("data:text/html,") + escaped;
  g_free(escaped);
  const std::string page = R"(<!doctype html><script>
      window.reports = [];
      addEventListener('message', (e) => window.reports.push(e.data));
    </script>
    <iframe src=")" + data_url + R"("></iframe>
    <iframe src="tessaother://localhost/frame.html"></iframe>)";
  spec_.schemes.emplace_back("tessatest", [page](const AppHandle& app, SchemeRequest request,
                                                 SchemeResponder respond) {
    // Other hosts and ports of the trusted scheme serve a plain page.
    const bool trusted = request.uri.starts_with("tessatest://localhost/");
    // Only the exact trusted host gets the page with the frames. Other hosts and ports of the same
    // scheme get kIndex, which has no frames.
    worker_scheme({{"/index.html", trusted ? page : kIndex}})(app, std::move(request), std::move(respond));
  });
  spec_.schemes.emplace_back("tessaother",
                             worker_scheme({{"/frame.html", "<!doctype html>" + frame_report}, {"/index.html", kIndex}}));
  run([](const AppHandle& app) {
    WebKitWebView* view = view_of(app);
    ASSERT_TRUE(wait_loaded(view));
    // Both frames, the data: one and the one of the other scheme, must report before the reports
    // are checked.
    ASSERT_TRUE(spin_until([&] { return run_js(view, "return String(window.reports.length);") == "2"; }));
    EXPECT_EQ(run_js(view, "return JSON.stringify(window.reports.map(JSON.parse));"),
              R"([{"handler":"undefined","api":"undefined"},{"handler":"undefined","api":"undefined"}])");
    // The top page, of the trusted origin, still has the API while its frames have none.
    EXPECT_EQ(run_js(view, "return typeof window.tessaline;"), "object");

    // The window never shows a top-level page of another origin.
    for (const std::string url : {"tessaother://localhost/index.html", "tessatest://localhost:8080/index.html",
                                  "tessatest://localhost.evil/index.html"}) {
      // navigate must refuse each of these URLs with exactly this message, without loading
      // anything.
      const auto refused = app->get_window("main")->navigate(url);
      ASSERT_FALSE(refused) << url;
      EXPECT_EQ(refused.error(), "cannot navigate to '" + url + "': the window shows only the dashboard");
    }

    // Should one ever get there, it gets no bridge: WebKit's URL patterns ignore ports, the
    // scripts do not. A bare view with the window's content manager shows it.
    GObjectPtr<WebKitUserContentManager> content = make_content_manager({"tessatest://localhost"});
    WebKitWebView* bare = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_view_get_context(view), "user-content-manager", content.get(),
        nullptr)));
    // owned holds the reference that g_object_ref_sink took and releases it when the body ends.
    GObjectPtr<WebKitWebView> owned(bare);
    for (const std::string url : {"tessaother://localhost/index.html", "tessatest://localhost:8080/index.html",
                                  "tessatest://localhost.evil/index.html", "tessatest://localhost/index.html"}) {
      webkit_web_view_load_uri(bare, url.c_str());
      // The wait is for the new URI first, because wait_loaded alone could pass on the page
      // already loaded before.
      ASSERT_TRUE(spin_until([&] { return url == webkit_web_view_get_uri(bare); })) << url;
      ASSERT_TRUE(wait_loaded(bare));
      // Only the exact trusted URL gets the API. The native handler is never visible in the page
      // world, trusted or not.
      const bool trusted = url == "tessatest://localhost/index.html";
      EXPECT_EQ(run_js(bare, R"(return typeof window.tessaline + ',' +
          typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessaline);)"),
                trusted ? "object,undefined" : "undefined,undefined")
          << url;
    }
  });
}

// ---- Window -----------------------------------------------------------------------------

TEST_F(GtkBackendTest, CloseRequestReachesTheHandlerAndLeavesTheWindow) {
  spec_.schemes.emplace_back("tessatest", worker_scheme({{"/index.html", kIndex}}));
  run([](const AppHandle& app) {
    auto window = std::dynamic_pointer_cast<NativeWindow>(app->get_window("main"));
    ASSERT_TRUE(window);
    auto close_requests = std::make_shared<int>(0);
    window->on_event([close_requests](const WindowEvent& event) {
      if (event.kind == WindowEventKind::close_requested) ++*close_requests;
    });
    ASSERT_TRUE(window->show());
    // Both routes, the window manager's close and the win.close action, must reach the handler as
    // a request and must not close the window.
    gtk_window_close(GTK_WINDOW(window->widget()));  // what the window manager's button does
    ASSERT_TRUE(spin_until([&] { return *close_requests == 1; }));
    g_action_group_activate_action(gtk_widget_get_action_group(window->widget(), "win"), "close", nullptr);  // menu, Ctrl+W
    ASSERT_TRUE(spin_until([&] { return *close_requests == 2; }));
    // After two close requests the window is still shown and still has its widget and URL.
    EXPECT_EQ(window->is_visible().value_or(false), true);
    EXPECT_NE(window->widget(), nullptr);
    EXPECT_TRUE(window->url());
    window->on_event(nullptr);
  });
}

TEST_F(GtkBackendTest, GeometryQueriesFromAWorkerThread) {
  spec_.schemes.emplace_back("tessatest", worker_scheme({{"/index.html", kIndex}}));
  run([](const AppHandle& app) {
    WindowPtr window = app->get_window("main");
    ASSERT_TRUE(window);
    auto events = std::make_shared<std::vector<WindowEvent>>();
    window->on_event([events](const WindowEvent& event) { events->push_back(event); });
    std::atomic<bool> done = false;
    std::string failures;
    // Every window call here runs on a non-UI thread while the UI thread keeps iterating the loop.
    // Failures are gathered into one string and checked afterwards on the UI thread.
    std::thread worker([&] {
      std::ostringstream out;
      auto monitors = window->available_monitors();
      // The test display is expected to offer exactly one monitor of 1920x1080.
      if (!monitors || monitors->size() != 1 || monitors->front().size != PhysicalSize{1920, 1080}) {
        out << "monitors; ";
      }
      if (!window->set_size(LogicalSize{640, 480})) out << "set_size; ";
      if (!window->set_position(PhysicalPosition{100, 120})) out << "set_position; ";
      if (!window->show()) out << "show; ";
      auto current = window->current_monitor();
      if (!current || !*current || (*current)->size != PhysicalSize{1920, 1080}) out << "current_monitor; ";
      if (window->scale_factor().value_or(0) != 1.0) out << "scale_factor; ";
      if (window->is_visible().value_or(false) != true) out << "is_visible; ";
      if (!window->theme()) out << "theme; ";
      // Navigating to an empty URL must fail, and so must navigating to text that is not a URL.
      if (!window->navigate("")) {
      } else {
        out << "navigate(empty) succeeded; ";
      }
      if (window->navigate("not a url")) out << "navigate(garbage) succeeded; ";
      failures = out.str();
      done = true;
    });
    // The loop keeps running until the worker sets done; only then is the thread joined.
    const bool finished = spin_until([&] { return done.load(); });
    worker.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(failures, "");
    // The window manager-less X server applies the geometry: wait for the configure events.
    ASSERT_TRUE(spin_until([&] { return window->outer_size().value_or(PhysicalSize{}) == PhysicalSize{640, 480}; }));
    // The content fills the window: the content size is the size that was asked for.
    EXPECT_EQ(window->inner_size().value(), (PhysicalSize{640, 480}));
    // Besides the size query, a resized event carrying the new size must have reached the handler.
    ASSERT_TRUE(spin_until([&] {
      for (const auto& e : *events) {
        if (e.kind == WindowEventKind::resized && e.size == PhysicalSize{640, 480}) return true;
      }
      return false;
    }));
    EXPECT_TRUE(window->center());
    window->on_event(nullptr);
  });
}

// What the sign-in layout does: a new size and centring at once, before the X server has
// carried the resize out. And the X window is the window of the geometry: no frame of GTK's
// own drawn around it on a display without a compositor.
TEST_F(GtkBackendTest, ResizeThenCentreCentresTheNewSizeAndTheXWindowIsTheGeometry) {
  spec_.schemes.emplace_back("tessatest", worker_scheme({{"/index.html", kIndex}}));
  run([](const AppHandle& app) {
    auto window = std::dynamic_pointer_cast<NativeWindow>(app->get_window("main"));
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->set_size(PhysicalSize{1000, 700}));
    ASSERT_TRUE(window->set_position(PhysicalPosition{250, 120}));
    ASSERT_TRUE(window->show());
    // Waits until both position and size match, since the X server applies them separately and
    // asynchronously.
    const auto at = [&](PhysicalPosition position, PhysicalSize size) {
      return spin_until([&] {
        return window->outer_position().value_or(PhysicalPosition{}) == position &&
               window->outer_size().value_or(PhysicalSize{}) == size;
      });
    };
    ASSERT_TRUE(at({250, 120}, {1000, 700}));

    // A logical size at scale factor 1 equals the physical size, so the outer size is expected to
    // be 460x640.
    ASSERT_TRUE(window->set_size(LogicalSize{460, 640}));
    ASSERT_TRUE(window->center());
    const auto geometry = [&] {
      const auto position = window->outer_position().value();
      const auto size = window->outer_size().value();
      return std::vector<std::int64_t>{position.x, position.y, size.width, size.height};
    };
    // Centring must use the new size, not the old 1000x700. The expected corner is ((1920 - 460) /
    // 2, (1080 - 640) / 2) = (730, 220).
    EXPECT_TRUE(at({(1920 - 460) / 2, (1080 - 640) / 2}, {460, 640})) << ::testing::PrintToString(geometry());

    GdkWindow* x_window = gtk_widget_get_window(window->widget());
    gint x = 0;
    gint y = 0;
    // The X window's root origin and size must equal the reported outer geometry, so no frame
    // drawn by GTK surrounds the content.
    gdk_window_get_origin(x_window, &x, &y);
    EXPECT_EQ((std::vector<std::int64_t>{x, y, gdk_window_get_width(x_window), gdk_window_get_height(x_window)}),
              geometry());
  });
}

TEST_F(GtkBackendTest, ExitStatusAndWindowsAfterTheLoopEnded) {
  spec_.schemes.emplace_back("tessatest", worker_scheme({{"/index.html", kIndex}}));
  WindowPtr kept;
  // The body only keeps the window. Exit code 3 goes to the app's exit, and run must give it back
  // as the loop's status.
  const int status = run([&](const AppHandle& app) { kept = app->get_window("main"); }, /*exit_code=*/3);
  EXPECT_EQ(status, 3);
  ASSERT_TRUE(kept);
  // From this thread (the UI thread, loop gone) and from another: an error, never a hang.
  EXPECT_FALSE(kept->show());
  Result<void> from_worker;
  // The same call from another thread must also come back as an error instead of blocking.
  std::thread([&] { from_worker = kept->hide(); }).join();
  EXPECT_FALSE(from_worker);
  // emit still reports success after the loop has ended.
  EXPECT_TRUE(app_->emit("late", Json::object()));  // dropped quietly
}

TEST_F(GtkBackendTest, DataDirFollowsXdgDataHome) {
  spec_.schemes.emplace_back("tessatest", worker_scheme({{"/index.html", kIndex}}));
  run([&](const AppHandle& app) {
    auto dir = app->data_dir();
    ASSERT_TRUE(dir);
    // The folder is XDG_DATA_HOME, set in SetUp, with the application id from the spec appended.
    EXPECT_EQ(*dir, data_home_ / "com.tessaline.agent");
    EXPECT_EQ(app->info().version, "0.126.5");
    // A label no window has gives null, not an error.
    EXPECT_FALSE(app->get_window("missing"));
  });
}

TEST_F(GtkBackendTest, DevtoolsToggleFailsWhenNotBuiltIn) {
  spec_.schemes.emplace_back("tessatest", worker_scheme({{"/index.html", kIndex}}));
  run([](const AppHandle& app) {
    auto result = app->get_window("main")->toggle_devtools();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "developer tools are not available in this build");
  });
}

TEST_F(GtkBackendTest, FileNavigationsAreRefused) {
  spec_.schemes.emplace_back("tessatest", worker_scheme({{"/index.html", kIndex}}));
  run([](const AppHandle& app) {
    WebKitWebView* view = view_of(app);
    ASSERT_TRUE(wait_loaded(view));
    // What a dropped file does: a navigation to its file: URI.
    run_js(view, "location.href = 'file:///etc/hostname'; return 'ok';");
    // The condition is never true, so this just runs the loop for 300 ms, giving the navigation
    // time to happen if it were allowed.
    spin_until([] { return false; }, 300ms);
    // The page is unchanged: the file: navigation was refused.
    EXPECT_STREQ(webkit_web_view_get_uri(view), "tessatest://localhost/index.html");
  });
}

// The box of window buttons over the page, or null while there is none.
GtkWidget* window_buttons(const AppHandle& app) {
  auto window = std::dynamic_pointer_cast<NativeWindow>(app->get_window("main"));
  // The window's one child is the overlay that holds the page and, once added, the button box.
  GtkWidget* overlay = window ? gtk_bin_get_child(GTK_BIN(window->widget())) : nullptr;
  if (overlay == nullptr || !GTK_IS_CONTAINER(overlay)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
  GtkWidget* found = nullptr;
  for (GList* c = children; c != nullptr; c = c->next) {
    // The box is found by its style class. If several children had the class, the last one found
    // would be returned.
    if (gtk_style_context_has_class(gtk_widget_get_style_context(GTK_WIDGET(c->data)), "tessaline-window-buttons")) {
      found = GTK_WIDGET(c->data);
    }
  }
  g_list_free(children);
  return found;
}

// The sizes of the icons that the display server holds for the main window (_NET_WM_ICON:
// width, height, then the pixels, for each image).
std::vector<std::pair<long, long>> icon_sizes(const AppHandle& app) {
  auto window = std::dynamic_pointer_cast<NativeWindow>(app->get_window("main"));
  GdkAtom type = GDK_NONE;
  gint format = 0;
  gint length = 0;
  guchar* data = nullptr;
  std::vector<std::pair<long, long>> sizes;
  // Reads the whole property: from offset 0, up to G_MAXLONG, of any type, without deleting it.
  if (!gdk_property_get(gtk_widget_get_window(window->widget()), gdk_atom_intern_static_string("_NET_WM_ICON"),
                        GDK_NONE, 0, G_MAXLONG, FALSE, &type, &format, &length, &data)) {
    return sizes;
  }
  // Format 32 comes as longs on the client side.
  const auto* values = reinterpret_cast<const long*>(data);
  // length is in bytes, so dividing by sizeof(long) gives the number of values.
  const std::size_t count = static_cast<std::size_t>(length) / sizeof(long);
  // The loop stops when fewer than two values are left, so a header is never read past the end.
  for (std::size_t at = 0; at + 2 <= count;) {
    sizes.emplace_back(values[at], values[at + 1]);
    // Each image takes two header values plus width times height pixels. For 32x32 then 128x128
    // images, the second header is at 2 + 1024 = 1026, and the loop ends at 1028 + 16384 = 17412.
    at += 2 + static_cast<std::size_t>(values[at] * values[at + 1]);
  }
  g_free(data);
  return sizes;
}

Bytes png_of_size(int size) {
  // A square 8-bit RGB image with alpha, filled with one opaque colour.
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  gdk_pixbuf_fill(image, 0x2266ccff);
  gchar* data = nullptr;
  gsize length = 0;
  // The PNG is encoded into a GLib buffer, copied into Bytes, then freed together with the image.
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(image, &data, &length, "png", nullptr, nullptr));
  Bytes out(data, data + length);
  g_free(data);
  g_object_unref(image);
  return out;
}

// The buttons and the icons come after the first page, off its path; a window whose page
// never finishes still gets them.
TEST_F(GtkBackendTest, WindowControlsAndIconsArriveWithTheFirstLoadOrWithoutOne) {
  // The two icons must reach the display server in this order and at these sizes.
  spec_.icons = {png_of_size(32), png_of_size(128)};
  for (const bool loads : {true, false}) {
    SCOPED_TRACE(loads ? "a page that loads" : "no page at all");
    // An empty URL means no page loads at all.
    spec_.windows[0].url = loads ? "tessatest://localhost/index.html" : "";
    // The schemes are cleared because spec_ persists across both passes, which would otherwise
    // register the scheme twice.
    spec_.schemes.clear();
    spec_.schemes.emplace_back("tessatest", worker_scheme({{"/index.html", kIndex}}));
    run([&](const AppHandle& app) {
      ASSERT_TRUE(app->get_window("main")->show());
      if (loads) {
        ASSERT_TRUE(wait_loaded(view_of(app)));
      }
      ASSERT_TRUE(spin_until([&] { return window_buttons(app) != nullptr; }, 5s));
      GList* buttons = gtk_container_get_children(GTK_CONTAINER(window_buttons(app)));
      // The window must get four buttons.
      EXPECT_EQ(g_list_length(buttons), 4u);  // close, minimise, maximise, menu
      g_list_free(buttons);
      EXPECT_TRUE(gtk_widget_get_visible(window_buttons(app)));
      // The icons are set after the window appears, so their presence is polled.
      ASSERT_TRUE(spin_until([&] { return !icon_sizes(app).empty(); }, 2s));
      EXPECT_EQ(icon_sizes(app), (std::vector<std::pair<long, long>>{{32, 32}, {128, 128}}));
    });
  }
}

std::uint32_t rgb_of(const GdkRGBA& colour) {
  // Each channel from 0 to 1 is scaled and rounded to 0 to 255; for example 0.2 gives 51.
  const auto channel = [](double c) { return static_cast<std::uint32_t>(std::lround(c * 255.0)); };
  // Packs the channels as 0xRRGGBB, so 0x123456 means red 0x12, green 0x34, blue 0x56.
  return (channel(colour.red) << 16) | (channel(colour.green) << 8) | channel(colour.blue);
}

// Until its page draws, the view shows the configured colour of the desktop's light or dark
// preference, opaque, and follows a change of that preference; without one it keeps WebKit's
// white.
TEST_F(GtkBackendTest, TheViewsBackgroundFollowsTheDesktopsLightOrDarkPreference) {
  // No page loads, so nothing the page draws can cover the configured background.
  spec_.windows[0].url = "";
  for (const bool configured : {true, false}) {
    SCOPED_TRACE(configured ? "a background configured" : "none configured");
    // The first colour is expected with the light preference and the second with the dark one.
    spec_.windows[0].background = configured ? std::optional<ThemedColour>(ThemedColour{0x123456, 0x0a0b0c})
                                             : std::nullopt;
    run([&](const AppHandle& app) {
      GtkSettings* settings = gtk_settings_get_default();
      // Every pass starts from the light preference.
      g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
      const auto background = [&] {
        GdkRGBA colour{};
        webkit_web_view_get_background_color(view_of(app), &colour);
        // The background must be fully opaque in both modes.
        EXPECT_EQ(colour.alpha, 1.0);
        return rgb_of(colour);
      };
      EXPECT_EQ(background(), configured ? 0x123456u : 0xffffffu);
      g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
      // A change of preference reaches the view through the loop, so the new colour is polled for
      // up to 2 s. Without a configured colour it stays white.
      EXPECT_TRUE(spin_until([&] { return background() == (configured ? 0x0a0b0cu : 0xffffffu); }, 2s))
          << std::hex << background();
      g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
      // Switching back must restore the light colour, so the view follows changes both ways.
      EXPECT_TRUE(spin_until([&] { return background() == (configured ? 0x123456u : 0xffffffu); }, 2s))
          << std::hex << background();
    });
  }
}

}  // namespace
}  // namespace tessaline::platform::gtk
