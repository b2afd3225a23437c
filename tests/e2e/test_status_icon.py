"""End-to-end: the status icon on a desktop bus, under Xvfb, with the real application, the
launchd stand-in and the daemon stub. With a panel's watcher on the bus (a stand-in, which also
plays the host that draws icons), the icon is registered, shows the agent's state, its menu's
Stop and Start change the agent, and after the window is closed the icon stays and its Open
brings the window back, with no notice; its Quit ends the application. With no watcher, the first close shows one notice
saying how to get the window back, a second launch brings it back, and a second close says
nothing more.

Each test runs on a session bus of its own (a dbus-daemon started here), so that the
well-known names the stand-ins own never meet those of another test running beside it."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import (  # noqa: E402
    BINARY, FAKES, FAKE_SERVICE_PYTHON, INVOKE, LABEL, LAUNCHCTL, STUB, alive, boot_out_daemon,
    end_processes_under, main_window_id, notifications_seen, private_home, serve, start_fake_service,
    stop_process, wait_until)
from test_instance import map_state, request_close  # noqa: E402
from webdriver import Session  # noqa: E402

WATCHER = os.path.join(FAKES, "status_notifier_watcher.py")
STILL_RUNNING = "Tessaline is still running"


def start_bus():
    """A session bus of the test's own: (process, address). Every program started from here on
    uses it."""
    process = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = process.stdout.readline().strip()
    if not address:
        process.kill()
        raise RuntimeError("dbus-daemon did not start")
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
    return process, address


def panel(*args):
    """The stand-in as the panel that shows an item: describe or click (see its docstring)."""
    out = subprocess.run([FAKE_SERVICE_PYTHON, WATCHER, *args], capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise AssertionError(out.stderr)
    return json.loads(out.stdout)


def registrations(log):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [json.loads(line) for line in f]


def still_running_notices(log):
    return [n for n in notifications_seen(log) if n["summary"] == STILL_RUNNING]


class StatusIconTest(unittest.TestCase):
    def setUp(self):
        self.root, self.home, self.env = private_home("tessaline-e2e-icon-")
        self.env.pop("TESSALINE_STANDALONE", None)
        self.bus, address = start_bus()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.services = []
        self.notices = os.path.join(self.root, "notifications.jsonl")
        self.services.append(start_fake_service("notifications.py", self.notices))

    def tearDown(self):
        for service in self.services:
            stop_process(service)
        boot_out_daemon(self.env)
        end_processes_under(self.root, self.home)
        stop_process(self.bus)
        self.bus.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def window_of(self, pid):
        wid = wait_until(lambda: main_window_id(pid=pid))
        self.assertIsNotNone(wid, "no window of the application")
        return wid

    def agent_loaded(self):
        out = subprocess.run([LAUNCHCTL, "print", f"gui/{os.getuid()}/{LABEL}"], env=self.env, capture_output=True,
                             text=True)
        return out.returncode == 0 and "pid = " in out.stdout

    def test_with_a_watcher_the_icon_follows_the_agent_and_its_menu_drives_it_and_the_window(self):
        watched = os.path.join(self.root, "watcher.jsonl")
        self.services.append(start_fake_service("status_notifier_watcher.py", watched))
        served = {}

        server = serve(lambda path: served["body"])
        self.addCleanup(server.shutdown)
        # The single instance, as a user's: its notifications go out as they would on a desktop.
        session = Session(BINARY, env=dict(self.env, TESSALINE_STANDALONE="0"))
        self.addCleanup(session.close)
        session.wait_for("return location.href.startsWith('tessaline-app://localhost/') && "
                         "typeof window.tessaline === 'object'")

        self.assertTrue(wait_until(lambda: registrations(watched)), "the icon never registered")
        [registered] = registrations(watched)
        service, pid = registered["registered"], registered["pid"]
        icon = panel("describe", service)
        self.assertEqual((icon["title"], icon["status"], icon["category"]),
                         ("Tessaline", "Active", "ApplicationStatus"))
        self.assertTrue(icon["icon_sizes"] and icon["icon_bytes_ok"], icon)
        self.assertEqual(icon["tooltip"], ["Tessaline", "Agent not installed"])
        entries = {e["label"]: e for e in icon["menu"] if e["type"] != "separator"}
        self.assertEqual([e["label"] for e in icon["menu"] if e["visible"] and e["type"] != "separator"],
                         ["Open Tessaline", "Start agent", "Restart agent", "Check for updates", "Quit"])
        self.assertFalse(entries["Start agent"]["enabled"], "Start offered with nothing installed")

        with open(STUB, "rb") as f:
            served["body"] = f.read()
        url = f"http://127.0.0.1:{server.server_address[1]}/tessaline-agentd"
        answer = session.execute_async(INVOKE, "install_or_update_daemon",
                                       {"downloadUrl": url, "sha256": hashlib.sha256(served["body"]).hexdigest()})
        self.assertIn("ok", answer, answer)
        self.assertTrue(wait_until(lambda: panel("describe", service)["tooltip"][1] == "Agent running"),
                        panel("describe", service))
        self.assertTrue(self.agent_loaded())

        # Stop from the icon's menu: the agent is booted out, and the icon says so.
        self.assertTrue(panel("click", service, "Stop agent"))
        self.assertTrue(wait_until(lambda: not self.agent_loaded()), "Stop did not stop the agent")
        self.assertTrue(wait_until(lambda: panel("describe", service)["tooltip"][1] == "Agent stopped"))
        # Start from the icon's menu: it runs again.
        self.assertTrue(panel("click", service, "Start agent"))
        self.assertTrue(wait_until(self.agent_loaded), "Start did not start the agent")
        self.assertTrue(wait_until(lambda: panel("describe", service)["tooltip"][1] == "Agent running"))

        # Closing the window keeps the icon, and says nothing: the icon is the way back.
        wid = self.window_of(pid)
        self.assertTrue(wait_until(lambda: map_state(wid) == "IsViewable"))
        request_close(wid)
        self.assertTrue(wait_until(lambda: map_state(wid) == "IsUnMapped"), "close did not hide the window")
        self.assertEqual(panel("describe", service)["title"], "Tessaline")
        self.assertTrue(panel("click", service, "Open Tessaline"))
        self.assertTrue(wait_until(lambda: map_state(wid) == "IsViewable"), "Open did not bring the window back")
        self.assertEqual([r.get("unregistered") for r in registrations(watched)], [None])
        self.assertEqual(still_running_notices(self.notices), [])

        # Quit from the icon ends the application, and its icon with it; the agent goes on.
        self.assertTrue(panel("click", service, "Quit"))
        self.assertTrue(wait_until(lambda: not alive(pid)), "Quit did not end the application")
        self.assertTrue(wait_until(lambda: len(registrations(watched)) == 2))
        self.assertEqual(registrations(watched)[1], {"unregistered": service})
        self.assertTrue(self.agent_loaded())

    def test_without_a_watcher_the_first_close_says_once_how_to_get_the_window_back(self):
        ready = os.path.join(self.root, "ready")
        app = subprocess.Popen([BINARY], env=dict(self.env, TESSALINE_READY_FILE=ready),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(stop_process, app)
        self.assertTrue(wait_until(lambda: os.path.exists(ready)), "the dashboard never answered")
        wid = self.window_of(app.pid)
        self.assertTrue(wait_until(lambda: map_state(wid) == "IsViewable"))

        request_close(wid)
        self.assertTrue(wait_until(lambda: map_state(wid) == "IsUnMapped"), "close did not hide the window")
        self.assertIsNone(app.poll(), "closing the window ended the application")
        self.assertTrue(wait_until(lambda: still_running_notices(self.notices)), notifications_seen(self.notices))
        [notice] = still_running_notices(self.notices)
        self.assertIn("Launch Tessaline again", notice["body"])
        self.assertIn("Quit", notice["body"])

        second = subprocess.run([BINARY], env=self.env, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr[-2000:])
        self.assertTrue(wait_until(lambda: map_state(wid) == "IsViewable"), "a second launch did not show it")

        request_close(wid)
        self.assertTrue(wait_until(lambda: map_state(wid) == "IsUnMapped"))
        # Whatever the second close was going to send has been handed over by the time a third
        # launch is answered: the application does both on its one UI thread, in order.
        subprocess.run([BINARY], env=self.env, capture_output=True, timeout=30)
        self.assertTrue(wait_until(lambda: map_state(wid) == "IsViewable"))
        time.sleep(0.5)
        self.assertEqual(len(still_running_notices(self.notices)), 1, notifications_seen(self.notices))


if __name__ == "__main__":
    unittest.main(verbosity=2)
