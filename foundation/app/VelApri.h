#pragma once
// Hands web addresses, folders and files to the desktop. Programs are started directly (no shell)
// and not waited for; their exit codes are not looked at.

#include <string>

struct VelApri {
  // Only "http://" and "https://" addresses (scheme in any case) are opened, with the first of
  // "xdg-open", "gnome-open" and "kfmclient" found on PATH. True once the opener started.
  [[nodiscard]] static bool Url(const std::string& indirizzo);
  // True when the folder exists and "xdg-open" started on it (its absolute path).
  [[nodiscard]] static bool Cartella(const std::string& percorso);
  // True when the file exists and "xdg-open" started on it (its absolute path).
  [[nodiscard]] static bool File(const std::string& percorso);
};
