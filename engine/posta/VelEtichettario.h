#pragma once
// The label definitions' rules: the six defaults, the name shown for a label, lookups, the keyword
// for a new label and the translation from Gmail labels. Keywords compare ignoring case.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/schema/VelRecordImpostazioni.h"

struct VelEtichettario {
  // A new list with the six defaults ("$label1", "urgente", "$label2" ... "$label5").
  static std::vector<VelEtichetta> Predefinite() { return VelEtichette::Predefinite(); }
  // The label's own name when not empty, else the default name of its keyword, else the keyword.
  static std::string Nome(const VelEtichetta& etichetta);
  // The translated default name of a default keyword, or nothing.
  static std::optional<std::string> NomePredefinito(std::string_view chiave);
  // The first definition whose keyword equals `chiave` ignoring case, or nothing.
  static std::optional<VelEtichetta> Trova(const std::vector<VelEtichetta>& etichette, std::string_view chiave);
  // The keyword for a Gmail label: the first definition whose shown name, default name or keyword
  // equals it ignoring case; else the Gmail label itself.
  static std::string DaGmail(const std::string& etichettaGmail, const std::vector<VelEtichetta>& etichette);
  // The keyword for a new label named `nome`: accents dropped, lower case, only a-z, 0-9, "-" and
  // "." kept (anything else "_", trimmed at both ends), "etichetta" when nothing is left, and "_2",
  // "_3" ... appended until it differs from every existing keyword.
  static std::string NuovaChiave(std::string_view nome, const std::vector<VelEtichetta>& etichette);
  // A keyword that can be stored and sent: not blank and without control characters.
  static bool ChiaveAccettabile(std::string_view chiave);
};
