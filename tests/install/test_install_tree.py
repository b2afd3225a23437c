"""`cmake --install` of the build tree: into a private prefix, and into /usr under DESTDIR as a
package build does. Every expected file is there with its mode and nothing else is; the
desktop entries name the programs where they were installed and pass the desktop's own
validators; the icons have their sizes. Needs no display."""
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from desktop_window import desktop_entry  # noqa: E402

BUILD = os.environ["TESSALINE_BUILD_DIR"]
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
IDENTIFIER = os.environ["TESSALINE_IDENTIFIER"]
PRODUCT = os.environ["TESSALINE_PRODUCT_NAME"]

PROGRAM = 0o755
DATA = 0o644


def expected_tree(prefix, sysconfdir):
    """Path under the install root -> mode, for a prefix and a configuration folder given as
    paths under that root."""
    under_prefix = {
        "bin/tessaline": PROGRAM,
        "libexec/tessaline/launchctl": PROGRAM,
        "libexec/tessaline/tessaline-agentd": PROGRAM,
        f"share/applications/{IDENTIFIER}.desktop": DATA,
        f"share/metainfo/{IDENTIFIER}.metainfo.xml": DATA,
        f"share/icons/hicolor/32x32/apps/{IDENTIFIER}.png": DATA,
        f"share/icons/hicolor/128x128/apps/{IDENTIFIER}.png": DATA,
        f"share/icons/hicolor/256x256/apps/{IDENTIFIER}.png": DATA,
    }
    tree = {os.path.join(prefix, path): mode for path, mode in under_prefix.items()}
    tree[os.path.join(sysconfdir, "xdg/autostart/tessaline-launch-agents.desktop")] = DATA
    return tree


def files_under(root):
    found = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            found[os.path.relpath(path, root)] = stat.S_IMODE(os.lstat(path).st_mode)
    return found


def png_size(path):
    with open(path, "rb") as f:
        header = f.read(24)
    assert header[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG"
    return struct.unpack(">II", header[16:24])


def install(prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    run = subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix], env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr


class InstallTreeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tessaline-install-")
        cls.prefix = os.path.join(cls.tmp, "prefix")
        install(cls.prefix)
        cls.staged = os.path.join(cls.tmp, "staged")
        install("/usr", destdir=cls.staged)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_private_prefix_holds_exactly_the_expected_files_with_their_modes(self):
        self.assertEqual(files_under(self.prefix), expected_tree("", "etc"))

    def test_prefix_usr_puts_the_autostart_entry_into_etc(self):
        # Session managers read /etc/xdg/autostart, never /usr/etc.
        self.assertEqual(files_under(self.staged), expected_tree("usr", "etc"))

    def test_the_application_names_no_library_that_only_workers_use(self):
        # Each library named in the program slows every symbol search while the web view
        # starts; these are opened at run time or compiled in instead.
        dynamic = subprocess.run(["readelf", "--dynamic", os.path.join(self.prefix, "bin", "tessaline")],
                                 capture_output=True, text=True, check=True).stdout
        needed = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]
        self.assertIn("libwebkit2gtk-4.1.so.0", needed)
        for prefix in ("libcurl", "libcrypto", "libssl", "libspdlog", "libfmt", "libsodium", "libyaml"):
            with self.subTest(library=prefix):
                self.assertEqual([name for name in needed if name.startswith(prefix + ".")], [])

    def test_entries_name_the_programs_where_they_were_installed(self):
        cases = [
            # (root that files lie under, prefix the system sees, entry, program it must start)
            (self.prefix, self.prefix, f"share/applications/{IDENTIFIER}.desktop", "bin/tessaline"),
            (self.prefix, self.prefix, "etc/xdg/autostart/tessaline-launch-agents.desktop",
             "libexec/tessaline/launchctl"),
            (os.path.join(self.staged, "usr"), "/usr", f"share/applications/{IDENTIFIER}.desktop", "bin/tessaline"),
            (self.staged, "/usr", "etc/xdg/autostart/tessaline-launch-agents.desktop", "libexec/tessaline/launchctl"),
        ]
        for root, prefix, entry, program in cases:
            with self.subTest(entry=os.path.join(root, entry)):
                command = desktop_entry(os.path.join(root, entry))["Exec"].split()[0]
                self.assertEqual(command, os.path.join(prefix, program))

    def test_entries_pass_the_desktop_validators(self):
        for entry in (f"share/applications/{IDENTIFIER}.desktop", "etc/xdg/autostart/tessaline-launch-agents.desktop"):
            with self.subTest(entry=entry):
                run = subprocess.run(["desktop-file-validate", os.path.join(self.prefix, entry)],
                                     capture_output=True, text=True)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                # It also exits 0 on warnings, which are real faults of a generated entry.
                self.assertNotIn("warning:", run.stdout + run.stderr)
        metainfo = os.path.join(self.prefix, f"share/metainfo/{IDENTIFIER}.metainfo.xml")
        run = subprocess.run(["appstreamcli", "validate", "--no-net", metainfo], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_application_entry_agrees_with_the_icons_the_metadata_and_the_deep_link_scheme(self):
        entry = desktop_entry(os.path.join(self.prefix, f"share/applications/{IDENTIFIER}.desktop"))
        self.assertEqual(entry["Name"], PRODUCT)
        for pixels in (32, 128, 256):
            icon = os.path.join(self.prefix, f"share/icons/hicolor/{pixels}x{pixels}/apps/{entry['Icon']}.png")
            with self.subTest(icon=icon):
                self.assertEqual(png_size(icon), (pixels, pixels))
        self.assertIn("x-scheme-handler/tessaline", entry["MimeType"].split(";"))
        self.assertIn("%u", entry["Exec"].split(), "the URL that opens the application is not passed on")
        with open(os.path.join(self.prefix, f"share/metainfo/{IDENTIFIER}.metainfo.xml")) as f:
            self.assertIn(f'<launchable type="desktop-id">{IDENTIFIER}.desktop</launchable>', f.read())


if __name__ == "__main__":
    unittest.main(verbosity=2)
