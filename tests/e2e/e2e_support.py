"""Helpers the end-to-end tests share: waiting for a condition, the saved settings that keep the
application off the network, a recording default handler, a recording server of another
origin, the dashboard-ready check, and the main window's X id."""
import http.server
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse

# The programs under test: the application (TESSALINE_BINARY, else the build folder's) and the
# daemon stub and launchd stand-in built beside it, and the daemon's job label.
BINARY = os.path.abspath(os.environ.get("TESSALINE_BINARY",
                                        os.path.join(os.path.dirname(__file__), "../../build/tessaline")))
BUILD = os.path.dirname(BINARY)
STUB = os.path.join(BUILD, "tessaline-agentd")
LAUNCHCTL = os.path.join(BUILD, "launchctl")
LABEL = "com.tessaline.agentd"


def boot_out_daemon(env, launchctl=LAUNCHCTL):
    """Unloads the daemon's job for the home in `env`; gives launchctl's CompletedProcess."""
    return subprocess.run([launchctl, "bootout", f"gui/{os.getuid()}/{LABEL}"], env=env, capture_output=True)


# True once the main window shows the dashboard with its bridge.
DASHBOARD_READY = ("return location.href.startsWith('tessaline-app://localhost/') && "
                   "document.readyState === 'complete' && typeof window.tessaline === 'object'")


DOWNLOAD_NAME = "tessaline-download-probe.txt"


