"""End-to-end: the daemon's status as the page sees it, through the real application, the
launchd stand-in and the daemon stub: check_daemon_status, and the daemon-status-changed
events that arrive without a click when the agent crashes, is booted out from a terminal, or
is replaced under a running agent."""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import (  # noqa: E402
    BINARY, INVOKE, STUB, alive, boot_out_daemon, private_home, serve, wait_until)
from webdriver import Session  # noqa: E402

MEMBERS = ["installed", "version", "paired", "daemon_id", "launch_agent_loaded",
           "state", "pid", "runs", "last_exit", "started_at", "running_version"]

# Every status event the page receives, with the page's time of arrival (ms since the epoch).
LISTEN = """
const done = arguments[arguments.length - 1];
window.__statuses = [];
// Kept as text: the page's own key order, which the driver's answer would not keep.
window.tessaline.listen('daemon-status-changed', p => window.__statuses.push({at: Date.now(), text: JSON.stringify(p)}))
  .then(() => done(true), e => done(String(e)));
"""
STATUSES = "return window.__statuses;"
# The status command's answer as text, in the page's key order.
CHECK = """
const done = arguments[arguments.length - 1];
window.tessaline.invoke('check_daemon_status').then(v => done(JSON.stringify(v)), e => done(String(e)));
"""


