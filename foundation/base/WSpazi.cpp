#include "foundation/base/WSpazi.h"

#include "foundation/base/WUtf16.h"

bool WSpazioBianco(char32_t cp) noexcept {
  if (cp >= 0x09 && cp <= 0x0D) return true;
  switch (cp) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view WRifilaInizio(std::string_view s) noexcept {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t prossimo = pos;
    if (!WSpazioBianco(WUtf16::Prossimo(s, prossimo))) break;
    pos = prossimo;
  }
  return s.substr(pos);
}

std::string_view WRifilaFine(std::string_view s) noexcept {
  // Walk forward and remember where the last non-space code point ended: UTF-8 cannot be decoded
  // backwards safely when it holds invalid bytes.
  size_t fine = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    const char32_t cp = WUtf16::Prossimo(s, pos);
    if (!WSpazioBianco(cp)) fine = pos;
  }
  return s.substr(0, fine);
}

std::string_view WRifila(std::string_view s) noexcept { return WRifilaFine(WRifilaInizio(s)); }
