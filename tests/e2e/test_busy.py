"""The application while its background work waits: the dashboard's files still load while the
update checks and the daemon commands hang on servers that never answer, and Quit in the middle
of a daemon download ends the process at once, leaving no partial download behind.

Nothing leaves the machine. The release server's requests are https, so the test hands the
application an https proxy (https_proxy, which libcurl honours) that accepts connections and
never answers; the daemon's download URL names such a server directly, or a server that trickles
the body; the installed daemon's `version` never returns.
"""
import hashlib
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import (  # noqa: E402
    BINARY, DASHBOARD_READY, INVOKE, STUB, SilentServer, alive, boot_out_daemon, children_running,
    end_processes_under, main_window_id, wait_until, write_settings)
from test_instance import CONTROL_L, focus, type_keys  # noqa: E402
from webdriver import Session  # noqa: E402

BIN_DIR = os.path.join("Library", "Application Support", "Tessaline", "bin")

# Fires commands without waiting for them; window.__busy counts those still unanswered.
FIRE = """
const busy = window.__busy = window.__busy || {pending: 0, answered: []};
for (const [command, args] of arguments[0]) {
  busy.pending++;
  const call = args ? window.tessaline.invoke(command, args) : window.tessaline.invoke(command);
  call.then(() => 'ok', e => 'error: ' + e).then(outcome => {
    busy.pending--;
    busy.answered.push(command + ' ' + outcome);
  });
}
return busy.pending;
"""

# Fetches each path in turn, whole body, and times it from the call to the last byte.
FETCH = """
const done = arguments[arguments.length - 1];
(async () => {
  const out = [];
  for (const path of arguments[0]) {
    const start = performance.now();
    const response = await fetch(path, {cache: 'no-store'});
    const body = await response.arrayBuffer();
    out.push({path, status: response.status, bytes: body.byteLength, ms: performance.now() - start});
  }
  return out;
})().then(done, e => done({error: String(e)}));
"""








class Payloads(http.server.BaseHTTPRequestHandler):
    """/whole sends the daemon stub at once; /trickle announces it whole and then sends it a
    kilobyte every 50 ms, until the client goes away or the server stops."""

    stub = b""
    stopping = threading.Event()

    def do_GET(self):  # noqa: N802 (the standard library's name)
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.stub)))
        self.end_headers()
        try:
            if self.path == "/whole":
                self.wfile.write(self.stub)
                return
            for start in range(0, len(self.stub), 1024):
                if self.stopping.is_set():
                    return
                self.wfile.write(self.stub[start:start + 1024])
                self.wfile.flush()
                time.sleep(0.05)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def log_message(self, *args):
        pass


class BusyTestCase(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tessaline-e2e-busy-")
        self.home = os.path.join(self.root, "home")
        runtime = os.path.join(self.root, "run")
        os.makedirs(runtime, mode=0o700)
        write_settings(self.home)
        self.bin_dir = os.path.join(self.home, BIN_DIR)
        self.silent = SilentServer()
        self.env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=runtime,
                        XDG_DATA_HOME=os.path.join(self.home, "data"),
                        XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                        XDG_CACHE_HOME=os.path.join(self.home, "cache"),
                        https_proxy=f"http://127.0.0.1:{self.silent.port}")
        for name in ("no_proxy", "NO_PROXY", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY",
                     "TESSALINE_STANDALONE", "WEBKIT_INSPECTOR_SERVER"):
            self.env.pop(name, None)
        with open(STUB, "rb") as f:
            Payloads.stub = f.read()
        Payloads.stopping.clear()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Payloads)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.sessions = []

    def tearDown(self):
        for session in self.sessions:
            session.close()
        Payloads.stopping.set()
        self.server.shutdown()
        self.server.server_close()
        self.silent.close()
        boot_out_daemon(self.env)
        end_processes_under(self.root, self.home)
        shutil.rmtree(self.root, ignore_errors=True)

    def url(self, path):
        return f"http://127.0.0.1:{self.server.server_address[1]}{path}"

    def open_session(self, stderr=subprocess.DEVNULL):
        """The application under WebDriver, its dashboard ready; gives the session and its pid.
        `stderr` receives the application's standard error."""
        session = Session(BINARY, env=self.env, stderr=stderr)
        self.sessions.append(session)
        pids = wait_until(lambda: children_running(session.driver.pid, BINARY), timeout=10)
        self.assertEqual(len(pids), 1, pids)
        session.wait_for(DASHBOARD_READY)
        return session, pids[0]

    def invoke(self, session, command, args=None):
        return session.execute_async(INVOKE, command, args)


