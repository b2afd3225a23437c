"""The busy benchmark's driver (bench/busy.sh builds what it needs and runs it in a session).

Two figures, each the moment a user sees, timed the same way on both sides:

asset_fetch_busy_vs_idle (goal <= 1.5): how long the dashboard page takes to fetch
  /assets/app.js, whole body, while eight commands wait (check_frontend_update and three
  updater:check on the release server, which accepts and never answers; four
  check_daemon_status on an installed daemon whose `version` hangs), over the same fetch with
  nothing running. Timed in the page (performance.now(), from the call to the last byte), in
  batches of consecutive fetches because the page's clock ticks in whole milliseconds. Each
  round has an idle and a busy phase, in turns first; a busy phase is timed only once the
  waiting lane is full (the silent server holds the connections and the `version` queries have
  begun) and --settle-ms more have passed (their forks and connects are over: what is timed is
  the page while they wait), and counts only if all eight are still unanswered when its
  fetches end. Then the
  server lets go and the `version` queries return, and the next phase starts with nothing
  running. The ratio of the medians over all fetches is the figure; the median of the
  per-round ratios is printed beside it.

ui_stall (goal: the app's at most the baseline's plus 20 ms): the longest time the UI thread's
  main loop went without a turn (TESSALINE_LOOP_PROBE: a high-priority 4 ms timeout on the
  default main context, in the app's GTK backend and in bench/minimal_webkit.c alike, from
  right after gtk_init; a turn's lateness is how far past its due time it ran). From the loop's
  first turn on; the span before it (the synchronous set-up of window and web view) is
  printed apart, as "preloop". Three phases of the app:
    start    a first start (no desktop.yaml, so both built-in origins are probed, and both
             are black-holed: they accept and never answer), from the first turn until one
             second after the dashboard's first answer, the same window as the baseline's
    close    the window closed (WM_DELETE_WINDOW) while the probes still run: from the close
             until half a second after the probes ended and the close's save landed
    install  a 300 MiB daemon install from a loopback server, from the page's call to its
             answer
  and the baseline's start, minimal_webkit from its first turn until one second after its
  first answer. Per run, the app's figure is the largest of its three phases; the medians over
  the runs are compared.

Prints `name: value` lines on standard output; per-run details go to standard error.
"""
import argparse
import errno
import hashlib
import http.server
import functools
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from e2e_support import (  # noqa: E402
    DASHBOARD_READY, INVOKE, alive, children_running, end_processes_under, main_window_id, stop_process,
    wait_until)
from test_instance import request_close  # noqa: E402
from webdriver import Session  # noqa: E402

LABEL = "com.tessaline.agentd"
BIN_DIR = os.path.join("Library", "Application Support", "Tessaline", "bin")
SETTINGS = "dashboard_origin: https://origin.invalid\napi_origin: null\nagentd_ws: null\n"

# The commands of a busy phase, in the order they are fired; the waiting lane takes four at a
# time, the rest queue behind them.
BUSY_COMMANDS = [
    ["check_frontend_update", None], ["check_daemon_status", None],
    ["updater:check", None], ["check_daemon_status", None],
    ["updater:check", None], ["check_daemon_status", None],
    ["updater:check", None], ["check_daemon_status", None],
]
WAIT_LANE_BOUND = 4

FIRE = """
const busy = window.__busy = window.__busy || {pending: 0};
for (const [command, args] of arguments[0]) {
  busy.pending++;
  const call = args ? window.tessaline.invoke(command, args) : window.tessaline.invoke(command);
  call.then(() => {}, () => {}).then(() => { busy.pending--; });
}
return busy.pending;
"""
PENDING = "return window.__busy ? window.__busy.pending : 0;"

