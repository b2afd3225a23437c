"""The application's life cycle as the desktop sees it, under Xvfb: closing the window (from
the window manager or with Ctrl+W) hides it, launching the application again shows the same
window instead of a second copy, and Ctrl+Q quits."""
import ctypes
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from e2e_support import main_window_id, wait_until, write_settings

BINARY = os.environ.get("TESSALINE_BINARY", os.path.join(os.path.dirname(__file__), "../../build/tessaline"))


def map_state(wid):
    info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
    return re.search(r"Map State: (\w+)", info).group(1)


class XEvent(ctypes.Union):
    _fields_ = [("pad", ctypes.c_long * 24)]


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


def xlib():
    """libX11 and libXtst with the signatures used here, and an open display."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    xtest = ctypes.cdll.LoadLibrary("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtest.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    return x11, xtest, x11.XOpenDisplay(None)


def request_close(wid):
    """What a window manager's close button sends: WM_PROTOCOLS / WM_DELETE_WINDOW."""
    x11, _, display = xlib()
    event = XEvent()
    message = ctypes.cast(ctypes.pointer(event), ctypes.POINTER(XClientMessageEvent)).contents
    message.type = 33  # ClientMessage
    message.window = int(wid, 16)
    message.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    message.format = 32
    message.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, int(wid, 16), 0, 0, ctypes.byref(event))
    x11.XSync(display, 0)
    x11.XCloseDisplay(display)


def focus(wid):
    """Gives window `wid` the keyboard focus, as a click on it would."""
    x11, _, display = xlib()
    x11.XSetInputFocus(display, int(wid, 16), 1, 0)  # RevertToPointerRoot, CurrentTime
    x11.XSync(display, 0)
    x11.XCloseDisplay(display)


def type_keys(*keysyms):
    """Types a key combination through XTest into the window that has the focus."""
    x11, xtest, display = xlib()
    codes = [x11.XKeysymToKeycode(display, k) for k in keysyms]
    for code in codes:
        xtest.XTestFakeKeyEvent(display, code, 1, 0)
    for code in reversed(codes):
        xtest.XTestFakeKeyEvent(display, code, 0, 0)
    x11.XSync(display, 0)
    x11.XCloseDisplay(display)


def press(wid, *keysyms):
    """Types a key combination into the window through XTest, as a keyboard would."""
    focus(wid)
    time.sleep(0.2)
    type_keys(*keysyms)


CONTROL_L = 0xFFE3






class LifeCycleTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tessaline-life-")
        write_settings(self.home)
        self.env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"))
        self.env.pop("TESSALINE_STANDALONE", None)
        self.env.pop("WEBKIT_INSPECTOR_SERVER", None)
        self.ready = os.path.join(self.home, "ready")
        self.first = subprocess.Popen([BINARY], env=dict(self.env, TESSALINE_READY_FILE=self.ready),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def tearDown(self):
        self.first.terminate()
        try:
            self.first.wait(10)
        except subprocess.TimeoutExpired:
            self.first.kill()
        shutil.rmtree(self.home, ignore_errors=True)

    def test_close_hides_and_a_second_launch_shows_the_same_window(self):
        self.assertTrue(wait_until(lambda: os.path.exists(self.ready)), "the dashboard never answered")
        wid = wait_until(main_window_id)
        self.assertIsNotNone(wid)
        self.assertEqual(wait_until(lambda: map_state(wid) == "IsViewable"), True)

        request_close(wid)
        self.assertTrue(wait_until(lambda: map_state(wid) == "IsUnMapped"), "close did not hide the window")
        self.assertIsNone(self.first.poll(), "closing the window ended the application")

        second = subprocess.run([BINARY], env=self.env, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr[-2000:])
        self.assertTrue(wait_until(lambda: map_state(wid) == "IsViewable"), "a second launch did not show it")
        self.assertEqual(main_window_id(), wid, "a second window appeared")
        self.assertIsNone(self.first.poll())

    def test_close_window_and_quit_from_the_keyboard(self):
        self.assertTrue(wait_until(lambda: os.path.exists(self.ready)), "the dashboard never answered")
        wid = wait_until(main_window_id)
        self.assertTrue(wait_until(lambda: map_state(wid) == "IsViewable"))

        press(wid, CONTROL_L, ord("w"))
        self.assertTrue(wait_until(lambda: map_state(wid) == "IsUnMapped"), "Ctrl+W did not hide the window")
        self.assertIsNone(self.first.poll(), "Ctrl+W ended the application")

        subprocess.run([BINARY], env=self.env, capture_output=True, timeout=30)
        self.assertTrue(wait_until(lambda: map_state(wid) == "IsViewable"))
        press(wid, CONTROL_L, ord("q"))
        self.assertEqual(self.first.wait(20), 0, "Ctrl+Q did not quit")


class StartFailureTest(unittest.TestCase):
    def test_without_a_display_the_application_says_why_and_exits_101(self):
        home = tempfile.mkdtemp(prefix="tessaline-nodisplay-")
        write_settings(home)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), TESSALINE_STANDALONE="1")
        try:
            run = subprocess.run([BINARY], env=env, capture_output=True, text=True, timeout=30)
        finally:
            shutil.rmtree(home, ignore_errors=True)
        self.assertEqual(run.returncode, 101, run.stderr)
        self.assertIn("failed to build the application: cannot start the user interface", run.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
