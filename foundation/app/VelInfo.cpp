/*
 * Derives the program's version text from build values and turns a pre-release version into spaced
 * words for display.
 */
#include "foundation/app/VelInfo.h"

#include "foundation/app/VelVersione.h"

std::string VelInfo::VersioneDa(std::string_view prodotto, std::string_view numerica) {
  // Without a "+", find returns npos and substr keeps the whole text; "1.2.0+ab12" gives "1.2.0".
  if (!prodotto.empty()) return std::string(prodotto.substr(0, prodotto.find('+')));
  if (!numerica.empty()) return std::string(numerica);
  return "0.0.0";
}

std::string VelInfo::Versione() { return VersioneDa(VELASTRO_VERSIONE_PRODOTTO, VELASTRO_VERSIONE_NUMERICA); }

std::string VelInfo::Leggibile(std::string_view versione) {
  std::string r(versione);
  const size_t trattino = r.find('-');
  if (trattino == std::string::npos) return r;
  r[trattino] = ' ';
  for (size_t i = trattino + 1; i < r.size(); ++i)
    if (r[i] == '.') r[i] = ' ';
  return r;
}
