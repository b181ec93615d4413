#pragma once
// Compact text form of a parsed tree for table tests: elements as tag[name=value ...](children),
// text nodes in double quotes, siblings separated by one blank.

#include <string>

#include "render/html/WHtmlParser.h"

namespace velhtmltest {

inline void Dump(const WHtmlNodo& n, std::string& out) {
  if (n.EsTesto()) {
    out += '"' + *n.Testo + '"';
    return;
  }
  out += n.Tag;
  if (!n.Attributi.empty()) {
    out += '[';
    for (size_t i = 0; i < n.Attributi.size(); ++i) {
      if (i) out += ' ';
      out += n.Attributi[i].first + "=" + n.Attributi[i].second;
    }
    out += ']';
  }
  if (!n.Figli.empty()) {
    out += '(';
    for (size_t i = 0; i < n.Figli.size(); ++i) {
      if (i) out += ' ';
      Dump(*n.Figli[i], out);
    }
    out += ')';
  }
}

// The root's children only.
inline std::string Dump(const WHtmlDocumento& d) {
  std::string out;
  for (size_t i = 0; i < d.Radice->Figli.size(); ++i) {
    if (i) out += ' ';
    Dump(*d.Radice->Figli[i], out);
  }
  return out;
}

}  // namespace velhtmltest
