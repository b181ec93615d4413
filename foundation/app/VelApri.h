#pragma once
// Hands web addresses, folders and files to the desktop. Programs are started directly (no shell)
// and not waited for; their exit codes are not looked at.

#include <functional>
#include <string>

struct VelApri {
  // Only "http://" and "https://" addresses (scheme in any case) are opened, with the first of
  // "xdg-open", "gnome-open" and "kfmclient" found on PATH. True once the opener started.
  [[nodiscard]] static bool Url(const std::string& indirizzo);
  // True when the folder exists and "xdg-open" started on it (its absolute path).
  [[nodiscard]] static bool Cartella(const std::string& percorso);
  // True when the file exists and "xdg-open" started on it (its absolute path).
  [[nodiscard]] static bool File(const std::string& percorso);
  // The same; `uscito` gets the opener's exit code on a thread of its own (not 0: the desktop
  // found no program for the file, or the program it found failed).
  [[nodiscard]] static bool File(const std::string& percorso, std::function<void(int codice)> uscito);
};
