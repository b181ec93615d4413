#pragma once
// What the desktop says about light and dark, for the automatic appearance. The freedesktop
// appearance setting ("org.freedesktop.appearance" "color-scheme": 1 dark, 2 light, 0 no
// preference) is read from the settings portal on the session bus and followed while the program
// runs (the portal's SettingChanged signal). Without a preference, the GTK theme's name: the
// GTK_THEME variable, then "gtk-theme-name" of the user's GTK 4 or GTK 3 "settings.ini", then
// "gsettings get org.gnome.desktop.interface gtk-theme".
//
// Interface thread only. Nothing here blocks: the portal is asked and gsettings is run
// asynchronously, and every answer that changes what is known calls the `cambiato` given to
// Avvia. Without a session bus (no DBUS_SESSION_BUS_ADDRESS) none is started: only the GTK name
// is read.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class VelTemaDesktop {
 public:
  // Starts following the desktop (again: a running follower is stopped first).
  static void Avvia(std::function<void()> cambiato);
  // Stops following: the bus connection is closed, late answers are dropped, what was known is
  // forgotten.
  static void Ferma();
  // The portal's colour-scheme value, once it has answered (none without a portal or a value).
  static std::optional<uint32_t> Schema();
  // The GTK theme's name, once one is known.
  static std::optional<std::string> TemaGtk();
};
