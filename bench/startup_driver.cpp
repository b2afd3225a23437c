// Start-up benchmark driver: runs the application and the minimal WebKitGTK baseline in turns
// and compares, for each, the moments a user sees:
//
//   paint  exec to the first frame on the X server that shows page content: in the program's
//          top-level window, below the strip where the window buttons sit, anything but one
//          plain colour. A view that fills itself with a background colour (GTK's grey,
//          WebKit's white, a colour chosen to match the page) is not content yet.
//   data   exec to the page's own signal that its data is drawn: the page posts it two
//          animation frames after it filled its first view with this run's answers, and the
//          program writes the file named by TESSALINE_DRAWN_FILE.
//   ready  exec to the first answered bridge call (TESSALINE_READY_FILE). Kept as a line of
//          its own: a page may ask before anything is drawn, so it is no moment a user sees.
//
// plus the peak memory of each program and of its WebKit helper processes, read a little
// after the data is drawn.
//
// Both files are watched with inotify, so their time is taken when they are created. The
// frames are watched with the X DAMAGE extension: each time something is drawn into the
// window the driver reads the area back (XGetImage) and looks at it, so the first frame with
// content is seen within a round trip of being drawn, and nothing is read while nothing is
// drawn. A slow poll (kPollMs) backs the damage events up; the per-run lines mark "(poll)"
// when the poll happened to read the frame first (in the runs looked into, the frame's damage
// event followed within a millisecond). The root window is filled with one colour first, so that a window not
// drawn yet, which shows what lies behind it, counts as a plain fill too.
//
// Homes: "fresh" runs get a new HOME and XDG data, cache and config folders each (with the
// saved settings written, as on a machine where the application ran before but its caches were
// cleared); "warm" runs reuse one home per program, filled by an untimed run before the first
// round (settings, WebKit's caches, the shader cache: an everyday start). Both kinds take
// turns within every round, and so do the two programs: round r runs app, minimal, app,
// minimal (fresh, then warm) and the next round the reverse, so that neither program nor
// home kind is always first (run against itself, the harness showed the first of a pair
// about 4% slower). One untimed warm-up round comes first, so that every timed run finds the
// system's file cache warm.
//
// usage: startup_driver --app PATH --minimal PATH [--runs N] [--warmup N] [--homes both|fresh|warm]
//                       [--settle-ms N] [--timeout-ms N] [--top-px N] [--app-env NAME=VALUE]...
//                       [--minimal-env NAME=VALUE]... [--keep-logs] [--quiet]
// Prints "name: value" lines on standard output, the ratios last; per-run details go to
// standard error. With --keep-logs each run's folder stays, with the program's output and every
// frame read back up to the first with content (frame-<ms since exec>-<plain|content>-<what
// woke the driver>.ppm) and the run's times (times.txt). Exit status: 0 when every run drew its
// content and its data, 1 otherwise, 2 on bad usage.

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The process group of the program being measured, so that an interrupted benchmark does not
// leave a web view and its helpers running. Only the signal handler and run_once() touch it.
volatile sig_atomic_t g_running_group = 0;

void on_interrupt(int signo) {
  if (g_running_group > 0) kill(-g_running_group, SIGKILL);
  signal(signo, SIG_DFL);
  raise(signo);
}

// The back-up poll of the window's frames, for a drawing the damage events might not report.
constexpr int kPollMs = 100;

struct Options {
  std::string app;
  std::string minimal;
  // Single starts spread by 10 to 20 % around their median. Over 41 rounds (some 5 minutes on
  // 2 cores) the baseline against itself gave ratios of medians from 0.995 to 1.024, each with
  // a 95 % bootstrap interval of about +-7 %.
  int runs = 41;
  int warmup = 1;
  bool fresh = true;
  bool warm = true;
  int settle_ms = 500;
  int timeout_ms = 30000;
  // The strip at the top of the window where the application's window buttons float over the
  // page; a frame is judged below it, for both programs alike.
  int top_px = 48;
  // Variables for one side only: experiments, and the baseline given a choice the app makes.
  std::vector<std::pair<std::string, std::string>> app_env;
  std::vector<std::pair<std::string, std::string>> minimal_env;
  bool keep_logs = false;
  bool quiet = false;
};

