"""End-to-end: the dashboard's Agent page and Overview through the real application. States are
fed to the page as the application sends them, as "daemon-status-changed" events (emitted here
through core:event:emit, which the page may call); the checksum field, the error notes, the
install's progress box and the Cancel buttons are driven through the page's own controls, and
what the page sends is read off the bridge's own messages."""
import datetime
import hashlib
import json
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import (  # noqa: E402
    BINARY, DASHBOARD_READY, INVOKE, STUB, SilentServer, boot_out_daemon, end_processes_under, serve,
    wait_until, write_settings)
from webdriver import Session  # noqa: E402


# Every command the page sends, as the bridge's page half hands it on: {"cmd", "args"}.
RECORD = """
if (!window.__sent) {
  window.__sent = [];
  document.addEventListener('tessaline-bridge:to-world', e => {
    const m = JSON.parse(e.detail);
    window.__sent.push({cmd: m.cmd, args: m.args});
  });
}
window.__sent.length = 0;
return 1;
"""

# The Agent page and the Overview's agent tile as the user sees them.
REPORT = """
const q = s => document.querySelector(s);
const text = s => q(s).textContent;
const button = id => { const b = q(`[data-testid=${id}]`); return {disabled: b.disabled, title: b.title}; };
return JSON.stringify({
  state: text('[data-testid=daemon-state]'),
  pill: [text('[data-summary-pill=agent]'), q('[data-summary-pill=agent]').dataset.tone],
  line: q('[data-testid=daemon-explain]').hidden ? null : text('[data-testid=daemon-explain]'),
  pid: text('[data-testid=daemon-pid]'),
  since: text('[data-testid=daemon-since]'),
  runs: text('[data-testid=daemon-runs]'),
  lastExit: text('[data-testid=daemon-last-exit]'),
  mismatch: q('[data-testid=daemon-mismatch]').hidden ? null : text('[data-testid=daemon-mismatch]'),
  tile: text('[data-summary=agent]'),
  tileDetail: text('[data-testid=tile-agent-detail]'),
  tileMismatch: q('[data-testid=tile-agent-mismatch]').hidden ? null : text('[data-testid=tile-agent-mismatch]'),
  start: button('daemon-start'), restart: button('daemon-restart'), stop: button('daemon-stop'),
  logs: button('daemon-logs'), reasons: text('[data-testid=daemon-reasons]'),
});
"""

NOTE = """
const note = document.querySelector(`[data-testid=${arguments[0]}]`);
const part = p => { const e = note.querySelector(`[data-part=${p}]`); return e ? e.textContent : null; };
return JSON.stringify({text: note.textContent, tone: note.dataset.tone, cause: part('cause'), detail: part('detail')});
"""

PROGRESS = """
const box = document.querySelector('[data-testid=install-progress]');
const bar = document.querySelector('[data-testid=install-bar]');
return JSON.stringify({hidden: box.hidden, bytes: document.querySelector('[data-testid=install-bytes]').textContent,
                       value: bar.hasAttribute('value') ? bar.value : null, max: bar.max});
"""


def status(**members):
    """A status in the application's shape: the five first members, then the six after them."""
    base = {"installed": True, "version": "1.2.4", "paired": True, "daemon_id": "d-1", "launch_agent_loaded": True,
            "state": "running", "pid": None, "runs": 0, "last_exit": None, "started_at": None,
            "running_version": None}
    base.update(members)
    return base



