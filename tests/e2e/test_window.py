"""The dashboard window's geometry as the X server sees it: where a start puts the window, what
desktop.yaml holds after starts, moves and resizes, the sign-in layout, a new dashboard origin
and a restart.

Run once on the bare display and once under a window manager: with TESSALINE_E2E_WM=openbox the
test starts openbox on the display first and stops it at the end. Every application gets a
temporary HOME whose desktop.yaml names an origin, so no start probes the built-in origins.
Moves and resizes are made from outside with xdotool (through the window manager when there is
one), never through the page.
"""
import ctypes
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_instance import CONTROL_L, focus, request_close, type_keys  # noqa: E402
from e2e_support import children_running, main_window_id, stop_process, wait_until  # noqa: E402
from webdriver import Session, WebDriverError  # noqa: E402

BINARY = os.path.abspath(os.environ.get("TESSALINE_BINARY",
                                        os.path.join(os.path.dirname(__file__), "../../build/tessaline")))
WINDOW_MANAGER = os.environ.get("TESSALINE_E2E_WM", "")
ORIGIN = "https://origin.test"
WORK_AREA = (0, 0, 1920, 1080)  # the test display's one monitor; no panel takes room from it
SAVE_DELAY = 0.3  # a burst of moves and resizes is saved this long after its last event

INVOKE = """
const cmd = arguments[0], args = arguments[1], done = arguments[arguments.length - 1];
const call = args === null ? window.tessaline.invoke(cmd) : window.tessaline.invoke(cmd, args);
call.then(v => done({ok: JSON.stringify(v)}),
          e => done({err: typeof e === 'string' ? e : 'not the text itself: ' + String(e)}));
"""


def settings_text(window, origin=ORIGIN):
    """desktop.yaml as the application writes it; `origin` is the YAML text of the value."""
    lines = [f"dashboard_origin: {origin}", "api_origin: null", "agentd_ws: null"]
    if window is None:
        lines.append("window: null")
    else:
        x, y, width, height = window
        lines += ["window:", f"  x: {x}", f"  y: {y}", f"  width: {width}", f"  height: {height}"]
    return "\n".join(lines) + "\n"




def run(*argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=20).stdout


# ---- Saves of desktop.yaml, counted with inotify ------------------------------------------

class SaveWatch:
    """Counts the saves of desktop.yaml as they happen: each one creates a temporary file
    ".desktop.yaml.tmp-<random>" beside the file before renaming it over the file."""

    IN_CREATE = 0x100

    def __init__(self, folder):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if libc.inotify_add_watch(self.fd, os.fsencode(folder), self.IN_CREATE) < 0:
            errno = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(errno, f"inotify_add_watch {folder}")
        self.stop_r, self.stop_w = os.pipe()
        self.lock = threading.Lock()
        self.times = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while True:
            ready, _, _ = select.select([self.fd, self.stop_r], [], [])
            if self.fd in ready:
                data = os.read(self.fd, 65536)
                now = time.monotonic()
                offset = 0
                while offset + 16 <= len(data):
                    _, _, _, length = struct.unpack_from("iIII", data, offset)
                    name = data[offset + 16:offset + 16 + length].rstrip(b"\0")
                    offset += 16 + length
                    if name.startswith(b".desktop.yaml.tmp-"):
                        with self.lock:
                            self.times.append(now)
            if self.stop_r in ready:
                return

    def saves_since(self, since):
        """The times of the saves that began at or after `since` (time.monotonic())."""
        with self.lock:
            return [t for t in self.times if t >= since]

    def wait_quiet(self, quiet=1.0, timeout=15):
        """Waits until no save has begun for `quiet` seconds, counted from now at the earliest
        (a save that is still to come, 300 ms after a move, must get its chance)."""
        start = time.monotonic()
        deadline = start + timeout
        while time.monotonic() < deadline:
            with self.lock:
                last = max(self.times[-1] if self.times else 0.0, start)
            if time.monotonic() - last >= quiet:
                return True
            time.sleep(0.05)
        return False

    def close(self):
        os.write(self.stop_w, b"x")
        self.thread.join(5)
        for fd in (self.fd, self.stop_r, self.stop_w):
            os.close(fd)