class AssetsWhileCommandsWaitTest(BusyTestCase):
    def install_hanging_daemon(self):
        """An installed daemon whose `version` never returns: it marks that it was asked
        (asked.<pid> in HOME), then waits on a pipe nobody writes to."""
        os.makedirs(self.bin_dir)
        os.mkfifo(os.path.join(self.home, "never"))
        daemon = os.path.join(self.bin_dir, "tessaline-agentd")
        with open(daemon, "w") as f:
            f.write('#!/bin/sh\n: > "$HOME/asked.$$"\nread -r _ < "$HOME/never"\n')
        os.chmod(daemon, 0o755)

    def asking(self):
        """The `version` queries that are waiting now."""
        return [name for name in os.listdir(self.home)
                if name.startswith("asked.") and alive(name.split(".", 1)[1])]

    def test_assets_load_while_update_checks_and_daemon_commands_wait(self):
        self.install_hanging_daemon()
        session, _ = self.open_session()
        hanging = f"http://127.0.0.1:{self.silent.port}/tessaline-agentd"
        commands = [
            ["check_frontend_update", None],
            ["check_daemon_status", None],
            ["updater:check", None],
            ["check_daemon_status", None],
            ["updater:check", None],
            ["install_or_update_daemon", {"downloadUrl": hanging, "sha256": "0" * 64}],
            ["restart_daemon", None],
            ["stop_daemon", None],
        ]
        self.assertEqual(session.execute(FIRE, commands), len(commands))
        # Every worker that waits is taken: four on the network, the daemon's version or the
        # credential store, and the one of daemon control. Each of them holds a connection to
        # the silent server or a hanging `version` (the dashboard's own status read among them).
        taken = wait_until(lambda: self.silent.accepted() + len(self.asking()) >= 5, timeout=10)
        self.assertTrue(taken, f"{self.silent.accepted()} connections, {len(self.asking())} version queries")

        paths = ["/assets/app.js", "/assets/app.css", "/index.html", "/favicon.svg", "/assets/app.js"]
        fetched = session.execute_async(FETCH, paths)
        self.assertIsInstance(fetched, list, fetched)
        for expected, got in zip(paths, fetched):
            self.assertEqual((got["path"], got["status"]), (expected, 200), got)
            self.assertGreater(got["bytes"], 0, got)
            # Far below the shortest wait of the commands (the daemon's version, 5 s): a page
            # load that queued behind them, or behind a blocked UI thread, would take that long.
            self.assertLess(got["ms"], 1000, fetched)
        # The loads did not merely outlast the commands: every one of them is still waiting.
        still = session.execute("return [window.__busy.pending, window.__busy.answered];")
        self.assertEqual(still, [len(commands), []])


class QuitDuringDownloadTest(BusyTestCase):
    def test_quit_during_a_download_ends_at_once_and_the_next_run_installs(self):
        log = os.path.join(self.root, "stderr.log")
        with open(log, "wb") as stderr:
            session, pid = self.open_session(stderr=stderr)
        # The page keeps the progress it hears; the install itself is never answered. The two
        # update checks wait on the silent proxy meanwhile.
        session.execute("""
            window.__progress = [];
            window.tessaline.listen('daemon-install-progress', p => window.__progress.push(p));
            window.tessaline.invoke('install_or_update_daemon', arguments[0]);
            window.tessaline.invoke('check_frontend_update');
            window.tessaline.invoke('updater:check');
            return 1;""", {"downloadUrl": self.url("/trickle"), "sha256": hashlib.sha256(Payloads.stub).hexdigest()})
        partial = os.path.join(self.bin_dir, "tessaline-agentd.download")
        session.wait_for("return window.__progress.some(p => p.stage === 'downloading' && p.downloaded_bytes > 0)")
        self.assertTrue(os.path.exists(partial), "the download is not written as it arrives")
        self.assertTrue(wait_until(lambda: self.silent.accepted() >= 2, timeout=10), "the update checks never waited")

        wid = main_window_id(pid=pid)
        self.assertIsNotNone(wid)
        focus(wid)
        time.sleep(0.2)
        quit_at = time.monotonic()
        type_keys(CONTROL_L, ord("q"))
        self.assertTrue(wait_until(lambda: not alive(pid), timeout=10, step=0.01), "Ctrl+Q did not quit")
        took = time.monotonic() - quit_at
        # Generous for a 2-core machine under load, and far below what the download had left
        # (minutes at this pace) or the install's own 180 s bound.
        self.assertLess(took, 1.0, f"the process ended {took:.3f} s after Ctrl+Q")
        self.assertEqual(os.listdir(self.bin_dir), [], "the cancelled download left files behind")
        # Every wait ended at the quit: none was left running for the process to cut short.
        with open(log, errors="replace") as f:
            self.assertNotIn("quitting with background work still running", f.read())

        # The next run installs as usual: the folder's lock was released with the process.
        session, _ = self.open_session()
        result = self.invoke(session, "install_or_update_daemon",
                             {"downloadUrl": self.url("/whole"), "sha256": hashlib.sha256(Payloads.stub).hexdigest()})
        version = self.invoke(session, "core:app:version")["ok"]
        self.assertEqual(result, {"ok": version})
        self.assertEqual(sorted(os.listdir(self.bin_dir)), ["tessaline-agentd"])
        with open(os.path.join(self.bin_dir, "tessaline-agentd"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(Payloads.stub).hexdigest())
        status = self.invoke(session, "check_daemon_status")["ok"]
        self.assertEqual((status["installed"], status["version"]), (True, version))


if __name__ == "__main__":
    unittest.main(verbosity=2)
