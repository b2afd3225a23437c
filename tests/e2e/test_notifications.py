"""End-to-end: what the application tells the desktop's notification service, seen by a fake
service on the session bus of the test (tests/e2e/fakes/notifications.py): exactly one
notification when the installed agent starts crash-looping, one when a dashboard bundle is
staged while the window is hidden, none with the setting off; clicking one brings the window
forward on the page it names.

The bundle comes from a release server on loopback that the application reaches at its real
https address: the application runs in a mount namespace of its own where the system's trust
store holds only a test authority, and its https requests go through a proxy (https_proxy) that
hands every CONNECT to that server. This needs root (unshare, mount); without it that part is
skipped."""
import hashlib
import io
import json
import os
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import (  # noqa: E402
    BINARY, DASHBOARD_READY, INVOKE, STUB, boot_out_daemon, click_notification, end_processes_under,
    main_window_id, notifications_seen, private_home, serve, start_fake_service, stop_process, wait_until)
from test_instance import map_state, request_close  # noqa: E402
from webdriver import Session  # noqa: E402

RELEASE_HOST = "releases.tessaline.dev"
MANIFEST_PATH = "/tessaline-releases/frontend-latest.json"
BUNDLE_VERSION = "0.126.5-web.1"
TRUST_STORE = "/etc/ssl/certs/ca-certificates.crt"

# The page's path and which page section shows.
SHOWN_PAGE = """
const page = [...document.querySelectorAll('[data-page]')].find(p => !p.hidden);
return {path: location.pathname, page: page ? page.dataset.page : null};
"""


def go_to_overview(session):
    session.execute("document.querySelector('[data-testid=nav-overview]').click(); return 1;")
    session.wait_for("return location.pathname === '/' || location.pathname === '/index.html'")


def hide_window(test, wid):
    request_close(wid)
    test.assertTrue(wait_until(lambda: map_state(wid) == "IsUnMapped"), "closing did not hide the window")


class NotificationTestCase(unittest.TestCase):
    """A private home, the fake notification service, and the application under WebDriver."""

    def start(self, prefix, env_extra=None, binary=BINARY):
        self.root, self.home, self.env = private_home(prefix)
        self.env.update(env_extra or {})
        self.addCleanup(shutil.rmtree, self.root, True)
        self.addCleanup(end_processes_under, self.root, self.home)
        self.seen_log = os.path.join(self.root, "notifications.jsonl")
        service = start_fake_service("notifications.py", self.seen_log)
        self.addCleanup(service.stdout.close)
        self.addCleanup(stop_process, service)
        self.session = Session(binary, env=self.env)
        self.addCleanup(self.session.close)
        self.session.wait_for(DASHBOARD_READY)
        self.wid = wait_until(lambda: main_window_id(), timeout=10)
        self.assertIsNotNone(self.wid, "no main window")

    def invoke(self, command, args=None):
        return self.session.execute_async(INVOKE, command, args)

    def seen(self):
        # Closing the window is how these tests hide it; the notice at the first close of a run
        # without a status-icon host is tested with the icon (test_status_icon.py).
        return [n for n in notifications_seen(self.seen_log) if n["summary"] != "Tessaline is still running"]

    def click_brings_the_window_forward_on(self, notification, path):
        hide_window(self, self.wid)
        click_notification(notification["id"])
        self.assertTrue(wait_until(lambda: map_state(self.wid) == "IsViewable"), "the click did not show the window")
        shown = wait_until(lambda: (lambda s: s if s["path"] == path else None)(self.session.execute(SHOWN_PAGE)))
        self.assertEqual(shown, {"path": path, "page": path}, self.session.execute(SHOWN_PAGE))


