"""The application installed into a temporary prefix, run under the test display: it serves
its dashboard, puts its private program folder first on the PATH of what it starts, and shows
a window that the desktop matches to the installed desktop entry (WM_CLASS), with the
application's icon."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from desktop_window import desktop_entry, icon_sizes, main_window_id, wait_until, wm_class  # noqa: E402

BUILD = os.environ["TESSALINE_BUILD_DIR"]
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
IDENTIFIER = os.environ["TESSALINE_IDENTIFIER"]
PRODUCT = os.environ["TESSALINE_PRODUCT_NAME"]


def child_paths(pid):
    """PATH of each process that `pid` started. The application changes its own PATH after
    exec, which /proc shows only in the environment its children inherit (here WebKit's)."""
    children = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    paths = []
    for child in children:
        try:
            with open(f"/proc/{child}/environ", "rb") as f:
                items = f.read().split(b"\0")
        except OSError:
            continue
        paths += [item[5:].decode() for item in items if item.startswith(b"PATH=")]
    return paths


class InstalledAppTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tessaline-installed-")
        self.prefix = os.path.join(self.tmp, "prefix")
        run = subprocess.run([CMAKE, "--install", BUILD, "--prefix", self.prefix], capture_output=True, text=True,
                             env={k: v for k, v in os.environ.items() if k != "DESTDIR"})
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(os.path.join(self.home, ".tessaline"))
        # Saved settings: the application then never probes the built-in internet origins.
        with open(os.path.join(self.home, ".tessaline", "desktop.yaml"), "w") as f:
            f.write("dashboard_origin: https://origin.test\n")
        self.app = None

    def tearDown(self):
        if self.app is not None:
            self.app.terminate()
            try:
                self.app.wait(10)
            except subprocess.TimeoutExpired:
                self.app.kill()
                self.app.wait()
            self.app.stderr.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_installed_application_serves_its_dashboard_under_its_desktop_identity(self):
        entry = desktop_entry(os.path.join(self.prefix, f"share/applications/{IDENTIFIER}.desktop"))
        program = entry["Exec"].split()[0]
        ready = os.path.join(self.tmp, "ready")
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"),
                   TESSALINE_STANDALONE="1", TESSALINE_READY_FILE=ready, PATH="/usr/bin:/bin")
        env.pop("WEBKIT_INSPECTOR_SERVER", None)
        self.app = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        answered = wait_until(lambda: os.path.exists(ready) or self.app.poll() is not None)
        self.assertTrue(answered and os.path.exists(ready),
                        "the dashboard never answered: " + (self.app.stderr.read().decode()[-2000:]
                                                            if self.app.poll() is not None else "still running"))
        paths = child_paths(self.app.pid)
        self.assertTrue(paths, "the application started no process")
        private = os.path.join(self.prefix, "libexec/tessaline")
        for path in paths:
            self.assertEqual(path.split(":")[0], private,
                             "the private program folder (launchctl) is not first on the installed program's PATH")

        wid = wait_until(lambda: main_window_id(PRODUCT))
        self.assertIsNotNone(wid, "no window titled " + PRODUCT)
        instance, window_class = wm_class(wid)
        self.assertEqual(window_class, entry["StartupWMClass"])
        # Where only the instance name counts (Wayland's app id), it names the entry's file.
        self.assertEqual(instance + ".desktop", f"{IDENTIFIER}.desktop")
        # The icons follow the first page's load.
        self.assertEqual(sorted(wait_until(lambda: icon_sizes(wid)) or []), [(32, 32), (128, 128), (256, 256)])


if __name__ == "__main__":
    unittest.main(verbosity=2)
