"""End-to-end: the dashboard as a user meets it, in the real application under Xvfb.

- Links that act: tessaline://open/<page> from the first launch (once per run), from a second
  launch, from the browser's way in (xdg-open and the desktop entry's scheme handler) and from
  the "open-page" event; an unknown link says what arrived and why nothing opened.
- The origin field on Settings: prefilled from the settings file (never the API override),
  refusals before saving, the plain-http warning and "Use the default".
- Screenshots of every page, light and dark, in the dashboard layout, the sign-in layout and at
  their smallest sizes, kept under the build folder; each checked for content under the window
  buttons (found by comparing the window as X shows it with the page alone) and for words and
  controls meant for developers only."""
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import (  # noqa: E402
    BINARY, DASHBOARD_READY, INVOKE, children_running, end_processes_of_home, main_window_id, private_home,
    wait_until)
from webdriver import Session  # noqa: E402

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
SCREENSHOTS = os.environ.get("TESSALINE_SCREENSHOTS", os.path.join(os.path.dirname(BINARY), "screenshots"))
PRIMARY_ORIGIN = os.environ.get("TESSALINE_PRIMARY_ORIGIN", "https://app.tessaline.dev")
IDENTIFIER = os.environ.get("TESSALINE_IDENTIFIER", "com.tessaline.agent")

PAGE_SHOWN = """
const path = arguments[0];
const page = [...document.querySelectorAll('[data-page]')].find(p => !p.hidden);
return location.pathname === path && page && page.dataset.page === path &&
       document.getElementById('page-title').textContent === page.dataset.title;
"""

NOTICE = """
const notice = document.querySelector('[data-testid=link-notice]');
return JSON.stringify({hidden: notice.hidden, items: [...notice.querySelectorAll('li')].map(li => [
  li.querySelector('[data-part=url]').textContent, li.querySelector('[data-part=reason]').textContent])});
"""


def launch_again(env, *args):
    """A second launch of the program, as the desktop makes it: it hands over and ends."""
    env = {k: v for k, v in env.items() if k not in ("TESSALINE_STANDALONE", "WEBKIT_INSPECTOR_SERVER")}
    return subprocess.run([BINARY, *args], env=env, capture_output=True, text=True, timeout=60)


class DashboardCase(unittest.TestCase):
    """One application per class under WebDriver, in a HOME of its own."""
    args = ()
    extra_env = {}
    settings = None  # desktop.yaml's text, else e2e_support's

    @classmethod
    def setUpClass(cls):
        cls.root, cls.home, cls.env = private_home("tessaline-e2e-dash-")
        if cls.settings is not None:
            with open(os.path.join(cls.home, ".tessaline", "desktop.yaml"), "w") as f:
                f.write(cls.settings)
        cls.env.update(cls.extra_env)
        cls.session = Session(BINARY, env=cls.env, args=cls.args)
        cls.session.wait_for(DASHBOARD_READY)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        end_processes_of_home(cls.home)
        shutil.rmtree(cls.root, ignore_errors=True)

    def invoke(self, command, args=None):
        return self.session.execute_async(INVOKE, command, args)

    def show(self, testid, path):
        self.session.execute(f"document.querySelector('[data-testid={testid}]').click(); return 1;")
        self.wait_shown(path)

    def wait_shown(self, path, timeout=20):
        return wait_until(lambda: self.session.execute(PAGE_SHOWN, path), timeout=timeout)

    def path(self):
        return self.session.execute("return location.pathname;")