class CrashLoopNotificationTest(NotificationTestCase):
    def setUp(self):
        self.start("tessaline-e2e-notify-loop-")
        self.addCleanup(boot_out_daemon, self.env)
        self.served = b""

        self.server = serve(lambda path: self.served)
        self.addCleanup(self.server.shutdown)

    def install_agent_that_exits_at_once(self):
        self.served = f"#!/bin/sh\nexport TESSALINE_AGENTD_TEST_EXIT_CODE=1\nexec '{STUB}' \"$@\"\n".encode()
        url = f"http://127.0.0.1:{self.server.server_address[1]}/tessaline-agentd"
        answer = self.invoke("install_or_update_daemon",
                             {"downloadUrl": url, "sha256": hashlib.sha256(self.served).hexdigest()})
        self.assertIn("ok", answer, answer)

    def test_a_crash_loop_is_told_once_and_its_click_opens_the_agent_page(self):
        self.install_agent_that_exits_at_once()
        told = wait_until(self.seen, timeout=30, step=0.2)
        self.assertEqual(len(told), 1, told)
        notification = told[0]
        self.assertEqual(notification["summary"], "The Tessaline agent keeps stopping", notification)
        self.assertIn("default", notification["actions"], notification)
        # The loop goes on (the agent is started again and ends again): still one notification.
        status = self.invoke("check_daemon_status")["ok"]
        self.assertEqual(status["state"], "crash-looping", status)
        time.sleep(5)
        self.assertEqual(len(self.seen()), 1, self.seen())

        go_to_overview(self.session)
        self.click_brings_the_window_forward_on(notification, "/agent")

    def test_with_notifications_off_a_crash_loop_is_not_told(self):
        # Turned off with the switch on the Settings page, as a user would.
        self.session.execute("document.querySelector('[data-testid=nav-settings]').click(); return 1;")
        self.session.wait_for("const s = document.querySelector('[data-testid=pref-notifications]');"
                              "return s.checked && !s.disabled;")
        self.session.click(self.session.find("[data-testid=pref-notifications]"))
        self.assertTrue(wait_until(lambda: self.invoke("get_preferences")["ok"]["notifications"] is False),
                        self.invoke("get_preferences"))
        with open(os.path.join(self.env["XDG_DATA_HOME"], "com.tessaline.agent", "preferences.json")) as f:
            self.assertEqual(json.load(f), {"notifications": False, "update_check": True})
        self.session.wait_for("const s = document.querySelector('[data-testid=pref-notifications]');"
                              "return !s.checked && !s.disabled;")
        self.install_agent_that_exits_at_once()
        looping = wait_until(lambda: self.invoke("check_daemon_status")["ok"]["state"] == "crash-looping",
                             timeout=30, step=0.5)
        self.assertTrue(looping, self.invoke("check_daemon_status"))
        time.sleep(3)  # the live status has seen it by now (it looks at once when an agent ends)
        self.assertEqual(self.seen(), [])


# ---- A release server at the real address, reached through a proxy -----------------------------

def make_authority(folder):
    """A test authority and a certificate for the release host signed by it; gives the paths
    (authority, certificate, key)."""
    ca_key, ca, key, csr, cert = (os.path.join(folder, n) for n in ("ca.key", "ca.pem", "host.key", "host.csr",
                                                                   "host.pem"))
    ext = os.path.join(folder, "host.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{RELEASE_HOST}\nbasicConstraints=CA:FALSE\n")

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
            "-subj", "/CN=Tessaline test authority")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", f"/CN={RELEASE_HOST}")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
            "-extfile", ext)
    return ca, cert, key


