"""End-to-end: whatever leads the main window away from the dashboard or takes its page away
(a link to an unreachable host, redirects to schemes the window never shows, at the top and in
an iframe, a web process that is killed), the window shows the dashboard with a working bridge
again within 3 s; a web process that keeps dying ends on the built-in dashboard."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import (DASHBOARD_READY, OtherOrigin, alive, end_processes_of_home, install_fake_handler,  # noqa: E402
                         recorded, serve_other_origin, stop_process, write_settings)
from webdriver import Session, WebDriverError, free_port  # noqa: E402

BINARY = os.path.abspath(os.environ.get("TESSALINE_BINARY",
                                        os.path.join(os.path.dirname(__file__), "../../build/tessaline")))
IDENTIFIER = "com.tessaline.agent"
DASHBOARD = "tessaline-app://localhost/"
BACK_WITHIN = 3.0  # seconds from the step that lost the page to a dashboard answering through its bridge

# The downloaded dashboard bundle of the hot cache: it tells itself apart from the built-in one.
HOT_VERSION = "0.126.5-web.1"
HOT_INDEX = b"<!doctype html><title>hot bundle</title><p id=hot-bundle>served from the frontend cache</p>"

PLATFORM = """
const done = arguments[arguments.length - 1];
window.tessaline.invoke('platform').then(v => done(v), e => done('failed: ' + String(e)));
"""

# The page's state in one call: which document, from which source, and whether its bridge answers.
STATE = """
const done = arguments[arguments.length - 1];
const ready = %s;
const state = {href: location.href, ready, mark: window.__mark || null,
               hot: document.getElementById('hot-bundle') !== null};
if (!ready) { done(state); return; }
const late = setTimeout(() => done(Object.assign(state, {bridge: 'no answer'})), 1000);
window.tessaline.invoke('platform').then(v => { clearTimeout(late); done(Object.assign(state, {bridge: v})); },
                                         e => { clearTimeout(late); done(Object.assign(state, {bridge: String(e)})); });
""" % DASHBOARD_READY.removeprefix("return ")


def web_processes(app_pid):
    """The pids of the web processes that the application started."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = f.read().rsplit(")", 1)[1].split()[1]
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if parent == str(app_pid) and b"WebKitWebProcess" in cmdline and alive(int(entry)):
            found.append(int(entry))
    return found