# ---- The X server's view --------------------------------------------------------------------

def extents(wid, prop):
    match = re.search(r"= (\d+), (\d+), (\d+), (\d+)", run("xprop", "-id", wid, prop))
    return tuple(map(int, match.groups())) if match else (0, 0, 0, 0)


class Placement:
    """Where a client window is, as the user sees it: the top-left corner of its frame on the
    root window (the window manager's frame, _NET_FRAME_EXTENTS, around the client; none
    without a window manager) and the size of its content (the client window less an invisible
    client-side shadow, _GTK_FRAME_EXTENTS, where a compositor lets GTK draw one)."""

    def __init__(self, wid):
        info = run("xwininfo", "-id", wid)
        field = lambda name: re.search(rf"{name}:\s+(-?\w+)", info).group(1)  # noqa: E731
        self.left, self.right, self.top, self.bottom = extents(wid, "_NET_FRAME_EXTENTS")
        shadow_left, shadow_right, shadow_top, shadow_bottom = extents(wid, "_GTK_FRAME_EXTENTS")
        self.x = int(field("Absolute upper-left X")) + shadow_left - self.left
        self.y = int(field("Absolute upper-left Y")) + shadow_top - self.top
        self.width = int(field("Width")) - shadow_left - shadow_right
        self.height = int(field("Height")) - shadow_top - shadow_bottom
        self.viewable = field("Map State") == "IsViewable"

    def geometry(self):
        return (self.x, self.y, self.width, self.height)

    def __repr__(self):
        return (f"frame at ({self.x}, {self.y}), content {self.width}x{self.height}, extents "
                f"l{self.left} r{self.right} t{self.top} b{self.bottom}, viewable {self.viewable}")


def placement_of(pid):
    wid = main_window_id(pid=pid)
    return Placement(wid) if wid else None


def wait_for_geometry(pid, geometry, timeout=10):
    """Waits until the window of `pid` is viewable with `geometry`; gives its last placement."""
    wait_until(lambda: (p := placement_of(pid)) is not None and p.viewable and p.geometry() == geometry, timeout)
    return placement_of(pid)


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True, timeout=20)


def wm_check_window():
    """The window that a running EWMH window manager keeps, if there is one alive."""
    match = re.search(r"window id # (0x[0-9a-f]+)", run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"))
    if not match:
        return None
    alive = subprocess.run(["xwininfo", "-id", match.group(1)], capture_output=True, timeout=20)
    return match.group(1) if alive.returncode == 0 else None


class WindowManager:
    """openbox on the test display, with its default configuration and a HOME of its own."""

    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="tessaline-wm-")
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "config"))
        self.process = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        if not wait_until(wm_check_window, timeout=30):
            self.stop()
            raise RuntimeError("openbox did not take over the display")

    def stop(self):
        stop_process(self.process)
        # What a window manager leaves on the root window must not reach the next test.
        for prop in ("_NET_SUPPORTING_WM_CHECK", "_NET_WORKAREA", "_NET_SUPPORTED"):
            subprocess.run(["xprop", "-root", "-remove", prop], capture_output=True, timeout=20)
        shutil.rmtree(self.home, ignore_errors=True)


# ---- The application ----------------------------------------------------------------------

def process_exists(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1][0] != "Z"
    except FileNotFoundError:
        return False