struct Program {
  std::string name;  // "app" or "minimal": the prefix of the printed figures
  std::string path;
  std::vector<std::pair<std::string, std::string>> extra_env;
};

struct Sample {
  double ready_ms = 0;
  double paint_ms = 0;
  double data_ms = 0;
  bool paint_seen_by_poll = false;
  long ui_hwm_kb = 0;
  long total_hwm_kb = 0;
  std::vector<std::string> processes;  // "name:pid" of every process counted in the total
  int stragglers_killed = 0;  // helpers still alive after the grace period, then killed
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Removes the folder on every way out, unless kept.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tessaline-startup-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (path_.empty() || keep_) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  fs::path path_;
  bool keep_ = false;
};

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void sleep_ms(int ms) {
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A home folder as the application finds it on a machine where it ran before: the saved
// settings place the window, and no origin is probed over the network. (The minimal program
// reads none of it.)
bool make_home(const fs::path& home) {
  std::error_code error;
  for (const char* sub : {".local/share", ".cache", ".config", ".tessaline"}) fs::create_directories(home / sub, error);
  std::FILE* f = std::fopen((home / ".tessaline/desktop.yaml").c_str(), "w");
  if (f == nullptr) return false;
  std::fputs("dashboard_origin: https://origin.invalid\napi_origin: null\nagentd_ws: null\nwindow:\n"
             "  x: 320\n  y: 110\n  width: 960\n  height: 600\n",
             f);
  return std::fclose(f) == 0;
}

// ---- processes ------------------------------------------------------------------------------

// The parent pid from /proc/<pid>/stat, or nullopt when the process is gone or a zombie
// (a zombie holds no memory and only waits to be reaped).
std::optional<pid_t> live_parent_of(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces and parentheses; the fields resume after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  char state = 0;
  long ppid = 0;
  if (!(fields >> state >> ppid) || state == 'Z' || state == 'X') return std::nullopt;
  return static_cast<pid_t>(ppid);
}

// `root` and every live process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (auto parent = live_parent_of(pid)) children.emplace(*parent, pid);
  }
  std::vector<pid_t> tree;
  if (live_parent_of(root)) tree.push_back(root);
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