class AgentPageCase(unittest.TestCase):
    """One application per class, in a HOME of its own, with a server of the daemon stub
    (/tessaline-agentd; anything else 404) that records the paths asked for."""
    proxy = False

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tessaline-e2e-agentpage-")
        cls.home = os.path.join(cls.root, "home")
        runtime = os.path.join(cls.root, "run")
        os.makedirs(runtime, mode=0o700)
        write_settings(cls.home)
        cls.silent = SilentServer()
        cls.env = dict(os.environ, HOME=cls.home, XDG_RUNTIME_DIR=runtime,
                       XDG_DATA_HOME=os.path.join(cls.home, "data"), XDG_CONFIG_HOME=os.path.join(cls.home, "config"),
                       XDG_CACHE_HOME=os.path.join(cls.home, "cache"))
        if cls.proxy:
            # The release server is reached through a proxy that never answers: checks hang.
            cls.env.update(https_proxy=f"http://127.0.0.1:{cls.silent.port}", no_proxy="")
        with open(STUB, "rb") as f:
            cls.stub = f.read()
        stub = cls.stub
        requested = cls.requested = []

        cls.server = serve(lambda path: stub if path == "/tessaline-agentd" else None, requested)
        cls.session = Session(BINARY, env=cls.env)
        cls.session.wait_for(DASHBOARD_READY)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.server.shutdown()
        cls.server.server_close()
        cls.silent.close()
        boot_out_daemon(cls.env)
        end_processes_under(cls.root, cls.home)
        shutil.rmtree(cls.root, ignore_errors=True)

    def url(self, path):
        return f"http://127.0.0.1:{self.server.server_address[1]}{path}"

    def invoke(self, command, args=None):
        return self.session.execute_async(INVOKE, command, args)

    def show(self, page):
        """Shows a page through its link in the sidebar, as a click would."""
        path = "/" if page == "overview" else f"/{page}"
        self.session.execute(f"document.querySelector('[data-testid=nav-{page}]').click(); return 1;")
        self.session.wait_for(f"return !document.querySelector('[data-page=\"{path}\"]').hidden")

    def feed(self, payload, expect_word):
        """Sends `payload` as the application's status event and waits until the page shows
        `expect_word`; gives the page's report."""
        answer = self.invoke("core:event:emit", {"event": "daemon-status-changed", "payload": payload})
        self.assertEqual(answer, {"ok": None})
        self.session.wait_for("return document.querySelector('[data-testid=daemon-state]').textContent === "
                              + json.dumps(expect_word), timeout=10)
        return json.loads(self.session.execute(REPORT))

    def note(self, testid):
        return json.loads(self.session.execute(NOTE, testid))

    def click(self, testid):
        self.session.execute(f"document.querySelector('[data-testid={testid}]').click(); return 1;")

    def submit_install(self, url, sha256):
        self.session.execute("""
            document.querySelector('[data-testid=install-url]').value = arguments[0];
            document.querySelector('[data-testid=install-sha256]').value = arguments[1];
            document.querySelector('[data-testid=install-submit]').click();
            return 1;""", url, sha256)


ALL = ["start", "restart", "stop", "logs"]


