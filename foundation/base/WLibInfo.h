#pragma once
// The base library's own version text, as the log's start banner shows it.

#include <array>
#include <optional>
#include <string>

// What a library module says about its version: its informational text (free form, may carry a
// pre-release and "+" build metadata) and its numeric version (major, minor, build).
struct WInfoModulo {
  std::optional<std::string> Informativa;
  std::optional<std::array<int, 3>> Numerica;
};

struct WLibInfo {
  // The base library's version text, fixed when it is first asked for.
  static const std::string& Versione();
  // A module's version text: the informational text up to (not including) the first "+"; when it
  // is missing or empty, the numeric version as "major.minor.build"; with neither, "?".
  static std::string VersioneDi(const WInfoModulo& modulo);
};
