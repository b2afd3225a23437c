"""End-to-end tests: the real application under Xvfb, driven through WebKitWebDriver and the
page's own bridge, window.tessaline."""
import base64
import json
import os
import shutil
import subprocess
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import (DASHBOARD_READY, DOWNLOAD_NAME, install_fake_handler, recorded, serve_other_origin,  # noqa: E402
                         wait_until)
from webdriver import Session  # noqa: E402

BINARY = os.environ.get("TESSALINE_BINARY", os.path.join(os.path.dirname(__file__), "../../build/tessaline"))
ARTIFACTS = os.environ.get("TESSALINE_ARTIFACTS", os.path.join(os.path.dirname(__file__), "../../build/artifacts"))
DASHBOARD = "tessaline-app://localhost/"

INVOKE = """
const cmd = arguments[0], args = arguments[1], done = arguments[arguments.length - 1];
const call = args === null ? window.tessaline.invoke(cmd) : window.tessaline.invoke(cmd, args);
call.then(v => done({ok: JSON.stringify(v)}),
          e => done({err: typeof e === 'string' ? e : 'not the text itself: ' + String(e)}));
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
        # Saved settings, so that the application never probes the built-in internet origins.
        os.makedirs(os.path.join(cls.home, ".tessaline"))
        with open(os.path.join(cls.home, ".tessaline", "desktop.yaml"), "w") as f:
            f.write("dashboard_origin: https://origin.test\n")
        data_home = os.path.join(cls.home, "data")
        config_home = os.path.join(cls.home, "config")
        cls.opened_log = install_fake_handler(cls.home, data_home, config_home,
                                              ["x-scheme-handler/http", "x-scheme-handler/https"])
        cls.drawn_file = os.path.join(cls.home, "drawn")
        # The shell's warnings, which say when the window refused something: a test waits for
        # that line instead of for a while.
        cls.app_log_path = os.path.join(cls.home, "app.log")
        cls.app_log = open(cls.app_log_path, "wb")
        env = dict(os.environ, HOME=cls.home, XDG_DATA_HOME=data_home, XDG_CONFIG_HOME=config_home,
                   XDG_CACHE_HOME=os.path.join(cls.home, "cache"), TESSALINE_DRAWN_FILE=cls.drawn_file,
                   TESSALINE_LOG="off,app_lib=warn")
        cls.session = Session(os.path.abspath(BINARY), env=env, stderr=cls.app_log)
        cls.wait_for_dashboard()

        cls.server = serve_other_origin()

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.server.shutdown()
        cls.app_log.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    @classmethod
    def wait_for_dashboard(cls):
        cls.session.wait_for(DASHBOARD_READY)

    def invoke(self, command, args=None):
        return self.session.execute_async(INVOKE, command, args)

    def opened(self):
        return recorded(self.opened_log)

    def app_log_text(self):
        with open(self.app_log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def app_rss_kib(self):
        pids = subprocess.run(["pgrep", "-f", os.path.abspath(BINARY)], capture_output=True, text=True).stdout.split()
        total = 0
        for pid in pids:
            try:
                with open(f"/proc/{pid}/status") as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            total = max(total, int(line.split()[1]))
            except FileNotFoundError:
                pass  # a process of another test, ended since pgrep saw it
        return total

    def test_the_drawn_file_says_the_overview_shows_this_runs_answers(self):
        # Written once the dashboard reports its first view drawn; by then every tile and the
        # summary line hold the answers, none the placeholder dash.
        self.assertTrue(wait_until(lambda: os.path.exists(self.drawn_file), timeout=20), "no drawn file")
        with open(self.drawn_file) as f:
            self.assertEqual(f.read(), "dashboard-drawn\n")
        shown = json.loads(self.session.execute(
            "return JSON.stringify([...document.querySelectorAll("
            "'[data-page=\"/\"] [data-summary], [data-testid=app-version], [data-testid=app-platform]')]"
            ".map(e => [e.dataset.summary || e.dataset.testid, e.textContent]))"))
        self.assertEqual(dict(shown), {"agent": "Not installed", "frontend": "Built-in 0.126.5",
                                       "origin": "origin.test", "app-version": "0.126.5",
                                       "app-platform": "macOS"})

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

    def test_navigations_to_other_origins_leave_the_dashboard_in_place(self):
        port = self.server.server_address[1]
        elsewhere = f"http://127.0.0.1:{port}"
        self.session.execute("window.__sameDocument = true; return 1;")
        ways = [
            ("link", f"const a = document.createElement('a'); a.href = '{elsewhere}/index.html?link';"
                     "document.body.appendChild(a); a.click(); return 1;", f"{elsewhere}/index.html?link"),
            ("script", f"location.href = '{elsewhere}/index.html?script'; return 1;",
             f"{elsewhere}/index.html?script"),
            ("redirect", f"location.assign('{elsewhere}/redirect'); return 1;", f"{elsewhere}/index.html?redirected"),
            ("look-alike", "location.href = 'tessaline-app://localhost.evil/'; return 1;", None),
            ("file", "location.href = 'file:///etc/hostname'; return 1;", None),
        ]
        for name, script, handed_over in ways:
            self.session.execute(script)
            if handed_over:
                deadline = time.monotonic() + 10
                while handed_over not in self.opened() and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertIn(handed_over, self.opened(), name)
            else:
                time.sleep(0.5)
            self.assertEqual(self.session.execute("return location.href + ' ' + window.__sameDocument;"),
                             DASHBOARD + " true", name)
        # WebDriver itself cannot lead the window away either.
        for url in (f"{elsewhere}/index.html?webdriver", "tessaline-app://localhost:8080/"):
            try:
                self.session.navigate(url)
            except Exception:  # noqa: BLE001 - refusing the load may surface as a driver error
                pass
            self.assertEqual(self.session.execute("return location.origin + ' ' + window.__sameDocument;"),
                             "tessaline-app://localhost true", url)
        self.assertEqual(self.invoke("platform"), {"ok": '"macos"'})
        self.assertNotIn("tessaline-app://localhost.evil/", self.opened())

    def test_a_download_started_by_another_origin_writes_nothing(self):
        port = self.server.server_address[1]
        self.session.execute(f"""
            const frame = document.createElement('iframe');
            frame.src = 'http://127.0.0.1:{port}/attachment';
            document.body.appendChild(frame);
            return 1;""")
        refused = f"refused a download of http://127.0.0.1:{port}/attachment"
        self.assertTrue(wait_until(lambda: refused in self.app_log_text(), timeout=20), "the download was not refused")
        found = [os.path.join(d, f) for d, _, files in os.walk(self.home) for f in files if DOWNLOAD_NAME in f]
        self.assertEqual(found, [])
        self.session.execute("document.querySelectorAll('iframe').forEach(f => f.remove()); return 1;")

    def test_oversized_payloads_are_refused_and_the_process_stays_small(self):
        before = self.app_rss_kib()
        event = self.session.execute_async(INVOKE + "", "core:event:emit",
                                           {"event": "big", "payload": "x" * (2 * 1024 * 1024)})
        self.assertTrue(event.get("err", "").startswith('the payload of event "big" is too large'), event)
        message = self.session.execute_async("""
            const done = arguments[arguments.length - 1];
            window.tessaline.invoke('platform', {blob: 'y'.repeat(30 * 1024 * 1024)})
              .then(v => done({ok: v}), e => done({err: String(e)}));""")
        self.assertIn("too large to send", message.get("err", ""), message)
        after = self.app_rss_kib()
        self.assertLess(after - before, 100 * 1024, (before, after))
        self.assertEqual(self.invoke("platform"), {"ok": '"macos"'})

    def test_a_binary_asset_arrives_byte_for_byte(self):
        result = self.session.execute_async("""
            const done = arguments[arguments.length - 1];
            fetch('/icons/icon-192.png').then(async r => {
              const bytes = new Uint8Array(await r.arrayBuffer());
              let text = '';
              for (const b of bytes) text += String.fromCharCode(b);
              done({status: r.status, type: r.headers.get('content-type'), body: btoa(text)});
            }, e => done({error: String(e)}));""")
        with open(os.path.join(os.path.dirname(__file__), "../../dashboard/icons/icon-192.png"), "rb") as f:
            expected = f.read()
        self.assertEqual(result["status"], 200, result)
        self.assertEqual(result["type"], "image/png")
        self.assertEqual(base64.b64decode(result["body"]), expected)

    def test_upper_case_host_is_the_same_origin(self):
        try:
            self.session.navigate("tessaline-app://LOCALHOST/")
            self.session.wait_for("return document.readyState === 'complete'")
            self.assertEqual(self.session.execute("return location.origin"), "tessaline-app://localhost")
            self.assertEqual(self.invoke("platform"), {"ok": '"macos"'})
        finally:
            self.session.navigate(DASHBOARD)
            self.wait_for_dashboard()

    def test_agent_page_forms_render_and_show_errors_as_they_come_back(self):
        self.session.execute("document.querySelector('[data-testid=nav-agent]').click(); return 1;")
        self.session.wait_for("return !document.querySelector('[data-page=\"/agent\"]').hidden")
        try:
            rendered = json.loads(self.session.execute("""
                const report = {};
                for (const id of ['daemon-refresh', 'daemon-restart', 'daemon-stop', 'daemon-logs',
                                  'install-url', 'install-sha256', 'install-defer', 'install-submit',
                                  'pair-daemon-id', 'pair-token', 'pair-submit']) {
                  const el = document.querySelector(`[data-testid=${id}]`);
                  const box = el && el.getBoundingClientRect();
                  report[id] = !el ? 'missing' : {
                    shown: box.width > 0 && box.height > 0,
                    type: el.type,
                    label: el.labels && el.labels.length ? el.labels[0].textContent.trim() : el.textContent.trim(),
                  };
                }
                report.progressHidden = document.querySelector('[data-testid=install-progress]').hidden;
                return JSON.stringify(report);"""))
            expected = {
                "daemon-refresh": ("button", "Refresh"), "daemon-restart": ("button", "Restart daemon"),
                "daemon-stop": ("button", "Stop daemon"), "daemon-logs": ("button", "Show logs"),
                "install-url": ("url", "Download URL"), "install-sha256": ("text", "SHA-256"),
                "install-defer": ("checkbox", "Don't restart the agent now"), "install-submit": ("submit", "Install"),
                "pair-daemon-id": ("text", "Daemon ID"), "pair-token": ("password", "Pairing token"),
                "pair-submit": ("submit", "Pair"),
            }
            for testid, (kind, label) in expected.items():
                element = rendered[testid]
                self.assertNotEqual(element, "missing", testid)
                self.assertTrue(element["shown"], testid)
                self.assertEqual(element["type"], kind, testid)
                self.assertEqual(element["label"], label, testid)
            self.assertTrue(rendered["progressHidden"])

            # Whatever the app answers (in this build perhaps that the command does not exist yet),
            # the page shows a cause in words and beside it the same text the call itself is
            # rejected with, and the token field is empty afterwards. No daemon folder exists under
            # this HOME, so a pairing cannot succeed.
            pairing = {"daemonId": "e2e-daemon", "token": "e2e-token-value"}
            direct = self.invoke("store_daemon_pairing", pairing)
            self.assertIn("err", direct)
            self.session.execute("""
                document.querySelector('[data-testid=pair-daemon-id]').value = arguments[0];
                document.querySelector('[data-testid=pair-token]').value = arguments[1];
                document.querySelector('[data-testid=pair-submit]').click();
                return 1;""", pairing["daemonId"], pairing["token"])
            self.session.wait_for("return document.querySelector('[data-testid=pair-note]').dataset.tone === 'error'")
            shown = json.loads(self.session.execute("""return JSON.stringify({
                note: document.querySelector('[data-testid=pair-note] [data-part=detail]').textContent,
                cause: document.querySelector('[data-testid=pair-note] [data-part=cause]').textContent,
                token: document.querySelector('[data-testid=pair-token]').value,
                id: document.querySelector('[data-testid=pair-daemon-id]').value});"""))
            self.assertTrue(shown.pop("cause"), "no cause in words")
            self.assertEqual(shown, {"note": direct["err"], "token": "", "id": pairing["daemonId"]})

            port = self.server.server_address[1]
            install = {"downloadUrl": f"http://127.0.0.1:{port}/tessaline-agentd", "sha256": "0" * 64,
                       "deferRestart": True}
            direct = self.invoke("install_or_update_daemon", install)
            self.assertIn("err", direct)
            self.session.execute("""
                document.querySelector('[data-testid=install-url]').value = arguments[0];
                document.querySelector('[data-testid=install-sha256]').value = arguments[1];
                document.querySelector('[data-testid=install-defer]').checked = true;
                document.querySelector('[data-testid=install-submit]').click();
                return 1;""", install["downloadUrl"], install["sha256"])
            self.session.wait_for(
                "return document.querySelector('[data-testid=install-note]').dataset.tone === 'error'")
            self.assertEqual(self.session.execute(
                "return document.querySelector('[data-testid=install-note] [data-part=detail]').textContent;"),
                direct["err"])
            self.assertTrue(self.session.execute(
                "return document.querySelector('[data-testid=install-progress]').hidden;"))
        finally:
            self.session.execute("document.querySelector('[data-testid=nav-overview]').click(); return 1;")

    def test_about_shows_the_version_and_the_application_update_controls(self):
        # The check itself needs the release server of the build, which a test does not reach;
        # the controls, their first state and the version they sit under are the page's own.
        self.session.execute("document.querySelector('[data-testid=nav-settings]').click(); return 1;")
        self.session.wait_for("return !document.querySelector('[data-page=\"/settings\"]').hidden")
        try:
            version = json.loads(self.invoke("core:app:version")["ok"])
            self.session.wait_for("return document.querySelector('[data-page=\"/settings\"] [data-field=app-version]')"
                                  f".textContent === {json.dumps(version)}")
            rendered = json.loads(self.session.execute("""
                const report = {};
                for (const id of ['app-update-check', 'app-update-install', 'app-update-restart',
                                  'app-update-progress', 'app-update-note']) {
                  const el = document.querySelector(`[data-testid=${id}]`);
                  const box = el && el.getBoundingClientRect();
                  report[id] = !el ? 'missing' : {shown: box.width > 0 && box.height > 0, text: el.textContent.trim()};
                }
                return JSON.stringify(report);"""))
            self.assertEqual(rendered["app-update-check"], {"shown": True, "text": "Check for updates"})
            for hidden in ("app-update-install", "app-update-restart", "app-update-progress"):
                self.assertNotEqual(rendered[hidden], "missing", hidden)
                self.assertFalse(rendered[hidden]["shown"], hidden)
            self.assertEqual(rendered["app-update-note"]["text"], "")
        finally:
            self.session.execute("document.querySelector('[data-testid=nav-overview]').click(); return 1;")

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
