// A small application on the GTK backend for the restart test (tests/e2e/test_restart.py).
// It records each step in the file named by PROBE_LOG, one line per step:
//   "ready <stage> <pid>"   the loop is ready; stage 1 then asks for a restart, stage 2 waits
//   "reopen <pid>"          a second launch activated this instance; it then quits
// With PROBE_UPDATE naming a file, each run first records "image <size> <pid>", the size of the
// program image it runs, and stage 1 renames that file over its own installed executable before
// asking for the restart, as an update does.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/executable.h"
#include "platform/gtk/gtk_runtime.h"

namespace {

using namespace tessaline::platform;

void record(const std::string& line) {
  if (std::FILE* f = std::fopen(std::getenv("PROBE_LOG"), "a")) {
    std::fprintf(f, "%s %d\n", line.c_str(), static_cast<int>(::getpid()));
    std::fclose(f);
  }
}

}  // namespace

int main() {
  if (std::getenv("PROBE_LOG") == nullptr) return 2;
  const char* update = std::getenv("PROBE_UPDATE");
  if (update != nullptr) {
    struct stat image {};
    ::stat("/proc/self/exe", &image);
    record("image " + std::to_string(image.st_size));
  }
  AppSpec spec;
  spec.info = {"Restart probe", "0.0.1", "com.tessaline.restartprobe"};
  WindowConfig main;
  main.label = "main";
  main.title = "Restart probe";
  spec.windows.push_back(main);

  auto runtime = gtk::build(std::move(spec));
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().c_str());
    return 101;
  }
  return (*runtime)->run([](const AppHandle& app, RunEvent event) {
    const char* stage = std::getenv("PROBE_STAGE");
    if (event == RunEvent::ready) {
      record(std::string("ready ") + (stage ? stage : "?"));
      if (stage != nullptr && std::string(stage) == "1") {
        const char* update = std::getenv("PROBE_UPDATE");
        const auto installed = installed_executable();
        if (update != nullptr && installed && std::rename(update, installed->c_str()) != 0) record("rename failed");
        // The relaunched image inherits the environment: it is stage 2.
        ::setenv("PROBE_STAGE", "2", 1);
        app->restart();
      }
    } else if (event == RunEvent::reopen) {
      record("reopen");
      app->exit(0);
    }
  });
}