class NavigationTestCase(unittest.TestCase):
    """One application start per test class, with a downloaded dashboard bundle active.

    WebKitWebDriver ends its session when the page's web process dies, and a session that it
    starts ends the application with it. So the test starts the application itself, with
    automation on (WEBKIT_INSPECTOR_SERVER), and attaches a new session after every death."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="tessaline-e2e-nav-")
        write_settings(cls.home)
        data_home = os.path.join(cls.home, "data")
        config_home = os.path.join(cls.home, "config")
        cls.opened_log = install_fake_handler(cls.home, data_home, config_home,
                                              ["x-scheme-handler/http", "x-scheme-handler/https"])
        cache = os.path.join(data_home, IDENTIFIER, "frontend-cache")
        os.makedirs(os.path.join(cache, "versions", HOT_VERSION))
        with open(os.path.join(cache, "versions", HOT_VERSION, "index.html"), "wb") as f:
            f.write(HOT_INDEX)
        with open(os.path.join(cache, "CURRENT.json"), "w") as f:
            json.dump({"version": HOT_VERSION}, f)
        cls.server = serve_other_origin()
        cls.elsewhere = f"http://127.0.0.1:{cls.server.server_address[1]}"
        cls.target = f"127.0.0.1:{free_port()}"
        env = dict(os.environ, HOME=cls.home, XDG_DATA_HOME=data_home, XDG_CONFIG_HOME=config_home,
                   XDG_CACHE_HOME=os.path.join(cls.home, "cache"), TESSALINE_LOG="warn",
                   WEBKIT_INSPECTOR_SERVER=cls.target)
        cls.log_path = os.path.join(cls.home, "stderr.log")
        cls.log_file = open(cls.log_path, "wb")
        cls.app = subprocess.Popen([BINARY], env=env, stdout=subprocess.DEVNULL, stderr=cls.log_file)
        cls.session = None
        cls.attach(timeout=30)
        cls.session.wait_for(DASHBOARD_READY)

    @classmethod
    def attach(cls, timeout=10):
        """A new WebDriver session on the running application."""
        if cls.session is not None:
            cls.session.driver.terminate()
            cls.session.driver.wait(10)
            cls.session = None
        deadline = time.monotonic() + timeout
        while True:
            try:
                cls.session = Session(BINARY, target=cls.target, timeout=10)
                return
            except WebDriverError:
                if time.monotonic() > deadline or cls.app.poll() is not None:
                    raise
                time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        if cls.session is not None:
            cls.session.close()
        stop_process(cls.app)
        cls.server.shutdown()
        end_processes_of_home(cls.home)
        cls.log_file.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def state(self):
        try:
            return self.session.execute_async(STATE)
        except WebDriverError as e:  # the page is between documents, or its web process is gone
            if "invalid session id" in str(e):
                try:
                    self.attach()
                except WebDriverError as again:
                    return {"error": str(again)}
            return {"error": str(e)}

    def start_on_the_dashboard(self):
        """Each case starts on the dashboard, even after an earlier case failed to get back."""
        if self.state().get("ready"):
            return
        self.attach()
        self.session.navigate(DASHBOARD)
        self.session.wait_for(DASHBOARD_READY)

    def mark(self, name):
        self.session.execute("window.__mark = arguments[0]; return 1;", name)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def dashboard_back(self, since, case, hot=None):
        """Polls until the window shows the dashboard and its bridge answers, and at least until
        BACK_WITHIN seconds after `since` for a document that was kept (a late reload would
        still be coming). Fails when that takes longer than BACK_WITHIN. Gives the last state."""
        while True:
            state = self.state()
            elapsed = time.monotonic() - since
            good = state.get("ready") and state.get("bridge") == "macos" and (hot is None or state["hot"] == hot)
            if good and (state.get("mark") != case or elapsed >= BACK_WITHIN):
                return state, elapsed
            if elapsed > BACK_WITHIN:
                self.fail(f"{case}: no dashboard with a working bridge {elapsed:.2f} s later: {state}\n"
                          f"log:\n{self.log()[-3000:]}")
            time.sleep(0.05)


class LostPageTest(NavigationTestCase):
    def test_each_way_away_from_the_dashboard_ends_on_the_dashboard(self):
        unreachable = f"http://127.0.0.1:{free_port()}/nothing-listens-here"
        redirects = {
            "about:blank": "about:blank",
            "data:": "data:text/html,<title>data</title><p>data page",
            "ftp:": "ftp://127.0.0.1/file.txt",
            "an unknown scheme": "tessaline-unknown://somewhere/",
            "file:": "file:///etc/hostname",
        }
        navigate = "location.href = arguments[0]; return 1;"
        in_frame = ("const f = document.createElement('iframe'); f.src = arguments[0];"
                    "document.body.appendChild(f); return 1;")
        link = ("const a = document.createElement('a'); a.id = 'away'; a.href = arguments[0];"
                "a.textContent = 'away'; a.style = 'position:fixed;left:200px;top:200px;font-size:40px;"
                "z-index:99999;background:#fff'; document.body.appendChild(a); return 1;")
        clicked = f"{self.elsewhere}/clicked"
        cases = [("a clicked link to an unreachable host", "click", unreachable),
                 ("a clicked link to another site", "click", clicked),
                 ("a script's load of an unreachable host", navigate, unreachable)]
        for name, target in redirects.items():
            to = f"{self.elsewhere}/redirect?to={urllib.parse.quote(target, safe='')}"
            cases.append((f"a redirect of the page to {name}", navigate, to))
            cases.append((f"a redirect of an iframe to {name}", in_frame, to))
        cases.append(("a load of file: in an iframe", in_frame, "file:///etc/hostname"))
        cases.append(("the web process killed", "kill", None))

        outcomes = []
        for name, action, target in cases:
            with self.subTest(name):
                self.start_on_the_dashboard()
                self.mark(name)
                before = set(web_processes(self.app.pid))
                if action == "click":
                    self.session.execute(link, target)
                    element = self.session.find("#away")
                    since = time.monotonic()
                    self.session.click(element)
                elif action == "kill":
                    self.assertTrue(before, "no web process to kill")
                    since = time.monotonic()
                    for pid in before:
                        os.kill(pid, signal.SIGKILL)
                else:
                    since = time.monotonic()
                    self.session.execute(action, target)
                state, elapsed = self.dashboard_back(since, name)
                kept = state.get("mark") == name
                ended = not before & set(web_processes(self.app.pid))
                outcomes.append(f"{name}: {'kept' if kept else 'reloaded'}{', web process ended' if ended else ''}, "
                                f"{elapsed:.2f} s")
                if action == "click":
                    # Handed to the default handler as it was clicked, not followed in the window.
                    self.assertIn(target, recorded(self.opened_log), name)
                    self.assertTrue(kept, f"{name}: the dashboard was reloaded")
                if action == "kill":
                    self.assertFalse(kept, f"{name}: the same document survived its web process")
                # Nothing of another origin or scheme was shown or handed over but the clicked link.
                self.assertTrue(state["href"].startswith("tessaline-app://localhost/"), (name, state))
                self.session.execute("document.querySelectorAll('iframe, #away').forEach(e => e.remove()); "
                                     "return 1;")
        self.assertEqual(recorded(self.opened_log), [unreachable, clicked])
        # Handed over before any request: the site never heard of the click.
        self.assertNotIn("/clicked", OtherOrigin.requested)
        print("\n" + "\n".join(outcomes), file=sys.stderr)


class KeepsDyingTest(NavigationTestCase):
    def test_a_web_process_that_keeps_dying_ends_on_the_built_in_dashboard(self):
        first = self.state()
        self.assertTrue(first.get("hot"), f"the downloaded bundle is not served at the start: {first}")
        for kill in range(1, 5):
            self.session.wait_for(DASHBOARD_READY)
            name = f"kill {kill}"
            self.mark(name)
            victims = web_processes(self.app.pid)
            self.assertTrue(victims, f"{name}: no web process to kill")
            since = time.monotonic()
            for pid in victims:
                os.kill(pid, signal.SIGKILL)
            # Three ends in a minute reload the downloaded bundle; the fourth, the built-in one.
            state, elapsed = self.dashboard_back(since, name, hot=kill < 4)
            self.assertNotEqual(state.get("mark"), name, name)
            print(f"\n{name}: back after {elapsed:.2f} s, {'downloaded' if state['hot'] else 'built-in'}",
                  file=sys.stderr)
        # And it stays there: a reload of the window is served from the built-in files too.
        self.mark("reloaded")
        self.session.execute("location.reload(); return 1;")
        state, _ = self.dashboard_back(time.monotonic(), "reloaded", hot=False)
        self.assertIn("serving the built-in dashboard for the rest of this run", self.log())


if __name__ == "__main__":
    unittest.main()
