// run() on the GTK backend; the only shell file that knows which backend it runs on.
#include <cstdio>

#include <curl/curl.h>

#include "platform/gtk/gtk_runtime.h"
#include "shell/startup.h"
#include "support/log.h"

const tessaline::frontend_protocol::EmbeddedTable& builtin_dashboard();

namespace tessaline {

int run() {
  // The TLS stack's process-wide set-up; a second initialisation (a test harness that already
  // did it) is harmless and its result is not needed.
  (void)curl_global_init(CURL_GLOBAL_DEFAULT);
  log::configure_from_env();

  static const frontend_protocol::AssetTable builtin(builtin_dashboard());
  auto spec = make_app_spec(builtin);
  if (!spec) {
    std::fprintf(stderr, "failed to build the application: %s\n", spec.error().c_str());
    return 101;
  }
  auto runtime = platform::gtk::build(std::move(*spec));
  if (!runtime) {
    std::fprintf(stderr, "failed to build the application: %s\n", runtime.error().c_str());
    return 101;
  }
  return (*runtime)->run(on_run_event);
}

}  // namespace tessaline