class StatusAndButtonsTest(AgentPageCase):
    def test_each_state_in_words_with_its_buttons_on_the_agent_page_and_the_overview(self):
        self.show("agent")
        now = int(time.time() * 1000)
        # Today at 09:07 and four days ago at 09:07, local time, as the page's clock reads it.
        today = datetime.datetime.now().replace(hour=9, minute=7, second=0, microsecond=0)
        at_nine = int(today.timestamp() * 1000)
        days_ago = int((today - datetime.timedelta(days=4)).timestamp() * 1000)
        install_first = "Install the agent first."
        not_running = "It is not running; Start runs it."
        by_itself = "It is started again by itself; Restart starts it now."
        # (what the application says, the word, pill tone, enabled buttons, the reasons line, fields shown)
        cases = [
            (status(installed=False, version=None, paired=False, daemon_id=None, launch_agent_loaded=False,
                    state="not loaded"),
             "Not installed", "", [], install_first,
             {"pid": "—", "since": "—", "runs": "Not yet", "lastExit": "None seen",
              "tileDetail": "Install it from the Agent page"}),
            # A moment, not a duration: nothing on the page has to change while the agent runs on.
            (status(pid=4242, runs=3, last_exit={"code": 0, "seen_at": None}, started_at=at_nine,
                    running_version="1.2.4"),
             "Running", "ok", ["restart", "stop", "logs"], "Start: It is already running.",
             {"pid": "4242", "since": re.compile(r"^0?9:07( AM)?$"), "runs": "3 times",
              "lastExit": "Exited normally (code 0)",
              "tileDetail": re.compile(r"^Agent running since 0?9:07( AM)?$"), "mismatch": None}),
            # Another day says which.
            (status(pid=4243, started_at=days_ago),
             "Running", "ok", ["restart", "stop", "logs"], "Start: It is already running.",
             {"since": re.compile(r"^\w.*\d, 0?9:07( AM)?$")}),
            # Installed, loaded and paired, and still no "Running": the state decides.
            (status(state="crash-looping", runs=7, last_exit={"code": 1, "seen_at": None}),
             "Crash-looping", "err", ["restart", "stop", "logs"], f"Start: {by_itself}",
             {"pid": "—", "since": "—", "runs": "7 times", "lastExit": "Exit code 1",
              "tileDetail": "Exit code 1 · 7 starts"}),
            (status(state="waiting", runs=1, last_exit={"signal": 9, "seen_at": None}),
             "Waiting to restart", "warn", ["restart", "stop", "logs"], f"Start: {by_itself}",
             {"runs": "Once", "lastExit": "Killed by signal 9 (SIGKILL)",
              "tileDetail": "Killed by signal 9 (SIGKILL) · 1 start"}),
            (status(state="stopped", runs=2, last_exit={"signal": 15, "seen_at": None}),
             "Stopped", "warn", ["start", "logs"], f"Restart and Stop: {not_running}",
             {"pid": "—", "since": "—", "lastExit": "Killed by signal 15 (SIGTERM)",
              "tileDetail": "Start it from the Agent page"}),
            (status(state="not loaded", launch_agent_loaded=False),
             "Not set up", "warn", ["start", "logs"], f"Restart and Stop: {not_running}",
             {"tileDetail": "Start it from the Agent page"}),
            (status(paired=False, daemon_id=None, pid=9),
             "Running", "ok", ["restart", "stop", "logs"], "Start: It is already running.",
             {"pid": "9", "since": "—", "tileDetail": "Not paired"}),
            # An application from before the state: loaded says nothing about running.
            ({"installed": True, "version": "1.2.4", "paired": True, "daemon_id": "d-1", "launch_agent_loaded": True},
             "Loaded", "", ALL, "", {"pid": "—", "runs": "—", "lastExit": "—"}),
            (status(pid=77, started_at=now - 5_000, running_version="1.2.3"),
             "Running", "ok", ["restart", "stop", "logs"], "Start: It is already running.",
             {"mismatch": "running 1.2.3, installed 1.2.4 — restart to use the new one",
              "tileMismatch": "running 1.2.3, installed 1.2.4 — restart to use the new one"}),
        ]
        for payload, word, tone, enabled, reasons, fields in cases:
            with self.subTest(payload=payload):
                shown = self.feed(payload, word)
                self.assertEqual(shown["pill"], [word, tone])
                self.assertEqual(shown["tile"], word, "the Overview's tile")
                self.assertEqual([b for b in ALL if not shown[b]["disabled"]], enabled)
                # The reasons show in the line under the buttons: no tooltip repeats them.
                for b in ALL:
                    self.assertEqual(shown[b]["title"], "", f"{b}: a tooltip")
                self.assertEqual(shown["reasons"], reasons)
                for name, value in fields.items():
                    if isinstance(value, re.Pattern):
                        self.assertRegex(shown[name], value, name)
                    else:
                        self.assertEqual(shown[name], value, name)
                if word not in ("Running", "Loaded"):
                    self.assertTrue(shown["line"], "no explanation in words")

        # The Overview, once shown, asks afresh: this HOME has nothing installed.
        self.show("overview")
        self.session.wait_for("return document.querySelector('[data-summary=agent]').textContent === 'Not installed'",
                              timeout=10)