// VmHWM (peak resident set) in kB and the command name; nullopt when the process is gone.
std::optional<std::pair<long, std::string>> peak_rss_kb(pid_t pid) {
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  std::string name;
  std::optional<long> hwm;
  while (std::getline(status, line)) {
    if (line.rfind("Name:", 0) == 0) {
      name = line.substr(5);
      name.erase(0, name.find_first_not_of(" \t"));
    } else if (line.rfind("VmHWM:", 0) == 0) {
      hwm = std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  if (!hwm) return std::nullopt;
  return std::make_pair(*hwm, name);
}

// Reaps every exited child without blocking; returns false once the driver has none left.
bool reap_children() {
  for (;;) {
    const pid_t pid = waitpid(-1, nullptr, WNOHANG);
    if (pid > 0) continue;
    return !(pid < 0 && errno == ECHILD);
  }
}

// Waits up to `ms` for `pid` to exit and reaps it; true when it did.
bool wait_exit(pid_t pid, int ms) {
  const long long deadline = now_ns() + static_cast<long long>(ms) * 1000000LL;
  for (;;) {
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (now_ns() >= deadline) return false;
    sleep_ms(5);
  }
}

// Ends the program and everything it started. The driver is a child subreaper, so helpers that
// outlive the UI process become the driver's children and are reaped here; the count of
// helpers that had to be killed after the grace period is returned.
int stop_program(pid_t pid, bool already_reaped = false) {
  if (!already_reaped) kill(pid, SIGTERM);
  if (!already_reaped && !wait_exit(pid, 5000)) {
    kill(pid, SIGKILL);
    (void)wait_exit(pid, 5000);
  }
  // WebKit's helpers leave on their own once their connection to the UI process closes.
  const long long deadline = now_ns() + 3000LL * 1000000LL;
  while (reap_children() && now_ns() < deadline) sleep_ms(5);
  int killed = 0;
  for (pid_t straggler : process_tree(getpid())) {
    if (straggler == getpid()) continue;
    kill(straggler, SIGKILL);
    ++killed;
  }
  kill(-pid, SIGKILL);  // anything left in the program's group
  while (killed > 0 && waitpid(-1, nullptr, 0) > 0) {
  }
  reap_children();
  return killed;
}

std::string log_tail(const fs::path& log) {
  std::string text = read_text(log);
  if (text.size() > 2000) text = "..." + text.substr(text.size() - 2000);
  return text;
}

// ---- the screen -----------------------------------------------------------------------------

// Requests on a window that has just gone away fail; the driver asks again or gives up on its
// own, so X errors are only counted, never fatal.
int g_x_errors = 0;
int count_x_error(Display*, XErrorEvent*) {
  ++g_x_errors;
  return 0;
}

struct XImageDeleter {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using XImagePtr = std::unique_ptr<XImage, XImageDeleter>;

// Watches the X server for the first frame of one program's top-level window that shows
// content. One connection for the whole series; begin() starts each run.
class ScreenWatch {
 public:
  ScreenWatch(const ScreenWatch&) = delete;
  ScreenWatch& operator=(const ScreenWatch&) = delete;
  ~ScreenWatch() {
    forget_window();
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  static std::unique_ptr<ScreenWatch> open(int top_px, std::string& error) {
    std::unique_ptr<ScreenWatch> watch(new ScreenWatch(top_px));
    watch->display_ = XOpenDisplay(nullptr);
    if (watch->display_ == nullptr) {
      error = "cannot open the X display (is DISPLAY set?)";
      return nullptr;
    }
    int error_base = 0;
    if (!XDamageQueryExtension(watch->display_, &watch->damage_event_base_, &error_base)) {
      error = "the X server has no DAMAGE extension";
      return nullptr;
    }
    int major = 1;
    int minor = 1;
    XDamageQueryVersion(watch->display_, &major, &minor);
    XSetErrorHandler(count_x_error);
    Display* dpy = watch->display_;
    watch->root_ = DefaultRootWindow(dpy);
    watch->pid_atom_ = XInternAtom(dpy, "_NET_WM_PID", False);
    // A mapped window that has drawn nothing yet shows the root behind it: one colour, so that
    // it is judged a plain fill rather than content (Xvfb's default root is a woven pattern).
    XSetWindowBackground(dpy, watch->root_, BlackPixel(dpy, DefaultScreen(dpy)));
    XClearWindow(dpy, watch->root_);
    XSelectInput(dpy, watch->root_, SubstructureNotifyMask);
    XSync(dpy, False);
    return watch;
  }

  int fd() const { return ConnectionNumber(display_); }

  // Starts watching for the top-level window of process `pid`.
  void begin(pid_t pid) {
    forget_window();
    pid_ = pid;
    painted_at_.reset();
    painted_by_poll_ = false;
    if (frames_) frames_->clear();
    XSync(display_, False);
  }

  // Handles what the X server has sent and, when a poll is due, looks at the window. `now` is
  // the time the caller woke up for the events; a frame with content is timed at it.
  void process(long long now) {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MapNotify) {
        if (window_ == None && event.xmap.event == root_) consider(event.xmap.window, now);
      } else if (event.type == ConfigureNotify && event.xconfigure.window == window_) {
        width_ = event.xconfigure.width;
        height_ = event.xconfigure.height;
      } else if (event.type == damage_event_base_ + XDamageNotify) {
        const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
        if (damage.damage == damage_ && damage_ != None) {
          XDamageSubtract(display_, damage_, None, None);
          look(now, /*by_poll=*/false);
        }
      }
    }
    if (window_ != None && !painted_at_ && now >= next_poll_) look(now, /*by_poll=*/true);
  }

  std::optional<long long> painted_at() const { return painted_at_; }
  bool painted_by_poll() const { return painted_by_poll_; }

  // Keeps every frame read back in the runs that follow, for save_frames().
  void keep_frames() { frames_.emplace(); }

  // The frames read back in this run, up to the first with content, as binary PPM files named
  // by their time since `start` and whether they counted as content.
  void save_frames(const fs::path& folder, long long start) const {
    if (!frames_) return;
    for (const Frame& frame : *frames_) {
      char name[80];
      std::snprintf(name, sizeof name, "frame-%07.1fms-%s-%s.ppm", static_cast<double>(frame.at - start) / 1e6,
                    frame.content ? "content" : "plain", frame.by_poll ? "poll" : "damage");
      save_ppm(*frame.image, folder / name);
    }
  }

 private:
  explicit ScreenWatch(int top_px) : top_px_(top_px) {}

  // Adopts `window` when it is the program's: a viewable window of at least 100x100 whose
  // _NET_WM_PID names the program (GTK also creates a small leader window, never mapped).
  void consider(Window window, long long now) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes)) return;
    if (attributes.map_state != IsViewable || attributes.width < 100 || attributes.height < 100) return;
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, pid_atom_, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) != Success) {
      return;
    }
    const bool ours = data != nullptr && format == 32 && items == 1 &&
                      static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid_;
    if (data != nullptr) XFree(data);
    if (!ours) return;
    window_ = window;
    width_ = attributes.width;
    height_ = attributes.height;
    XSelectInput(display_, window_, StructureNotifyMask);
    damage_ = XDamageCreate(display_, window_, XDamageReportNonEmpty);
    XSync(display_, False);
    look(now, /*by_poll=*/false);  // whatever was drawn before the damage object existed
  }

  // Reads the window back and keeps the time if it shows content below the top strip.
  void look(long long now, bool by_poll) {
    next_poll_ = now + static_cast<long long>(kPollMs) * 1000000LL;
    if (painted_at_ || window_ == None || height_ <= top_px_ + 1 || width_ <= 0) return;
    const int errors = g_x_errors;
    XImagePtr image(XGetImage(display_, window_, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_),
                              AllPlanes, ZPixmap));
    XSync(display_, False);
    if (!image || g_x_errors != errors) return;
    const bool content = !plain_fill(*image, top_px_);
    if (frames_) frames_->push_back({now, content, by_poll, std::move(image)});
    if (content) {
      painted_at_ = now;
      painted_by_poll_ = by_poll;
      // Nothing more to look for in this run.
      if (damage_ != None) XDamageDestroy(display_, std::exchange(damage_, None));
    }
  }

  // True when every pixel from row `top` down has the colour of the first one there.
  static bool plain_fill(const XImage& image, int top) {
    if (image.bits_per_pixel == 32) {
      const std::uint32_t mask = static_cast<std::uint32_t>(image.red_mask | image.green_mask | image.blue_mask);
      const auto row_at = [&](int y) {
        return reinterpret_cast<const std::uint32_t*>(image.data + static_cast<long>(y) * image.bytes_per_line);
      };
      const std::uint32_t colour = row_at(top)[0] & mask;
      for (int y = top; y < image.height; ++y) {
        const auto* row = row_at(y);
        for (int x = 0; x < image.width; ++x) {
          if ((row[x] & mask) != colour) return false;
        }
      }
      return true;
    }
    auto* any = const_cast<XImage*>(&image);  // XGetPixel takes no const image
    const unsigned long colour = XGetPixel(any, 0, top);
    for (int y = top; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        if (XGetPixel(any, x, y) != colour) return false;
      }
    }
    return true;
  }

  static void save_ppm(const XImage& image, const fs::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    auto* any = const_cast<XImage*>(&image);  // XGetPixel takes no const image
    std::fprintf(f, "P6\n%d %d\n255\n", image.width, image.height);
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        const unsigned long pixel = XGetPixel(any, x, y);
        const unsigned char rgb[3] = {static_cast<unsigned char>((pixel >> 16) & 0xff),
                                      static_cast<unsigned char>((pixel >> 8) & 0xff),
                                      static_cast<unsigned char>(pixel & 0xff)};
        std::fwrite(rgb, 1, 3, f);
      }
    }
    std::fclose(f);
  }

  void forget_window() {
    if (display_ == nullptr) return;
    if (damage_ != None) XDamageDestroy(display_, std::exchange(damage_, None));
    if (window_ != None) XSelectInput(display_, std::exchange(window_, None), NoEventMask);
    XSync(display_, False);
  }

  const int top_px_;
  Display* display_ = nullptr;
  Window root_ = None;
  Atom pid_atom_ = None;
  int damage_event_base_ = 0;
  pid_t pid_ = 0;
  Window window_ = None;
  Damage damage_ = None;
  int width_ = 0;
  int height_ = 0;
  long long next_poll_ = 0;
  std::optional<long long> painted_at_;
  bool painted_by_poll_ = false;
  struct Frame {
    long long at;
    bool content;
    bool by_poll;
    XImagePtr image;
  };
  std::optional<std::vector<Frame>> frames_;  // with --keep-frames only
};

