"""End-to-end: the dashboard installs the daemon through the real application, with the
launchd stand-in beside it and the daemon stub served from 127.0.0.1; the daemon outlives the
application. Every process the test started is gone at the end."""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import (  # noqa: E402
    BINARY, INVOKE, LABEL, LAUNCHCTL, STUB, alive, boot_out_daemon, private_home, serve, wait_until)
from webdriver import Session  # noqa: E402


INSTALL = """
const done = arguments[arguments.length - 1];
const seen = [];
(async () => {
  // Kept as the page received them, key order included.
  const unlisten = await window.tessaline.listen('daemon-install-progress', p => seen.push(JSON.stringify(p)));
  try {
    const version = await window.tessaline.invoke('install_or_update_daemon', arguments[0]);
    done({version, seen});
  } catch (e) {
    done({error: String(e), seen});
  } finally {
    unlisten();
  }
})();
"""







class DaemonTest(unittest.TestCase):
    def setUp(self):
        self.root, self.home, self.env = private_home("tessaline-e2e-daemon-")
        with open(STUB, "rb") as f:
            self.stub = f.read()
        stub = self.stub

        self.server = serve(lambda path: stub)
        self.session = None

    def tearDown(self):
        if self.session:
            self.session.close()
        self.server.shutdown()
        boot_out_daemon(self.env)
        left = subprocess.run(["pgrep", "-f", "--", self.root], capture_output=True, text=True).stdout.split()
        for pid in left:
            os.kill(int(pid), signal.SIGKILL)
        shutil.rmtree(self.root, ignore_errors=True)
        self.assertEqual(left, [], "processes left behind")

    def starts(self):
        try:
            with open(os.path.join(self.home, "Library/Logs/Tessaline/agentd.out.log")) as f:
                return [int(p) for p in re.findall(r"tessaline-agentd \S+ started, pid (\d+)", f.read())]
        except FileNotFoundError:
            return []

    def invoke(self, command, args=None):
        return self.session.execute_async(INVOKE, command, args)

    def test_install_from_the_dashboard_and_the_daemon_outlives_the_application(self):
        self.session = Session(BINARY, env=self.env)
        self.session.wait_for("return location.href.startsWith('tessaline-app://localhost/') && "
                              "typeof window.tessaline === 'object'")
        url = f"http://127.0.0.1:{self.server.server_address[1]}/tessaline-agentd"
        result = self.session.execute_async(INSTALL, {"downloadUrl": url,
                                                      "sha256": hashlib.sha256(self.stub).hexdigest().upper()})
        self.assertNotIn("error", result, result.get("error"))
        version = self.invoke("core:app:version")["ok"]
        self.assertEqual(result["version"], version)
        seen = [json.loads(e, object_pairs_hook=lambda pairs: pairs) for e in result["seen"]]
        for e in seen:
            self.assertEqual([k for k, _ in e], ["stage", "downloaded_bytes", "total_bytes"])
        seen = [dict(e) for e in seen]
        self.assertEqual(seen[0], {"stage": "downloading", "downloaded_bytes": 0, "total_bytes": None})
        self.assertEqual([e["stage"] for e in seen[-3:]], ["verified", "installed_binary", "done"])
        downloading = [e["downloaded_bytes"] for e in seen if e["stage"] == "downloading"]
        self.assertEqual(downloading, sorted(set(downloading)), "the bytes rise with every event")
        self.assertEqual(downloading[-1], len(self.stub))
        for e in seen[1:]:
            self.assertEqual(e["total_bytes"], len(self.stub))

        first = wait_until(lambda: self.starts() and self.starts()[0])
        self.assertTrue(first and alive(first), "the daemon did not start")
        status = self.invoke("check_daemon_status")["ok"]
        five = ["installed", "version", "paired", "daemon_id", "launch_agent_loaded"]
        self.assertEqual({k: status[k] for k in five},
                         {"installed": True, "version": version, "paired": False, "daemon_id": None,
                          "launch_agent_loaded": True})
        self.assertEqual((status["state"], status["pid"], status["runs"], status["last_exit"]),
                         ("running", first, 1, None), status)

        self.assertEqual(self.invoke("restart_daemon"), {"ok": None})
        second = wait_until(lambda: len(self.starts()) >= 2 and self.starts()[1])
        self.assertTrue(second and second != first and alive(second), self.starts())

        # The application ends; the daemon goes on under the stand-in's supervisor.
        self.session.close()
        self.session = None
        self.assertTrue(wait_until(lambda: not subprocess.run(["pgrep", "-f", BINARY], capture_output=True).stdout),
                        "the application did not end")
        time.sleep(1.0)
        self.assertTrue(alive(second), "the daemon ended with the application")
        self.assertEqual(len(self.starts()), 2)
        loaded = subprocess.run([LAUNCHCTL, "print", f"gui/{os.getuid()}/{LABEL}"], env=self.env, capture_output=True)
        self.assertEqual(loaded.returncode, 0, loaded.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
