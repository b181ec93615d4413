#pragma once
// The program's version, as the log banner, the about window, the update check and the assistant
// server show it.

#include <string>
#include <string_view>

struct VelInfo {
  // The version text: the build's product version up to (not including) the first "+"; without a
  // product version, the numeric version "major.minor.patch"; without either, "0.0.0".
  static std::string Versione();
  // The readable form: the first "-" becomes a space, and so does every "." after it
  // ("1.0.0-beta.15" reads "1.0.0 beta 15"). A version without "-" is returned unchanged.
  static std::string Leggibile(std::string_view versione);
  // The rule of Versione applied to given build values (empty means "not set").
  static std::string VersioneDa(std::string_view prodotto, std::string_view numerica);
};
