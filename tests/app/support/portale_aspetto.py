#!/usr/bin/python3
"""A stand-in for the desktop's settings portal on the session bus of a test.

Owns org.freedesktop.portal.Desktop and serves /org/freedesktop/portal/desktop with the
org.freedesktop.portal.Settings interface for one setting, "org.freedesktop.appearance"
"color-scheme" (Read, ReadOne, ReadAll and the SettingChanged signal). The test changes the value
with the method org.velastro.ProvaPortale.Imposta(u), which emits SettingChanged as the portal
does, after a change of an unrelated setting that nobody should take for this one.

Usage: portale_aspetto.py <initial value> [solo-read]
"solo-read" serves only Read, as a portal of the first version. Prints "pronto" once the name is
owned.
"""

import sys

from gi.repository import Gio, GLib

INTERFACCIA = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="ReadAll">
      <arg type="as" name="namespaces" direction="in"/>
      <arg type="a{sa{sv}}" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.velastro.ProvaPortale">
    <method name="Imposta">
      <arg type="u" name="valore" direction="in"/>
    </method>
  </interface>
</node>
"""

SPAZIO, CHIAVE = "org.freedesktop.appearance", "color-scheme"
PERCORSO = "/org/freedesktop/portal/desktop"

valore = int(sys.argv[1])
solo_read = len(sys.argv) > 2 and sys.argv[2] == "solo-read"
connessione = None


def chiamata(conn, mittente, percorso, interfaccia, metodo, parametri, invocazione):
    global valore
    if interfaccia == "org.velastro.ProvaPortale" and metodo == "Imposta":
        valore = parametri.unpack()[0]
        for spazio, chiave, v in (("org.gnome.desktop.interface", "gtk-theme", GLib.Variant("s", "Altro")),
                                  (SPAZIO, CHIAVE, GLib.Variant("u", valore))):
            conn.emit_signal(None, PERCORSO, "org.freedesktop.portal.Settings", "SettingChanged",
                             GLib.Variant("(ssv)", (spazio, chiave, v)))
        invocazione.return_value(None)
        return
    if metodo == "ReadOne" and solo_read:
        invocazione.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", "No such method")
        return
    if metodo in ("Read", "ReadOne"):
        spazio, chiave = parametri.unpack()
        if (spazio, chiave) != (SPAZIO, CHIAVE):
            invocazione.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")
            return
        dentro = GLib.Variant("u", valore)
        # Read wraps the value once more than ReadOne.
        fuori = GLib.Variant("v", dentro) if metodo == "Read" else dentro
        invocazione.return_value(GLib.Variant("(v)", (fuori,)))
        return
    if metodo == "ReadAll":
        invocazione.return_value(GLib.Variant("(a{sa{sv}})", ({SPAZIO: {CHIAVE: GLib.Variant("u", valore)}},)))
        return
    invocazione.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", "No such method")


def proprieta(conn, mittente, percorso, interfaccia, nome):
    return GLib.Variant("u", 1 if solo_read else 2)


def acquisito(conn, nome):
    print("pronto", flush=True)


def connesso(conn, nome):
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACCIA)
    for i in info.interfaces:
        conn.register_object(PERCORSO, i, chiamata, proprieta, None)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                 connesso, acquisito, lambda *a: sys.exit(1))
GLib.MainLoop().run()
