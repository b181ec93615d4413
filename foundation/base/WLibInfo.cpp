#include "foundation/base/WLibInfo.h"

#include <fmt/format.h>

#include "foundation/base/WLibVersione.h"

std::string WLibInfo::VersioneDi(const WInfoModulo& modulo) {
  if (modulo.Informativa && !modulo.Informativa->empty()) {
    const std::string& v = *modulo.Informativa;
    return v.substr(0, v.find('+'));
  }
  if (modulo.Numerica) {
    const auto& n = *modulo.Numerica;
    return fmt::format("{}.{}.{}", n[0], n[1], n[2]);
  }
  return "?";
}

const std::string& WLibInfo::Versione() {
  // Built once and never destroyed: the log's writer thread may ask for it during exit.
  static const std::string* versione =
      new std::string(VersioneDi({std::string(WLIB_VERSIONE_INFORMATIVA), std::nullopt}));
  return *versione;
}