def stop_pid(pid):
    """Ends a process that is not our child: SIGTERM, then SIGKILL."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    if not wait_until(lambda: not process_exists(pid), timeout=10):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        wait_until(lambda: not process_exists(pid), timeout=10)


class Home:
    """A temporary HOME holding .tessaline/desktop.yaml, with its saves watched."""

    def __init__(self, text):
        self.path = tempfile.mkdtemp(prefix="tessaline-window-")
        self.folder = os.path.join(self.path, ".tessaline")
        os.makedirs(self.folder)
        self.file = os.path.join(self.folder, "desktop.yaml")
        with open(self.file, "w") as f:
            f.write(text)
        self.ready_file = os.path.join(self.path, "ready")
        self.watch = SaveWatch(self.folder)
        self.env = dict(os.environ, HOME=self.path, XDG_DATA_HOME=os.path.join(self.path, "data"),
                        XDG_CONFIG_HOME=os.path.join(self.path, "config"),
                        XDG_CACHE_HOME=os.path.join(self.path, "cache"), TESSALINE_READY_FILE=self.ready_file)
        self.env.pop("TESSALINE_STANDALONE", None)
        self.env.pop("WEBKIT_INSPECTOR_SERVER", None)

    def text(self):
        with open(self.file) as f:
            return f.read()

    def bytes(self):
        with open(self.file, "rb") as f:
            return f.read()

    def processes(self):
        """The processes that run with this HOME: the application's, which write into it."""
        marker = b"\0HOME=" + os.fsencode(self.path) + b"\0"
        found = []
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if marker in b"\0" + f.read():
                        found.append(entry)
            except OSError:
                continue
        return found

    def close(self):
        self.watch.close()
        # The application has ended; its web processes would notice only seconds later.
        for pid in self.processes():
            stop_pid(int(pid))
        shutil.rmtree(self.path, ignore_errors=True)


WM = None


def setUpModule():  # noqa: N802 (unittest's name)
    global WM
    for tool in ("xdotool", "xwininfo", "xprop") + (("openbox",) if WINDOW_MANAGER else ()):
        if shutil.which(tool) is None:
            raise unittest.SkipTest(f"{tool} is not installed (scripts/install-deps.sh)")
    if wm_check_window():
        raise RuntimeError("a window manager already runs on the test display")
    if WINDOW_MANAGER == "openbox":
        WM = WindowManager()


def tearDownModule():  # noqa: N802
    if WM:
        WM.stop()


