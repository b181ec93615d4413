#pragma once
// Shared by the mbox reader's tests: line ends and reading a whole mbox held in memory.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/model/WMbox.h"

namespace velmboxprova {

// The text with every line feed made CR LF.
inline std::string Crlf(std::string_view s) {
  std::string o;
  for (char c : s) {
    if (c == '\n') o += '\r';
    o += c;
  }
  return o;
}

// Every message the reader yields, in order.
inline std::vector<WMboxMessaggio> Tutti(WMboxReader& r) {
  std::vector<WMboxMessaggio> v;
  for (const auto& m : r.Messaggi()) v.push_back(m);
  return v;
}

// Every message of an mbox held in memory, read from the byte offset `inizio`.
inline std::vector<WMboxMessaggio> Leggi(std::string mbox, int64_t inizio = 0) {
  WMboxReader r(WMboxFlusso::Memoria(std::move(mbox)), inizio);
  return Tutti(r);
}

}  // namespace velmboxprova
