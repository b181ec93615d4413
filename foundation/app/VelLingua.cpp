/*
 * Offers the interface languages and sets the chosen one for both the translations and ICU.
 * Imposta picks a code and hands File to the translation layer as the source of table texts. File
 * looks those texts up by name in the array of resources built into the program.
 */
#include "foundation/app/VelLingua.h"

#include "foundation/app/VelRisorsaIncorporata.h"
#include "foundation/app/WTranslate.h"

// Generated at build time from resources/lingue (see foundation/app/CMakeLists.txt).
extern const VelRisorsaIncorporata VelRisorseLingue[];
extern const size_t VelNumeroRisorseLingue;

const std::vector<std::pair<std::string, std::string>>& VelLingua::Lingue() {
  // The French name is split into two literals because a hex escape takes in the hex digits that
  // follow it: \xA7 would swallow the "a" of "ais".
  static const std::vector<std::pair<std::string, std::string>> l = {
      {"it", "Italiano"},
      {"en", "English"},
      {"fr", "Fran\xC3\xA7" "ais"},
      {"de", "Deutsch"},
      {"es", "Espa\xC3\xB1ol"},
      {"ja", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
      {"zh-Hans", "\xE7\xAE\x80\xE4\xBD\x93\xE4\xB8\xAD\xE6\x96\x87"},
      {"ru", "\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9"},
      {"ar", "\xD8\xA7\xD9\x84\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A\xD8\xA9"},
  };
  return l;
}

std::string VelLingua::DiSistema() {
  std::vector<std::string> codici;
  for (const auto& [c, n] : Lingue()) codici.push_back(c);
  return WTranslate::DiSistema(codici, "en");
}

void VelLingua::Imposta(std::string_view impostazione) {
  std::string codice;
  for (const auto& [c, n] : Lingue())
    if (c == impostazione) codice = c;
  // Reached for an empty or unknown setting; the comparison is exact, so "EN" or "en-US" also ends
  // up here.
  if (codice.empty()) codice = DiSistema();
  WTranslate::Imposta(codice, &VelLingua::File, "it", "en");
  // ICU's default locale is global to the process, so it is set after the translation layer has
  // its culture.
  UErrorCode e = U_ZERO_ERROR;
  icu::Locale::setDefault(WTranslate::Cultura(), e);
}

std::optional<std::string> VelLingua::File(std::string_view codice) {
  const std::string nome = "lingue." + std::string(codice) + ".txt";
  for (size_t i = 0; i < VelNumeroRisorseLingue; ++i) {
    if (nome != VelRisorseLingue[i].Nome) continue;
    std::string_view t(VelRisorseLingue[i].Dati, VelRisorseLingue[i].Lunghezza);
    if (t.substr(0, 3) == "\xEF\xBB\xBF") t.remove_prefix(3);
    return std::string(t);
  }
  return std::nullopt;
}
