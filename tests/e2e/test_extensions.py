"""End-to-end tests of the opener, the dialogs and deep links: the real application under Xvfb,
driven through WebKitWebDriver, with recording programs as the desktop's default handlers and
the dialogs answered from the keyboard through xdotool."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import (DASHBOARD_READY, OtherOrigin, install_fake_handler, main_window_id, recorded,  # noqa: E402
                         serve_other_origin, wait_until, write_settings)
from webdriver import CONTROL, SHIFT, Session  # noqa: E402

BINARY = os.environ.get("TESSALINE_BINARY", os.path.join(os.path.dirname(__file__), "../../build/tessaline"))
DASHBOARD = "tessaline-app://localhost/"

INVOKE = """
const cmd = arguments[0], args = arguments[1], done = arguments[arguments.length - 1];
window.tessaline.invoke(cmd, args).then(v => done({ok: JSON.stringify(v)}),
                                        e => done({err: typeof e === 'string' ? e : 'not the text itself: ' + e}));
"""

# Starts a call and leaves its answer in window.__answer, for calls that wait for the user.
START = """
window.__answer = null;
window.tessaline.invoke(arguments[0], arguments[1]).then(v => { window.__answer = {ok: JSON.stringify(v)}; },
                                                         e => { window.__answer = {err: String(e)}; });
