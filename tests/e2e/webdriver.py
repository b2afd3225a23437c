"""A small W3C WebDriver client for WebKitWebDriver, standard library only.

The session's browser is the application itself: WebKitWebDriver starts the binary named in
`webkitgtk:browserOptions`, and the application hands its main window's web view to the
automation session.
"""
import base64
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request


class WebDriverError(Exception):
    pass


# The key under which WebDriver names an element, and the codes of the modifier keys.
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
CONTROL = "\uE009"
SHIFT = "\uE008"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Session:
    def __init__(self, binary, env=None, timeout=60, args=(), stderr=subprocess.DEVNULL, target=None):
        """`stderr` also receives the application's own standard error, which it inherits.
        With `target` ("host:port"), the session drives an application that is running already,
        started with WEBKIT_INSPECTOR_SERVER set to that address, and `binary` is not started."""
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.driver = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}"] + ([f"--target={target}"] if target else []),
            env=env, stdout=subprocess.DEVNULL, stderr=stderr, start_new_session=True)
        deadline = time.monotonic() + 20
        while True:
            try:
                self._request("GET", "/status")
                break
            except (urllib.error.URLError, ConnectionError, WebDriverError):
                if time.monotonic() > deadline:
                    self.driver.kill()
                    raise WebDriverError("WebKitWebDriver did not start")
                time.sleep(0.05)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        value = self._request("POST", "/session", caps, timeout=timeout)
        self.id = value["sessionId"]
        self._request("POST", f"/session/{self.id}/timeouts", {"script": 30000, "pageLoad": 30000})

    def _request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                payload = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}")
            value = payload.get("value", {})
            raise WebDriverError(f"{value.get('error')}: {value.get('message')}")
        return payload.get("value")

    def execute(self, script, *args):
        return self._request("POST", f"/session/{self.id}/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self._request("POST", f"/session/{self.id}/execute/async", {"script": script, "args": list(args)})

    def navigate(self, url):
        self._request("POST", f"/session/{self.id}/url", {"url": url})

    def url(self):
        return self._request("GET", f"/session/{self.id}/url")

    def find(self, css):
        """The element reference of the first element matching `css`."""
        return self._request("POST", f"/session/{self.id}/element", {"using": "css selector", "value": css})

    def click(self, element):
        """A click on the middle of `element`, as the user's pointer would make it."""
        self._request("POST", f"/session/{self.id}/element/{element[ELEMENT]}/click", {})

    def click_with(self, element, key):
        """A click on `element` while `key` (a WebDriver key code such as CONTROL) is held."""
        mouse = [{"type": "pause"}, {"type": "pointerMove", "origin": element, "x": 0, "y": 0},
                 {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
        keys = [{"type": "keyDown", "value": key}, {"type": "pause"}, {"type": "pause"}, {"type": "pause"},
                {"type": "keyUp", "value": key}]
        self._request("POST", f"/session/{self.id}/actions", {"actions": [
            {"type": "key", "id": "keyboard", "actions": keys},
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": mouse}]})
        self._request("DELETE", f"/session/{self.id}/actions")

    def screenshot(self, path):
        png = base64.b64decode(self._request("GET", f"/session/{self.id}/screenshot"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(png)

    def wait_for(self, script, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            value = self.execute(script)
            if value:
                return value
            if time.monotonic() > deadline:
                raise WebDriverError(f"timed out waiting for: {script}")
            time.sleep(0.05)

    def close(self):
        try:
            self._request("DELETE", f"/session/{self.id}", timeout=20)
        except Exception:
            pass
        finally:
            self.driver.terminate()
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