class DaemonStatusTest(unittest.TestCase):
    def setUp(self):
        self.root, self.home, self.env = private_home("tessaline-e2e-status-")
        self.served = b""

        self.server = serve(lambda path: self.served)
        self.session = Session(BINARY, env=self.env)
        self.session.wait_for("return location.href.startsWith('tessaline-app://localhost/') && "
                              "typeof window.tessaline === 'object'")
        self.assertEqual(self.session.execute_async(LISTEN), True)

    def tearDown(self):
        self.session.close()
        self.server.shutdown()
        boot_out_daemon(self.env)
        left = subprocess.run(["pgrep", "-f", "--", self.root], capture_output=True, text=True).stdout.split()
        for pid in left:
            os.kill(int(pid), signal.SIGKILL)
        shutil.rmtree(self.root, ignore_errors=True)
        self.assertEqual(left, [], "processes left behind")

    def invoke(self, command, args=None):
        return self.session.execute_async(INVOKE, command, args)

    def install(self, executable):
        """Installs `executable` (bytes) through the page; gives the installed version."""
        self.served = executable
        url = f"http://127.0.0.1:{self.server.server_address[1]}/tessaline-agentd"
        answer = self.invoke("install_or_update_daemon",
                             {"downloadUrl": url, "sha256": hashlib.sha256(executable).hexdigest()})
        self.assertIn("ok", answer, answer)
        return answer["ok"]

    def wrapper(self, lines):
        """A shell script that runs the stub with the variables in `lines` set."""
        exports = "".join(f"export {line}\n" for line in lines)
        return f"#!/bin/sh\n{exports}exec '{STUB}' \"$@\"\n".encode()

    def statuses(self):
        return [{"at": e["at"], "status": json.loads(e["text"])} for e in self.session.execute(STATUSES)]

    def event_where(self, predicate, since=0, timeout=20):
        """The first event after `since` (ms) whose status satisfies `predicate`, or None."""
        def find():
            for event in self.statuses():
                if event["at"] >= since and predicate(event["status"]):
                    return event
            return None
        return wait_until(find, timeout=timeout, step=0.1)

    def test_an_agent_that_exits_1_at_once_shows_crash_looping_and_a_bootout_shows_not_loaded(self):
        installed_at = time.time()
        version = self.install(self.wrapper(["TESSALINE_AGENTD_TEST_EXIT_CODE=1"]))
        event = self.event_where(lambda s: s["state"] == "crash-looping", timeout=15)
        self.assertIsNotNone(event, self.statuses())
        self.assertLessEqual(event["at"] / 1000 - installed_at, 15)
        status = event["status"]
        self.assertEqual(list(status), MEMBERS)
        self.assertEqual(status["last_exit"]["code"], 1, status)
        self.assertEqual(list(status["last_exit"]), ["code", "seen_at"])
        self.assertIsInstance(status["last_exit"]["seen_at"], int)
        self.assertGreaterEqual(status["runs"], 1)
        self.assertIsNone(status["running_version"])
        self.assertEqual(status["version"], version)
        # The command says the same.
        answer = json.loads(self.session.execute_async(CHECK))
        self.assertEqual(list(answer), MEMBERS)
        self.assertEqual(answer["state"], "crash-looping", answer)
        self.assertEqual(answer["last_exit"]["code"], 1, answer)

        # Booted out from a terminal while it waits to start again: no agent runs, so only the
        # watcher's look at launchd can see it.
        before = time.time() * 1000
        out = boot_out_daemon(self.env)
        self.assertEqual(out.returncode, 0, out.stderr)
        gone = self.event_where(lambda s: s["state"] == "not loaded", since=before, timeout=10)
        self.assertIsNotNone(gone, self.statuses()[-3:])
        self.assertLessEqual(gone["at"] - before, 3000, gone)
        self.assertEqual((gone["status"]["runs"], gone["status"]["pid"], gone["status"]["launch_agent_loaded"]),
                         (0, None, False))

    def test_a_running_agent_booted_out_from_a_terminal_flips_to_not_loaded_within_3_s(self):
        with open(STUB, "rb") as f:
            stub = f.read()
        version = self.install(stub)
        running = self.event_where(lambda s: s["state"] == "running" and s["running_version"] is not None)
        self.assertIsNotNone(running, self.statuses())
        status = running["status"]
        self.assertTrue(alive(status["pid"]))
        self.assertEqual((status["running_version"], status["version"]), (version, version))
        self.assertIsInstance(status["started_at"], int)
        self.assertEqual(status["runs"], 1)

        before = time.time() * 1000
        out = boot_out_daemon(self.env)
        self.assertEqual(out.returncode, 0, out.stderr)
        gone = self.event_where(lambda s: s["state"] == "not loaded", since=before, timeout=10)
        self.assertIsNotNone(gone, self.statuses()[-3:])
        self.assertLessEqual(gone["at"] - before, 3000, gone)

        # Nothing changes from here on: no further event.
        count = len(self.statuses())
        time.sleep(4.5)
        self.assertEqual(len(self.statuses()), count, self.statuses()[count:])

    def test_an_executable_replaced_under_the_running_agent_shows_the_mismatch(self):
        with open(STUB, "rb") as f:
            stub = f.read()
        version = self.install(stub)
        running = self.event_where(lambda s: s["state"] == "running" and s["running_version"] is not None)
        self.assertIsNotNone(running, self.statuses())
        pid = running["status"]["pid"]

        # Another version lands on disk without a restart (as an install with deferRestart would).
        binary = os.path.join(self.home, "Library/Application Support/Tessaline/bin/tessaline-agentd")
        replacement = binary + ".new"
        with open(replacement, "wb") as f:
            f.write(self.wrapper(["TESSALINE_AGENTD_TEST_VERSION=99.0.0-other"]))
        os.chmod(replacement, 0o755)
        before = time.time() * 1000
        os.rename(replacement, binary)
        changed = self.event_where(lambda s: s["version"] == "99.0.0-other", since=before, timeout=10)
        self.assertIsNotNone(changed, self.statuses()[-3:])
        self.assertLessEqual(changed["at"] - before, 3000, changed)
        status = changed["status"]
        self.assertEqual((status["state"], status["pid"], status["running_version"]), ("running", pid, version))
        self.assertNotEqual(status["running_version"], status["version"])
        answer = self.invoke("check_daemon_status")["ok"]
        self.assertEqual((answer["version"], answer["running_version"]), ("99.0.0-other", version), answer)

        # A restart runs the new executable: the versions agree again.
        self.assertEqual(self.invoke("restart_daemon"), {"ok": None})
        agreed = self.event_where(lambda s: s["pid"] not in (None, pid) and s["running_version"] == "99.0.0-other",
                                  timeout=10)
        self.assertIsNotNone(agreed, self.statuses()[-3:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
