"""End-to-end tests: the real application under Xvfb, driven through WebKitWebDriver and the
page's own bridge, window.tessaline."""
import functools
import http.server
import json
import os
import shutil
import struct
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from webdriver import Session  # noqa: E402

BINARY = os.environ.get("TESSALINE_BINARY", os.path.join(os.path.dirname(__file__), "../../build/tessaline"))
ARTIFACTS = os.environ.get("TESSALINE_ARTIFACTS", os.path.join(os.path.dirname(__file__), "../../build/artifacts"))
DASHBOARD = "tessaline-app://localhost/"

INVOKE = """
const cmd = arguments[0], args = arguments[1], done = arguments[arguments.length - 1];
const call = args === null ? window.tessaline.invoke(cmd) : window.tessaline.invoke(cmd, args);
call.then(v => done({ok: JSON.stringify(v)}),
          e => done({err: e instanceof Error ? e.message : 'not an Error: ' + String(e)}));
"""

FETCH = """
const done = arguments[arguments.length - 1];
fetch(arguments[0], {method: arguments[1]}).then(async r => done({
  status: r.status, headers: [...r.headers].map(([k, v]) => k + ': ' + v), body: await r.text()}),
  e => done({error: String(e)}));
"""

BRIDGE_PROBE = """
return JSON.stringify({
  tessaline: typeof window.tessaline,
  handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessaline),
});
"""


class AppTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="tessaline-e2e-")
        env = dict(os.environ, HOME=cls.home, XDG_DATA_HOME=os.path.join(cls.home, "data"),
                   XDG_CONFIG_HOME=os.path.join(cls.home, "config"),
                   XDG_CACHE_HOME=os.path.join(cls.home, "cache"))
        cls.session = Session(os.path.abspath(BINARY), env=env)
        cls.wait_for_dashboard()

        # A page of another origin, served on loopback.
        root = tempfile.mkdtemp(prefix="tessaline-e2e-site-")
        with open(os.path.join(root, "index.html"), "w") as f:
            f.write("<!doctype html><title>elsewhere</title><p>another origin</p>")
        handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.server.shutdown()
        shutil.rmtree(cls.home, ignore_errors=True)

    @classmethod
    def wait_for_dashboard(cls):
        cls.session.wait_for(
            "return location.href.startsWith('tessaline-app://localhost/') && "
            "document.readyState === 'complete' && typeof window.tessaline === 'object'")

    def invoke(self, command, args=None):
        return self.session.execute_async(INVOKE, command, args)

    def test_platform_answers_macos_whatever_the_arguments(self):
        for args in (None, {}, {"anything": [1, 2]}):
            self.assertEqual(self.invoke("platform", args), {"ok": '"macos"'}, args)

    def test_commands_are_checked_by_name_then_permission_then_arguments(self):
        cases = [
            ("Platform", None, {"err": "command Platform not found"}),
            ("no_such_command", {}, {"err": "command no_such_command not found"}),
            ("activate_frontend_update", None,
             {"err": 'command activate_frontend_update not allowed for window "main"'}),
            ("core:window:set_position", {"x": 0, "y": 0},
             {"err": 'command core:window:set_position not allowed for window "main"'}),
            ("core:window:set_size", {"width": 10, "height": 10},
             {"err": 'command core:window:set_size not allowed for window "main"'}),
            ("core:window:hide", None, {"err": 'command core:window:hide not allowed for window "main"'}),
            ("core:window:create", None, {"err": 'command core:window:create not allowed for window "main"'}),
            ("core:event:emit", {"payload": 1},
             {"err": "invalid args `event` for command `core:event:emit`: missing required key"}),
            ("core:app:version", None, {"ok": '"0.126.5"'}),
            ("core:app:name", None, {"ok": '"Tessaline"'}),
        ]
        for command, args, expected in cases:
            self.assertEqual(self.invoke(command, args), expected, command)

    def test_answers_keep_their_key_order(self):
        answer = json.loads(self.invoke("core:window:outer_size")["ok"])
        self.assertEqual(list(answer), ["width", "height"])
        monitors = json.loads(self.invoke("core:window:available_monitors")["ok"])
        self.assertGreaterEqual(len(monitors), 1)
        self.assertEqual(list(monitors[0]), ["name", "position", "size", "workArea", "scaleFactor"])

    def test_events_reach_listen_handlers_until_unlisten(self):
        result = self.session.execute_async("""
            const done = arguments[arguments.length - 1];
            const seen = [];
            (async () => {
              const unlisten = await window.tessaline.listen('e2e-ping', p => seen.push(p));
              await window.tessaline.invoke('core:event:emit', {event: 'e2e-ping', payload: {n: 1, a: 'x'}});
              await new Promise(r => setTimeout(r, 200));
              unlisten();
              await window.tessaline.invoke('core:event:emit', {event: 'e2e-ping', payload: {n: 2}});
              await new Promise(r => setTimeout(r, 200));
              done(JSON.stringify(seen));
            })().catch(e => done('failed: ' + e));
        """)
        self.assertEqual(result, '[{"n":1,"a":"x"}]')

    def test_fetch_from_the_page(self):
        html = "content-type: text/html; charset=utf-8"
        cases = [
            ("/", "GET", 200, html, "<!doctype html"),
            ("/settings/profile", "GET", 200, html, "<!doctype html"),
            ("/settings/profile?tab=keys", "POST", 200, html, "<!doctype html"),
            ("/assets/missing.js", "GET", 404, None, "not found"),
            ("/manifest.webmanifest", "GET", 200, "content-type: application/manifest+json", "{"),
            ("/assets/app.js", "GET", 200, "content-type: text/javascript; charset=utf-8", ""),
        ]
        for path, method, status, content_type, body_start in cases:
            r = self.session.execute_async(FETCH, path, method)
            self.assertEqual(r.get("status"), status, (path, r))
            if status == 200:
                self.assertEqual(sorted(r["headers"]), sorted([content_type, "cache-control: no-cache"]), path)
                self.assertTrue(r["body"].lower().startswith(body_start), (path, r["body"][:40]))
            else:
                self.assertEqual(r["body"], "not found", path)
                self.assertNotIn("cache-control: no-cache", r["headers"], path)

    def test_frames_of_another_origin_get_no_bridge(self):
        result = self.session.execute_async("""
            const done = arguments[arguments.length - 1];
            const frame = document.createElement('iframe');
            window.addEventListener('message', e => { frame.remove(); done(e.data); }, {once: true});
            frame.src = 'data:text/html,' + encodeURIComponent(`<script>
              const report = {tessaline: typeof window.tessaline,
                handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessaline)};
              try { window.webkit.messageHandlers.tessaline.postMessage('{"cmd":"platform"}'); report.direct = 'posted'; }
              catch (e) { report.direct = 'refused'; }
              try { top.tessaline.invoke('platform'); report.top = 'reached'; } catch (e) { report.top = 'blocked'; }
              try { top.document.dispatchEvent(new CustomEvent('x')); report.document = 'reached'; }
              catch (e) { report.document = 'blocked'; }
              parent.postMessage(JSON.stringify(report), '*');
            <\\/script>`);
            document.body.appendChild(frame);
        """)
        self.assertEqual(json.loads(result), {"tessaline": "undefined", "handler": "undefined",
                                              "direct": "refused", "top": "blocked", "document": "blocked"})

    def test_pages_of_other_origins_get_no_bridge(self):
        port = self.server.server_address[1]
        urls = [
            f"http://127.0.0.1:{port}/",
            "tessaline-app://localhost.evil/",
            "tessaline-app://localhost:8080/",
            "tessaline-app://localhost@evil/",
        ]
        try:
            for url in urls:
                self.session.navigate(url)
                self.session.wait_for("return document.readyState === 'complete'")
                self.assertEqual(json.loads(self.session.execute(BRIDGE_PROBE)),
                                 {"tessaline": "undefined", "handler": "undefined"}, url)
        finally:
            self.session.navigate(DASHBOARD)
            self.wait_for_dashboard()
        self.assertEqual(self.invoke("platform"), {"ok": '"macos"'})

    def test_upper_case_host_is_the_same_origin(self):
        try:
            self.session.navigate("tessaline-app://LOCALHOST/")
            self.session.wait_for("return document.readyState === 'complete'")
            self.assertEqual(self.session.execute("return location.origin"), "tessaline-app://localhost")
            self.assertEqual(self.invoke("platform"), {"ok": '"macos"'})
        finally:
            self.session.navigate(DASHBOARD)
            self.wait_for_dashboard()

    def test_zz_screenshot_of_the_dashboard(self):
        self.session.wait_for("return document.querySelector('[data-testid=app-version]') && "
                              "/\\d/.test(document.querySelector('[data-testid=app-version]').textContent)")
        path = os.path.join(ARTIFACTS, "dashboard.png")
        self.session.screenshot(path)
        with open(path, "rb") as f:
            header = f.read(24)
        self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n")
        width, height = struct.unpack(">II", header[16:24])
        self.assertGreater(width, 0)
        self.assertGreater(height, 0)
        print(f"screenshot: {path} ({width}x{height})")


if __name__ == "__main__":
    unittest.main(verbosity=2)