// ---- one run --------------------------------------------------------------------------------

std::optional<Sample> run_once(const Program& program, const fs::path& home, ScreenWatch& screen,
                               const Options& options, std::string& error) {
  TempDir dir;
  if (dir.path().empty()) {
    error = std::string("cannot create a temporary folder: ") + std::strerror(errno);
    return std::nullopt;
  }
  const fs::path ready = dir.path() / "ready";
  const fs::path drawn = dir.path() / "drawn";
  const fs::path log = dir.path() / "output.log";

  std::vector<std::pair<std::string, std::string>> overrides = {
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"TESSALINE_READY_FILE", ready.string()},
      {"TESSALINE_DRAWN_FILE", drawn.string()},
  };
  overrides.insert(overrides.end(), program.extra_env.begin(), program.extra_env.end());
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    if (std::none_of(overrides.begin(), overrides.end(), [&](const auto& o) { return o.first == key; })) {
      env_text.push_back(entry);
    }
  }
  for (const auto& [key, value] : overrides) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = program.path;
  std::vector<char*> argv = {path.data(), nullptr};

  Fd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (watch.get() < 0 || inotify_add_watch(watch.get(), dir.path().c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    error = std::string("inotify: ") + std::strerror(errno);
    return std::nullopt;
  }
  Fd output(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  Fd nothing(open("/dev/null", O_RDONLY | O_CLOEXEC));

  const long long start = now_ns();
  const pid_t pid = fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (pid == 0) {
    setpgid(0, 0);
    dup2(nothing.get(), STDIN_FILENO);
    dup2(output.get(), STDOUT_FILENO);
    dup2(output.get(), STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);  // also here, so the group exists whichever of the two runs first
  g_running_group = pid;
  screen.begin(pid);

  std::optional<long long> ready_at;
  std::optional<long long> drawn_at;
  const long long deadline = start + static_cast<long long>(options.timeout_ms) * 1000000LL;
  alignas(inotify_event) char buffer[4096];
  while (!drawn_at || !screen.painted_at()) {
    pollfd p[2] = {{watch.get(), POLLIN, 0}, {screen.fd(), POLLIN, 0}};
    const int woke = poll(p, 2, 10);
    const long long seen = now_ns();
    if (woke > 0 && (p[0].revents & POLLIN) != 0) {
      const ssize_t n = read(watch.get(), buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::strcmp(event->name, "ready") == 0 && !ready_at) ready_at = seen;
        if (event->len > 0 && std::strcmp(event->name, "drawn") == 0 && !drawn_at) drawn_at = seen;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    screen.process(seen);
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      (void)stop_program(pid, /*already_reaped=*/true);
      g_running_group = 0;
      error = program.name + " exited before drawing its data (status " + std::to_string(status) + "); its output:\n" +
              log_tail(log);
      if (options.keep_logs) dir.keep();
      return std::nullopt;
    }
    if (now_ns() > deadline) {
      const int killed = stop_program(pid);
      g_running_group = 0;
      error = program.name + (drawn_at ? " drew no content" : " wrote no drawn file") + " within " +
              std::to_string(options.timeout_ms) + " ms (" + std::to_string(killed) +
              " helpers killed); its output:\n" + log_tail(log);
      if (options.keep_logs) dir.keep();
      return std::nullopt;
    }
  }

  Sample sample;
  sample.ready_ms = ready_at ? static_cast<double>(*ready_at - start) / 1e6 : 0;
  sample.paint_ms = static_cast<double>(*screen.painted_at() - start) / 1e6;
  sample.data_ms = static_cast<double>(*drawn_at - start) / 1e6;
  sample.paint_seen_by_poll = screen.painted_by_poll();
  if (!ready_at) {
    (void)stop_program(pid);
    g_running_group = 0;
    error = program.name + " drew its data but never wrote the ready file";
    return std::nullopt;
  }
  // Memory is read a little after the data is drawn, so that what follows it is counted.
  if (options.settle_ms > 0) sleep_ms(options.settle_ms);
  for (pid_t member : process_tree(pid)) {
    auto rss = peak_rss_kb(member);
    if (!rss) continue;
    if (member == pid) sample.ui_hwm_kb = rss->first;
    sample.total_hwm_kb += rss->first;
    sample.processes.push_back(rss->second + ":" + std::to_string(member));
  }
  sample.stragglers_killed = stop_program(pid);
  g_running_group = 0;
  if (options.keep_logs) {
    screen.save_frames(dir.path(), start);
    // For lining the program's own log up with the figures: CLOCK_MONOTONIC at exec, in ms.
    if (std::FILE* f = std::fopen((dir.path() / "times.txt").c_str(), "w")) {
      std::fprintf(f, "exec_monotonic_ms %.1f\nready_ms %.1f\npaint_ms %.1f\ndata_ms %.1f\n",
                   static_cast<double>(start) / 1e6, sample.ready_ms, sample.paint_ms, sample.data_ms);
      std::fclose(f);
    }
    dir.keep();
    std::fprintf(stderr, "        kept %s\n", dir.path().c_str());
  }
  return sample;
}

// ---- figures --------------------------------------------------------------------------------

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double at = q * static_cast<double>(values.size() - 1);
  const auto low = static_cast<std::size_t>(at);
  const std::size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

double mb(double kb) { return kb / 1024.0; }

// One figure of both programs over a series of rounds; app[i] and minimal[i] ran in round i.
struct Paired {
  std::vector<double> app;
  std::vector<double> minimal;

  double ratio_of_medians() const {
    const double m = median(minimal);
    return m > 0 ? median(app) / m : 0;
  }
  std::vector<double> round_ratios() const {
    std::vector<double> out;
    for (std::size_t i = 0; i < app.size() && i < minimal.size(); ++i) {
      if (minimal[i] > 0) out.push_back(app[i] / minimal[i]);
    }
    return out;
  }
  // The middle 95 % of the ratio of medians over rounds drawn again with replacement: how far
  // the published ratio could move with another series of the same length.
  std::pair<double, double> bootstrap95() const {
    const std::size_t n = std::min(app.size(), minimal.size());
    if (n == 0) return {0, 0};
    std::mt19937 random(12345);
    std::uniform_int_distribution<std::size_t> pick(0, n - 1);
    std::vector<double> ratios;
    for (int draw = 0; draw < 2000; ++draw) {
      Paired again;
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = pick(random);
        again.app.push_back(app[k]);
        again.minimal.push_back(minimal[k]);
      }
      ratios.push_back(again.ratio_of_medians());
    }
    return {quantile(ratios, 0.025), quantile(ratios, 0.975)};
  }
};

template <class F>
Paired pair_up(const std::vector<Sample>& app, const std::vector<Sample>& minimal, F field) {
  Paired out;
  for (const Sample& s : app) out.app.push_back(field(s));
  for (const Sample& s : minimal) out.minimal.push_back(field(s));
  return out;
}

void print_figure(const std::string& prefix, const std::string& what, const char* unit, const Paired& figure) {
  std::printf("%sapp_%s_%s_median: %.1f\n", prefix.c_str(), what.c_str(), unit, median(figure.app));
  std::printf("%sminimal_%s_%s_median: %.1f\n", prefix.c_str(), what.c_str(), unit, median(figure.minimal));
}

// The ratio of medians, then its spread: the 95 % bootstrap interval, and the median and
// middle half of the ratios of the two runs of each round (neighbours in time, so the
// machine's slow drift over a long series cancels out of them).
void print_ratio(const std::string& name, const Paired& figure, const char* goal) {
  const auto [low, high] = figure.bootstrap95();
  const auto rounds = figure.round_ratios();
  std::printf("%s_spread: bootstrap95 %.3f-%.3f, round ratios median %.3f, middle half %.3f-%.3f\n", name.c_str(),
              low, high, median(rounds), quantile(rounds, 0.25), quantile(rounds, 0.75));
  std::printf("%s: %.3f%s\n", name.c_str(), figure.ratio_of_medians(), goal);
}

bool parse_int(const char* text, int min, int& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < min || value > 1000000) return false;
  out = static_cast<int>(value);
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: startup_driver --app PATH --minimal PATH [--runs N] [--warmup N] [--homes both|fresh|warm]\n"
               "                      [--settle-ms N] [--timeout-ms N] [--top-px N] [--app-env NAME=VALUE]...\n"
               "                      [--minimal-env NAME=VALUE]... [--keep-logs] [--quiet]\n");
  return 2;
}

