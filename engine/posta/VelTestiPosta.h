#pragma once
// Small text helpers the engine's composing, sending and drafts share.

#include <string>
#include <string_view>
#include <vector>

#include "mail/model/WMailAddress.h"
#include "mail/model/WMailComposer.h"

namespace veltestiposta {

// The display forms ("Nome <indirizzo>") joined with ", ".
inline std::string Leggibili(const std::vector<WMailAddress>& v) {
  std::string r;
  for (const auto& a : v) {
    if (!r.empty()) r += ", ";
    r += WMailComposer::IndirizzoLeggibile(a);
  }
  return r;
}

// CR LF turned into LF (a lone CR stays).
inline std::string SoloLf(std::string_view testo) {
  std::string r;
  r.reserve(testo.size());
  for (size_t i = 0; i < testo.size(); ++i)
    if (!(testo[i] == '\r' && i + 1 < testo.size() && testo[i + 1] == '\n')) r += testo[i];
  return r;
}

}  // namespace veltestiposta