return 1;
"""








def xdotool(*args, timeout=20):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=timeout)


def find_window(title):
    """The id of the mapped window titled exactly `title`, once there is one."""
    def search():
        found = xdotool("search", "--onlyvisible", "--name", f"^{re.escape(title)}$").stdout.split()
        return found[-1] if found else None
    return wait_until(search)


class Typed(str):
    """Text that answer_dialog types, as opposed to a key it presses."""


def answer_dialog(title, *steps):
    """Focuses the dialog titled `title` and works it from the keyboard as a user would: each
    step is a key combination for xdotool ("ctrl+l", "Return") or Typed text."""
    wid = find_window(title)
    if wid is None:
        raise AssertionError(f"no dialog titled {title!r} appeared")
    xdotool("windowfocus", "--sync", wid)
    time.sleep(0.3)
    for step in steps:
        if isinstance(step, Typed):
            xdotool("type", "--delay", "30", step)
            time.sleep(0.5)
        else:
            xdotool("key", step)
            time.sleep(0.4)
    return wid


def transient_for(wid):
    out = subprocess.run(["xprop", "-id", wid, "WM_TRANSIENT_FOR"], capture_output=True, text=True).stdout
    match = re.search(r"window id # (0x[0-9a-f]+)", out)
    return int(match.group(1), 16) if match else None


class ApplicationUnderTest(unittest.TestCase):
    """One application for the whole class, with its own HOME and fake default handlers."""
    args = ()
    extra_env = {}

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="tessaline-ext-")
        write_settings(cls.home)
        data_home = os.path.join(cls.home, "data")
        config_home = os.path.join(cls.home, "config")
        cls.opened_log = install_fake_handler(
            cls.home, data_home, config_home,
            ["x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto", "x-scheme-handler/tel",
             "text/plain", "inode/directory"])
        cls.env = dict(os.environ, HOME=cls.home, XDG_DATA_HOME=data_home, XDG_CONFIG_HOME=config_home,
                       XDG_CACHE_HOME=os.path.join(cls.home, "cache"), **cls.extra_env)
        cls.session = Session(os.path.abspath(BINARY), env=cls.env, args=cls.args)
        cls.wait_for_dashboard()

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    @classmethod
    def wait_for_dashboard(cls):
        cls.session.wait_for(DASHBOARD_READY)

    def invoke(self, command, args=None):
        return self.session.execute_async(INVOKE, command, args if args is not None else {})

    def opened(self):
        return [urllib.parse.unquote(line.removeprefix("file://")) for line in recorded(self.opened_log)]

    def wait_opened(self, target):
        return wait_until(lambda: target in self.opened(), timeout=10)


class LinkTest(ApplicationUnderTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = serve_other_origin()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        super().tearDownClass()

    def put_link(self, href, target=None):
        """A big link in the middle of the page, away from the window buttons."""
        self.session.execute("""
            document.getElementById('e2e-link')?.remove();
            const a = document.createElement('a');
            a.id = 'e2e-link';
            a.href = arguments[0];
            if (arguments[1]) a.target = arguments[1];
            a.textContent = 'a link';
            a.style.cssText = 'position:fixed;left:300px;top:200px;padding:30px;font-size:24px;z-index:99999;' +
                              'background:#ff0;';
            document.body.appendChild(a);
            window.__sameDocument = true;
            return 1;""", href, target)
        return self.session.find("#e2e-link")

    def assert_still_on_the_dashboard(self, name):
        time.sleep(0.5)
        self.assertEqual(self.session.execute("return location.href + ' ' + window.__sameDocument;"),
                         DASHBOARD + " true", name)

    def test_blank_and_modified_clicks_open_in_the_system_and_the_view_stays(self):
        elsewhere = f"http://127.0.0.1:{self.server.server_address[1]}"
        ways = [
            ("target=_blank", f"{elsewhere}/blank", "_blank", None),
            ("Control-click", f"{elsewhere}/control", None, CONTROL),
            ("Shift-click", f"{elsewhere}/shift", None, SHIFT),
            ("Control-click on mail", "mailto:someone@example.com", None, CONTROL),
            ("target=_blank mail", "mailto:other@example.com", "_blank", None),
        ]
        for name, href, target, key in ways:
            link = self.put_link(href, target)
            if key is None:
                self.session.click(link)
            else:
                self.session.click_with(link, key)
            self.assertTrue(self.wait_opened(href), f"{name}: {href} not handed to the system: {self.opened()}")
            self.assert_still_on_the_dashboard(name)
        # Handed over before any request: the view never asked the other origin for the pages.
        self.assertEqual([p for p in OtherOrigin.requested if p in ("/blank", "/control", "/shift")], [])

    def test_the_dashboards_own_blank_links_load_in_its_window(self):
        try:
            self.session.click(self.put_link("/links", "_blank"))
            self.assertTrue(wait_until(lambda: self.session.execute(
                "return location.href === 'tessaline-app://localhost/links' && document.readyState === 'complete' "
                "&& window.__sameDocument === undefined;")), self.session.execute("return location.href;"))
            self.assertNotIn("tessaline-app://localhost/links", self.opened())
            # A dashboard link with Control held is the dashboard's too: it stays in the window.
            self.session.click_with(self.put_link("/updates"), CONTROL)
            self.assertTrue(wait_until(lambda: self.session.execute(
                "return location.pathname === '/updates' && window.__sameDocument === undefined;")))
            self.assertEqual([o for o in self.opened() if o.startswith("tessaline-app:")], [])
        finally:
            self.session.navigate(DASHBOARD)
            self.wait_for_dashboard()

    def test_opener_commands(self):
        folder = os.path.join(self.home, "shared files")
        os.makedirs(folder, exist_ok=True)
        note = os.path.join(folder, "note 1.txt")
        with open(note, "w") as f:
            f.write("hello\n")
        self.assertEqual(self.invoke("opener:open_url", {"url": "https://example.test/docs?a=1"}), {"ok": "null"})
        self.assertTrue(self.wait_opened("https://example.test/docs?a=1"), self.opened())
        self.assertEqual(self.invoke("opener:open_url", {"url": "file:///etc/hostname"}),
                         {"err": "cannot open 'file:///etc/hostname': only http, https, mailto and tel links are opened"})
        self.assertEqual(self.invoke("opener:open_path", {"path": note}), {"ok": "null"})
        self.assertTrue(self.wait_opened(note), self.opened())
        missing = os.path.join(folder, "missing.txt")
        self.assertEqual(self.invoke("opener:open_path", {"path": missing}),
                         {"err": f"cannot open '{missing}': No such file or directory (os error 2)"})
        # No file manager answers on this session bus: the folder that holds the file opens.
        before = self.opened().count(folder)
        self.assertEqual(self.invoke("opener:reveal_item_in_dir", {"path": note}), {"ok": "null"})
        self.assertTrue(wait_until(lambda: self.opened().count(folder) == before + 1), self.opened())


class DialogTest(ApplicationUnderTest):
    def start(self, command, args):
        self.session.execute(START, command, args)

    def answer(self):
        return wait_until(lambda: self.session.execute("return window.__answer;"))

    def test_a_message_waits_for_the_user_and_is_modal_to_the_window(self):
        self.start("dialog:message", {"title": "E2E notice", "message": "Read me first.", "kind": "warning"})
        wid = find_window("E2E notice")
        self.assertIsNotNone(wid, "no message dialog appeared")
        self.assertEqual(transient_for(wid), int(main_window_id(), 16))
        # The page and the application go on while the dialog waits.
        self.assertEqual(self.invoke("platform"), {"ok": '"macos"'})
        self.assertIsNone(self.session.execute("return window.__answer;"))
        answer_dialog("E2E notice", "Return")
        self.assertEqual(self.answer(), {"ok": "null"})

    def test_open_answers_the_typed_path_a_list_or_null(self):
        folder = os.path.join(self.home, "pick")
        os.makedirs(folder, exist_ok=True)
        chosen = os.path.join(folder, "chosen.txt")
        with open(chosen, "w") as f:
            f.write("x")
        cases = [
            ({"filters": [{"name": "Text", "extensions": ["txt"]}]}, chosen, json.dumps(chosen)),
            ({"multiple": True}, chosen, json.dumps([chosen])),
            ({}, None, "null"),
        ]
        for args, typed, expected in cases:
            self.start("dialog:open", args)
            title = "Open Files" if args.get("multiple") else "Open File"
            if typed is None:
                answer_dialog(title, "Escape")
            else:
                answer_dialog(title, "ctrl+l", Typed(typed), "Return")
            self.assertEqual(self.answer(), {"ok": expected}, args)

    def test_open_a_folder(self):
        folder = os.path.join(self.home, "a folder")
        os.makedirs(folder, exist_ok=True)
        self.start("dialog:open", {"directory": True})
        # From the home folder (the dialog opens on recent items): into the folder, then Select.
        answer_dialog("Select Folder", "alt+Home", "ctrl+l", Typed(folder + "/"), "Return", "alt+s")
        self.assertEqual(self.answer(), {"ok": json.dumps(folder)})

    def test_save_starts_at_the_default_path_and_answers_it_or_null(self):
        folder = os.path.join(self.home, "exports")
        os.makedirs(folder, exist_ok=True)
        target = os.path.join(folder, "report.csv")
        self.start("dialog:save", {"defaultPath": target, "filters": [{"name": "CSV", "extensions": ["csv"]}]})
        answer_dialog("Save File", "Return")
        self.assertEqual(self.answer(), {"ok": json.dumps(target)})
        self.assertFalse(os.path.exists(target), "the dialog only chooses; the page writes")

        self.start("dialog:save", {"defaultPath": target})
        answer_dialog("Save File", "Escape")
        self.assertEqual(self.answer(), {"ok": "null"})


class DeepLinkTest(ApplicationUnderTest):
    # The single instance, even under WebDriver, so that a second launch hands over to it.
    args = ("tessaline://start?from=first", "--not-a-link")
    extra_env = {"TESSALINE_STANDALONE": "0"}

    def launch(self, *args):
        env = {k: v for k, v in self.env.items() if k not in ("TESSALINE_STANDALONE", "WEBKIT_INSPECTOR_SERVER")}
        return subprocess.run([BINARY, *args], env=env, capture_output=True, text=True, timeout=60)

    def received(self):
        return json.loads(self.session.execute("return JSON.stringify(window.__links);"))

    def test_the_first_launchs_links_then_each_hand_over(self):
        self.assertEqual(self.invoke("deep-link:get_current"), {"ok": '["tessaline://start?from=first"]'})
        self.session.execute_async("""
            const done = arguments[arguments.length - 1];
            window.__links = [];
            window.tessaline.listen('deep-link-received', urls => window.__links.push(urls)).then(() => done(1));""")

        second = self.launch("tessaline://open/item?id=7", "https://elsewhere.test/")
        self.assertEqual(second.returncode, 0, second.stderr[-2000:])
        self.assertTrue(wait_until(lambda: self.received() == [["tessaline://open/item?id=7"]]), self.received())
        self.assertEqual(self.invoke("deep-link:get_current"), {"ok": '["tessaline://open/item?id=7"]'})

        # A launch without links only brings the window up.
        plain = self.launch()
        self.assertEqual(plain.returncode, 0, plain.stderr[-2000:])
        time.sleep(1)
        self.assertEqual(len(self.received()), 1)

        third = self.launch("tessaline:a", "TESSALINE://b")
        self.assertEqual(third.returncode, 0, third.stderr[-2000:])
        self.assertTrue(wait_until(lambda: len(self.received()) == 2), self.received())
        self.assertEqual(self.received()[1], ["tessaline:a", "TESSALINE://b"])

        # The dashboard's Links page shows the last ones and what arrived while it was open.
        self.session.click(self.session.find("[data-testid=nav-links]"))
        shown = "return [...document.querySelectorAll('[data-testid=links-current] div')].map(d => d.textContent);"
        self.assertTrue(wait_until(lambda: self.session.execute(shown) == ["tessaline:a", "TESSALINE://b"]),
                        self.session.execute(shown))
        arrived = self.session.execute(
            "return [...document.querySelectorAll('[data-testid=links-received] li')].map(li => "
            "[...li.querySelectorAll('code')].map(c => c.textContent));")
        self.assertEqual(arrived, [["tessaline:a", "TESSALINE://b"], ["tessaline://open/item?id=7"]])


if __name__ == "__main__":
    unittest.main(verbosity=2)
