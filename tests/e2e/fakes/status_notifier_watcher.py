"""A panel's status-icon watcher and host for end-to-end tests, on the session bus of the test.

    status_notifier_watcher.py LOG

owns org.kde.StatusNotifierWatcher, accepts RegisterStatusNotifierItem and records one JSON line
in LOG per item that registers ({"registered": service, "sender": unique name, "pid": pid})
and per item that leaves the bus ({"unregistered": service}); it plays the host as well
(IsStatusNotifierHostRegistered is true), and writes "ready" to standard output once it owns the
name.

The same script, as a client, plays the panel that shows an item (each prints one JSON value):

    status_notifier_watcher.py describe SERVICE      the item's state, tooltip, images and menu
    status_notifier_watcher.py click SERVICE LABEL   chooses the menu entry labelled LABEL
                                                     (true, or false when it is hidden or disabled)

SERVICE is what the item registered (a bus name, or a sender and an object path joined by
"/"). Runs under Debian's /usr/bin/python3 (python3-gi): FAKE_SERVICE_PYTHON in e2e_support."""
import json
import sys
import time

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""
NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def serve(log_path):
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    items = {}  # service -> name watch id

    def record(entry):
        with open(log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            # A path alone names an object of the sender.
            if service.startswith("/"):
                service = sender + service
            bus_name = service.split("/", 1)[0]
            pid = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "GetConnectionUnixProcessID", GLib.Variant("(s)", (sender,)),
                                       GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
            if service not in items:
                def vanished(_connection, _name, service=service):
                    Gio.bus_unwatch_name(items.pop(service))
                    record({"unregistered": service})
                    connection.emit_signal(None, PATH, NAME, "StatusNotifierItemUnregistered",
                                           GLib.Variant("(s)", (service,)))
                items[service] = Gio.bus_watch_name_on_connection(connection, bus_name, Gio.BusNameWatcherFlags.NONE,
                                                                  None, vanished)
            record({"registered": service, "sender": sender, "pid": pid})
            invocation.return_value(None)
            connection.emit_signal(None, PATH, NAME, "StatusNotifierItemRegistered", GLib.Variant("(s)", (service,)))
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)

    def on_get(connection, sender, path, interface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", sorted(items))
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def on_bus(connection, _name):
        connection.register_object(PATH, node.interfaces[0], on_call, on_get, None)

    def on_name(_connection, _name):
        print("ready", flush=True)

    def on_lost(_connection, _name):
        print("lost the name " + NAME, file=sys.stderr, flush=True)
        loop.quit()

    loop = GLib.MainLoop()
    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
    loop.run()


def split(service):
    if "/" in service:
        name, path = service.split("/", 1)
        return name, "/" + path
    return service, "/StatusNotifierItem"


def call(bus, name, path, interface, method, args, reply):
    return bus.call_sync(name, path, interface, method, args, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 10000, None).unpack()


def menu_entries(bus, name, menu_path):
    _revision, (_id, _props, children) = call(bus, name, menu_path, MENU, "GetLayout",
                                              GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    entries = []
    for child_id, props, _grandchildren in children:
        entries.append({"id": child_id, "label": props.get("label", ""), "type": props.get("type", "standard"),
                        "enabled": props.get("enabled", True), "visible": props.get("visible", True)})
    return entries


def describe(service):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    name, path = split(service)
    (props,) = call(bus, name, path, "org.freedesktop.DBus.Properties", "GetAll", GLib.Variant("(s)", (ITEM,)),
                    "(a{sv})")
    _icon, _pixmap, tip_title, tip_text = props["ToolTip"]
    menu = props["Menu"]
    return {"status": props["Status"], "title": props["Title"], "id": props["Id"], "category": props["Category"],
            "tooltip": [tip_title, tip_text],
            "icon_sizes": [[w, h] for w, h, _data in props["IconPixmap"]],
            "icon_bytes_ok": all(len(data) == w * h * 4 for w, h, data in props["IconPixmap"]),
            "attention_sizes": [[w, h] for w, h, _data in props["AttentionIconPixmap"]],
            "menu": [e for e in menu_entries(bus, name, menu)]}


def click(service, label):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    name, path = split(service)
    (menu,) = call(bus, name, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (ITEM, "Menu")),
                   "(v)")
    for entry in menu_entries(bus, name, menu):
        if entry["label"] == label and entry["visible"] and entry["enabled"]:
            call(bus, name, menu, MENU, "Event",
                 GLib.Variant("(isvu)", (entry["id"], "clicked", GLib.Variant("s", ""), int(time.time()))), None)
            return True
    return False


def main():
    if sys.argv[1] == "describe":
        print(json.dumps(describe(sys.argv[2])))
    elif sys.argv[1] == "click":
        print(json.dumps(click(sys.argv[2], sys.argv[3])))
    else:
        serve(sys.argv[1])


if __name__ == "__main__":
    main()
