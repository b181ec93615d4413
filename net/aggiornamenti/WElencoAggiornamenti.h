#pragma once
// The update list: the signed JSON document that announces the newest version, its release notes in
// several languages and one package per platform.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/WTempo.h"
#include "foundation/base/WVersione.h"

// One downloadable package.
struct WPacchettoAggiornamento {
  std::string Piattaforma;  // "linux-x64", "linux-arm64", ...
  std::string Url;          // absolute; scheme https, http or file
  std::string Sha256;       // 64 lower-case hexadecimal digits
  int64_t Byte = 0;         // exact size, greater than 0
  bool operator==(const WPacchettoAggiornamento&) const = default;
};

struct WElencoAggiornamenti {
  WVersione Versione;
  std::optional<WDataOra> Data;
  // Release notes per language code; codes compared ignoring ASCII case, in document order.
  std::vector<std::pair<std::string, std::string>> Note;
  std::vector<WPacchettoAggiornamento> Pacchetti;

  // Reads a list; nothing when the document is unusable (malformed JSON, a value of the wrong kind,
  // no valid "versione"). Relative package addresses resolve against `indirizzoElenco`.
  [[nodiscard]] static std::optional<WElencoAggiornamenti> Analizza(std::string_view byte, std::string_view indirizzoElenco);
  // The first package whose platform equals `nome` ignoring ASCII case, or null.
  [[nodiscard]] const WPacchettoAggiornamento* Per(std::string_view nome) const;
  // The notes for the language, else for "en", else for "it", else "".
  std::string NotePer(std::string_view lingua) const;

  // `riferimento` resolved against `base` by RFC 3986; nothing when the result is not absolute.
  [[nodiscard]] static std::optional<std::string> Risolvi(std::string_view base, std::string_view riferimento);
};
