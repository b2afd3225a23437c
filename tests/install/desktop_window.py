"""What the X server knows of the application's window: found by its title, its WM_CLASS and
the sizes of its _NET_WM_ICON images. For the display-bound install tests."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import e2e_support  # noqa: E402


def wait_until(predicate, timeout=30):
    return e2e_support.wait_until(predicate, timeout)


def main_window_id(title):
    """The largest window with `title` (GTK also maps a tiny leader window under it)."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    best = None
    for wid, w, h in re.findall(r'(0x[0-9a-f]+) "' + re.escape(title) + r'": \([^)]*\)\s+(\d+)x(\d+)', tree):
        if best is None or int(w) * int(h) > best[1]:
            best = (wid, int(w) * int(h))
    return best[0] if best else None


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