class OtherOrigin(http.server.BaseHTTPRequestHandler):
    """Pages of another origin on loopback; every path asked for is recorded in `requested`.
    "/redirect?to=X" answers 302 to X ("/index.html?redirected" without `to`), "/attachment" is
    a download, anything else a small page."""
    requested = []

    def do_GET(self):  # noqa: N802 (the standard library's name)
        OtherOrigin.requested.append(self.path)
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", urllib.parse.parse_qs(url.query).get("to", ["/index.html?redirected"])[0])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = b"<!doctype html><title>elsewhere</title><p>another origin</p>"
        self.send_response(200)
        if url.path == "/attachment":
            body = b"downloaded without asking"
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Disposition", f"attachment; filename={DOWNLOAD_NAME}")
        else:
            self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def serve_other_origin():
    """A running server of OtherOrigin on a free loopback port; `shutdown()` it when done."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), OtherOrigin)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def wait_until(predicate, timeout=20, step=0.05):
    """The predicate's first true value, polled every `step` seconds; its last value after
    `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def write_settings(home):
    """Saved settings, so that the application never probes the built-in internet origins."""
    os.makedirs(os.path.join(home, ".tessaline"), exist_ok=True)
    with open(os.path.join(home, ".tessaline", "desktop.yaml"), "w") as f:
        f.write("dashboard_origin: https://origin.test\n")


def private_home(prefix):
    """A throw-away root folder holding a home (settings saved) and a private runtime folder;
    gives (root, home, env): the environment with HOME, XDG_RUNTIME_DIR and the XDG folders
    under that home. The caller removes the root."""
    root = tempfile.mkdtemp(prefix=prefix)
    home = os.path.join(root, "home")
    runtime = os.path.join(root, "run")
    write_settings(home)
    os.makedirs(runtime, mode=0o700)
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"))
    return root, home, env


def install_fake_handler(home, data_home, config_home, types, name="tessaline-fake-handler"):
    """Makes one recording script the desktop's default handler of `types` (MIME types and
    x-scheme-handler/... entries). Gives the file it records to, one argument a line."""
    log = os.path.join(home, "opened.log")
    script = os.path.join(home, name)
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{log}'\n")
    os.chmod(script, 0o755)
    apps = os.path.join(data_home, "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, f"{name}.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Fake handler\n"
                f"Exec={script} %u\nMimeType={';'.join(types)};\n")
    os.makedirs(config_home, exist_ok=True)
    with open(os.path.join(config_home, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n" + "".join(f"{t}={name}.desktop\n" for t in types))
    return log


def recorded(log):
    """What the fake handler recorded, one entry a line; nothing before its first call."""
    try:
        with open(log) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def window_pid(wid):
    """The process that owns window `wid` (_NET_WM_PID), or None."""
    out = subprocess.run(["xprop", "-id", wid, "_NET_WM_PID"], capture_output=True, text=True).stdout
    match = re.search(r"= (\d+)", out)
    return int(match.group(1)) if match else None


def main_window_id(title="Tessaline", pid=None):
    """The largest window titled `title` (GTK also maps a tiny leader window of that name),
    mapped or not, of process `pid` when one is given; None when there is none."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    best = None
    for wid, w, h in re.findall(r'(0x[0-9a-f]+) "' + re.escape(title) + r'": \([^)]*\)\s+(\d+)x(\d+)', tree):
        if (pid is None or window_pid(wid) == pid) and (best is None or int(w) * int(h) > best[1]):
            best = (wid, int(w) * int(h))
    return best[0] if best else None


def end_processes_of_home(home):
    """Ends (SIGKILL) every process that runs with HOME=`home` and waits until they are gone: an
    application's web processes outlive it for a moment and would write into a HOME that is
    being removed."""
    marker = b"\0HOME=" + os.fsencode(home) + b"\0"
    pids = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker in b"\0" + f.read():
                    pids.append(int(entry))
        except OSError:
            continue
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def gone():
        for pid in pids:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                        return False
            except OSError:
                continue
        return True
    wait_until(gone, timeout=10)


# Calls a command from WebDriver's async script: {"ok": answer} or {"err": the error text}.
INVOKE = """
const done = arguments[arguments.length - 1];
window.tessaline.invoke(arguments[0], arguments[1] || undefined).then(v => done({ok: v}), e => done({err: String(e)}));
"""


def alive(pid):
    """Whether `pid` is a process that has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def children_running(parent, binary):
    """The pids of the children of `parent` that run the executable `binary`."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            exe = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        if stat.rsplit(")", 1)[1].split()[1] == str(parent) and exe == binary:
            found.append(int(entry))
    return found


def end_processes_under(root, home):
    """Ends what a run left behind: every process naming `root` on its command line (a hanging
    `version`, a daemon) and every process running with HOME=`home` (web processes that have
    not noticed yet)."""
    left = subprocess.run(["pgrep", "-f", "--", root], capture_output=True, text=True).stdout.split()
    for pid in left:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except ProcessLookupError:
            pass
    end_processes_of_home(home)


def stop_process(process):
    """Ends a started program (a subprocess.Popen): SIGTERM, then SIGKILL if it is still there
    after ten seconds; reaped either way."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(10)


# Debian's own interpreter, which has the GObject bindings the fake desktop services need (the
# one running the tests may be another).
FAKE_SERVICE_PYTHON = "/usr/bin/python3"
FAKES = os.path.join(os.path.dirname(__file__), "fakes")


def start_fake_service(script, log_path, timeout=10):
    """Starts tests/e2e/fakes/<script> on the session bus of the test with `log_path` as its
    argument and waits until it says "ready"; gives the process (stop it with stop_process)."""
    process = subprocess.Popen([FAKE_SERVICE_PYTHON, os.path.join(FAKES, script), log_path],
                               stdout=subprocess.PIPE, text=True)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if line.strip() == "ready":
            return process
        if not line and process.poll() is not None:
            break
    process.kill()
    raise RuntimeError(f"the fake service {script} did not start")


def notifications_seen(log_path):
    """The notifications the fake service recorded, in order (closes left out)."""
    if not os.path.exists(log_path):
        return []
    with open(log_path) as f:
        return [entry for entry in map(json.loads, f) if "closed" not in entry]


def click_notification(notification_id, action="default"):
    """Clicks a notification of the fake service, as a desktop would."""
    subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
                    "--object-path", "/org/freedesktop/Notifications", "--method",
                    "org.tessaline.test.Notifications.Invoke", str(notification_id), action],
                   check=True, capture_output=True)


def desktop_probe(*arguments):
    """Runs tests/e2e/fakes/desktop_probe.py with `arguments` on the display and bus of the test;
    gives its CompletedProcess (text)."""
    return subprocess.run([FAKE_SERVICE_PYTHON, os.path.join(FAKES, "desktop_probe.py"), *arguments],
                          capture_output=True, text=True, timeout=30)


def serve(routes, requests=None, tls=None):
    """Starts a threaded HTTP server on a free port of 127.0.0.1 and gives it (server_address[1]
    is its port; shutdown() stops it). A GET is answered 200 with routes(path), the path without
    its query, or 404 when that gives None. `requests`, a list, gets each path asked for; `tls`,
    an ssl.SSLContext with the server's certificate, makes it HTTPS."""
    class Serve(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802 (the standard library's name)
            path = self.path.split("?")[0]
            if requests is not None:
                requests.append(path)
            body = routes(path)
            self.send_response(200 if body is not None else 404)
            self.send_header("Content-Length", str(len(body or b"")))
            self.end_headers()
            self.wfile.write(body or b"")

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Serve)
    server.daemon_threads = True
    if tls is not None:
        server.socket = tls.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class SilentServer:
    """Accepts TCP connections on 127.0.0.1 and never answers; counts what it accepted."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.held = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.held.append(connection)

    def accepted(self):
        with self.lock:
            return len(self.held)

    def close(self):
        self.listener.close()
        with self.lock:
            for connection in self.held:
                connection.close()
