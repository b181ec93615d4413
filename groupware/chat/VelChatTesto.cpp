/*
 * Holds stateless helpers that lower-case, trim and fill placeholders, each returning a new
 * string.
 */
#include "groupware/chat/VelChatTesto.h"

#include <unicode/uchar.h>

#include "foundation/base/WUtf16.h"

std::string VelChatTesto::Minuscolo(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  size_t p = 0;
  while (p < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[p]);
    // ASCII bytes skip decoding; other bytes go through WUtf16::Prossimo, which also moves `p` on.
    if (b < 0x80) {
      r.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++p;
      continue;
    }
    char32_t cp = WUtf16::Prossimo(s, p);
    WUtf16::Aggiungi(r, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
  }
  return r;
}

std::string VelChatTesto::Rifila(std::string_view s) {
  const char* spazi = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(spazi);
  // Empty or all-blank text ends here, since the length below needs both positions to exist.
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(spazi);
  return std::string(s.substr(a, b - a + 1));
}

std::string VelChatTesto::Sostituisci(std::string testo, std::string_view segnaposto, std::string_view valore) {
  // A text without the placeholder comes back unchanged.
  size_t p = testo.find(segnaposto);
  if (p != std::string::npos) testo.replace(p, segnaposto.size(), valore);
  return testo;
}