class ChecksumAndErrorsTest(AgentPageCase):
    def test_the_checksum_field_takes_what_people_paste_and_refuses_the_rest_before_downloading(self):
        self.show("agent")
        digest = hashlib.sha256(b"some agent").hexdigest()
        bad_inside = digest[:32] + " " + digest[32:]
        inside = "The SHA-256 has a space or line break inside it. Paste only its 64 hexadecimal digits."
        only_hex = "The SHA-256 may hold only the digits 0–9 and the letters a–f; it has "
        # (pasted, what is sent or None, the refusal shown)
        cases = [
            (digest, digest, None),
            (digest.upper(), digest, None),
            ("  " + digest + "\n", digest, None),
            ("\t" + digest.upper() + " \r\n", digest, None),
            ("\u00a0" + digest + "\u00a0", digest, None),
            (digest[:63], None, "The SHA-256 has 63 hexadecimal digits; it needs 64."),
            (digest + "0", None, "The SHA-256 has 65 hexadecimal digits; it needs 64."),
            (bad_inside, None, inside),
            # A single-line field drops line breaks as they are pasted: a digest wrapped in two is whole.
            (digest[:40] + "\n" + digest[40:], digest, None),
            ("g" * 64, None, only_hex + "“g”."),
            ("sha256:" + digest, None, only_hex + "“s”."),
            ("\u200b" + digest, None, only_hex + "U+200B."),
            ("   ", None, "Enter the download URL and its SHA-256 first."),
        ]
        url = self.url("/missing")
        for pasted, sent, refusal in cases:
            with self.subTest(pasted=pasted):
                self.session.execute(RECORD)
                before = len(self.requested)
                self.submit_install(url, pasted)
                if refusal:
                    self.session.wait_for("return document.querySelector('[data-testid=install-note]').dataset.tone "
                                          "=== 'error'")
                    self.assertEqual(self.note("install-note")["text"], refusal)
                    time.sleep(0.3)  # a call the page wrongly made would have reached the server by now
                    self.assertEqual(len(self.requested), before, "downloaded despite the refusal")
                    calls = [c for c in self.session.execute("return window.__sent;")
                             if c["cmd"] == "install_or_update_daemon"]
                    self.assertEqual(calls, [])
                    continue
                self.session.wait_for("return document.querySelector('[data-testid=install-note] [data-part=detail]')"
                                      " !== null", timeout=15)
                calls = [c for c in self.session.execute("return window.__sent;")
                         if c["cmd"] == "install_or_update_daemon"]
                self.assertEqual(len(calls), 1, calls)
                self.assertEqual(calls[0]["args"]["sha256"], sent)
                note = self.note("install-note")
                self.assertEqual(note["tone"], "error")
                self.assertEqual(note["cause"], "The server has no file at that address.")
                self.assertEqual(note["detail"], "download failed: HTTP 404 Not Found")
                self.assertFalse(self.session.execute(
                    "return document.querySelector('[data-testid=install-sha256]').hasAttribute('aria-invalid')"))

    def test_errors_show_their_cause_and_are_cleared_by_the_next_success(self):
        self.show("agent")
        # The application says the agent is installed but not loaded; under this HOME nothing is
        # installed, so Start fails.
        self.feed(status(state="not loaded", launch_agent_loaded=False), "Not set up")
        self.click("daemon-start")
        self.session.wait_for("return document.querySelector('[data-testid=daemon-action-note]').dataset.tone "
                              "=== 'error'", timeout=15)
        note = self.note("daemon-action-note")
        self.assertEqual((note["cause"], note["detail"]),
                         ("The agent is not installed yet.", "the agent is not installed"))

        self.submit_install(self.url("/missing"), hashlib.sha256(self.stub).hexdigest())
        self.session.wait_for("return document.querySelector('[data-testid=install-note]').dataset.tone === 'error'",
                              timeout=15)
        # Pasted as people do: upper case with a line break after it.
        self.submit_install(self.url("/tessaline-agentd"), hashlib.sha256(self.stub).hexdigest().upper() + "\n")
        self.session.wait_for("return document.querySelector('[data-testid=install-note]').dataset.tone === 'ok'",
                              timeout=60)
        version = self.invoke("core:app:version")["ok"]
        self.assertEqual(self.note("install-note")["text"], f"Installed version {version}.")
        self.assertEqual(self.note("daemon-action-note"), {"text": "", "tone": "", "cause": None, "detail": None})
        self.assertTrue(self.session.execute("return document.querySelector('[data-testid=install-cancel]').hidden"))
        # The page asked afresh after the install: installed, and Restart can work now.
        self.session.wait_for("return document.querySelector('[data-field=daemon-installed]').textContent === 'Yes'",
                              timeout=15)
        self.assertFalse(self.session.execute(
            "return document.querySelector('[data-testid=daemon-restart]').disabled"))

        # Show logs: the last lines in the window.
        self.click("daemon-logs")
        self.session.wait_for("return !document.querySelector('[data-testid=logs-card]').hidden")
        self.session.wait_for("return /started, pid \\d+/.test("
                              "document.querySelector('[data-testid=log-stdout] [data-log-lines]').textContent)",
                              timeout=15)
        meta = self.session.execute(
            "return document.querySelector('[data-testid=log-stdout] [data-log-meta]').textContent")
        self.assertRegex(meta, r"^Modified .*\d:\d\d:\d\d.* — /.*/Library/Logs/Tessaline/agentd\.out\.log$")

        # Stop, then Start from the page: the page follows by itself, and the agent comes back
        # running under a new pid.
        field = "return document.querySelector('[data-field=daemon-{}]').textContent"
        self.session.wait_for(field.format("state") + " === 'Running'", timeout=15)
        first_pid = self.session.execute(field.format("pid"))
        self.assertRegex(first_pid, r"^\d+$")
        self.click("daemon-stop")
        self.session.wait_for(field.format("state") + " === 'Not set up'", timeout=15)
        self.assertFalse(self.session.execute("return document.querySelector('[data-testid=daemon-start]').disabled"))
        self.click("daemon-start")
        self.session.wait_for(field.format("state") + " === 'Running'", timeout=15)
        second_pid = self.session.wait_for(
            "const p = document.querySelector('[data-field=daemon-pid]').textContent; return /^\\d+$/.test(p) && p",
            timeout=15)
        self.assertNotEqual(second_pid, first_pid)


