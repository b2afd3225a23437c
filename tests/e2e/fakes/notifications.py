"""A notification service for end-to-end tests, on the session bus of the test: it owns
org.freedesktop.Notifications, records every Notify as one JSON line in the file given as its
argument ({"id", "app_name", "replaces_id", "summary", "body", "actions", "hints"}, hints with
their string and boolean values only) and writes "ready" to standard output once it owns the
name. A test clicks a notification by calling, on the same name,

    org.tessaline.test.Notifications.Invoke(uint32 id, string action_key)

which emits ActionInvoked as a desktop would ("default" is a click on the notification itself).
Runs under Debian's /usr/bin/python3 (python3-gi): FAKE_SERVICE_PYTHON in e2e_support."""
import json
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="org.tessaline.test.Notifications">
    <method name="Invoke"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>
"""
PATH = "/org/freedesktop/Notifications"


def main():
    log_path = sys.argv[1]
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    state = {"next": 1}

    def record(entry):
        with open(log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("fake", "tests", "1", "1.2")))
        elif method == "Notify":
            app_name, replaces_id, _icon, summary, body, actions, hints, _timeout = params.unpack()
            nid = replaces_id or state["next"]
            if not replaces_id:
                state["next"] += 1
            record({"id": nid, "app_name": app_name, "replaces_id": replaces_id, "summary": summary,
                    "body": body, "actions": actions,
                    "hints": {k: v for k, v in hints.items() if isinstance(v, (str, bool))}})
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            (nid,) = params.unpack()
            record({"closed": nid})
            connection.emit_signal(None, PATH, "org.freedesktop.Notifications", "NotificationClosed",
                                   GLib.Variant("(uu)", (nid, 3)))
            invocation.return_value(None)
        elif method == "Invoke":
            nid, key = params.unpack()
            connection.emit_signal(None, PATH, "org.freedesktop.Notifications", "ActionInvoked",
                                   GLib.Variant("(us)", (nid, key)))
            invocation.return_value(None)

    def on_bus(connection, _name):
        for interface in node.interfaces:
            connection.register_object(PATH, interface, on_call, None, None)

    def on_name(_connection, _name):
        print("ready", flush=True)

    def on_lost(_connection, _name):
        print("lost the name org.freedesktop.Notifications", file=sys.stderr, flush=True)
        loop.quit()

    loop = GLib.MainLoop()
    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                     on_bus, on_name, on_lost)
    loop.run()


if __name__ == "__main__":
    main()
