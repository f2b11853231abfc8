#!/usr/bin/python3
"""A Secret Service that never answers: owns org.freedesktop.secrets on the
session bus and swallows every method call sent to it, as a keyring daemon
that hangs does. Each call is appended to the file given as the argument;
"READY" is printed once the name is owned.

  silent_secret_service.py <call log>
"""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.secrets"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    calls = open(sys.argv[1], "a", buffering=1)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    unique = bus.get_unique_name()

    def swallow(connection, message, incoming):
        # Runs on GDBus's own thread; dropping a call here means it is never
        # answered, not even with an error.
        if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL \
                and message.get_destination() in (NAME, unique):
            calls.write("%s %s.%s\n" % (message.get_path(), message.get_interface(),
                                        message.get_member()))
            return None
        return message

    bus.add_filter(swallow)
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", "RequestName",
                          GLib.Variant("(su)", (NAME, 4)), GLib.VariantType("(u)"),
                          Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:  # DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
        sys.exit("silent_secret_service: %s is already owned" % NAME)
    print("READY", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