class LinksThatActTest(DashboardCase):
    # The single instance even under WebDriver, so that later launches hand over to it.
    args = ("tessaline://open/updates",)
    extra_env = {"TESSALINE_STANDALONE": "0"}

    def notice(self):
        return json.loads(self.session.execute(NOTICE))

    def test_1_the_first_launchs_link_opens_its_page_once_per_run(self):
        self.assertTrue(self.wait_shown("/updates"), f"the first launch's link was not followed: {self.path()}")
        # The page loads again (as after its web process ended): it stays where the user went.
        self.show("nav-agent", "/agent")
        self.session.execute("location.reload(); return 1;")
        self.session.wait_for(DASHBOARD_READY)
        # The link has been read again by now: it shows on the Links page.
        self.session.wait_for("return document.querySelector('[data-testid=links-current]').textContent === "
                              "'tessaline://open/updates'")
        self.session.execute("return new Promise(r => requestAnimationFrame(() => r(1)));")
        self.assertTrue(self.wait_shown("/agent", timeout=2), f"the link was followed again: {self.path()}")

    def test_2_a_second_launch_opens_the_page_it_names(self):
        self.show("nav-overview", "/")
        for link, path in [("tessaline://open/agent", "/agent"), ("tessaline://open/links/", "/links"),
                           ("tessaline://open/settings", "/settings"), ("TESSALINE://OPEN/overview", "/")]:
            with self.subTest(link=link):
                run = launch_again(self.env, link)
                self.assertEqual(run.returncode, 0, run.stderr[-2000:])
                self.assertTrue(self.wait_shown(path), f"{link}: on {self.path()}")
                self.assertTrue(self.notice()["hidden"])

    def test_3_an_unknown_link_says_what_arrived_and_why_nothing_opened(self):
        self.show("nav-agent", "/agent")
        pages = "The pages are overview, agent, updates, settings, links, about."
        more = "It has more after the page name than Tessaline understands."
        only_open = "Tessaline opens only links of the form tessaline://open/<page>."
        cases = [
            ("tessaline://open/nowhere", f"“nowhere” is not a page of Tessaline. {pages}"),
            ("tessaline://open/Agent", f"“Agent” is not a page of Tessaline. {pages}"),
            ("tessaline://open/", f"It names no page. {pages}"),
            ("tessaline://open/agent/logs", more),
            ("tessaline://open/agent?tab=logs", more),
            ("tessaline://open/agent#logs", more),
            ("tessaline://elsewhere/agent", only_open),
            ("tessaline:open/agent", only_open),
        ]
        for link, reason in cases:
            with self.subTest(link=link):
                run = launch_again(self.env, link)
                self.assertEqual(run.returncode, 0, run.stderr[-2000:])
                self.assertTrue(wait_until(lambda: self.notice()["items"] == [[link, reason]]), self.notice())
                self.assertFalse(self.notice()["hidden"])
                self.assertEqual(self.path(), "/agent", "an unknown link moved the page")
                visible = self.session.execute(
                    "const r = document.querySelector('[data-testid=link-notice]').getBoundingClientRect();"
                    "return r.top >= 0 && r.bottom <= innerHeight && r.width > 0;")
                self.assertTrue(visible, "the notice is not where the user is")

        # Several at once: the good one opens, the bad one is said; then Dismiss.
        run = launch_again(self.env, "tessaline://open/nope", "tessaline://open/updates")
        self.assertEqual(run.returncode, 0, run.stderr[-2000:])
        self.assertTrue(self.wait_shown("/updates"))
        self.assertTrue(wait_until(lambda: self.notice()["items"] == [
            ["tessaline://open/nope", f"“nope” is not a page of Tessaline. {pages}"]]), self.notice())
        self.session.execute("document.querySelector('[data-testid=link-notice-dismiss]').click(); return 1;")
        self.assertTrue(self.notice()["hidden"])
        # The Links page still lists every arrival, good or not.
        self.show("nav-links", "/links")
        arrived = self.session.execute("return [...document.querySelectorAll('[data-testid=links-received] li')]"
                                       ".map(li => li.querySelector('code').textContent);")
        self.assertEqual(arrived[0], "tessaline://open/nope")
        self.assertIn("tessaline://open/nowhere", arrived)

    def test_4_the_browsers_way_in_goes_through_the_desktop_entry(self):
        self.show("nav-overview", "/")
        # The desktop entry as installed, naming this build's program.
        with open(os.path.join(SOURCE, "app/desktop/tessaline.desktop.in")) as f:
            entry = f.read()
        entry = (entry.replace("@TESSALINE_INSTALLED_APP@", BINARY).replace("@TESSALINE_PRODUCT_NAME@", "Tessaline")
                 .replace("@TESSALINE_IDENTIFIER@", IDENTIFIER))
        self.assertIn("MimeType=x-scheme-handler/tessaline;", entry)
        self.assertRegex(entry, r"(?m)^Exec=\S+ %u$")
        apps = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, f"{IDENTIFIER}.desktop"), "w") as f:
            f.write(entry)
        os.makedirs(self.env["XDG_CONFIG_HOME"], exist_ok=True)
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write(f"[Default Applications]\nx-scheme-handler/tessaline={IDENTIFIER}.desktop\n")
        env = {k: v for k, v in self.env.items() if k not in ("TESSALINE_STANDALONE", "WEBKIT_INSPECTOR_SERVER")}
        opened = subprocess.run(["xdg-open", "tessaline://open/agent"], env=env, capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(opened.returncode, 0, opened.stderr)
        self.assertTrue(self.wait_shown("/agent"), f"xdg-open did not reach the page: {self.path()}")

    def test_5_a_page_asked_for_from_outside_the_window_is_shown(self):
        self.show("nav-overview", "/")
        for page, path in [("updates", "/updates"), ("agent", "/agent"), ("about", "/settings")]:
            with self.subTest(page=page):
                self.assertEqual(self.invoke("core:event:emit", {"event": "open-page", "payload": {"page": page}}),
                                 {"ok": None})
                self.assertTrue(self.wait_shown(path), self.path())
        # "about" lands on the About card: in view and focused.
        about = self.session.execute("""
            const card = document.getElementById('about');
            const r = card.getBoundingClientRect();
            const content = document.getElementById('content').getBoundingClientRect();
            return {focused: document.activeElement === card,
                    inView: r.top >= content.top && r.top + 40 <= content.bottom};""")
        self.assertEqual(about, {"focused": True, "inView": True})
        # A name the page does not know leaves it where it is.
        self.invoke("core:event:emit", {"event": "open-page", "payload": {"page": "nowhere"}})
        self.assertTrue(self.wait_shown("/settings"))


ORIGIN_STATE = """
const q = s => document.querySelector(`[data-testid=${s}]`);
return JSON.stringify({value: q('origin-input').value, note: q('origin-note').textContent,
                       tone: q('origin-note').dataset.tone || '', hint: q('origin-hint').textContent,
                       warning: q('origin-warning').hidden ? null : q('origin-warning').textContent,
                       invalid: q('origin-input').hasAttribute('aria-invalid')});
"""


class OriginFieldTest(DashboardCase):
    # The API origin is overridden: it must never land in the field.
    settings = "dashboard_origin: https://origin.test\napi_origin: https://api.override.test\n"

    def state(self):
        return json.loads(self.session.execute(ORIGIN_STATE))

    def file(self):
        with open(os.path.join(self.home, ".tessaline", "desktop.yaml")) as f:
            return f.read()

    def stored(self):
        return re.search(r"(?m)^dashboard_origin: (.*)$", self.file()).group(1)

    def type_and_save(self, text):
        self.session.execute("""
            const input = document.querySelector('[data-testid=origin-input]');
            input.value = arguments[0];
            input.dispatchEvent(new Event('input', {bubbles: true}));
            document.querySelector('[data-testid=origin-save]').click();
            return 1;""", text)

    def test_prefill_refusals_warning_and_the_default(self):
        self.show("nav-settings", "/settings")
        self.assertTrue(wait_until(lambda: self.state()["value"] == "https://origin.test"), self.state())
        self.assertEqual(self.session.execute("return document.querySelector('[data-testid=dashboard-origin]')"
                                              ".textContent;"), "https://api.override.test")
        self.assertIn("applies after Tessaline restarts", self.state()["hint"])
        self.assertIsNone(self.state()["warning"])

        before = self.file()
        # (typed, the reason shown); nothing is saved for any of them.
        refusals = [
            ("ftp://files.example", "Only http and https origins can be used; “ftp:” is neither."),
            ("files.example", "“files.example” is not a web address: an origin starts with https:// or http://."),
            ("  ", "Enter an origin first, such as https://service.example."),
            ("https://", "“https://” is not a web address. An origin looks like https://service.example."),
            ("https://service.example/app", "An origin ends after the host: use https://service.example."),
            ("https://service.example:8443/?x", "An origin ends after the host and port: use https://service.example:8443."),
            ("https://service.example/#top", "An origin ends after the host: use https://service.example."),
            ("https://me:secret@service.example", "An origin has no user name or password in it."),
            ("javascript://alert(1)", "Only http and https origins can be used; “javascript:” is neither."),
        ]
        for typed, reason in refusals:
            with self.subTest(typed=typed):
                self.type_and_save(typed)
                self.assertTrue(wait_until(lambda: self.state()["note"] == reason, timeout=5), self.state())
                shown = self.state()
                self.assertEqual((shown["tone"], shown["invalid"]), ("error", True))
                self.assertEqual(self.file(), before, "saved despite the refusal")

        # Plain http: warned, and saved when asked; as the origin is usually written.
        self.type_and_save("HTTP://127.0.0.1:8080/")
        self.assertTrue(wait_until(lambda: self.state()["tone"] == "ok"), self.state())
        shown = self.state()
        self.assertEqual(shown["value"], "http://127.0.0.1:8080")
        self.assertEqual(shown["note"], "Saved http://127.0.0.1:8080. Restart Tessaline to use it.")
        self.assertRegex(shown["warning"] or "", r"^Plain http is not encrypted")
        self.assertEqual(self.stored(), "http://127.0.0.1:8080")
        self.assertIn("this run uses https://origin.test", shown["hint"])
        # Typing https again takes the warning away before anything is saved.
        self.session.execute("""
            const input = document.querySelector('[data-testid=origin-input]');
            input.value = 'https://secure.example';
            input.dispatchEvent(new Event('input', {bubbles: true}));
            return 1;""")
        self.assertIsNone(self.state()["warning"])

        # Use the default: the primary default origin, saved and shown.
        self.session.execute("document.querySelector('[data-testid=origin-default]').click(); return 1;")
        self.assertTrue(wait_until(lambda: self.stored() == PRIMARY_ORIGIN), self.file())
        saved = f"Saved the default, {PRIMARY_ORIGIN}. Restart Tessaline to use it."
        self.assertTrue(wait_until(lambda: self.state()["note"] == saved), self.state())
        self.assertEqual(self.state()["value"], PRIMARY_ORIGIN)
        self.assertIn("api_origin: https://api.override.test", self.file(), "the override was dropped")
        # The run keeps its origin until the restart.
        self.assertEqual(self.invoke("get_dashboard_origin"), {"ok": "https://api.override.test"})

        # The page shown afresh reads the file again: what was saved, not what this run uses.
        self.session.execute("location.reload(); return 1;")
        self.session.wait_for(DASHBOARD_READY)
        self.wait_shown("/settings")
        self.assertTrue(wait_until(lambda: self.state()["value"] == PRIMARY_ORIGIN), self.state())


    def test_the_identifier_and_the_platform_under_about(self):
        self.show("nav-settings", "/settings")
        self.assertTrue(wait_until(lambda: self.session.execute(
            "return document.querySelector('#about [data-field=app-identifier]').textContent;") == IDENTIFIER))
        self.assertEqual(self.session.execute(
            "return document.querySelector('#about [data-field=platform]').textContent;"), "macOS")


# ---------- screenshots ----------

def read_ppm(data):
    """(width, height, rgb bytes) of a binary PPM (P6, 8 bits)."""
    fields = []
    at = 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    magic, width, height, depth = fields
    if magic != b"P6" or int(depth) != 255:
        raise ValueError(f"not an 8-bit P6 picture: {magic!r} {depth!r}")
    width, height = int(width), int(height)
    return width, height, data[at + 1:at + 1 + width * height * 3]


def to_ppm(path):
    """The picture in `path` as (width, height, rgb bytes), through ImageMagick."""
    return read_ppm(subprocess.run(["/usr/bin/convert", path, "-depth", "8", "ppm:-"],
                                   capture_output=True, check=True, timeout=60).stdout)


def controls_area(window, page, search=(320, 64), pad=10):
    """The box (left, top, right, bottom) where the window buttons are drawn: the pixels of the
    window as X shows it that differ from the page alone, searched in the top-left corner and
    padded by the buttons' inner space. None when no pixel differs."""
    (w1, h1, a), (w2, h2, b) = window, page
    if (w1, h1) != (w2, h2):
        raise AssertionError(f"the window is {w1}x{h1} but the page {w2}x{h2}")
    box = None
    for y in range(min(search[1], h1)):
        for x in range(min(search[0], w1)):
            i = (y * w1 + x) * 3
            if max(abs(a[i] - b[i]), abs(a[i + 1] - b[i + 1]), abs(a[i + 2] - b[i + 2])) > 24:
                box = (x, y, x, y) if box is None else (min(box[0], x), min(box[1], y), max(box[2], x), max(box[3], y))
    if box is None:
        return None
    return (max(box[0] - pad, 0), max(box[1] - pad, 0), box[2] + pad + 1, box[3] + pad + 1)


# Everything the page draws that a user reads or uses, and the title; in CSS pixels (the test
# display's scale is 1, so they are the window's pixels too).
CONTENT_BOXES = """
const boxes = [];
const shown = el => {
  for (let e = el; e; e = e.parentElement) {
    const s = getComputedStyle(e);
    if (s.display === 'none' || s.visibility === 'hidden' || Number(s.opacity) === 0) return false;
  }
  return true;
};
const name = el => el.dataset.testid || el.id || el.tagName.toLowerCase() + '.' + [...el.classList].join('.');
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  if (!node.textContent.trim() || !shown(node.parentElement)) continue;
  const parent = node.parentElement.getBoundingClientRect();
  if (parent.width <= 1 || parent.height <= 1) continue;  // read out only, never drawn
  const range = document.createRange();
  range.selectNodeContents(node);
  for (const r of range.getClientRects()) {
    if (r.width > 0 && r.height > 0) boxes.push({what: name(node.parentElement) + ': ' + node.textContent.trim().slice(0, 40),
                                                 box: [r.left, r.top, r.right, r.bottom]});
  }
}
for (const el of document.querySelectorAll('img, svg, input, button, select, textarea, progress')) {
  const r = el.getBoundingClientRect();
  if (r.width > 0 && r.height > 0 && shown(el)) boxes.push({what: name(el), box: [r.left, r.top, r.right, r.bottom]});
}
const title = document.getElementById('page-title');
const t = title.getBoundingClientRect();
return JSON.stringify({boxes, title: {box: [t.left, t.top, t.right, t.bottom], text: title.textContent,
                                      cut: title.scrollWidth > title.clientWidth},
                       width: innerWidth, height: innerHeight, theme: document.documentElement.dataset.theme});
"""

# Words and controls meant for the people building Tessaline, as the user would see them:
# rendered text, tooltips and placeholders. Gives the findings.
DEVELOPER_WORDING = """
const identifier = arguments[0];
const found = [];
const shown = el => {
  for (let e = el; e; e = e.parentElement) {
    const s = getComputedStyle(e);
    if (s.display === 'none' || s.visibility === 'hidden') return false;
  }
  return true;
};
const check = (text, el, where) => {
  const about = el.closest('#about');
  if (/frontend/i.test(text)) found.push(`"frontend" in ${where}: ${text.trim()}`);
  if (/macos/.test(text)) found.push(`"macos" in ${where}: ${text.trim()}`);
  if (/launch agent|defer restart/i.test(text)) found.push(`team wording in ${where}: ${text.trim()}`);
  if (!about && text.includes(identifier)) found.push(`the identifier outside About, in ${where}`);
};
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  if (node.textContent.trim() && shown(node.parentElement)) check(node.textContent, node.parentElement, 'text');
}
for (const el of document.querySelectorAll('[title], [placeholder]')) {
  if (!shown(el)) continue;
  if (el.title) check(el.title, el, 'a tooltip');
  if (el.placeholder) check(el.placeholder, el, 'a placeholder');
}
for (const el of document.querySelectorAll('[data-action=compact-on], [data-action=compact-off]')) {
  if (shown(el) && !el.closest('[data-developer]')) found.push(`a layout button outside the developer section`);
}
return found;
"""

# The sidebar's links: [label shown, tooltip]. A tooltip only where the label is hidden.
NAV_TOOLTIPS = """
return [...document.querySelectorAll('.nav a')].map(a => {
  const r = a.querySelector('span').getBoundingClientRect();
  return [r.width > 1 && r.height > 1, a.title];
});
"""

PAGES = [("overview", "nav-overview", "/"), ("agent", "nav-agent", "/agent"), ("updates", "nav-updates", "/updates"),
         ("links", "nav-links", "/links"), ("settings", "nav-settings", "/settings")]


def overlaps(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


class ScreenshotsCase(DashboardCase):
    """Every page in each layout; subclasses pick the desktop's light or dark preference."""
    theme = "light"

    def window_picture(self, wid, path):
        subprocess.run(["import", "-window", wid, path], check=True, capture_output=True, timeout=60)
        return to_ppm(path)

    def page_picture(self):
        """The page alone, as WebDriver renders it: no window buttons."""
        png = base64.b64decode(self.session._request("GET", f"/session/{self.session.id}/screenshot"))
        return read_ppm(subprocess.run(["/usr/bin/convert", "png:-", "-depth", "8", "ppm:-"], input=png,
                                       capture_output=True, check=True, timeout=60).stdout)

    def buttons_area(self, wid, path, tries=10):
        """Where the window buttons are, from the page alone and the window as X shows it (kept
        in `path`). X may still show the frame before, and a difference would then be taken for
        the buttons: the same answer twice in a row is the one. None when they cannot be found."""
        last = "never"
        for _ in range(tries):
            area = controls_area(self.window_picture(wid, path), self.page_picture())
            if area == last:
                return area
            last = area
        return None

    def resize(self, wid, width, height):
        subprocess.run(["xdotool", "windowsize", wid, str(width), str(height)], check=True, timeout=20)
        self.assertTrue(wait_until(lambda: self.session.execute("return [innerWidth, innerHeight];") ==
                                   [width, height]), self.session.execute("return [innerWidth, innerHeight];"))

    def layouts(self, wid):
        """Puts the window in each layout and size in turn; yields the name of each."""
        self.assertEqual(self.invoke("set_auth_window_mode", {"compact": False}), {"ok": None})
        self.resize(wid, 1280, 860)
        yield "dashboard"
        self.resize(wid, 960, 600)  # the dashboard layout's minimum size
        yield "dashboard-smallest"
        self.assertEqual(self.invoke("set_auth_window_mode", {"compact": True}), {"ok": None})
        self.assertTrue(wait_until(lambda: self.session.execute("return [innerWidth, innerHeight];") == [460, 640]))
        yield "sign-in"
        self.resize(wid, 420, 560)  # the sign-in layout's minimum size
        yield "sign-in-smallest"
        self.assertEqual(self.invoke("set_auth_window_mode", {"compact": False}), {"ok": None})

    def test_every_page_light_and_dark_in_each_layout(self):
        # This class's own application, started by its WebDriver server.
        pids = wait_until(lambda: children_running(self.session.driver.pid, os.path.realpath(BINARY)))
        self.assertEqual(len(pids), 1, pids)
        wid = wait_until(lambda: main_window_id(pid=pids[0]))
        self.assertIsNotNone(wid, "no main window")
        folder = os.path.join(SCREENSHOTS, self.theme)
        os.makedirs(folder, exist_ok=True)
        problems = []
        taken = 0
        for layout in self.layouts(wid):
            for name, testid, path in PAGES:
                self.show(testid, path)
                # Two frames: what was just shown is on the screen.
                self.session.execute_async("const done = arguments[0]; "
                                           "requestAnimationFrame(() => requestAnimationFrame(() => done(1)));")
                where = f"{self.theme} {layout} {name}"
                area = self.buttons_area(wid, os.path.join(folder, f"{layout}-{name}.png"))
                taken += 1
                if area is None:
                    problems.append(f"{where}: the window buttons were not found in the picture")
                    continue
                shown = json.loads(self.session.execute(CONTENT_BOXES))
                if shown["theme"] != self.theme:
                    problems.append(f"{where}: the page is {shown['theme']}")
                for item in shown["boxes"]:
                    if overlaps(item["box"], area):
                        problems.append(f"{where}: {item['what']} at {item['box']} is under the buttons {area}")
                title = shown["title"]
                if overlaps(title["box"], area) or title["cut"] or title["box"][2] > shown["width"]:
                    problems.append(f"{where}: the title {title} is not clear of the buttons {area} or is cut")
                for finding in self.session.execute(DEVELOPER_WORDING, IDENTIFIER):
                    problems.append(f"{where}: {finding}")
                for label_shown, tooltip in self.session.execute(NAV_TOOLTIPS):
                    if label_shown == bool(tooltip):
                        problems.append(f"{where}: a sidebar link's tooltip {tooltip!r} with its label "
                                        f"{'shown' if label_shown else 'hidden'}")
        self.assertEqual(taken, 4 * len(PAGES))
        self.assertEqual(problems, [], "\n".join(problems))


class LightScreenshotsTest(ScreenshotsCase):
    theme = "light"
    extra_env = {"GTK_THEME": "Adwaita"}


class DarkScreenshotsTest(ScreenshotsCase):
    # The desktop's dark preference, as the window reads it.
    theme = "dark"
    extra_env = {"GTK_THEME": "Adwaita:dark"}


if __name__ == "__main__":
    unittest.main(verbosity=2)
