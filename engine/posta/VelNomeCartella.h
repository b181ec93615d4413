#pragma once
// The last component of a folder path, decoded from its form on disk. The search's folder filter
// and a local archive's special use by name read it.

#include <string>
#include <string_view>

#include "mail/archive/WFolderName.h"

inline std::string VelNomeCartella(std::string_view percorso) {
  const size_t barra = percorso.rfind('/');
  return WFolderName::FromFs(barra == std::string_view::npos ? percorso : percorso.substr(barra + 1));
}
