"""End-to-end: the start-at-login switches of the Settings page, Remove agent and Copy
diagnostics of the Agent page, through the real application, the launchd stand-in, the daemon
stub and the test session's gnome-keyring. What the switches wrote is read from the autostart
folders, the clipboard and the keyring as another program of the desktop would."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import (  # noqa: E402
    BINARY, DASHBOARD_READY, INVOKE, LABEL, LAUNCHCTL, STUB, boot_out_daemon, desktop_probe,
    end_processes_under, private_home, serve, wait_until)
from webdriver import Session  # noqa: E402

IDENTIFIER = "com.tessaline.agent"
LOADER = "tessaline-launch-agents.desktop"
SYSTEM_LOADER = ("[Desktop Entry]\nType=Application\nName=Tessaline launch agents\n"
                 f"Exec={LAUNCHCTL} bootstrap-login\nNoDisplay=true\nTerminal=false\n")
SERVICE = "com.tessaline.agentd"
CANARY = "CANARY-e2e-4b7d1f09a2"

SWITCHES = """
const q = id => document.querySelector(`[data-testid=${id}]`);
return JSON.stringify({app: q('login-app').checked, agent: q('login-agent').checked,
                       ready: !q('login-app').disabled && !q('login-agent').disabled});
"""


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


class DashboardCase(unittest.TestCase):
    def start(self):
        self.session = Session(BINARY, env=self.env)
        self.session.wait_for(DASHBOARD_READY)

    def stop(self):
        if self.session:
            self.session.close()
            self.session = None
        end_processes_under(self.root, self.home)

    def show(self, page):
        self.session.execute(f"document.querySelector('[data-testid=nav-{page}]').click(); return 1;")
        self.session.wait_for(f"return !document.querySelector('[data-page=\"/{page}\"]').hidden")

    def click(self, testid):
        self.session.execute(f"document.querySelector('[data-testid={testid}]').click(); return 1;")

    def note(self, testid, text, timeout=30):
        return self.session.wait_for(f"return document.querySelector('[data-testid={testid}]').textContent === "
                                     + json.dumps(text), timeout=timeout)

    def invoke(self, command, args=None):
        return self.session.execute_async(INVOKE, command, args)


class LoginItemsTest(DashboardCase):
    """The package's loader entry in a system folder of this test's own, the user's autostart
    folder under the private home."""

    def setUp(self):
        self.root, self.home, self.env = private_home("tessaline-e2e-login-")
        self.system = os.path.join(self.root, "etc", "autostart", LOADER)
        os.makedirs(os.path.dirname(self.system))
        with open(self.system, "w") as f:
            f.write(SYSTEM_LOADER)
        self.env["XDG_CONFIG_DIRS"] = os.path.join(self.root, "etc")
        self.user = os.path.join(self.env["XDG_CONFIG_HOME"], "autostart")
        self.session = None

    def tearDown(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def switches(self):
        self.show("settings")
        return json.loads(self.session.wait_for(
            f"const s = (() => {{ {SWITCHES} }})(); return JSON.parse(s).ready && s;"))

    def flip(self, testid, expect):
        self.click(testid)
        key = "app" if testid == "login-app" else "agent"
        return json.loads(self.session.wait_for(
            f"const s = JSON.parse((() => {{ {SWITCHES} }})()); "
            f"return s.ready && s.{key} === {json.dumps(expect)} && JSON.stringify(s);"))

    def test_the_switches_write_and_remove_their_entries_and_read_back_after_a_restart(self):
        self.start()
        self.assertEqual(self.switches(), {"app": False, "agent": True, "ready": True})

        self.assertEqual(self.flip("login-app", True), {"app": True, "agent": True, "ready": True})
        entry = read(os.path.join(self.user, f"{IDENTIFIER}.desktop"))
        self.assertIsNotNone(entry)
        self.assertIn(f'\nExec="{os.path.realpath(BINARY)}"\n', entry)
        self.assertEqual(self.flip("login-agent", False), {"app": True, "agent": False, "ready": True})
        self.assertIn("\nHidden=true\n", read(os.path.join(self.user, LOADER)))
        self.assertEqual(read(self.system), SYSTEM_LOADER)

        self.stop()
        self.start()
        self.assertEqual(self.switches(), {"app": True, "agent": False, "ready": True})
        self.assertEqual(self.flip("login-app", False), {"app": False, "agent": False, "ready": True})
        self.assertEqual(self.flip("login-agent", True), {"app": False, "agent": True, "ready": True})
        self.assertEqual(sorted(os.listdir(self.user)), [])
        self.assertEqual(read(self.system), SYSTEM_LOADER)

        # A hand edit shows as it is, after a restart as on the next look.
        with open(os.path.join(self.user, LOADER), "w") as f:
            f.write(SYSTEM_LOADER + "X-GNOME-Autostart-enabled=false\n")
        self.stop()
        self.start()
        self.assertEqual(self.switches(), {"app": False, "agent": False, "ready": True})
        self.assertEqual(self.invoke("get_login_items"), {"ok": {"app": False, "agent": False}})
        self.assertEqual(self.invoke("set_login_item", {"item": "window", "enabled": True}),
                         {"err": 'invalid args `item` for command `set_login_item`: expected "app" or "agent"'})


class RemoveAndDiagnosticsTest(DashboardCase):
    """An agent installed and paired from the page, its token a canary in the session's keyring."""

    def setUp(self):
        self.root, self.home, self.env = private_home("tessaline-e2e-remove-")
        with open(STUB, "rb") as f:
            stub = self.stub = f.read()

        self.server = serve(lambda path: stub)
        self.daemon_id = f"d-e2e-{os.getpid()}"
        self.session = None

    def tearDown(self):
        self.stop()
        self.server.shutdown()
        self.server.server_close()
        boot_out_daemon(self.env)
        end_processes_under(self.root, self.home)
        shutil.rmtree(self.root, ignore_errors=True)

    def accounts(self):
        probe = desktop_probe("secret-accounts", SERVICE)
        self.assertEqual(probe.returncode, 0, probe.stderr)
        return json.loads(probe.stdout)

    def agent_files(self):
        library = os.path.join(self.home, "Library")
        found = []
        for folder, _, files in os.walk(library):
            found += [os.path.relpath(os.path.join(folder, name), library) for name in files]
        return sorted(found)

    def test_diagnostics_hold_no_token_and_removal_leaves_only_the_logs(self):
        self.start()
        url = f"http://127.0.0.1:{self.server.server_address[1]}/tessaline-agentd"
        installed = self.invoke("install_or_update_daemon",
                                {"downloadUrl": url, "sha256": hashlib.sha256(self.stub).hexdigest()})
        self.assertIn("ok", installed, installed)
        paired = self.invoke("store_daemon_pairing", {"daemonId": self.daemon_id, "token": CANARY})
        self.assertEqual(paired, {"ok": None})
        self.assertIn(self.daemon_id, self.accounts())
        # The stub writes its start to its log once launchd runs it.
        out_log = os.path.join(self.home, "Library/Logs/Tessaline/agentd.out.log")
        self.assertTrue(wait_until(lambda: os.path.exists(out_log) and os.path.getsize(out_log), timeout=20),
                        self.agent_files())

        self.assertTrue(wait_until(lambda: self.invoke("check_daemon_status")["ok"]["state"] == "running", timeout=30))
        self.show("agent")
        self.click("copy-diagnostics")
        self.note("diagnostics-note", "Copied to the clipboard.")
        clipboard = desktop_probe("clipboard")
        self.assertEqual(clipboard.returncode, 0, clipboard.stderr)
        self.assertNotIn(CANARY, clipboard.stdout)
        self.assertIn('"installed":true', clipboard.stdout)
        self.assertIn(f'"daemon_id":"{self.daemon_id}"', clipboard.stdout)
        self.assertIn("\nLast warnings and errors\n", clipboard.stdout)

        # Asked first, in the page: nothing happens until the answer.
        self.click("remove-agent")
        self.session.wait_for("return !document.querySelector('[data-testid=remove-confirm]').hidden")
        self.assertIn("Application Support/Tessaline/bin/tessaline-agentd", self.agent_files())
        self.click("remove-confirm-yes")
        self.note("remove-note", "The agent was removed. Its logs were kept.")
        self.session.wait_for("return document.querySelector('[data-testid=daemon-state]').textContent"
                              ".toLowerCase() === 'not installed'", timeout=30)

        self.assertTrue(self.agent_files(), "the logs went too")
        for name in self.agent_files():
            self.assertTrue(name.startswith("Logs/Tessaline/"), name)
        self.assertEqual(self.accounts(), [])
        loaded = subprocess.run([LAUNCHCTL, "print", f"gui/{os.getuid()}/{LABEL}"], env=self.env, capture_output=True)
        self.assertNotEqual(loaded.returncode, 0, "the job is still loaded")
        status = self.invoke("check_daemon_status")["ok"]
        self.assertEqual((status["installed"], status["paired"], status["daemon_id"]), (False, False, None))


if __name__ == "__main__":
    unittest.main(verbosity=2)