# `batches` batches of `size` consecutive fetches; gives each batch's time per fetch in ms.
FETCH_BATCHES = """
const [path, batches, size] = arguments, done = arguments[arguments.length - 1];
(async () => {
  const out = [];
  for (let b = 0; b < batches; b++) {
    const start = performance.now();
    for (let i = 0; i < size; i++) {
      const response = await fetch(path, {cache: 'no-store'});
      if (response.status !== 200) throw new Error(path + ' answered ' + response.status);
      await response.arrayBuffer();
    }
    out.push((performance.now() - start) / size);
  }
  return out;
})().then(done, e => done({error: String(e)}));
"""


# The installed daemon of the asset benchmark: `version` waits until the driver lets it go.
HANGING_DAEMON = """#!/bin/sh
: > "$HOME/asked.$$"
[ -e "$HOME/released" ] || read -r _ < "$HOME/hold"
rm -f "$HOME/asked.$$"
echo 0.0.0-bench
"""


def log(text):
    print(text, file=sys.stderr, flush=True)






class SilentServer:
    """Listens on 127.0.0.1 at the given ports. Holding, it accepts and never answers; let go,
    it closes what it holds and every later connection at once."""

    def __init__(self, ports):
        self.lock = threading.Lock()
        self.holding = True
        self.held = []
        self.accepted = 0
        self.listeners = []
        for port in ports:
            listener = socket.create_server(("127.0.0.1", port), reuse_port=False)
            self.listeners.append(listener)
            threading.Thread(target=self._accept, args=(listener,), daemon=True).start()

    def _accept(self, listener):
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
                if self.holding:
                    self.held.append(connection)
                    continue
            connection.close()

    def count(self):
        with self.lock:
            return self.accepted

    def hold(self):
        with self.lock:
            self.holding = True

    def let_go(self):
        with self.lock:
            self.holding = False
            held, self.held = self.held, []
        for connection in held:
            connection.close()

    def close(self):
        for listener in self.listeners:
            listener.close()
        self.let_go()


class PayloadServer:
    """Serves one folder over HTTP/1.1 on loopback, the bodies with sendfile(), so that the
    server's own work stays small."""

    def __init__(self, folder):
        class Handler(http.server.SimpleHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def copyfile(self, source, outputfile):
                self.connection.sendfile(source)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=folder))
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, name):
        return f"http://127.0.0.1:{self.server.server_address[1]}/{name}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Run:
    """One run's folder: a HOME of its own with XDG folders and a private runtime folder; at
    the end, the launchd job is booted out and whatever still names the folder is ended."""

    def __init__(self, build, settings=True):
        self.build = build
        self.root = tempfile.mkdtemp(prefix="tessaline-busy-")
        self.home = os.path.join(self.root, "home")
        runtime = os.path.join(self.root, "run")
        os.makedirs(runtime, mode=0o700)
        os.makedirs(self.home)
        if settings:
            os.makedirs(os.path.join(self.home, ".tessaline"))
            with open(os.path.join(self.home, ".tessaline", "desktop.yaml"), "w") as f:
                f.write(SETTINGS)
        # On tmpfs where there is one: the probe's own appends must never wait for a disk that
        # a 300 MiB install keeps busy, or its figure would count its own writes.
        shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
        fd, self.probe = tempfile.mkstemp(prefix="tessaline-busy-probe-", dir=shm or self.root)
        os.close(fd)
        self.ready = os.path.join(self.root, "ready")
        self.env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=runtime,
                        XDG_DATA_HOME=os.path.join(self.home, "data"),
                        XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                        XDG_CACHE_HOME=os.path.join(self.home, "cache"),
                        TESSALINE_LOOP_PROBE=self.probe, TESSALINE_READY_FILE=self.ready)
        for name in ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "WEBKIT_INSPECTOR_SERVER"):
            self.env.pop(name, None)

    def close(self):
        subprocess.run([os.path.join(self.build, "launchctl"), "bootout", f"gui/{os.getuid()}/{LABEL}"],
                       env=self.env, capture_output=True)
        end_processes_under(self.root, self.home)
        shutil.rmtree(self.root, ignore_errors=True)
        if os.path.exists(self.probe):
            os.remove(self.probe)