class ProgressAndCancelTest(AgentPageCase):
    def test_the_progress_box_claims_no_more_than_it_knows_and_cancel_ends_the_install(self):
        self.show("agent")
        self.submit_install(f"http://127.0.0.1:{self.silent.port}/tessaline-agentd", "a" * 64)
        # The application's first event: nothing received, no total.
        self.session.wait_for("return !document.querySelector('[data-testid=install-progress]').hidden", timeout=10)
        self.assertFalse(self.session.execute("return document.querySelector('[data-testid=install-cancel]').hidden"))
        shown = json.loads(self.session.execute(PROGRESS))
        self.assertEqual((shown["bytes"], shown["value"]), ("0 B received", None))
        # (downloaded, total, what the box says, the bar's value and max or None for indeterminate)
        cases = [
            (5000, None, "4.9 KB received", None),
            (5120, 20480, "5.0 KB of 20.0 KB (25%)", (5120, 20480)),
            (20480, 20480, "20.0 KB of 20.0 KB (100%)", (20480, 20480)),
            (30000, 20480, "29.3 KB received", None),
        ]
        for downloaded, total, text, bar in cases:
            with self.subTest(downloaded=downloaded, total=total):
                self.invoke("core:event:emit", {"event": "daemon-install-progress", "payload": {
                    "stage": "downloading", "downloaded_bytes": downloaded, "total_bytes": total}})
                self.session.wait_for("return document.querySelector('[data-testid=install-bytes]').textContent === "
                                      + json.dumps(text), timeout=10)
                shown = json.loads(self.session.execute(PROGRESS))
                self.assertEqual(None if shown["value"] is None else (shown["value"], shown["max"]), bar)

        started = time.monotonic()
        self.click("install-cancel")
        self.session.wait_for("return document.querySelector('[data-testid=install-note]').textContent === "
                              "'Install cancelled; nothing was installed.'", timeout=5)
        self.assertLess(time.monotonic() - started, 3.0)
        self.assertTrue(self.session.execute(
            "return document.querySelector('[data-testid=install-progress]').hidden && "
            "document.querySelector('[data-testid=install-cancel]').hidden && "
            "!document.querySelector('[data-testid=install-submit]').disabled"))


class UpdateCheckCancelTest(AgentPageCase):
    proxy = True

    def test_cancel_ends_a_dashboard_update_check_that_hangs(self):
        self.show("updates")
        self.click("check-update")
        self.session.wait_for("return !document.querySelector('[data-testid=check-update-cancel]').hidden")
        # The check hangs on the proxy that never answers; only Cancel ends it.
        self.assertTrue(wait_until(lambda: self.silent.held, timeout=10), "the check never reached the proxy")
        self.click("check-update-cancel")
        self.session.wait_for("return document.querySelector('[data-testid=update-result]').textContent === "
                              "'Check cancelled.'", timeout=5)
        self.assertTrue(self.session.execute(
            "return document.querySelector('[data-testid=check-update-cancel]').hidden && "
            "!document.querySelector('[data-testid=check-update]').disabled"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