class WindowTestCase(unittest.TestCase):
    def setUp(self):
        self.homes = []
        self.cleanups = []

    def tearDown(self):
        for cleanup in reversed(self.cleanups):
            cleanup()
        for home in self.homes:
            home.close()

    def make_home(self, text):
        home = Home(text)
        self.homes.append(home)
        return home

    def start(self, home):
        """Starts the application on `home` and waits for its dashboard to answer, its window
        to be mapped and its start-up saves to be over. Gives the process."""
        if os.path.exists(home.ready_file):
            os.remove(home.ready_file)
        process = subprocess.Popen([BINARY], env=home.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.cleanups.append(lambda: stop_process(process))
        self.settle(home, process.pid)
        return process

    def settle(self, home, pid):
        self.assertTrue(wait_until(lambda: os.path.exists(home.ready_file), timeout=30), "the dashboard never answered")
        self.assertTrue(wait_until(lambda: (p := placement_of(pid)) is not None and p.viewable),
                        "the window was never mapped")
        self.assertTrue(home.watch.wait_quiet(), "desktop.yaml kept being written")

    def open_session(self, home):
        """A WebDriver session whose browser is the application on `home`; gives the session
        and the application's pid."""
        session = Session(BINARY, env=home.env)
        pids = wait_until(lambda: children_running(session.driver.pid, BINARY), timeout=10)

        def end():
            session.close()
            # A relaunched application is no longer WebDriver's to end.
            for pid in pids:
                stop_pid(pid)
        self.cleanups.append(end)
        self.assertEqual(len(pids), 1, pids)
        session.wait_for("return location.href.startsWith('tessaline-app://localhost/') && "
                         "document.readyState === 'complete' && typeof window.tessaline === 'object'")
        self.settle(home, pids[0])
        return session, pids[0]

    def invoke(self, session, command, args=None):
        return session.execute_async(INVOKE, command, args)

    def move_in_a_burst(self, pid, steps):
        """Moves and resizes the window through xdotool, one step every 50 ms (well inside one
        burst); gives when the last step began."""
        wid = main_window_id(pid=pid)
        last = time.monotonic()
        for x, y, width, height in steps:
            last = time.monotonic()
            xdotool("windowsize", wid, width, height)
            xdotool("windowmove", wid, x, y)
            time.sleep(0.05)
        return last


class StartTest(WindowTestCase):
    def test_two_starts_without_moves_leave_the_file_byte_for_byte(self):
        # Written by hand: a comment, another key order, quotes; the first start rewrites it.
        home = self.make_home(f"# by hand\nwindow: {{x: 200, y: 150, width: 1100, height: 700}}\n"
                              f"dashboard_origin: '{ORIGIN}'\n")
        expected = settings_text((200, 150, 1100, 700))

        first = self.start(home)
        self.assertEqual(home.text(), expected)
        placement = placement_of(first.pid)
        self.assertEqual(placement.geometry(), (200, 150, 1100, 700), placement)
        after_first = home.bytes()
        stop_process(first)

        since = time.monotonic()
        second = self.start(home)
        self.assertGreaterEqual(len(home.watch.saves_since(since)), 1, "the second start did not save")
        self.assertEqual(home.bytes(), after_first)
        placement = placement_of(second.pid)
        self.assertEqual(placement.geometry(), (200, 150, 1100, 700), placement)

    def test_the_remembered_geometry_is_fitted_to_the_work_area(self):
        cases = [
            # remembered (x, y, width, height), applied
            ((100, 100, 800, 500), (100, 100, 960, 600)),       # raised to the smallest size
            ((1500, 700, 1200, 800), (720, 280, 1200, 800)),    # partly off the right and bottom
            ((-300, -100, 1000, 700), (0, 0, 1000, 700)),       # partly off the left and top
            ((50, 50, 3000, 2000), (0, 0, 1920, 1080)),         # larger than the work area
        ]
        for remembered, applied in cases:
            with self.subTest(remembered=remembered):
                home = self.make_home(settings_text(remembered))
                process = self.start(home)
                try:
                    placement = placement_of(process.pid)
                    self.assertEqual(placement.geometry(), applied, f"{remembered}: {placement}")
                    self.assertEqual(home.text(), settings_text(applied), remembered)
                finally:
                    # One instance at a time: a second launch would only activate this one.
                    stop_process(process)


class MoveTest(WindowTestCase):
    def test_a_burst_of_moves_and_resizes_is_saved_once_after_its_last_event(self):
        home = self.make_home(settings_text((200, 150, 1000, 650)))
        process = self.start(home)
        steps = [(260, 170, 1010, 660), (300, 190, 1040, 670), (340, 210, 1080, 690), (380, 230, 1100, 700)]
        since = time.monotonic()
        last = self.move_in_a_burst(process.pid, steps)
        placement = wait_for_geometry(process.pid, steps[-1])
        self.assertEqual(placement.geometry(), steps[-1], placement)
        self.assertTrue(home.watch.wait_quiet(quiet=1.0))

        saves = home.watch.saves_since(since)
        self.assertEqual(len(saves), 1, f"saves {[round(t - since, 3) for t in saves]} s after the burst began")
        # Not before the burst was quiet for the delay; "+ 1" is the bound's slack, not a target.
        self.assertGreaterEqual(saves[0] - last, SAVE_DELAY)
        self.assertLess(saves[0] - last, SAVE_DELAY + 1.0)
        self.assertEqual(home.text(), settings_text(steps[-1]))

    def test_closing_the_window_saves_at_once_and_hides_it(self):
        home = self.make_home(settings_text((200, 150, 1000, 650)))
        process = self.start(home)
        wid = main_window_id(pid=process.pid)
        since = time.monotonic()
        xdotool("windowmove", wid, 420, 240)
        # As soon as the X server has the window there, the move's event is on its way to the
        # application, ahead of the close request; its delayed save is still pending.
        wait_until(lambda: Placement(wid).geometry() == (420, 240, 1000, 650), timeout=SAVE_DELAY, step=0.01)
        closed = time.monotonic()
        request_close(wid)
        self.assertTrue(wait_until(lambda: not Placement(wid).viewable, timeout=10), "close did not hide the window")
        self.assertTrue(home.watch.wait_quiet(quiet=1.0))
        saves = home.watch.saves_since(since)
        self.assertEqual(len(saves), 1, f"saves {[round(t - closed, 3) for t in saves]} s after the close request")
        self.assertGreaterEqual(saves[0], closed, "saved before the close request: it came too late to test")
        # Before the move's own delayed save was due: this is the close's save, made at once.
        self.assertLess(saves[0], since + SAVE_DELAY, f"saved {saves[0] - closed:.3f} s after the close request")
        self.assertEqual(home.text(), settings_text((420, 240, 1000, 650)))
        self.assertIsNone(process.poll(), "closing the window ended the application")

    def test_a_move_just_before_quit_is_saved_by_the_quit(self):
        # The quit must come while the move's delayed save still waits; on a machine too busy
        # to type it within the delay the attempt proves nothing, and is made again.
        for _ in range(3):
            home = self.make_home(settings_text((200, 150, 1000, 650)))
            process = self.start(home)
            wid = main_window_id(pid=process.pid)
            focus(wid)  # first, so that the keys can follow the move at once
            time.sleep(0.2)
            since = time.monotonic()
            xdotool("windowmove", wid, 420, 240)
            wait_until(lambda: Placement(wid).geometry() == (420, 240, 1000, 650), timeout=SAVE_DELAY, step=0.01)
            quit_at = time.monotonic()
            type_keys(CONTROL_L, ord("q"))
            self.assertEqual(process.wait(20), 0, "Ctrl+Q did not quit")
            saves = home.watch.saves_since(since)
            if quit_at - since >= SAVE_DELAY or any(t < quit_at for t in saves):
                continue
            self.assertEqual(len(saves), 1, f"saves {[round(t - quit_at, 3) for t in saves]} s after Ctrl+Q")
            self.assertEqual(home.text(), settings_text((420, 240, 1000, 650)))
            return
        self.fail("Ctrl+Q never came within the save delay of the move")


class SignInLayoutTest(WindowTestCase):
    def test_the_sign_in_layout_is_small_centred_and_never_saved(self):
        remembered = (250, 120, 1000, 700)
        home = self.make_home(settings_text(remembered))
        session, pid = self.open_session(home)
        before = home.bytes()
        self.assertEqual(before.decode(), settings_text(remembered))

        since = time.monotonic()
        self.assertEqual(self.invoke(session, "set_auth_window_mode", {"compact": True}), {"ok": "null"})
        placement = wait_until(lambda: (p := placement_of(pid)) and (p.width, p.height) == (460, 640) and p, 10)
        self.assertTrue(placement, placement_of(pid))
        # Centred in the work area: the frame's middle on the area's middle.
        frame_width = placement.width + placement.left + placement.right
        frame_height = placement.height + placement.top + placement.bottom
        area_x, area_y, area_width, area_height = WORK_AREA
        self.assertEqual((placement.x + frame_width // 2, placement.y + frame_height // 2),
                         (area_x + area_width // 2, area_y + area_height // 2), placement)

        # Moves and resizes in the sign-in layout are not saved either.
        self.move_in_a_burst(pid, [(600, 200, 470, 650), (620, 210, 480, 660)])
        wait_for_geometry(pid, (620, 210, 480, 660))
        time.sleep(SAVE_DELAY + 1.0)
        self.assertEqual(home.watch.saves_since(since), [])
        self.assertEqual(home.bytes(), before)

        since = time.monotonic()
        self.assertEqual(self.invoke(session, "set_auth_window_mode", {"compact": False}), {"ok": "null"})
        placement = wait_for_geometry(pid, remembered)
        self.assertEqual(placement.geometry(), remembered, placement)
        self.assertTrue(placement.viewable)
        self.assertTrue(home.watch.wait_quiet(quiet=1.0))
        self.assertGreaterEqual(len(home.watch.saves_since(since)), 1, "leaving the layout did not save")
        self.assertEqual(home.text(), settings_text(remembered))


class OriginTest(WindowTestCase):
    def test_a_new_origin_is_kept_by_later_saves_and_applies_only_after_a_restart(self):
        home = self.make_home(settings_text((300, 200, 1100, 700)))
        session, pid = self.open_session(home)

        self.assertEqual(self.invoke(session, "set_dashboard_origin", {"origin": " https://new.test "}),
                         {"ok": "null"})
        self.assertEqual(home.text(), settings_text((300, 200, 1100, 700), origin='" https://new.test "'))
        self.assertEqual(self.invoke(session, "get_dashboard_origin"), {"ok": json.dumps(ORIGIN)})

        since = time.monotonic()
        self.move_in_a_burst(pid, [(420, 260, 1150, 720)])
        self.assertEqual(wait_for_geometry(pid, (420, 260, 1150, 720)).geometry(), (420, 260, 1150, 720))
        self.assertTrue(home.watch.wait_quiet(quiet=1.0))
        self.assertEqual(len(home.watch.saves_since(since)), 1)
        self.assertEqual(home.text(), settings_text((420, 260, 1150, 720), origin='" https://new.test "'))
        self.assertEqual(self.invoke(session, "get_dashboard_origin"), {"ok": json.dumps(ORIGIN)})


class RestartTest(WindowTestCase):
    def test_restart_relaunches_in_place_with_the_new_origin(self):
        remembered = (300, 200, 1100, 700)
        home = self.make_home(settings_text(remembered))
        session, pid = self.open_session(home)
        self.assertEqual(self.invoke(session, "set_dashboard_origin", {"origin": " https://new.test "}),
                         {"ok": "null"})

        os.remove(home.ready_file)
        # The page's call ends without an answer: the script below returns only on one, and
        # WebDriver reports instead that the page went away with the old process image.
        with self.assertRaises(WebDriverError):
            answer = session.execute_async(INVOKE, "restart_app", None)
            self.fail(f"restart_app was answered: {answer}")
        restarted = time.monotonic()

        # The new image, seen from outside: the same pid, no longer run by WebDriver, with a
        # window of its own that serves the dashboard.
        self.assertTrue(wait_until(lambda: os.path.exists(home.ready_file), timeout=30),
                        "the relaunched dashboard never answered")
        self.assertTrue(process_exists(pid), "the process did not come back in place")
        with open(f"/proc/{pid}/environ", "rb") as f:
            self.assertNotIn(b"WEBKIT_INSPECTOR_SERVER=", f.read())
        placement = wait_for_geometry(pid, remembered)
        self.assertEqual(placement.geometry(), remembered, placement)

        # The relaunched process saved at its start (before its dashboard answered), from the
        # configuration that it resolved: the new origin, so it read the file afresh.
        self.assertTrue(home.watch.wait_quiet(quiet=1.0))
        self.assertGreaterEqual(len(home.watch.saves_since(restarted)), 1)
        self.assertEqual(home.text(), settings_text(remembered, origin='" https://new.test "'))

        # And the dashboard of a fresh start answers with it.
        stop_pid(pid)
        session, _ = self.open_session(home)
        self.assertEqual(self.invoke(session, "get_dashboard_origin"), {"ok": json.dumps(" https://new.test ")})


if __name__ == "__main__":
    unittest.main(verbosity=2)
