"""What the X server knows of the application's window: found by its title, its WM_CLASS and
the sizes of its _NET_WM_ICON images. For the display-bound install tests."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import e2e_support  # noqa: E402
# The install tests take it from here with the rest of what the X server knows.
from e2e_support import main_window_id  # noqa: E402,F401


def wait_until(predicate, timeout=30):
    return e2e_support.wait_until(predicate, timeout)


def wm_class(wid):
    """(instance, class) of the window's WM_CLASS, or None."""
    out = subprocess.run(["xprop", "-id", wid, "WM_CLASS"], capture_output=True, text=True).stdout
    match = re.search(r'WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)"', out)
    return (match.group(1), match.group(2)) if match else None


def icon_sizes(wid):
    """The (width, height) of each image in the window's _NET_WM_ICON, in order."""
    out = subprocess.run(["xprop", "-id", wid, "-notype", "32c", "_NET_WM_ICON"],
                         capture_output=True, text=True).stdout
    if "=" not in out:
        return []
    values = [int(v) for v in out.split("=", 1)[1].replace("\n", " ").split(",") if v.strip()]
    sizes = []
    i = 0
    while i + 1 < len(values):
        width, height = values[i], values[i + 1]
        sizes.append((width, height))
        i += 2 + width * height
    return sizes


def desktop_entry(path):
    """The keys of a desktop entry's [Desktop Entry] group."""
    keys = {}
    group = None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                keys[key] = value
    return keys
