"""Looks at the desktop of the test session the way another program would, for the end-to-end
tests: `clipboard` prints the text on the CLIPBOARD selection of the display (nothing printed and
status 1 when there is none); `secret-accounts SERVICE` prints, as a JSON list, the "account"
attribute of every Secret Service item whose "service" attribute is SERVICE. Runs under Debian's
/usr/bin/python3 (python3-gi, gir1.2-gtk-3.0, gir1.2-secret-1): FAKE_SERVICE_PYTHON in
e2e_support."""
import json
import sys

import gi


def clipboard():
    gi.require_version("Gtk", "3.0")
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk, Gtk
    Gtk.init([])
    text = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()
    if text is None:
        return 1
    sys.stdout.write(text)
    return 0


def secret_accounts(service):
    gi.require_version("Secret", "1")
    from gi.repository import Secret
    store = Secret.Service.get_sync(Secret.ServiceFlags.NONE, None)
    items = store.search_sync(None, {"service": service}, Secret.SearchFlags.ALL, None)
    print(json.dumps(sorted(item.get_attributes().get("account", "") for item in items)))
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["clipboard"]:
        sys.exit(clipboard())
    if sys.argv[1:2] == ["secret-accounts"] and len(sys.argv) == 3:
        sys.exit(secret_accounts(sys.argv[2]))
    sys.exit("usage: desktop_probe.py clipboard | secret-accounts SERVICE")
