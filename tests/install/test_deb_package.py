"""The Debian package made by CPack, installed on this machine with dpkg, run, and purged.
It changes the system, so it runs only with TESSALINE_TEST_DEB=1 (scripts/test.sh sets it for
CI runs as root) and otherwise exits 77, which CTest reports as skipped. It refuses to run
when a package of the same name is installed already, and purges its package whatever
happens once it was installed."""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from desktop_window import desktop_entry, icon_sizes, main_window_id, wait_until, wm_class  # noqa: E402

BUILD = os.environ["TESSALINE_BUILD_DIR"]
CPACK = os.environ.get("CPACK_COMMAND", "cpack")
IDENTIFIER = os.environ["TESSALINE_IDENTIFIER"]
PRODUCT = os.environ["TESSALINE_PRODUCT_NAME"]
PACKAGE = "tessaline"
SKIP = 77


def run(*command, **kwargs):
    return subprocess.run(list(command), capture_output=True, text=True, **kwargs)


def installed(package):
    status = run("dpkg-query", "-W", "-f=${Status}", package).stdout
    return "installed" in status.split()


def package_paths(deb):
    """Every path the package holds, as absolute paths, with whether it is a directory."""
    listing = run("dpkg-deb", "-c", deb)
    assert listing.returncode == 0, listing.stderr
    paths = {}
    for line in listing.stdout.splitlines():
        fields = line.split(None, 5)
        path = "/" + os.path.normpath(fields[5].split(" -> ")[0])
        if path != "/.":
            paths[path] = fields[0].startswith("d")
    return paths


def mime_cache_mentions_scheme():
    try:
        with open("/usr/share/applications/mimeinfo.cache") as f:
            return "x-scheme-handler/tessaline=" in f.read()
    except FileNotFoundError:
        return False


class DebPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tessaline-deb-")
        made = run(CPACK, "-G", "DEB", "-B", cls.tmp, cwd=BUILD)
        assert made.returncode == 0, made.stdout + made.stderr
        debs = glob.glob(os.path.join(cls.tmp, "*.deb"))
        assert len(debs) == 1, f"cpack made {debs}"
        cls.deb = debs[0]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_install_run_and_purge_leave_nothing_of_the_package(self):
        contents = package_paths(self.deb)
        self.assertEqual([p for p in contents if p == "/usr/local" or p.startswith("/usr/local/")], [],
                         "a Debian package must not install into /usr/local")
        existed_before = {path for path in contents if os.path.lexists(path)}
        self.assertFalse(any(not is_dir for path, is_dir in contents.items() if path in existed_before),
                         "files of the package exist before it is installed: "
                         + ", ".join(p for p in existed_before if not contents[p]))
        fields = run("dpkg-deb", "-f", self.deb, "Package", "Version", "Depends").stdout
        self.assertIn(f"Package: {PACKAGE}", fields)
        self.assertIn("libwebkit2gtk-4.1-0", fields, "the dependencies on the shared libraries are missing")
        # Opened at run time, so invisible to dpkg-shlibdeps: without them the first download fails.
        for library in ("libcurl4", "libssl3"):
            self.assertIn(library, fields, f"{library} is opened at run time and must be a dependency")

        dpkg = run("dpkg", "-i", self.deb)
        try:
            if dpkg.returncode != 0:
                fixed = run("apt-get", "install", "-f", "-y", env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
                self.assertEqual(fixed.returncode, 0, dpkg.stderr + fixed.stdout + fixed.stderr)
            self.assertTrue(installed(PACKAGE), dpkg.stdout + dpkg.stderr)
            listed = {os.path.normpath(p) for p in run("dpkg", "-L", PACKAGE).stdout.splitlines() if p != "/."}
            self.assertEqual(listed, set(contents))
            self.check_installed_application()
            if shutil.which("update-desktop-database"):
                self.assertTrue(mime_cache_mentions_scheme(),
                                "the system does not hand tessaline: links to the installed entry")
        finally:
            purged = run("dpkg", "--purge", PACKAGE)
        self.assertEqual(purged.returncode, 0, purged.stdout + purged.stderr)
        self.assertFalse(installed(PACKAGE))

        left = sorted(path for path, is_dir in contents.items()
                      if os.path.lexists(path) and (not is_dir or path not in existed_before))
        self.assertEqual(left, [], "left behind after purge")
        self.assertFalse(mime_cache_mentions_scheme(), "tessaline: links still go to the removed entry")

    def check_installed_application(self):
        entry = desktop_entry(f"/usr/share/applications/{IDENTIFIER}.desktop")
        program = entry["Exec"].split()[0]
        self.assertEqual(program, "/usr/bin/tessaline")
        autostart = desktop_entry("/etc/xdg/autostart/tessaline-launch-agents.desktop")
        self.assertTrue(os.access(autostart["Exec"].split()[0], os.X_OK), autostart["Exec"])

        home = os.path.join(self.tmp, "home")
        os.makedirs(os.path.join(home, ".tessaline"))
        # Saved settings: the application then never probes the built-in internet origins.
        with open(os.path.join(home, ".tessaline", "desktop.yaml"), "w") as f:
            f.write("dashboard_origin: https://origin.test\n")
        ready = os.path.join(self.tmp, "ready")
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), TESSALINE_STANDALONE="1",
                   TESSALINE_READY_FILE=ready)
        env.pop("WEBKIT_INSPECTOR_SERVER", None)
        app = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_until(lambda: os.path.exists(ready) or app.poll() is not None, timeout=60)
            self.assertTrue(os.path.exists(ready), "the installed application never answered its dashboard: "
                            + (app.stderr.read().decode()[-2000:] if app.poll() is not None else "still running"))
            wid = wait_until(lambda: main_window_id(PRODUCT))
            self.assertIsNotNone(wid)
            self.assertEqual(wm_class(wid)[1], entry["StartupWMClass"])
            # The icons follow the first load, so they may not be there with the window.
            self.assertIn((256, 256), wait_until(lambda: icon_sizes(wid)) or [])
        finally:
            app.terminate()
            try:
                app.wait(10)
            except subprocess.TimeoutExpired:
                app.kill()
                app.wait()
            app.stderr.close()


def main():
    if os.environ.get("TESSALINE_TEST_DEB") != "1":
        print("skipped: set TESSALINE_TEST_DEB=1 to build, install and purge the Debian package on this machine")
        return SKIP
    if os.geteuid() != 0:
        print("skipped: installing a package needs root")
        return SKIP
    if installed(PACKAGE):
        print(f"refused: the package {PACKAGE} is installed already; this test would remove it")
        return 1
    result = unittest.main(verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
