#pragma once
// The interface languages and the choice of one at start. The tables are built into the program
// ("lingue.<code>.txt" resources); Italian comes from the code itself.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct VelLingua {
  // The nine (code, native name) pairs, Italian first.
  static const std::vector<std::pair<std::string, std::string>>& Lingue();
  // The system's language among the nine, else "en".
  static std::string DiSistema();
  // Called once at start, after the settings are loaded: the setting when it is exactly one of the
  // nine codes, else the system's language; loads its tables and makes its culture ICU's default.
  static void Imposta(std::string_view impostazione);
  // The built-in table "lingue.<code>.txt" as UTF-8 text (a byte-order mark dropped), or none.
  static std::optional<std::string> File(std::string_view codice);
};