def bundle_archive(page=b"<!doctype html><title>staged bundle</title><p>staged</p>"):
    """A dashboard bundle: a gzipped tar with `page` as index.html."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        info = tarfile.TarInfo("index.html")
        info.size = len(page)
        tar.addfile(info, io.BytesIO(page))
    return out.getvalue()


class ReleaseServer:
    """The manifest and the bundle over https on loopback, and a CONNECT proxy in front that
    sends every tunnel to it whatever host it names. `requests` lists the paths asked for."""

    def __init__(self, folder, page=None):
        ca, cert, key = make_authority(folder)
        self.authority = ca
        archive = bundle_archive() if page is None else bundle_archive(page)
        self.sha256 = hashlib.sha256(archive).hexdigest()
        manifest = json.dumps({"schema_version": 1, "version": BUNDLE_VERSION,
                               "download_url": f"https://{RELEASE_HOST}/bundles/{BUNDLE_VERSION}.tar.gz",
                               "sha256": hashlib.sha256(archive).hexdigest()}).encode()
        self.requests = []
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        routes = {MANIFEST_PATH: manifest, f"/bundles/{BUNDLE_VERSION}.tar.gz": archive}
        self.https = serve(routes.get, self.requests, tls=context)

        self.proxy = socket.create_server(("127.0.0.1", 0))
        self.proxy_url = f"http://127.0.0.1:{self.proxy.getsockname()[1]}"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.proxy.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(client,), daemon=True).start()

    def _tunnel(self, client):
        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            if not head.startswith(b"CONNECT "):
                client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            with socket.create_connection(self.https.server_address) as upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                rest = head.split(b"\r\n\r\n", 1)[1]
                if rest:
                    upstream.sendall(rest)
                ends = [client, upstream]
                while True:
                    ready, _, _ = select.select(ends, [], [], 30)
                    if not ready:
                        return
                    for end in ready:
                        data = end.recv(65536)
                        if not data:
                            return
                        (upstream if end is client else client).sendall(data)

    def close(self):
        self.proxy.close()
        self.https.shutdown()


def trusting_wrapper(folder, authority):
    """A program in `folder` that runs the application in a mount namespace of its own whose
    trust store is `authority` alone (needs root)."""
    wrapper = os.path.join(folder, "tessaline-with-test-authority")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\nexec unshare --mount --propagation private sh -c "
                f"'mount --bind \"$0\" {TRUST_STORE} && exec \"$@\"' '{authority}' "
                f"'{BINARY}' \"$@\"\n")
    os.chmod(wrapper, 0o755)
    return wrapper


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("openssl"),
                     "needs root, unshare and openssl to give the application a trust store of its own")
class StagedBundleNotificationTest(NotificationTestCase):
    """The background check 15 s after start stages the bundle while the window is hidden."""

    def setUp(self):
        folder = tempfile.mkdtemp(prefix="tessaline-e2e-release-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.release = ReleaseServer(folder)
        self.addCleanup(self.release.close)
        wrapper = trusting_wrapper(folder, self.release.authority)
        self.start("tessaline-e2e-notify-bundle-", {"https_proxy": self.release.proxy_url,
                                                    "HTTPS_PROXY": self.release.proxy_url}, binary=wrapper)

    def staged(self):
        pending = os.path.join(self.env["XDG_DATA_HOME"], "com.tessaline.agent", "frontend-cache", "PENDING.json")
        return os.path.exists(pending)

    def test_a_bundle_staged_while_the_window_is_hidden_is_told_once_and_its_click_opens_updates(self):
        go_to_overview(self.session)
        hide_window(self, self.wid)
        told = wait_until(self.seen, timeout=45, step=0.2)
        self.assertEqual(len(told), 1, (told, self.release.requests))
        notification = told[0]
        self.assertEqual(notification["summary"], "A dashboard update is ready", notification)
        self.assertIn(BUNDLE_VERSION, notification["body"], notification)
        self.assertTrue(self.staged())
        # The signature is asked for beside the manifest; this server has none (404: unsigned).
        self.assertEqual(self.release.requests,
                         [MANIFEST_PATH, MANIFEST_PATH + ".minisig", f"/bundles/{BUNDLE_VERSION}.tar.gz"])
        time.sleep(2)
        self.assertEqual(len(self.seen()), 1, self.seen())

        self.click_brings_the_window_forward_on(notification, "/updates")

    def test_with_notifications_off_a_staged_bundle_is_not_told(self):
        answer = self.invoke("set_preferences", {"notifications": False})
        self.assertEqual(answer, {"ok": {"notifications": False, "update_check": True}})
        hide_window(self, self.wid)
        self.assertTrue(wait_until(self.staged, timeout=45, step=0.2), self.release.requests)
        time.sleep(2)
        self.assertEqual(self.seen(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