def open_session(binary, env):
    session = Session(binary, env=env)
    pids = wait_until(lambda: children_running(session.driver.pid, binary), timeout=10)
    if len(pids) != 1:
        session.close()
        raise RuntimeError(f"expected one application under WebDriver, found {pids}")
    session.wait_for(DASHBOARD_READY, timeout=30)
    return session, pids[0]


def median(values):
    return statistics.median(values) if values else float("nan")


# ---- asset_fetch_busy_vs_idle --------------------------------------------------------------

def asset_benchmark(args, silent):
    run = Run(args.build)
    bin_dir = os.path.join(run.home, BIN_DIR)
    os.makedirs(bin_dir)
    daemon = os.path.join(bin_dir, "tessaline-agentd")
    with open(daemon, "w") as f:
        f.write(HANGING_DAEMON)
    os.chmod(daemon, 0o755)
    hold = os.path.join(run.home, "hold")
    released = os.path.join(run.home, "released")
    os.mkfifo(hold)

    def asking():
        return [n for n in os.listdir(run.home) if n.startswith("asked.") and alive(n.split(".", 1)[1])]

    def let_go(session):
        """Ends every wait (the server's and the `version` queries') until the page has its answers."""
        silent.let_go()
        open(released, "w").close()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                os.close(os.open(hold, os.O_WRONLY | os.O_NONBLOCK))  # a waiting reader gets EOF
            except OSError as e:
                if e.errno != errno.ENXIO:  # ENXIO: nobody reads right now
                    raise
            if session.execute(PENDING) == 0 and not asking():
                return
            time.sleep(0.02)
        raise RuntimeError("the commands did not finish after the servers let go")

    def hold_again():
        os.remove(released)
        silent.hold()

    session = None
    idle, busy, round_ratios = [], [], []
    skipped = 0
    try:
        session, _ = open_session(args.app, run.env)
        # The dashboard's own first status read waits too: let it finish before timing anything.
        let_go(session)
        time.sleep(1.0)
        for round_index in range(-1, args.asset_rounds):  # one untimed round first
            phases = ["idle", "busy"] if round_index % 2 == 0 else ["busy", "idle"]
            timed = {}
            for phase in phases:
                if phase == "busy":
                    hold_again()
                    accepted = silent.count()
                    session.execute(FIRE, BUSY_COMMANDS)
                    full = wait_until(lambda: silent.count() - accepted + len(asking()) >= WAIT_LANE_BOUND, timeout=10,
                                      step=0.005)
                    if not full:
                        raise RuntimeError("the busy commands never took the waiting lane")
                    # Their start (a fork and exec per `version` query, a connection each) is
                    # over; what is timed is the page while they wait.
                    time.sleep(args.settle_ms / 1000)
                times = session.execute_async(FETCH_BATCHES, "/assets/app.js", args.batches, args.batch_size)
                if isinstance(times, dict):
                    raise RuntimeError(f"the page's fetches failed: {times['error']}")
                if phase == "busy":
                    pending = session.execute(PENDING)
                    let_go(session)
                    if pending != len(BUSY_COMMANDS):
                        skipped += 1
                        log(f"asset round {round_index + 1}: only {pending} commands still waited at the end; "
                            "not counted")
                        timed = None
                        break
                timed[phase] = times
            if timed is None or round_index < 0:
                continue
            idle += timed["idle"]
            busy += timed["busy"]
            round_ratios.append(median(timed["busy"]) / median(timed["idle"]))
            log(f"asset round {round_index + 1:2}: idle {median(timed['idle']):6.2f} ms, "
                f"busy {median(timed['busy']):6.2f} ms per fetch ({' then '.join(phases)})")
    finally:
        if session:
            session.close()
        run.close()
    return idle, busy, round_ratios, skipped


# ---- ui_stall ---------------------------------------------------------------------------------