enum class HomeKind { fresh, warm };

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--app" && has_value) {
      options.app = argv[++i];
    } else if (arg == "--minimal" && has_value) {
      options.minimal = argv[++i];
    } else if (arg == "--runs" && has_value) {
      if (!parse_int(argv[++i], 1, options.runs)) return usage();
    } else if (arg == "--warmup" && has_value) {
      if (!parse_int(argv[++i], 0, options.warmup)) return usage();
    } else if (arg == "--homes" && has_value) {
      const std::string kind = argv[++i];
      if (kind != "both" && kind != "fresh" && kind != "warm") return usage();
      options.fresh = kind != "warm";
      options.warm = kind != "fresh";
    } else if (arg == "--settle-ms" && has_value) {
      if (!parse_int(argv[++i], 0, options.settle_ms)) return usage();
    } else if (arg == "--timeout-ms" && has_value) {
      if (!parse_int(argv[++i], 1, options.timeout_ms)) return usage();
    } else if (arg == "--top-px" && has_value) {
      if (!parse_int(argv[++i], 0, options.top_px)) return usage();
    } else if ((arg == "--app-env" || arg == "--minimal-env") && has_value) {
      const std::string entry = argv[++i];
      const auto eq = entry.find('=');
      if (eq == std::string::npos || eq == 0) return usage();
      auto& side = arg == "--app-env" ? options.app_env : options.minimal_env;
      side.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    } else if (arg == "--keep-logs") {
      options.keep_logs = true;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else {
      return usage();
    }
  }
  if (options.app.empty() || options.minimal.empty()) return usage();
  for (const std::string* path : {&options.app, &options.minimal}) {
    if (access(path->c_str(), X_OK) != 0) {
      std::fprintf(stderr, "startup_driver: %s is not an executable file\n", path->c_str());
      return 2;
    }
  }

  // Helpers orphaned by their UI process come to the driver, which reaps them; none can slip
  // away to init and linger into the next run.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "startup_driver: cannot become a subreaper: %s\n", std::strerror(errno));
    return 1;
  }
  signal(SIGINT, on_interrupt);
  signal(SIGTERM, on_interrupt);
  signal(SIGHUP, on_interrupt);

  std::string error;
  auto screen = ScreenWatch::open(options.top_px, error);
  if (!screen) {
    std::fprintf(stderr, "startup_driver: %s\n", error.c_str());
    return 1;
  }
  if (options.keep_logs) screen->keep_frames();

  // The app must not hand its start over to an instance already running.
  Program app{"app", options.app, {{"TESSALINE_STANDALONE", "1"}}};
  app.extra_env.insert(app.extra_env.end(), options.app_env.begin(), options.app_env.end());
  const Program minimal{"minimal", options.minimal, options.minimal_env};

  // The warm homes, one per program, filled by an untimed run each.
  TempDir warm_app_dir;
  TempDir warm_minimal_dir;
  const fs::path warm_app_home = warm_app_dir.path() / "home";
  const fs::path warm_minimal_home = warm_minimal_dir.path() / "home";
  const auto warm_home_of = [&](const Program* p) { return p == &app ? warm_app_home : warm_minimal_home; };
  if (options.warm) {
    for (const Program* program : {static_cast<const Program*>(&app), &minimal}) {
      if (warm_app_dir.path().empty() || warm_minimal_dir.path().empty() || !make_home(warm_home_of(program))) {
        std::fprintf(stderr, "startup_driver: cannot make a home folder\n");
        return 1;
      }
      if (!run_once(*program, warm_home_of(program), *screen, options, error)) {
        std::fprintf(stderr, "startup_driver: filling the warm home: %s\n", error.c_str());
        return 1;
      }
    }
  }

  std::map<std::pair<HomeKind, std::string>, std::vector<Sample>> samples;
  int stragglers = 0;
  int seen_by_poll = 0;
  struct Turn {
    const Program* program;
    HomeKind home;
  };
  for (int round = -options.warmup; round < options.runs; ++round) {
    std::vector<Turn> turns;
    if (options.fresh) turns.insert(turns.end(), {{&app, HomeKind::fresh}, {&minimal, HomeKind::fresh}});
    if (options.warm) turns.insert(turns.end(), {{&app, HomeKind::warm}, {&minimal, HomeKind::warm}});
    if (round % 2 != 0) std::reverse(turns.begin(), turns.end());
    for (const Turn& turn : turns) {
      TempDir fresh_dir;  // unused by warm runs
      fs::path home;
      if (turn.home == HomeKind::fresh) {
        home = fresh_dir.path() / "home";
        if (fresh_dir.path().empty() || !make_home(home)) {
          std::fprintf(stderr, "startup_driver: cannot make a home folder\n");
          return 1;
        }
      } else {
        home = warm_home_of(turn.program);
      }
      auto sample = run_once(*turn.program, home, *screen, options, error);
      if (!sample) {
        std::fprintf(stderr, "startup_driver: %s\n", error.c_str());
        return 1;
      }
      stragglers += sample->stragglers_killed;
      if (round >= 0 && sample->paint_seen_by_poll) ++seen_by_poll;
      if (!options.quiet) {
        std::string members;
        for (const std::string& p : sample->processes) members += " " + p;
        std::fprintf(stderr,
                     "%-7s %-5s %s %2d: ready %7.1f, paint %7.1f%s, data %7.1f ms; ui %6.1f MB, total %6.1f MB,%s%s\n",
                     turn.program->name.c_str(), turn.home == HomeKind::fresh ? "fresh" : "warm",
                     round < 0 ? "warm-up" : "run", round < 0 ? -round : round + 1, sample->ready_ms,
                     sample->paint_ms, sample->paint_seen_by_poll ? " (poll)" : "", sample->data_ms,
                     mb(static_cast<double>(sample->ui_hwm_kb)), mb(static_cast<double>(sample->total_hwm_kb)),
                     members.c_str(), sample->stragglers_killed > 0 ? " (helpers killed after the grace period)" : "");
      }
      if (round >= 0) samples[{turn.home, turn.program->name}].push_back(std::move(*sample));
    }
  }

  const auto ready = [](const Sample& s) { return s.ready_ms; };
  const auto paint = [](const Sample& s) { return s.paint_ms; };
  const auto data = [](const Sample& s) { return s.data_ms; };
  const auto ui = [](const Sample& s) { return mb(static_cast<double>(s.ui_hwm_kb)); };
  const auto total = [](const Sample& s) { return mb(static_cast<double>(s.total_hwm_kb)); };

  std::printf("runs_each: %d per program and home kind\n", options.runs);
  std::printf("paint_frames_read_first_by_the_backup_poll: %d\n", seen_by_poll);
  struct Kind {
    HomeKind home;
    std::string prefix;  // of the printed names: none for fresh homes, "warm_" for warm ones
  };
  std::vector<Kind> kinds;
  if (options.fresh) kinds.push_back({HomeKind::fresh, ""});
  if (options.warm) kinds.push_back({HomeKind::warm, "warm_"});
  for (const Kind& kind : kinds) {
    const auto& a = samples[{kind.home, "app"}];
    const auto& m = samples[{kind.home, "minimal"}];
    print_figure(kind.prefix, "startup", "ms", pair_up(a, m, ready));
    print_figure(kind.prefix, "paint", "ms", pair_up(a, m, paint));
    print_figure(kind.prefix, "data", "ms", pair_up(a, m, data));
    print_figure(kind.prefix, "peak_rss", "mb", pair_up(a, m, ui));
    print_figure(kind.prefix, "total_rss", "mb", pair_up(a, m, total));
  }
  for (const Kind& kind : kinds) {
    const auto& a = samples[{kind.home, "app"}];
    const auto& m = samples[{kind.home, "minimal"}];
    // The whole footprint is compared: a program could look small by moving work into its helpers.
    const bool fresh = kind.home == HomeKind::fresh;
    print_ratio(kind.prefix + "rss_vs_minimal_webkit", pair_up(a, m, total), fresh ? " (goal <= 1.10)" : "");
    print_ratio(kind.prefix + "startup_vs_minimal_webkit", pair_up(a, m, ready), "");
    print_ratio(kind.prefix + "paint_vs_minimal_webkit", pair_up(a, m, paint), " (goal <= 1.10)");
    print_ratio(kind.prefix + "data_vs_minimal_webkit", pair_up(a, m, data), " (goal <= 1.25)");
  }
  if (stragglers > 0) {
    std::fprintf(stderr, "startup_driver: %d helper processes outlived the grace period and were killed\n",
                 stragglers);
  }
  return 0;
}
