#pragma once
// Folder paths of the archive ("<account root>/<folder>/<subfolder>..."): the account root of a
// path, and whether a path lies in a folder.

#include <string>
#include <string_view>

// The text before the first "/", or the whole path.
inline std::string VelRadiceAccount(std::string_view percorso) {
  return std::string(percorso.substr(0, percorso.find('/')));
}

// `percorso` equals `cartella` or lies below it (ordinal).
inline bool VelDentro(std::string_view percorso, std::string_view cartella) {
  return percorso == cartella ||
         (percorso.size() > cartella.size() && percorso.starts_with(cartella) && percorso[cartella.size()] == '/');
}