def read_probe(path):
    """(start, first turn, [(time, lateness)]), in seconds of CLOCK_MONOTONIC."""
    start = first = None
    late = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if fields[0] == "start":
                start = int(fields[1]) / 1e6
            elif fields[0] == "first":
                first = int(fields[1]) / 1e6
            elif fields[0] == "late" and len(fields) == 3:
                late.append((int(fields[1]) / 1e6, int(fields[2]) / 1e6))
    if start is None or first is None:
        raise RuntimeError(f"{path}: the loop probe did not run")
    return start, first, late


def worst_between(late, begin, end):
    """The largest lateness of a turn in [begin, end], in ms. A turn that ends a stall is
    counted where the stall ends, so a stall that began before `begin` counts whole if it ended
    inside."""
    return max((lateness * 1000 for t, lateness in late if begin <= t <= end), default=0.0)


def start_plain(binary, run, extra_env=None):
    env = dict(run.env, **(extra_env or {}))
    return subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)


def wait_ready(run, process, what):
    if not wait_until(lambda: os.path.exists(run.ready) or process.poll() is not None, timeout=30, step=0.005) \
            or process.poll() is not None:
        raise RuntimeError(f"{what} never answered its page")
    return time.monotonic()


def app_first_start_and_close(args, silent):
    """Phases start and close of one run: (start ms, close ms, preloop ms)."""
    run = Run(args.build, settings=False)
    process = None
    try:
        silent.hold()
        accepted = silent.count()
        process = start_plain(args.app, run, {"TESSALINE_STANDALONE": "1"})
        ready = wait_ready(run, process, "the application")
        # The probes begin with the first answer; close while both still wait.
        if not wait_until(lambda: silent.count() - accepted >= 2, timeout=5, step=0.005):
            raise RuntimeError("the origins were never probed")
        time.sleep(max(0.0, ready + 1.0 - time.monotonic()))
        settings = os.path.join(run.home, ".tessaline", "desktop.yaml")
        wid = main_window_id(pid=process.pid)
        if wid is None:
            raise RuntimeError("no window to close")
        closed = time.monotonic()
        request_close(wid)
        if os.path.exists(settings):
            raise RuntimeError("the probes were over before the close: nothing to measure")
        if not wait_until(lambda: os.path.exists(settings), timeout=15, step=0.01):
            raise RuntimeError("the close's save never landed")
        saved = time.monotonic()
        time.sleep(0.5)
        end = time.monotonic()
        stop_process(process)
        start, first, late = read_probe(run.probe)
        return (worst_between(late, first, ready + 1.0), worst_between(late, closed, end), (first - start) * 1000,
                saved - closed)
    finally:
        if process:
            stop_process(process)
        run.close()


def app_install(args, payload_url, payload_sha256):
    run = Run(args.build)
    session = None
    try:
        session, _ = open_session(args.app, run.env)
        time.sleep(1.0)  # past the start: only the install is measured
        begin = time.monotonic()
        answer = session.execute_async(INVOKE, "install_or_update_daemon",
                                       {"downloadUrl": payload_url, "sha256": payload_sha256})
        end = time.monotonic()
        if "ok" not in answer:
            raise RuntimeError(f"the install failed: {answer}")
        _, _, late = read_probe(run.probe)
        return worst_between(late, begin, end), end - begin
    finally:
        if session:
            session.close()
        run.close()


def minimal_start(args):
    run = Run(args.build)
    process = None
    try:
        process = start_plain(args.minimal, run)
        ready = wait_ready(run, process, "the baseline")
        time.sleep(max(0.0, ready + 1.0 - time.monotonic()) + 0.1)
        stop_process(process)
        start, first, late = read_probe(run.probe)
        return worst_between(late, first, ready + 1.0), (first - start) * 1000
    finally:
        if process:
            stop_process(process)
        run.close()


