#pragma once
// Whether a folder path is an account's top-level INBOX: exactly two components, the first not
// empty, the second "INBOX" ignoring (ASCII) case. The rules on new mail and the new-mail notices
// look only there.

#include <string_view>

#include "foundation/base/WAscii.h"

inline bool VelCartellaInArrivo(std::string_view percorso) {
  const auto barra = percorso.find('/');
  if (barra == std::string_view::npos || barra == 0) return false;
  return WAscii::Uguali(percorso.substr(barra + 1), "INBOX");
}
