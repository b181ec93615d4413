#pragma once
// A desktop notice for new mail: its title, its text and the folder of the newest message announced.

#include <string>

struct VelNotificaPosta {
  std::string Titolo;
  std::string Testo;
  std::string Cartella;
  bool operator==(const VelNotificaPosta&) const = default;
};