def ui_benchmark(args, silent, payload_url, payload_sha256):
    rows = []
    for index in range(-1, args.ui_runs):  # one untimed run of each first
        # The sides take turns at going first.
        order = ["app", "minimal"] if index % 2 == 0 else ["minimal", "app"]
        row = {}
        for side in order:
            if side == "app":
                start, close, preloop, save = app_first_start_and_close(args, silent)
                row.update(start=start, close=close, app_preloop=preloop, close_save_s=save)
                row["install"], row["install_s"] = app_install(args, payload_url, payload_sha256)
            else:
                row["minimal"], row["minimal_preloop"] = minimal_start(args)
        row["app"] = max(row["start"], row["close"], row["install"])
        log(f"ui {'warm-up' if index < 0 else f'run {index + 1:2}'}: app start {row['start']:6.1f} ms, "
            f"close {row['close']:6.1f} ms (save {row['close_save_s']:.2f} s after the close), "
            f"install {row['install']:6.1f} ms (took {row['install_s']:.2f} s); "
            f"minimal start {row['minimal']:6.1f} ms; "
            f"preloop app {row['app_preloop']:.0f} ms, minimal {row['minimal_preloop']:.0f} ms")
        if index >= 0:
            rows.append(row)
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--minimal", required=True)
    parser.add_argument("--payload", required=True, help="the daemon payload of the install phase")
    parser.add_argument("--ports", required=True, help="release,primary,secondary: the build's silent ports")
    parser.add_argument("--asset-rounds", type=int, default=15)
    parser.add_argument("--batches", type=int, default=5)
    parser.add_argument("--batch-size", type=int, default=20)
    parser.add_argument("--settle-ms", type=int, default=200, help="from the full lane to the busy fetches")
    parser.add_argument("--ui-runs", type=int, default=5)
    parser.add_argument("--only", choices=["assets", "ui"], default=None)
    args = parser.parse_args()
    args.app = os.path.abspath(args.app)
    args.minimal = os.path.abspath(args.minimal)
    args.build = os.path.dirname(args.app)

    silent = SilentServer([int(p) for p in args.ports.split(",")])
    served = PayloadServer(os.path.dirname(os.path.abspath(args.payload)))
    try:
        print(f"uptime_before: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}", flush=True)
        if args.only in (None, "assets"):
            idle, busy, ratios, skipped = asset_benchmark(args, silent)
            print(f"asset_rounds: {len(ratios)} ({skipped} not counted)")
            print(f"asset_fetches_each: {len(idle) * args.batch_size}")
            print(f"asset_fetch_idle_ms_median: {median(idle):.3f}")
            print(f"asset_fetch_busy_ms_median: {median(busy):.3f}")
            print(f"asset_round_ratio_median: {median(ratios):.3f}")
            print(f"asset_fetch_mean_ratio: {statistics.fmean(busy) / statistics.fmean(idle):.3f}")
            print(f"asset_fetch_busy_vs_idle: {median(busy) / median(idle):.3f}", flush=True)
        if args.only in (None, "ui"):
            with open(args.payload, "rb") as f:
                digest = hashlib.file_digest(f, "sha256").hexdigest()
            rows = ui_benchmark(args, silent, served.url(os.path.basename(args.payload)), digest)
            app = median([r["app"] for r in rows])
            minimal = median([r["minimal"] for r in rows])
            print(f"ui_runs: {len(rows)}")
            for phase in ("start", "close", "install"):
                print(f"app_ui_stall_{phase}_ms_median: {median([r[phase] for r in rows]):.1f}")
            print(f"app_preloop_ms_median: {median([r['app_preloop'] for r in rows]):.1f}")
            print(f"minimal_preloop_ms_median: {median([r['minimal_preloop'] for r in rows]):.1f}")
            print(f"app_ui_stall_max_ms_worst: {max(r['app'] for r in rows):.1f}")
            print(f"minimal_ui_stall_max_ms_worst: {max(r['minimal'] for r in rows):.1f}")
            print(f"ui_stall_max_ms: {app:.1f}")
            print(f"ui_stall_baseline_ms: {minimal:.1f}")
            print(f"ui_stall_over_baseline_ms: {app - minimal:.1f}", flush=True)
        print(f"uptime_after: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
    finally:
        served.close()
        silent.close()


if __name__ == "__main__":
    main()
