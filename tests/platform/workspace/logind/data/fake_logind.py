#!/usr/bin/python3
# A stand-in for logind on the private system bus given in the environment, for the sleep and
# wake tests. It owns org.freedesktop.login1 and answers Manager.Inhibit with the write end of a
# pipe, whose closing it watches.
#   fake_logind.py LOG [COMMAND]   serve; LOG (appended to, locks numbered on) gets "inhibit <n> <what> <mode> <who>|<why>",
#                                  "signal true|false", "released <n>" and "preparing <true|false>"
#                                  (its PreparingForSleep property read) lines. COMMAND (a
#                                  shell line) runs when a lock is released, before its line.
#                                  PreparingForSleep starts true when the file LOG.preparing
#                                  holds "true" (a sleep under way as it starts), and follows Emit.
#   fake_logind.py --forge true|false   send PrepareForSleep from a connection that is not
#                                  logind (broadcast and to every other client), and return
#                                  once the bus has taken them.
# The test emits the real signal with org.telvo.TestControl.Emit(b) on /org/freedesktop/login1
# and asks Released(n) whether lock n was closed. Prints "ready" once it owns its name.
import os
import select
import subprocess
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"

if sys.argv[1] == "--forge":
    bus = dbus.SystemBus()
    driver = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"), "org.freedesktop.DBus")
    # Broadcast, and sent to each other client by its unique name, which no match rule filters.
    for destination in [None] + [n for n in driver.ListNames() if n.startswith(":") and n != bus.get_unique_name()]:
        message = dbus.lowlevel.SignalMessage(PATH, MANAGER, "PrepareForSleep")
        if destination:
            message.set_destination(destination)
        message.append(sys.argv[2] == "true", signature="b")
        bus.send_message(message)
    # A round trip on the same connection: the bus has routed the signals once this returns.
    driver.GetId()
    sys.exit(0)

log = sys.argv[1]
on_release = sys.argv[2] if len(sys.argv) > 2 else None


def record(line):
    with open(log, "a") as f:
        f.write(line + "\n")


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.locks = {}  # number: read end, until released
        self.released = set()
        self.preparing = False
        if os.path.exists(log + ".preparing"):
            with open(log + ".preparing") as f:
                self.preparing = f.read().strip() == "true"
        # A stand-in started again on the same log numbers on from the last one's locks.
        self.first = 0
        if os.path.exists(log):
            with open(log) as f:
                self.first = sum(1 for line in f if line.startswith("inhibit "))

    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        n = self.first + len(self.locks) + len(self.released) + 1
        r, w = os.pipe()
        self.locks[n] = r
        record("inhibit %d %s %s %s|%s" % (n, what, mode, who, why))
        GLib.io_add_watch(r, GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_ERR | GLib.IO_IN,
                          lambda fd, cond: self.release(n))
        fd = dbus.types.UnixFd(w)
        os.close(w)
        return fd

    def release(self, n):
        if n in self.released:
            return False
        if on_release:
            subprocess.run(on_release, shell=True)
        self.released.add(n)
        os.close(self.locks.pop(n))
        record("released %d" % n)
        return False

    @dbus.service.method("org.telvo.TestControl", in_signature="u", out_signature="b")
    def Released(self, n):
        if n in self.released:
            return True
        if n not in self.locks:
            return False
        readable, _, _ = select.select([self.locks[n]], [], [], 0)
        return bool(readable)

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForSleep(self, start):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface != MANAGER or name != "PreparingForSleep":
            raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")
        record("preparing %s" % ("true" if self.preparing else "false"))
        return dbus.Boolean(self.preparing)

    @dbus.service.method("org.telvo.TestControl", in_signature="b")
    def Emit(self, start):
        record("signal %s" % ("true" if start else "false"))
        self.preparing = bool(start)
        self.PrepareForSleep(start)


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SystemBus()
name = dbus.service.BusName("org.freedesktop.login1", bus)
manager = Manager(bus)
print("ready", flush=True)
GLib.MainLoop().run()
